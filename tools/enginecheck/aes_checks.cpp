// AES and AES-GCM checks on the co-processor: the FIPS-197 answers, then
// round trips over ten lengths against OpenSSL's own AES, for every key
// size of each mode the engine reports.
#include <string.h>

#include <openssl/crypto.h>

#include "tools/enginecheck/enginecheck.h"
#include "tools/test_util/accel.h"

namespace {

// Checks the engine's AES first by known answers, then by round trips in which the engine does one
// half and OpenSSL's own code the other. aes_vfio_ccp_test loads the shared handle e and runs the
// row tables for each length; a row calls an exported wrapper, which runs RoundTrip or
// GcmRoundTrip with a direction flag. Both of these switch the engine's cipher registration before
// each half, so that process-wide state and its order decide who does the work. The lengths are
// all multiples of 16, which the unpadded ECB and CBC halves need. The first failure ends the run.
const int test_data_len[] = {16, 32, 64, 128, 256, 512, 1024, 2048, 4096, 8192};

int KnownAnswer(const EVP_CIPHER *cipher, const unsigned char *in, int len, const unsigned char *key,
                const unsigned char *want) {
  // Padding stays on here, so a 16-byte input yields two blocks: update writes 16 bytes and the
  // final step 16 more at out + 16. Only the first block is compared.
  unsigned char out[32] = {0};
  int n = 0, m = 0;
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  // Any length but 16 is refused before the cipher is set up. No IV is passed, so this suits ECB
  // only.
  const int ok = ctx != NULL && len == 16 && EVP_CipherInit_ex(ctx, cipher, e, key, NULL, 1) == 1 &&
                 EVP_CipherUpdate(ctx, out, &n, in, len) == 1 && EVP_CipherFinal_ex(ctx, out + n, &m) == 1 &&
                 memcmp(out, want, 16) == 0;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

// The registration step of a side: the engine's ciphers on or off.
void Registration(bool on) {
  // With no engine loaded there is no registration to change, and the round trip goes on with
  // OpenSSL alone.
  if (e == NULL) return;
  if (on)
    ENGINE_register_ciphers(e);
  else
    ENGINE_unregister_ciphers(e);
}

// One ECB or CBC side: a new context, no padding, update and final.
bool Side(const EVP_CIPHER *c, ENGINE *eng, int enc, const unsigned char *key, const unsigned char *iv,
          const unsigned char *in, int len, unsigned char *out) {
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  int n = 0, m = 0;
  // With padding off the output is as long as the input, and the final step fails if len is not a
  // multiple of 16.
  const bool ok = ctx != NULL && EVP_CipherInit_ex(ctx, c, eng, key, iv, enc) == 1 &&
                  EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 && EVP_CipherUpdate(ctx, out, &n, in, len) == 1 &&
                  EVP_CipherFinal_ex(ctx, out + n, &m) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

int RoundTrip(const EVP_CIPHER *op_mode, int len, bool engine_encrypts) {
  // For 16 bytes this gives 48, for 8192 it gives 16400. A len of zero or less still gives a small
  // valid size, and the len > 0 test below then refuses it.
  const size_t cap = 2 * static_cast<size_t>(len > 0 ? len : 0) + 16;
  auto *plain = static_cast<unsigned char *>(OPENSSL_zalloc(cap));
  auto *mid = static_cast<unsigned char *>(OPENSSL_malloc(cap));
  auto *back = static_cast<unsigned char *>(OPENSSL_malloc(cap));
  // All 32 key bytes are filled whatever the cipher; AES-128 reads the first 16 and AES-192 the
  // first 24.
  unsigned char key[32] = {0}, iv[16] = {0};
  bool ok = len > 0 && plain != NULL && mid != NULL && back != NULL &&
            get_trandom_bytes(plain, static_cast<uint32_t>(len)) == 0 && get_trandom_bytes(key, 32) == 0 &&
            get_trandom_bytes(iv, 16) == 0;
  const unsigned char *use_iv = QLX_CIPHER_MODE(op_mode) == EVP_CIPH_ECB_MODE ? NULL : iv;
  // A NULL engine argument alone does not mean software, since OpenSSL would pick a registered
  // engine. The registration is therefore removed before the software half and put in place before
  // the engine's half.
  if (ok) Registration(engine_encrypts);
  ok = ok && Side(op_mode, engine_encrypts ? e : NULL, 1, key, use_iv, plain, len, mid);
  // Reversed for decryption: when the engine encrypted, its ciphers are now unregistered and
  // OpenSSL decrypts. The state set here remains after the function returns.
  if (ok) Registration(!engine_encrypts);
  ok = ok && Side(op_mode, engine_encrypts ? NULL : e, 0, key, use_iv, mid, len, back) &&
       memcmp(back, plain, static_cast<size_t>(len)) == 0;
  OPENSSL_free(plain);
  OPENSSL_free(mid);
  OPENSSL_free(back);
  return ok ? 1 : 0;
}

// One GCM side on |ctx|: set-up without key, IV length 12, key and IV,
// the AAD, the data, the final step; the tag is read (enc) or set (dec).
bool GcmSide(EVP_CIPHER_CTX *ctx, const EVP_CIPHER *c, ENGINE *eng, int enc, const unsigned char *key,
             const unsigned char *iv, const unsigned char *aad, const unsigned char *in, int len,
             unsigned char *out, unsigned char *tag) {
  int n = 0, m = 0;
  // The first init fixes cipher and direction so that the IV length can be set before any IV is
  // read; the second passes a NULL cipher to keep that choice. An update with a NULL output feeds
  // the 16 bytes of AAD, which must come before the data.
  bool ok = ctx != NULL && EVP_CipherInit_ex(ctx, c, eng, NULL, NULL, enc) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, NULL) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 && EVP_CipherInit_ex(ctx, NULL, NULL, key, iv, enc) == 1 &&
            EVP_CipherUpdate(ctx, NULL, &n, aad, 16) == 1 && EVP_CipherUpdate(ctx, out, &n, in, len) == 1;
  // The tag exists only once the final step has run, so it is read last.
  if (enc) return ok && EVP_CipherFinal_ex(ctx, out + n, &m) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag) == 1;
  // Here the order is reversed: the final step compares the tag, so it must be set beforehand, and
  // a mismatch makes this return false.
  return ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag) == 1 &&
         EVP_CipherFinal_ex(ctx, out + n, &m) == 1;
}

