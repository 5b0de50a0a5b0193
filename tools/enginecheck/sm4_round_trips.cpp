// SM4 round trips: one side in the engine, the other in OpenSSL's own SM4,
// in five modes over six lengths.
#include <string.h>

#include <openssl/crypto.h>

#include "tools/enginecheck/enginecheck.h"
#include "tools/test_util/accel.h"

namespace {

// Encrypts random data with SM4 on one side, engine or software, decrypts it on the other and
// requires the original bytes back. RoundTrip does the work, two exported wrappers fix which side
// is the engine's, and a table pairs each wrapper with a cipher and its padding. The series runs
// the whole table at one length before taking the next. All runs share e and its cipher
// registration, which RoundTrip removes and does not restore.
const uint32_t lengths_list[] = {16, 64, 256, 1024, 2048, 3072};

// Both sides of one round trip; engine_encrypts picks which side is the
// engine's.
int RoundTrip(const EVP_CIPHER *op_mode, uint32_t plen, int padding, bool engine_encrypts) {
  // Decryption needs the most room: EVP_DecryptUpdate may write its input length plus one block.
  // For plen 16 with padding that is 32 + 16 = 48, exactly this capacity.
  const size_t cap = 2 * static_cast<size_t>(plen) + 16;
  auto *plain = static_cast<unsigned char *>(OPENSSL_malloc(cap));
  auto *mid = static_cast<unsigned char *>(OPENSSL_malloc(cap));
  auto *back = static_cast<unsigned char *>(OPENSSL_malloc(cap));
  unsigned char key[16], iv[16];
  EVP_CIPHER_CTX *enc = EVP_CIPHER_CTX_new(), *dec = EVP_CIPHER_CTX_new();
  bool ok = plain != NULL && mid != NULL && back != NULL && enc != NULL && dec != NULL &&
            get_trandom_bytes(plain, plen) == 0 && get_trandom_bytes(key, 16) == 0 && get_trandom_bytes(iv, 16) == 0;
  // With a NULL engine, OpenSSL may still pick one registered for the cipher. Unregistering e
  // before the software side's init keeps that side in software.
  if (ok && !engine_encrypts && e != NULL) ENGINE_unregister_ciphers(e);
  const unsigned char *use_iv = QLX_CIPHER_MODE(op_mode) == EVP_CIPH_ECB_MODE ? NULL : iv;
  int n = 0, m = 0;
  ok = ok && EVP_EncryptInit_ex(enc, op_mode, engine_encrypts ? e : NULL, key, use_iv) == 1 &&
       EVP_CIPHER_CTX_set_padding(enc, padding) == 1 && EVP_EncryptUpdate(enc, mid, &n, plain, (int)plen) == 1 &&
       EVP_EncryptFinal_ex(enc, mid + n, &m) == 1;
  // The encrypting context is already bound to e, so the registration can go now, ahead of the
  // software decryption's init.
  if (ok && engine_encrypts && e != NULL) ENGINE_unregister_ciphers(e);
  // Padding always adds 1 to 16 bytes: plen 16 gives 32 / 16 * 16 = 32. Without padding the length
  // stays the same, which in ECB or CBC would need a multiple of 16.
  const int clen = padding ? (int)((plen + 16) / 16 * 16) : (int)plen;
  ok = ok && EVP_DecryptInit_ex(dec, op_mode, engine_encrypts ? NULL : e, key, use_iv) == 1 &&
       EVP_CIPHER_CTX_set_padding(dec, padding) == 1 && EVP_DecryptUpdate(dec, back, &n, mid, clen) == 1 &&
       EVP_DecryptFinal_ex(dec, back + n, &m) == 1 && memcmp(back, plain, plen) == 0;
  EVP_CIPHER_CTX_free(enc);
  EVP_CIPHER_CTX_free(dec);
  OPENSSL_free(plain);
  OPENSSL_free(mid);
  OPENSSL_free(back);
  return ok ? 1 : 0;
}

// The cipher is kept as its getter function and called when the row runs; text is the call spelled
// out for ec_check.
struct SeriesRow {
  int (*fn)(const EVP_CIPHER *, uint32_t, int);
  const EVP_CIPHER *(*cipher)(void);
  int padding;
  const char *text;
};

// The # operator keeps the arguments as written, so the text shows the padding macro's name and
// lengths_list[i], not their values.
#define SM4_ROW(fn, c, pad) {fn, c, pad, #fn "(" #c "(), lengths_list[i], " #pad ")"}
const SeriesRow kSeries[] = {
    SM4_ROW(test_sm4_qlx_enc_sw_dec, EVP_sm4_ecb, QLX_TEST_CIPHER_USE_PADDING),
    SM4_ROW(test_sm4_qlx_enc_sw_dec, EVP_sm4_cbc, QLX_TEST_CIPHER_USE_PADDING),
    SM4_ROW(test_sm4_qlx_enc_sw_dec, EVP_sm4_ofb, QLX_TEST_CIPHER_NO_PADDING),
    SM4_ROW(test_sm4_qlx_enc_sw_dec, EVP_sm4_cfb, QLX_TEST_CIPHER_NO_PADDING),
    SM4_ROW(test_sm4_qlx_enc_sw_dec, EVP_sm4_ctr, QLX_TEST_CIPHER_NO_PADDING),
    SM4_ROW(test_sm4_sw_enc_qlx_dec, EVP_sm4_ecb, QLX_TEST_CIPHER_USE_PADDING),
    SM4_ROW(test_sm4_sw_enc_qlx_dec, EVP_sm4_cbc, QLX_TEST_CIPHER_USE_PADDING),
    SM4_ROW(test_sm4_sw_enc_qlx_dec, EVP_sm4_ofb, QLX_TEST_CIPHER_NO_PADDING),
    SM4_ROW(test_sm4_sw_enc_qlx_dec, EVP_sm4_cfb, QLX_TEST_CIPHER_NO_PADDING),
    SM4_ROW(test_sm4_sw_enc_qlx_dec, EVP_sm4_ctr, QLX_TEST_CIPHER_NO_PADDING),
};
#undef SM4_ROW

}  // namespace

extern "C" int test_sm4_qlx_enc_sw_dec(const EVP_CIPHER *op_mode, uint32_t plen, int padding) {
  const int ok = RoundTrip(op_mode, plen, padding, true);
  return EC_CHECK(ok);
}

extern "C" int test_sm4_sw_enc_qlx_dec(const EVP_CIPHER *op_mode, uint32_t plen, int padding) {
  const int ok = RoundTrip(op_mode, plen, padding, false);
  return EC_CHECK(ok);
}

// Six lengths by ten rows make 60 round trips when none fails.
extern "C" int sm4_round_trip_series(const char *func) {
  for (size_t i = 0; i < sizeof lengths_list / sizeof lengths_list[0]; ++i) {
    for (const SeriesRow &r : kSeries) {
      // __LINE__ is the same for every row, so the row's text is what tells a failure apart.
      if (!ec_check(r.fn(r.cipher(), lengths_list[i], r.padding), func, __LINE__, r.text)) return 0;
    }
  }
  return 1;
}
