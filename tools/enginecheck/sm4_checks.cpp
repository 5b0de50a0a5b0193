// SM4 checks: the GB/T 32907 answers (one block, and 1,000,000 chained
// encryptions) and the round-trip series, with the engine on the
// co-processor, on automatic choice and in software.
#include <string.h>
#include <time.h>

#include "tools/enginecheck/enginecheck.h"
#include "tools/test_util/accel.h"

// Checks SM4-ECB on the engine handle e against stored answers, for one block and for a million
// encryptions in which each output is the next input. The exported runs then add the round-trip
// series, in an && chain that stops at the first failure. Two of them start the engine in a chosen
// mode and free it at the end; do_sm4_validate works with e as it finds it.
extern "C" int sm4_cipher_ecb(const unsigned char *in, int len, const unsigned char *key, unsigned char *out) {
  unsigned char buf[1024] = {0};
  int n = 0, m = 0;
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  int ok = ctx != NULL && len == 16 && EVP_CipherInit_ex(ctx, EVP_sm4_ecb(), e, key, NULL, 1) == 1 &&
           EVP_CipherUpdate(ctx, buf, &n, in, len) == 1 && EVP_CipherFinal_ex(ctx, buf + n, &m) == 1;
  EVP_CIPHER_CTX_free(ctx);
  // Padding is on by default, so a 16-byte input yields 32 bytes and only the first 16 are the
  // wanted block. Copying from buf at the end lets in and out be the same array, as the chained
  // run needs.
  if (ok) memcpy(out, buf, 16);
  return EC_CHECK(ok);
}

extern "C" int test_sm4_cipher_ecb(const unsigned char *in, int len, const unsigned char *key,
                                   const unsigned char *want) {
  // Room for the block plus the 16-byte padding block that EVP_CipherFinal_ex adds.
  unsigned char out[32] = {0};
  int n = 0, m = 0;
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  int ok = ctx != NULL && len == 16 && EVP_CipherInit_ex(ctx, EVP_sm4_ecb(), e, key, NULL, 1) == 1 &&
           EVP_CipherUpdate(ctx, out, &n, in, len) == 1 && EVP_CipherFinal_ex(ctx, out + n, &m) == 1 &&
           memcmp(out, want, 16) == 0;
  EVP_CIPHER_CTX_free(ctx);
  return EC_CHECK(ok);
}

// The run time goes to the log: it is the longest single check.
extern "C" int test_sm4_cipher_ecb_iter(const unsigned char *in, int len, const unsigned char *key,
                                        const unsigned char *want) {
  unsigned char cur[16];
  struct timespec t0, t1;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  // A wrong length skips the copy, the loop and the comparison, so cur is never read unset.
  int ok = len == 16;
  if (ok) memcpy(cur, in, 16);
  // Each pass makes a new context and sets the key again, so the time logged includes that set-up.
  for (long i = 0; ok && i < 1000000; ++i) ok = sm4_cipher_ecb(cur, 16, key, cur);
  ok = ok && memcmp(cur, want, 16) == 0;
  clock_gettime(CLOCK_MONOTONIC, &t1);
  // The nanosecond difference may be negative and the sum still holds: from 1.9 s to 3.1 s it is 2
  // - 0.8 = 1.2.
  const double secs = static_cast<double>(t1.tv_sec - t0.tv_sec) + static_cast<double>(t1.tv_nsec - t0.tv_nsec) / 1e9;
  HARNESS_LOG(HARNESS_LOG_INFO, "1000000 sm4 encryptions: %.3f s\n", secs);
  return EC_CHECK(ok);
}

extern "C" int do_sm4_validate(void *args) {
  (void)args;
  return EC_CHECK(test_sm4_cipher_ecb(input, 16, k, expected)) && sm4_round_trip_series(__func__);
}

extern "C" int sm4_vfio_ccp_test(void) {
  if (!EC_ENGINE_START("use_ccp_all")) return 0;
  // The series runs once in each mode, but the stored answers are checked only in the first,
  // before the switch.
  const int ret = EC_CHECK(test_sm4_cipher_ecb(input, 16, k, expected)) &&
                  EC_CHECK(test_sm4_cipher_ecb_iter(input, 16, k, expected_iter)) &&
                  sm4_round_trip_series(__func__) && EC_MODE_CMD("use_qlx_auto_sel") &&
                  sm4_round_trip_series(__func__);
  ENGINE_free(e);
  return ret;
}

extern "C" int sm4_vfio_sw_test(void) {
  ENGINE_load_builtin_engines();
  // The answer only picks the log line; the mode requested below is the same either way.
  if (_qlx_cis_support(2))
    HARNESS_LOG(HARNESS_LOG_INFO, "*** using vaqel sm4 crypto instruction algorithm ***\n");
  else
    HARNESS_LOG(HARNESS_LOG_INFO, "*** using sm4 avx optimized software algorithm ***\n");
  if (!EC_ENGINE_START("use_qlx_sw_sel")) return 0;
  const int ret = EC_CHECK(test_sm4_cipher_ecb(input, 16, k, expected)) &&
                  EC_CHECK(test_sm4_cipher_ecb_iter(input, 16, k, expected_iter)) &&
                  sm4_round_trip_series(__func__);
  ENGINE_free(e);
  return ret;
}