int GcmRoundTrip(const EVP_CIPHER *op_mode, int len, bool engine_encrypts) {
  // No room for a padding block is added, because GCM output is as long as its input.
  const size_t cap = 2 * static_cast<size_t>(len > 0 ? len : 0);
  auto *plain = static_cast<unsigned char *>(OPENSSL_zalloc(cap));
  auto *mid = static_cast<unsigned char *>(OPENSSL_malloc(cap));
  auto *back = static_cast<unsigned char *>(OPENSSL_malloc(cap));
  auto *tag = static_cast<unsigned char *>(OPENSSL_zalloc(16));
  auto *aad = static_cast<unsigned char *>(OPENSSL_malloc(16));
  // Sixteen IV bytes are filled, but GcmSide sets the length to 12, so the last four go unused.
  unsigned char key[32] = {0}, iv[16] = {0};
  EVP_CIPHER_CTX *enc = EVP_CIPHER_CTX_new(), *dec = EVP_CIPHER_CTX_new();
  bool ok = len > 0 && plain != NULL && mid != NULL && back != NULL && tag != NULL && aad != NULL &&
            get_trandom_bytes(plain, static_cast<uint32_t>(len)) == 0 && get_trandom_bytes(key, 32) == 0 &&
            get_trandom_bytes(iv, 16) == 0 && get_trandom_bytes(aad, 16) == 0;
  if (ok) Registration(engine_encrypts);
  ok = ok && GcmSide(enc, op_mode, engine_encrypts ? e : NULL, 1, key, iv, aad, plain, len, mid, tag);
  // This switch alone decides who decrypts, because the next call names no engine in either
  // direction.
  if (ok) Registration(!engine_encrypts);
  // The engine's decrypting side passes no engine: OpenSSL takes the one
  // just registered.
  ok = ok && GcmSide(dec, op_mode, NULL, 0, key, iv, aad, mid, len, back, tag) &&
       memcmp(back, plain, static_cast<size_t>(len)) == 0;
  EVP_CIPHER_CTX_free(enc);
  EVP_CIPHER_CTX_free(dec);
  OPENSSL_free(plain);
  OPENSSL_free(mid);
  OPENSSL_free(back);
  OPENSSL_free(tag);
  OPENSSL_free(aad);
  return ok ? 1 : 0;
}

// The cipher is kept as a getter and called only when the row runs; text is what a failed check
// reports.
struct AesRow {
  int (*fn)(const EVP_CIPHER *, int);
  const EVP_CIPHER *(*cipher)(void);
  const char *text;
};

// Builds the report text from the arguments, for example
// "test_aes_qlx_enc_sw_dec(EVP_aes_128_ecb(), test_data_len[i])".
#define AES_ROW(fn, c) {fn, c, #fn "(" #c "(), test_data_len[i])"}
#define AES_SIX(enc_fn, dec_fn, c128, c192, c256)                                                    \
  {AES_ROW(enc_fn, c128), AES_ROW(enc_fn, c192), AES_ROW(enc_fn, c256), AES_ROW(dec_fn, c128), \
   AES_ROW(dec_fn, c192), AES_ROW(dec_fn, c256)}
