// SM3 and HMAC-SM3 checks: the GB/T 32905 answer, a stored HMAC answer and
// comparisons with OpenSSL's own SM3 on random inputs, with the engine on
// the co-processor and in software.
#include "tools/enginecheck/enginecheck.h"
#include "tools/test_util/accel.h"

extern "C" int test_sm3_vfio_hash(void) {
  const int ok = md_known_answer(EVP_sm3(), "abc", 3, sm3_abc_digest, sizeof sm3_abc_digest);
  return EC_CHECK(ok);
}

extern "C" int test_sm3_vfio_hash_cmp_sw(void) {
  const int ok = md_cmp_sw(EVP_sm3(), SM3_DGST_LEN);
  return EC_CHECK(ok);
}

extern "C" int test_sm3_hmac_ccp(void) {
  const int ok =
      hmac_known_answer(EVP_sm3(), key_data, 16, input_data, sizeof input_data, sm3_hmac_data, sizeof sm3_hmac_data);
  return EC_CHECK(ok);
}

extern "C" int test_sm3_hmac_ccp_cmp_sw(int sm3_message_len) {
  const int ok = sm3_message_len >= 0 && hmac_cmp_sw(EVP_sm3(), static_cast<size_t>(sm3_message_len), 16);
  return EC_CHECK(ok);
}

// The two digest sub-checks with e as the caller left it.
extern "C" int do_sm3_hash_validate(void *args) {
  (void)args;
  return EC_CHECK(test_sm3_vfio_hash()) && EC_CHECK(test_sm3_vfio_hash_cmp_sw());
}

extern "C" int do_sm3_hmac_validate(void *args) {
  (void)args;
  return EC_CHECK(test_sm3_hmac_ccp()) && EC_CHECK(test_sm3_hmac_ccp_cmp_sw(SM3_DGST_LEN));
}

extern "C" int sm3_vfio_ccp_test(void) {
  if (!EC_ENGINE_START("use_ccp_all")) return 0;
  const int ret = EC_CHECK(test_sm3_vfio_hash()) && EC_CHECK(test_sm3_vfio_hash_cmp_sw());
  ENGINE_free(e);
  return ret;
}

extern "C" int sm3_vfio_sw_test(void) {
  if (_qlx_cis_support(1))
    HARNESS_LOG(HARNESS_LOG_INFO, "*** using vaqel sm3 crypto instruction algorithm ***\n");
  else
    HARNESS_LOG(HARNESS_LOG_INFO, "*** using sm3 avx optimized software algorithm ***\n");
  if (!EC_ENGINE_START("use_qlx_sw_sel")) return 0;
  const int ret = EC_CHECK(test_sm3_vfio_hash()) && EC_CHECK(test_sm3_vfio_hash_cmp_sw());
  ENGINE_free(e);
  return ret;
}

extern "C" int sm3_hmac_vfio_ccp_test(void) {
  if (!EC_ENGINE_START("use_ccp_all")) return 0;
  const int ret = EC_CHECK(test_sm3_hmac_ccp()) && EC_CHECK(test_sm3_hmac_ccp_cmp_sw(SM3_DGST_LEN));
  ENGINE_free(e);
  return ret;
}
