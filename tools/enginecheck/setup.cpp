// enginecheck's registration hook and its version report.
#include <string.h>

#include "qlx_version.h"
#include "tools/enginecheck/enginecheck.h"
#include "tools/test_util/accel.h"

// Decides which checks the harness runs and reports the engine's version. With the single argument
// "version", setup_tests prints the report and registers nothing; another single word is kept in
// test_mode_pt, which selects the asynchronous checks. The remaining checks are added
// unconditionally or according to the algorithms reported as supported. The report borrows the
// shared handle e and gives it back before any check loads the engine for itself.
const char *test_mode_pt = NULL;

extern "C" void print_version_info(void) {
  qlx_version_info _qlx_version_info[2];
  // Zeroed records keep is_update at 0 if the command fills nothing in, which is why its result
  // can be ignored: the report then takes the error branch.
  memset(_qlx_version_info, 0, sizeof _qlx_version_info);
  ENGINE_load_builtin_engines();
  e = ENGINE_by_id(engine_id);
  if (e == NULL) {
    HARNESS_LOG(HARNESS_LOG_ERR, "engine init failed \n");
    return;
  }
  (void)ENGINE_ctrl_cmd(e, "get_qlx_version_info", 0, _qlx_version_info, NULL, 0);
  ENGINE_free(e);
  // The handle is shared with the checks, so it must not keep pointing at the released engine.
  e = NULL;
  // Both texts are read only up to their last byte, whatever the engine
  // left there.
  for (qlx_version_info &v : _qlx_version_info) {
    v.version[sizeof v.version - 1] = '\0';
    v.build_time[sizeof v.build_time - 1] = '\0';
  }
  if (_qlx_version_info[0].is_update != 0 && _qlx_version_info[1].is_update != 0) {
    HARNESS_LOG(HARNESS_LOG_INFO, "qlx.so version    : %s  qlx.so build time    : %s \n", _qlx_version_info[0].version,
                _qlx_version_info[0].build_time);
    HARNESS_LOG(HARNESS_LOG_INFO, "libqlx.so version : %s  libqlx.so build time : %s \n",
                _qlx_version_info[1].version, _qlx_version_info[1].build_time);
  } else {
    HARNESS_LOG(HARNESS_LOG_ERR, "get version info failed, please update qlx to 2.0.0.20240430_rc \n");
  }
}

extern "C" int setup_tests(void) {
  // With no argument, or more than one, test_mode_pt stays NULL and _run_async_mode receives that
  // NULL.
  if (test_get_argument_count() == 1) {
    const char *word = test_get_argument(0);
    if (strcmp(word, "version") == 0) {
      HARNESS_LOG(HARNESS_LOG_INFO, "get qlx information !\n");
      print_version_info();
      return 1;
    }
    test_mode_pt = word;
    HARNESS_LOG(HARNESS_LOG_INFO, "qlx_test in %s mode!\n", test_mode_pt);
  }
  add_test("sm2enc_vfio_ccp_test", sm2enc_vfio_ccp_test);
  add_test("sm2sign_vfio_ccp_test", sm2sign_vfio_ccp_test);
  add_test("sm3_vfio_ccp_test", sm3_vfio_ccp_test);
  add_test("sm3_vfio_sw_test", sm3_vfio_sw_test);
  add_test("sm4_vfio_ccp_test", sm4_vfio_ccp_test);
  add_test("sm4_vfio_sw_test", sm4_vfio_sw_test);
  add_test("sm3_hmac_vfio_ccp_test", sm3_hmac_vfio_ccp_test);
  if (check_crypto_alg_support(CCP_ECC)) add_test("ecc_sigver_vfio_ccp_test", ecc_sigver_vfio_ccp_test);
  // One supported size is enough, since sha2_vfio_ccp_test asks again before running each size.
  if (check_crypto_alg_support(CCP_SHA2_256) || check_crypto_alg_support(CCP_SHA2_512))
    add_test("sha2_vfio_ccp_test", sha2_vfio_ccp_test);
  if (check_crypto_alg_support(CCP_AES_ECB) || check_crypto_alg_support(CCP_AES_CBC) ||
      check_crypto_alg_support(CCP_AES_GCM))
    add_test("aes_vfio_ccp_test", aes_vfio_ccp_test);
  if (_run_async_mode(test_mode_pt)) {
    add_test("async_sm2enc_vfio_ccp_test", async_sm2enc_vfio_ccp_test);
    add_test("async_sm2sign_vfio_ccp_test", async_sm2sign_vfio_ccp_test);
    add_test("async_sm3_vfio_ccp_test", async_sm3_vfio_ccp_test);
    add_test("async_sm3_hmac_vfio_ccp_test", async_sm3_hmac_vfio_ccp_test);
    add_test("async_sm4_vfio_ccp_test", async_sm4_vfio_ccp_test);
  }
  // This check registers the engine for random numbers and drops the current random method,
  // undoing neither, so a check run after it could draw from the engine.
  add_test("rand_bytes_vfio_ccp_test", rand_bytes_vfio_ccp_test);
  return 1;
}