const AesRow kEcbRows[6] =
    AES_SIX(test_aes_qlx_enc_sw_dec, test_aes_sw_enc_qlx_dec, EVP_aes_128_ecb, EVP_aes_192_ecb, EVP_aes_256_ecb);
const AesRow kCbcRows[6] =
    AES_SIX(test_aes_qlx_enc_sw_dec, test_aes_sw_enc_qlx_dec, EVP_aes_128_cbc, EVP_aes_192_cbc, EVP_aes_256_cbc);
const AesRow kGcmRows[6] = AES_SIX(test_aes_gcm_qlx_enc_sw_dec, test_aes_gcm_sw_enc_qlx_dec, EVP_aes_128_gcm,
                                   EVP_aes_192_gcm, EVP_aes_256_gcm);
#undef AES_SIX
#undef AES_ROW

// Stops at the first failing row. __LINE__ is the same for every row, so the row's text is what
// tells them apart.
int RunRows(const AesRow (&rows)[6], int len, const char *func) {
  for (const AesRow &r : rows) {
    if (!ec_check(r.fn(r.cipher(), len), func, __LINE__, r.text)) return 0;
  }
  return 1;
}

}  // namespace

extern "C" int test_aes_128_cipher_ecb(const unsigned char *in, int len, const unsigned char *key,
                                       const unsigned char *want) {
  const int ok = KnownAnswer(EVP_aes_128_ecb(), in, len, key, want);
  return EC_CHECK(ok);
}

extern "C" int test_aes_192_cipher_ecb(const unsigned char *in, int len, const unsigned char *key,
                                       const unsigned char *want) {
  const int ok = KnownAnswer(EVP_aes_192_ecb(), in, len, key, want);
  return EC_CHECK(ok);
}

extern "C" int test_aes_256_cipher_ecb(const unsigned char *in, int len, const unsigned char *key,
                                       const unsigned char *want) {
  const int ok = KnownAnswer(EVP_aes_256_ecb(), in, len, key, want);
  return EC_CHECK(ok);
}

// Leaves the engine's ciphers unregistered after a full run, since the software half comes last.
extern "C" int test_aes_qlx_enc_sw_dec(const EVP_CIPHER *op_mode, int aes_data_len) {
  const int ok = RoundTrip(op_mode, aes_data_len, true);
  return EC_CHECK(ok);
}

// Here the engine's half comes last, so its ciphers stay registered after a full run.
extern "C" int test_aes_sw_enc_qlx_dec(const EVP_CIPHER *op_mode, int aes_data_len) {
  const int ok = RoundTrip(op_mode, aes_data_len, false);
  return EC_CHECK(ok);
}

extern "C" int test_aes_gcm_qlx_enc_sw_dec(const EVP_CIPHER *op_mode, int aes_data_len) {
  const int ok = GcmRoundTrip(op_mode, aes_data_len, true);
  return EC_CHECK(ok);
}

extern "C" int test_aes_gcm_sw_enc_qlx_dec(const EVP_CIPHER *op_mode, int aes_data_len) {
  const int ok = GcmRoundTrip(op_mode, aes_data_len, false);
  return EC_CHECK(ok);
}

extern "C" int aes_vfio_ccp_test(void) {
  if (!ec_load_engine(__func__, __LINE__)) {
    HARNESS_LOG(HARNESS_LOG_ERR, "Loading engine error!\n");
    return 0;
  }
  if (!EC_MODE_CMD("use_ccp_all")) {
    ENGINE_free(e);
    return 0;
  }
  // Starts at 1, so a mode the engine does not report is skipped and does not count as a failure.
  int ret = 1;
  if (check_crypto_alg_support(CCP_AES_ECB)) {
    ret = EC_CHECK(test_aes_128_cipher_ecb(aes_128_input, 16, aes_128_k, aes_128_expected)) &&
          EC_CHECK(test_aes_192_cipher_ecb(aes_192_input, 16, aes_192_k, aes_192_expected)) &&
          EC_CHECK(test_aes_256_cipher_ecb(aes_256_input, 16, aes_256_k, aes_256_expected));
  }
  // With all three modes reported this makes 10 lengths times 18 rows, 180 round trips. A failure
  // clears ret, which skips the remaining modes and ends the loop.
  for (size_t i = 0; ret && i < sizeof test_data_len / sizeof test_data_len[0]; ++i) {
    if (ret && check_crypto_alg_support(CCP_AES_ECB)) ret = RunRows(kEcbRows, test_data_len[i], __func__);
    if (ret && check_crypto_alg_support(CCP_AES_CBC)) ret = RunRows(kCbcRows, test_data_len[i], __func__);
    if (ret && check_crypto_alg_support(CCP_AES_GCM)) ret = RunRows(kGcmRows, test_data_len[i], __func__);
  }
  // Failed checks only clear ret and do not return early, so the engine reference is released here
  // on those runs too.
  ENGINE_free(e);
  return ret;
}
