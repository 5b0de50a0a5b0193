/*
 * Computes SM4-GCM with libgcrypt and raw SM4 blocks with OpenSSL; each call opens and frees its
 * own context, so calls share no state.
 */
#include "support/sm4gcm_ref.h"

#include <gcrypt.h>
#include <openssl/evp.h>

#include <string>

namespace qlx::test {

bool RefSm4Gcm(const Bytes &key, const Bytes &iv, const Bytes &aad, bool enc, const Bytes &in, Bytes *out,
               uint8_t tag[16]) {
  gcry_cipher_hd_t h;
  if (key.size() != 16 || gcry_cipher_open(&h, GCRY_CIPHER_SM4, GCRY_CIPHER_MODE_GCM, 0) != 0) return false;
  // |out| must be a different vector from |in|, which this would zero before it is read.
  out->assign(in.size(), 0);
  bool ok = gcry_cipher_setkey(h, key.data(), 16) == 0 && gcry_cipher_setiv(h, iv.data(), iv.size()) == 0 &&
            gcry_cipher_authenticate(h, aad.data(), aad.size()) == 0;
  if (ok) {
    ok = (enc ? gcry_cipher_encrypt(h, out->data(), out->size(), in.data(), in.size())
              : gcry_cipher_decrypt(h, out->data(), out->size(), in.data(), in.size())) == 0;
  }
  // Decryption compares no tag, so the caller must.
  if (ok) ok = gcry_cipher_gettag(h, tag, 16) == 0;
  gcry_cipher_close(h);
  return ok;
}

bool RefSm4Ecb(const uint8_t key[16], const uint8_t *in, uint8_t *out, size_t n) {
  EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
  int l = 0;
  // With padding off, whole blocks come out of the one update and no final call is needed.
  bool ok = c != nullptr && EVP_EncryptInit_ex(c, EVP_sm4_ecb(), nullptr, key, nullptr) == 1 &&
            EVP_CIPHER_CTX_set_padding(c, 0) == 1 &&
            (n == 0 || EVP_EncryptUpdate(c, out, &l, in, static_cast<int>(n)) == 1);
  EVP_CIPHER_CTX_free(c);
  return ok;
}

Bytes Hex(const char *s) {
  Bytes v;
  // An odd last digit is dropped: "0a1" gives the single byte 0x0a.
  for (; s[0] && s[1]; s += 2) v.push_back(static_cast<uint8_t>(std::stoi(std::string(s, 2), nullptr, 16)));
  return v;
}

}  // namespace qlx::test
