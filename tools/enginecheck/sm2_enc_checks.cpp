// SM2 encryption checks: the engine alone, the engine with OpenSSL's
// software decryption, and OpenSSL's software encryption with the engine's
// decryption, for seven message lengths.
#include <string.h>

#include <openssl/crypto.h>

#include "tools/enginecheck/enginecheck.h"
#include "tools/enginecheck/pk_keys.h"
#include "tools/test_util/accel.h"

namespace {

// Encrypts random messages with SM2, decrypts them again and compares, with the engine on both
// sides or on just one. The three test functions supply the private key and put the engine's
// public-key methods in the state their direction needs, and CryptRun does the round trip,
// switching that state halfway in the mixed directions. The series goes through these lengths in
// order and relies on e being loaded. sm2enc_vfio_ccp_test loads and releases the engine itself,
// while do_sm2_enc_dec_validate uses e as it finds it.
const size_t sm2enc_lengths_list[] = {32, 64, 256, 1024, 4096, 16384, 32768};

// Names which half of the round trip the engine performs; the other half gets a NULL engine,
// meaning OpenSSL's software. The callers pair kEngineBoth with the stored key and the other two
// with random keys.
enum class Side { kEngineBoth, kEngineEncrypts, kEngineDecrypts };

// The private key of a random-key check: 32 random bytes as a number.
BIGNUM *RandomKey() {
  unsigned char d[32];
  if (get_trandom_bytes(d, sizeof d) != 0) return nullptr;
  BIGNUM *bn = BN_bin2bn(d, sizeof d, nullptr);
  // The bytes are the private key itself, so the stack copy is wiped once the number holds them.
  OPENSSL_cleanse(d, sizeof d);
  if (bn == nullptr) HARNESS_LOG(HARNESS_LOG_ERR, "BN_bin2bn failed \n");
  return bn;
}

// One crypt run; |d| is the private key of both sides.
bool CryptRun(Side side, const BIGNUM *d, size_t msg_len) {
  const bool random_key = side != Side::kEngineBoth;
  auto *u_message = static_cast<unsigned char *>(OPENSSL_malloc(msg_len));
  if (u_message == nullptr) {
    if (side == Side::kEngineBoth) HARNESS_LOG(HARNESS_LOG_ERR, "alloc %zu bytes memory failed\n", msg_len);
    if (side == Side::kEngineEncrypts) HARNESS_LOG(HARNESS_LOG_ERR, "alloc %zu bytes for u_message failed\n", msg_len);
    if (side == Side::kEngineDecrypts) HARNESS_LOG(HARNESS_LOG_ERR, "alloc memory for u_message failed\n");
    return false;
  }
  // Each side builds its own key objects from the same d, so the decrypting context shares none
  // with the encrypting one.
  PkKeys enc_keys, dec_keys;
  EVP_PKEY_CTX *sm2_pctx = nullptr, *sm2_dec_pctx = nullptr;
  unsigned char *enc = nullptr, *dec = nullptr;
  size_t enclen = 0, declen = 0;
  bool ok = get_trandom_bytes(u_message, static_cast<uint32_t>(msg_len)) == 0;
  if (!ok && !random_key) HARNESS_LOG(HARNESS_LOG_ERR, "get %zu bytes random number failed\n", msg_len);
  ok = ok && pk_keys_from_private(&enc_keys, NID_sm2, d);
  // The call with a NULL output only asks for the buffer size; the second call, below, encrypts
  // and sets enclen to the length actually written.
  ok = ok && (sm2_pctx = PKEY_CTX_new_id_pkey(enc_keys.pkey, NID_sm2,
                                              side == Side::kEngineDecrypts ? NULL : e)) != nullptr &&
       EVP_PKEY_encrypt_init(sm2_pctx) > 0 && EVP_PKEY_encrypt(sm2_pctx, NULL, &enclen, u_message, msg_len) > 0;
  if (ok) {
    enc = static_cast<unsigned char *>(OPENSSL_malloc(enclen));
    if (enc == nullptr && side == Side::kEngineBoth) HARNESS_LOG(HARNESS_LOG_ERR, "alloc %zu bytes memory failed\n", enclen);
    if (enc == nullptr && side == Side::kEngineEncrypts) HARNESS_LOG(HARNESS_LOG_ERR, "alloc %zu bytes for enc failed\n", enclen);
    ok = enc != nullptr && EVP_PKEY_encrypt(sm2_pctx, enc, &enclen, u_message, msg_len) == 1;
  }
  // The switch waits until the encryption is done. Unregistering the engine's methods here keeps
  // the NULL-engine context below from picking them up as a default, which would leave the
  // software side untested.
  if (ok && side == Side::kEngineEncrypts) ENGINE_unregister_pkey_meths(e);
  if (ok && side == Side::kEngineDecrypts) ENGINE_register_pkey_meths(e);
  ok = ok && pk_keys_from_private(&dec_keys, NID_sm2, d);
  ok = ok && (sm2_dec_pctx = PKEY_CTX_new_id_pkey(dec_keys.pkey, NID_sm2,
                                                  side == Side::kEngineEncrypts ? NULL : e)) != nullptr &&
       EVP_PKEY_decrypt_init(sm2_dec_pctx) > 0 && EVP_PKEY_decrypt(sm2_dec_pctx, NULL, &declen, enc, enclen) > 0;
  if (ok) {
    dec = static_cast<unsigned char *>(OPENSSL_malloc(declen));
    if (dec == nullptr && side == Side::kEngineBoth) HARNESS_LOG(HARNESS_LOG_ERR, "alloc %zu bytes memory failed\n", declen);
    ok = dec != nullptr && EVP_PKEY_decrypt(sm2_dec_pctx, dec, &declen, enc, enclen) == 1;
  }
  // A decryption longer than the message is wrong even when the message
  // comes first.
  ok = ok && declen <= msg_len && memcmp(dec, u_message, declen) == 0 && declen == msg_len;
  EVP_PKEY_CTX_free(sm2_pctx);
  EVP_PKEY_CTX_free(sm2_dec_pctx);
  OPENSSL_free(enc);
  // declen can be set while dec is still null, after a failed allocation, so the length to wipe is
  // chosen by the pointer.
  OPENSSL_clear_free(dec, dec != nullptr ? declen : 0);
  OPENSSL_clear_free(u_message, msg_len);
  return ok;
}

}  // namespace

