// sm2_ossl.h - OpenSSL's SM2 as the oracle of the co-processor SM2 tests:
// sign, verify, encrypt and decrypt with raw key bytes, signatures as
// r || s and ciphertexts as C1 || C3 || C2 (converted to and from DER).
#ifndef QLX_TESTS_SIM_SM2_OSSL_H
#define QLX_TESTS_SIM_SM2_OSSL_H

#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <vector>

#include "soft/pk/sm2/sm2_oracle.h"

namespace sm2test {

// Bytes of a hex string (two digits a byte).
inline std::vector<uint8_t> HexBytes(const char *h) {
  std::vector<uint8_t> v;
  for (size_t i = 0; h[i] && h[i + 1]; i += 2) v.push_back(static_cast<uint8_t>(std::stoi(std::string(h + i, 2), nullptr, 16)));
  return v;
}

// Verification of r || s on the digest e (EVP_PKEY_verify on the digest).
inline bool OsslVerify(const uint8_t pub[64], const uint8_t e[32], const uint8_t rs[64]) {
  EVP_PKEY *k = OsslKey(nullptr, pub);
  EVP_PKEY_CTX *c = EVP_PKEY_CTX_new(k, nullptr);
  std::vector<uint8_t> der = RawToDer(rs);
  bool ok = EVP_PKEY_verify_init(c) == 1 && EVP_PKEY_verify(c, der.data(), der.size(), e, 32) == 1;
  EVP_PKEY_CTX_free(c);
  EVP_PKEY_free(k);
  return ok;
}

inline bool OsslSign(const uint8_t d[32], const uint8_t pub[64], const uint8_t e[32], uint8_t rs[64]) {
  EVP_PKEY *k = OsslKey(d, pub);
  EVP_PKEY_CTX *c = EVP_PKEY_CTX_new(k, nullptr);
  uint8_t der[80];
  size_t n = sizeof der;
  bool ok = EVP_PKEY_sign_init(c) == 1 && EVP_PKEY_sign(c, der, &n, e, 32) == 1 && DerToRaw(der, n, rs);
  EVP_PKEY_CTX_free(c);
  EVP_PKEY_free(k);
  return ok;
}

// Decryption of a raw C1 || C3 || C2 (0x04 in front of C1, DER).
inline bool OsslDecrypt(const uint8_t d[32], const uint8_t pub[64], const std::vector<uint8_t> &ct,
                        std::vector<uint8_t> *m) {
  EVP_PKEY *k = OsslKey(d, pub);
  EVP_PKEY_CTX *c = EVP_PKEY_CTX_new(k, nullptr);
  std::vector<uint8_t> der = RawCtToDer(ct.data(), ct.size());
  m->assign(ct.size(), 0);
  size_t n = m->size();
  bool ok = EVP_PKEY_decrypt_init(c) == 1 && EVP_PKEY_decrypt(c, m->data(), &n, der.data(), der.size()) == 1;
  m->resize(n);
  EVP_PKEY_CTX_free(c);
  EVP_PKEY_free(k);
  return ok;
}

// Encryption to pub as raw C1 || C3 || C2 (empty on failure).
inline std::vector<uint8_t> OsslEncrypt(const uint8_t pub[64], const std::vector<uint8_t> &m) {
  EVP_PKEY *k = OsslKey(nullptr, pub);
  EVP_PKEY_CTX *c = EVP_PKEY_CTX_new(k, nullptr);
  std::vector<uint8_t> der(m.size() + 200), raw;
  size_t n = der.size();
  if (EVP_PKEY_encrypt_init(c) == 1 && EVP_PKEY_encrypt(c, der.data(), &n, m.data(), m.size()) == 1)
    DerCtToRaw(der.data(), n, raw);
  EVP_PKEY_CTX_free(c);
  EVP_PKEY_free(k);
  return raw;
}

}  // namespace sm2test

#endif
