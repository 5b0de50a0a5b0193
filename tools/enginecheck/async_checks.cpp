// Asynchronous checks: the SM2, SM3, HMAC-SM3 and SM4 validations inside
// an OpenSSL ASYNC job, once in notified and once in event mode.
#include "tools/enginecheck/enginecheck.h"
#include "tools/test_util/runners.h"

// The harness's job driver in notified form (this program never sets
// test_proactive): it waits on the job's single wait descriptor, at most
// async_job_pass_limit_ms (30 s) per wait ("failure in the select" and 0
// after that), and resumes a job paused without a descriptor at once.
extern "C" int process_async_job(int (*job)(void *), void *arg, int arg_len) {
  return TEST_process_async_job(job, arg, arg_len);
}

namespace {

int AsyncCheck(const char *func, int line, int (*job)(void *), const char *job_text, bool digests_off) {
  if (!ec_load_engine(func, line)) return 0;
  if (digests_off) ENGINE_unregister_digests(e);
  const int ret =
      ec_mode_cmd(func, line, "use_ccp_all", "ENGINE_ctrl_cmd(e, \"use_ccp_all\", 0, NULL, NULL, 0)") &&
      ec_mode_cmd(func, line, "use_notified_mode", "ENGINE_ctrl_cmd(e, \"use_notified_mode\", 0, NULL, NULL, 0)") &&
      ec_check(process_async_job(job, NULL, 0) != 0, func, line, job_text) &&
      ec_mode_cmd(func, line, "use_event_mode", "ENGINE_ctrl_cmd(e, \"use_event_mode\", 0, NULL, NULL, 0)") &&
      ec_check(process_async_job(job, NULL, 0) != 0, func, line, job_text);
  if (ret && digests_off) ENGINE_register_digests(e);
  ENGINE_free(e);
  return ret;
}

#define ASYNC_CHECK(job, digests_off) \
  AsyncCheck(__func__, __LINE__, job, "process_async_job(" #job ", NULL, 0)", digests_off)

}  // namespace

extern "C" int async_sm2enc_vfio_ccp_test(void) { return ASYNC_CHECK(do_sm2_enc_dec_validate, true); }
extern "C" int async_sm2sign_vfio_ccp_test(void) { return ASYNC_CHECK(do_sm2_sign_verify_validate, false); }
extern "C" int async_sm3_vfio_ccp_test(void) { return ASYNC_CHECK(do_sm3_hash_validate, false); }
extern "C" int async_sm3_hmac_vfio_ccp_test(void) { return ASYNC_CHECK(do_sm3_hmac_validate, false); }
extern "C" int async_sm4_vfio_ccp_test(void) { return ASYNC_CHECK(do_sm4_validate, false); }