extern "C" int test_sm2_vfio_ccp_enc(const char *privkey_hex, size_t msg_len) {
  BIGNUM *d = nullptr;
  // BN_hex2bn allocates the number because d starts as null, and returns the count of digits read,
  // 0 on failure.
  const int ok = BN_hex2bn(&d, privkey_hex) > 0 && CryptRun(Side::kEngineBoth, d, msg_len);
  BN_clear_free(d);
  return EC_CHECK(ok);
}

extern "C" int test_sm2_vfio_ccp_enc_sw_dec(size_t msg_len) {
  // The previous mixed run may have left the methods unregistered, so the encrypting side starts
  // by registering them.
  ENGINE_register_pkey_meths(e);
  BIGNUM *d = RandomKey();
  const int ok = d != nullptr && CryptRun(Side::kEngineEncrypts, d, msg_len);
  BN_clear_free(d);
  return EC_CHECK(ok);
}

extern "C" int test_sm2_sw_enc_vfio_ccp_dec(size_t msg_len) {
  // Encryption must run in software, so the methods are taken out first; CryptRun registers them
  // again before decrypting.
  ENGINE_unregister_pkey_meths(e);
  BIGNUM *d = RandomKey();
  const int ok = d != nullptr && CryptRun(Side::kEngineDecrypts, d, msg_len);
  BN_clear_free(d);
  return EC_CHECK(ok);
}

// The 21 runs: every length in the three directions, stopping at the first
// failure, which prints the line of |func| with the failing call.
int sm2_enc_series(const char *func) {
  for (size_t i = 0; i < sizeof sm2enc_lengths_list / sizeof sm2enc_lengths_list[0]; ++i) {
    // The printed function name is the caller's, but the line number belongs to this loop. EC_XSTR
    // expands the key macro, so the condition text shows the key's hex digits.
    if (!ec_check(test_sm2_vfio_ccp_enc(GMT0003_PRIVKEY, sm2enc_lengths_list[i]), func, __LINE__,
                  EC_XSTR(test_sm2_vfio_ccp_enc(GMT0003_PRIVKEY, sm2enc_lengths_list[i]))) ||
        !ec_check(test_sm2_vfio_ccp_enc_sw_dec(sm2enc_lengths_list[i]), func, __LINE__,
                  "test_sm2_vfio_ccp_enc_sw_dec(sm2enc_lengths_list[i])") ||
        !ec_check(test_sm2_sw_enc_vfio_ccp_dec(sm2enc_lengths_list[i]), func, __LINE__,
                  "test_sm2_sw_enc_vfio_ccp_dec(sm2enc_lengths_list[i])"))
      return 0;
  }
  return 1;
}

extern "C" int do_sm2_enc_dec_validate(void *arg) {
  (void)arg;
  // The unused argument gives this the signature process_async_job expects of a job.
  return sm2_enc_series(__func__);
}

extern "C" int sm2enc_vfio_ccp_test(void) {
  ENGINE_load_builtin_engines();
  e = ENGINE_by_id(engine_id);
  if (e == NULL) return 0;
  // If the mode command fails, the series is skipped but the engine is still released below.
  const int ret = EC_MODE_CMD("use_ccp_all") && sm2_enc_series(__func__);
  ENGINE_free(e);
  return ret;
}
