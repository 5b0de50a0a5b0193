/*
 * Computes AES results with OpenSSL, and with libgcrypt for the XTS key size OpenSSL lacks, for
 * tests to compare against. Cipher maps a key length and mode to an OpenSSL cipher; its null
 * result is how an unsupported key length ends up as false. ECB, CBC and the OpenSSL XTS sizes
 * share Run, which handles one whole message in a fresh context. GCM drives its own context
 * because it also has additional data and a tag to pass in order.
 */
#include "support/aes_ref.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>

#ifdef __has_include
#if __has_include(<gcrypt.h>)
#include <gcrypt.h>
// Without the libgcrypt header the build still works, but RefAesXts then returns false for 48-byte
// keys.
#define QLX_TEST_HAVE_GCRYPT 1
#endif
#endif

namespace qlx::test {
namespace {

// mode 0 ECB, 1 CBC, 3 GCM.
const EVP_CIPHER *Cipher(size_t klen, int mode) {
  static const EVP_CIPHER *(*const table[3][3])() = {
      {EVP_aes_128_ecb, EVP_aes_128_cbc, EVP_aes_128_gcm},
      {EVP_aes_192_ecb, EVP_aes_192_cbc, EVP_aes_192_gcm},
      {EVP_aes_256_ecb, EVP_aes_256_cbc, EVP_aes_256_gcm}};
  // Must come before the lookup: klen is unsigned, so a key shorter than 16 bytes would wrap to a
  // huge row index.
  if ((klen != 16 && klen != 24 && klen != 32) || (mode != 0 && mode != 1 && mode != 3)) return nullptr;
  // A 24-byte key picks row (24 - 16) / 8 = 1; GCM's mode 3 is folded onto column 2.
  return table[(klen - 16) / 8][mode == 3 ? 2 : mode]();
}

bool Run(const EVP_CIPHER *c, const uint8_t *key, const uint8_t *iv, bool enc, const Bytes &in, Bytes *out) {
  if (c == nullptr) return false;
  EVP_CIPHER_CTX *x = EVP_CIPHER_CTX_new();
  // The output is cleared before the input is read, so |in| and |*out| must be different vectors.
  out->assign(in.size(), 0);
  int l1 = 0, l2 = 0;
  // With padding off, ECB and CBC output is as long as the input, and a partial last block makes
  // the final step fail instead of being filled up.
  bool ok = EVP_CipherInit_ex(x, c, nullptr, key, iv, enc ? 1 : 0) == 1 && EVP_CIPHER_CTX_set_padding(x, 0) == 1 &&
            EVP_CipherUpdate(x, out->data(), &l1, in.data(), static_cast<int>(in.size())) == 1 &&
            EVP_CipherFinal_ex(x, out->data() + l1, &l2) == 1 && static_cast<size_t>(l1 + l2) == in.size();
  EVP_CIPHER_CTX_free(x);
  return ok;
}

}  // namespace

Bytes RandomBytes(size_t n) {
  Bytes b(n);
  // The caller gets n bytes either way; if the generator fails they are a constant fill, not
  // random.
  if (n != 0 && RAND_bytes(b.data(), static_cast<int>(n)) != 1) b.assign(n, 0x5A);
  return b;
}

bool RefAesEcb(const Bytes &key, bool enc, const Bytes &in, Bytes *out) {
  return Run(Cipher(key.size(), 0), key.data(), nullptr, enc, in, out);
}

bool RefAesCbc(const Bytes &key, const uint8_t iv[16], bool enc, const Bytes &in, Bytes *out, uint8_t iv_out[16]) {
  if (!Run(Cipher(key.size(), 1), key.data(), iv, enc, in, out)) return false;
  // The last ciphertext block is in the output when encrypting but in the input when decrypting.
  // Input shorter than one block leaves |iv_out| untouched.
  if (iv_out != nullptr && in.size() >= 16) std::memcpy(iv_out, (enc ? out->data() : in.data()) + in.size() - 16, 16);
  return true;
}

void RefAesBlock(const Bytes &key, const uint8_t in[16], uint8_t out[16]) {
  Bytes i(in, in + 16), o;
  // A refused key size shows up as an all-zero block, since there is no result to return; the
  // assign also gives the copy below 16 bytes to read.
  if (!RefAesEcb(key, true, i, &o)) o.assign(16, 0);
  std::memcpy(out, o.data(), 16);
}

bool RefAesXts(const Bytes &key2x, const uint8_t iv[16], bool enc, const Bytes &in, Bytes *out) {
  if (in.size() < 16) return false;
  // The length covers both halves: 32 bytes are two AES-128 keys, 64 bytes two AES-256 keys.
  if (key2x.size() == 32 || key2x.size() == 64)
    return Run(key2x.size() == 32 ? EVP_aes_128_xts() : EVP_aes_256_xts(), key2x.data(), iv, enc, in, out);
#ifdef QLX_TEST_HAVE_GCRYPT
  if (key2x.size() != 48) return false;
  gcry_cipher_hd_t h;
  if (gcry_cipher_open(&h, GCRY_CIPHER_AES192, GCRY_CIPHER_MODE_XTS, 0) != 0) return false;
  out->assign(in.size(), 0);
  bool ok = gcry_cipher_setkey(h, key2x.data(), 48) == 0 && gcry_cipher_setiv(h, iv, 16) == 0 &&
            (enc ? gcry_cipher_encrypt(h, out->data(), out->size(), in.data(), in.size())
                 : gcry_cipher_decrypt(h, out->data(), out->size(), in.data(), in.size())) == 0;
  gcry_cipher_close(h);
  return ok;
#else
  return false;
#endif
}

bool RefAesGcm(const Bytes &key, const uint8_t iv[12], const Bytes &aad, bool enc, const Bytes &in, Bytes *out,
               uint8_t tag[16]) {
  const EVP_CIPHER *c = Cipher(key.size(), 3);
  if (c == nullptr) return false;
  EVP_CIPHER_CTX *x = EVP_CIPHER_CTX_new();
  out->assign(in.size(), 0);
  int l = 0;
  // Initialised in two steps because the IV length has to be set after the cipher is chosen and
  // before the IV is loaded.
  bool ok = EVP_CipherInit_ex(x, c, nullptr, nullptr, nullptr, enc ? 1 : 0) == 1 &&
            EVP_CIPHER_CTX_ctrl(x, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
            EVP_CipherInit_ex(x, nullptr, nullptr, key.data(), iv, enc ? 1 : 0) == 1;
  if (ok && !aad.empty()) ok = EVP_CipherUpdate(x, nullptr, &l, aad.data(), static_cast<int>(aad.size())) == 1;
  // OpenSSL takes a null output pointer to mean additional data, and an empty vector may return
  // null from data(), so empty input skips the call.
  if (ok && !in.empty()) ok = EVP_CipherUpdate(x, out->data(), &l, in.data(), static_cast<int>(in.size())) == 1;
  // Decryption needs the expected tag before the final step, which does the comparison; when
  // encrypting, the tag can be read only after that step.
  if (ok && !enc) ok = EVP_CIPHER_CTX_ctrl(x, EVP_CTRL_GCM_SET_TAG, 16, tag) == 1;
  if (ok) ok = EVP_CipherFinal_ex(x, out->data() + out->size(), &l) == 1;
  if (ok && enc) ok = EVP_CIPHER_CTX_ctrl(x, EVP_CTRL_GCM_GET_TAG, 16, tag) == 1;
  EVP_CIPHER_CTX_free(x);
  return ok;
}

}  // namespace qlx::test
