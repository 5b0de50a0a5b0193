// The SM2 ciphertext's ASN.1 type and the SM2 and P-256 signature digests.
#include "tools/enginecheck/sm2_pk.h"

#include "tools/test_util/harness_log.h"
#include "tools/test_util/sm_ops.h"

// Builds the 32-byte digests that the SM2 and P-256 signature checks sign, and gives the SM2
// ciphertext its ASN.1 encoding. Both digest functions check their arguments and the digest's size
// before hashing, and free their context on each exit. The SM2 one first has Z written into the
// caller's buffer and then hashes Z and the message; the other hashes the message alone.
ASN1_SEQUENCE(SM2_CCP_Ciphertext) = {
    ASN1_SIMPLE(SM2_CCP_Ciphertext, C1x, BIGNUM),
    ASN1_SIMPLE(SM2_CCP_Ciphertext, C1y, BIGNUM),
    ASN1_SIMPLE(SM2_CCP_Ciphertext, C3, ASN1_OCTET_STRING),
    ASN1_SIMPLE(SM2_CCP_Ciphertext, C2, ASN1_OCTET_STRING),
} ASN1_SEQUENCE_END(SM2_CCP_Ciphertext)

IMPLEMENT_ASN1_FUNCTIONS(SM2_CCP_Ciphertext)

namespace {

constexpr int kOutLen = 32;

}  // namespace

extern "C" int sm2_compute_z_digest(uint8_t *out, const EVP_MD *digest, const uint8_t *id, size_t id_len,
                                    const EC_KEY *key) {
  return TEST_sm2_compute_z_digest(out, digest, id, id_len, key);
}

extern "C" int sm2_compute_msg_hash(const EVP_MD *digest, const EC_KEY *key, const uint8_t *id, size_t id_len,
                                    const uint8_t *msg, size_t msg_len, uint8_t *dgst, size_t *dgst_len) {
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  // A null digest becomes -1, so the size test below refuses it too.
  const int size = digest != NULL ? QLX_MD_SIZE(digest) : -1;
  if (ctx == NULL || size < 0 || dgst == NULL || dgst_len == NULL) {
    EVP_MD_CTX_free(ctx);
    return 0;
  }
  // This has to precede the hashing: EVP_DigestFinal_ex writes the digest's full size, so SHA-512
  // would put 64 bytes into a 32-byte buffer.
  if (size > kOutLen) {
    HARNESS_LOG(HARNESS_LOG_ERR, "a %d-byte digest does not fit the %d-byte message digest\n", size, kOutLen);
    EVP_MD_CTX_free(ctx);
    return 0;
  }
  // dgst doubles as scratch space: Z is written there, hashed, and then overwritten by the final
  // digest. So msg must not overlap dgst, or Z would replace message bytes before they are hashed.
  const int ok = sm2_compute_z_digest(dgst, digest, id, id_len, key) == 1 &&
                 EVP_DigestInit_ex(ctx, digest, NULL) == 1 && EVP_DigestUpdate(ctx, dgst, kOutLen) == 1 &&
                 EVP_DigestUpdate(ctx, msg, msg_len) == 1 && EVP_DigestFinal_ex(ctx, dgst, NULL) == 1;
  EVP_MD_CTX_free(ctx);
  // On failure dgst may already hold Z, while *dgst_len is left unchanged.
  if (!ok) return 0;
  *dgst_len = kOutLen;
  return 1;
}

extern "C" int ecc_compute_msg_hash(const EVP_MD *digest, const EC_KEY *key, const uint8_t *msg, size_t msg_len,
                                    uint8_t *dgst, size_t *dgst_len) {
  (void)key;
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  const int size = digest != NULL ? QLX_MD_SIZE(digest) : -1;
  if (ctx == NULL || size < 0 || dgst == NULL || dgst_len == NULL) {
    HARNESS_LOG(HARNESS_LOG_ERR, "invalid parameter\n");
    EVP_MD_CTX_free(ctx);
    return 0;
  }
  if (size > kOutLen) {
    HARNESS_LOG(HARNESS_LOG_ERR, "a %d-byte digest does not fit the %d-byte message digest\n", size, kOutLen);
    EVP_MD_CTX_free(ctx);
    return 0;
  }
  const int ok = EVP_DigestInit_ex(ctx, digest, NULL) == 1 && EVP_DigestUpdate(ctx, msg, msg_len) == 1 &&
                 EVP_DigestFinal_ex(ctx, dgst, NULL) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) {
    HARNESS_LOG(HARNESS_LOG_ERR, "ecc digest init and update fail\n");
    return 0;
  }
  *dgst_len = kOutLen;
  return 1;
}
