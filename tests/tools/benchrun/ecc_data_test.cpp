// The ECDSA test's fixed data: the digest is SHA-256 of its message, the
// key pair matches, and the stored DER signature verifies under it
// (OpenSSL's own ECDSA).
#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/obj_mac.h>
#include <openssl/sha.h>

#include <string.h>

#include "tools/benchrun/ecc_data.h"

namespace {

TEST(EccData, SignatureVerifiesUnderTheKeyPair) {
  unsigned char d[32];
  const char msg[] = "benchrun fixed message";
  SHA256(reinterpret_cast<const unsigned char *>(msg), strlen(msg), d);
  EXPECT_EQ(memcmp(d, ecc_msg_sha256_digest_data, 32), 0);
  EC_KEY *k = EC_KEY_new_by_curve_name(NID_X9_62_prime256v1);
  ASSERT_EQ(EC_KEY_oct2priv(k, ecc_pkey_data, 32), 1);
  ASSERT_EQ(EC_KEY_oct2key(k, ecc_key_data, 65, nullptr), 1);
  EXPECT_EQ(EC_KEY_check_key(k), 1);  // the public point is d * G
  EXPECT_EQ(ECDSA_verify(0, ecc_msg_sha256_digest_data, 32, ecc_msg_sign_data_der, 71, k), 1);
  unsigned char bad[71];
  memcpy(bad, ecc_msg_sign_data_der, 71);
  bad[70] ^= 1;
  EXPECT_NE(ECDSA_verify(0, ecc_msg_sha256_digest_data, 32, bad, 71, k), 1);
  EC_KEY_free(k);
}

}  // namespace
