// zor_gcm_oracle.h - the GCM tests' oracle and machine set-up: OpenSSL's
// AES-GCM, libgcrypt's SM4-GCM (support/sm4gcm_ref.h), keys seeded with
// known values, and the km trace's chain count of the last GCM command.
#ifndef QLX_TESTS_LIB_ZOR_ZOR_GCM_ORACLE_H
#define QLX_TESTS_LIB_ZOR_ZOR_GCM_ORACLE_H

#include <openssl/evp.h>

#include <string>

#include "qlx_zor_gcm.h"
#include "support/sm4gcm_ref.h"
#include "tests/lib/zor/zor_key_oracle.h"

namespace qlx::test::zor {

constexpr uint32_t kGcmSm4 = 0x82000001, kGcmKek = 0x02000001, kGcmAes128 = 0x84000001, kGcmAes192 = 0x85000001,
                   kGcmAes256 = 0x86000001;
// The SP 800-38D test keys (AES) and RFC 8998's SM4 key.
const Bytes kKey128 = Unhex("feffe9928665731c6d6a8f9467308308");
const Bytes kKey192 = Unhex("feffe9928665731c6d6a8f9467308308feffe9928665731c");
const Bytes kKey256 = Unhex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
const Bytes kKeySm4 = Unhex("0123456789abcdeffedcba9876543210");

inline const Bytes &GcmKeyOf(uint32_t key) {
  switch (key >> 24) {
    case 0x84: return kKey128;
    case 0x85: return kKey192;
    case 0x86: return kKey256;
    default: return kKeySm4;
  }
}

inline void SeedGcmKeys(ZorMachine &zm) {
  for (uint32_t k : {kGcmSm4, kGcmKek, kGcmAes128, kGcmAes192, kGcmAes256}) Seed(zm, k, GcmKeyOf(k));
}

// RefGcm: |in| under the key |key| names; the output and the full tag (of
// the ciphertext).
inline bool RefGcm(uint32_t key, const Bytes &iv, const Bytes &aad, bool enc, const Bytes &in, Bytes *out,
                   uint8_t tag[16]) {
  if ((key >> 24) == 0x82 || (key >> 24) == 0x02) return qlx::test::RefSm4Gcm(GcmKeyOf(key), iv, aad, enc, in, out, tag);
  const EVP_CIPHER *c = (key >> 24) == 0x84 ? EVP_aes_128_gcm() : (key >> 24) == 0x85 ? EVP_aes_192_gcm() : EVP_aes_256_gcm();
  // The tag covers the ciphertext: a decryption's is the plaintext's encryption tag.
  Bytes pt = in;
  if (!enc) {
    Bytes dec(in.size());
    EVP_CIPHER_CTX *x = EVP_CIPHER_CTX_new();
    int n = 0;
    EVP_DecryptInit_ex(x, c, nullptr, GcmKeyOf(key).data(), iv.data());
    EVP_DecryptUpdate(x, nullptr, &n, aad.data(), static_cast<int>(aad.size()));
    EVP_DecryptUpdate(x, dec.data(), &n, in.data(), static_cast<int>(in.size()));
    EVP_CIPHER_CTX_free(x);
    pt = dec;
  }
  Bytes ct(pt.size());
  EVP_CIPHER_CTX *x = EVP_CIPHER_CTX_new();
  int n = 0;
  bool ok = EVP_EncryptInit_ex(x, c, nullptr, GcmKeyOf(key).data(), iv.data()) == 1 &&
            EVP_EncryptUpdate(x, nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1 &&
            EVP_EncryptUpdate(x, ct.data(), &n, pt.data(), static_cast<int>(pt.size())) == 1 &&
            EVP_EncryptFinal_ex(x, ct.data(), &n) == 1 && EVP_CIPHER_CTX_ctrl(x, EVP_CTRL_GCM_GET_TAG, 16, tag) == 1;
  EVP_CIPHER_CTX_free(x);
  *out = enc ? ct : pt;
  return ok;
}

// Chained: the descriptor count of the last command |sub| in the km trace.
inline long Chained(ZorMachine &zm, uint32_t sub) { return zm.KmField(sub, "chain"); }

}  // namespace qlx::test::zor

#endif
