/* plugverify.h - the checks of plugverify, the qlx provider's verification
 * program, and the conventions they share.
 *
 * Every check takes no argument and returns 1 (pass) or 0 (fail); the
 * harness runner (testutil.h) prints the verdicts. Each check makes its
 * own library contexts, loads "qlx" into them and frees them before it
 * returns; checks that compare with OpenSSL load "default" into the
 * default library context (NULL) for their length.
 *
 * Failure lines go to standard error in the harness log format
 * (harness_log.h): "[error] <function>(<line>): <message>". A sub-check of
 * the SM3 and SM4 checks that fails is reported by its caller with the
 * check-failure line ("Test failed at '<call>'") and the mode line. */
#ifndef QLX_TOOLS_PLUGVERIFY_PLUGVERIFY_H
#define QLX_TOOLS_PLUGVERIFY_PLUGVERIFY_H

#include "tools/test_util/ossl_compat.h"

#include <stddef.h>

#include "tools/test_util/harness_log.h"

/* The property queries of the provider's modes and of the reference. */
#define PV_QUERY_SW "provider=qlx,qlx.mode=sw"
#define PV_QUERY_CCP "provider=qlx,qlx.mode=ccp"
#define PV_QUERY_AUTO "provider=qlx,qlx.mode=auto"
#define PV_QUERY_DEFAULT "provider=default"

/* PV_ERR: one failure line at error level. */
#define PV_ERR(...) HARNESS_LOG(HARNESS_LOG_ERR, __VA_ARGS__)
/* PV_ERR_LINE: an OpenSSL call without a message of its own failed. */
#define PV_ERR_LINE() PV_ERR("ERROR at line %d\n", __LINE__)
/* PV_ERR_IN: a failure line in the name of the function |func| (a
 * registered check reporting through a shared helper). */
#define PV_ERR_IN(func, ...) harness_log_site(&g_harness_log_level, HARNESS_LOG_ERR, (func), __LINE__, __VA_ARGS__)

/* The registered checks, in registration order. */
int qlx_provider_load_unload_test(void);
int qlx_provider_sm3_ccp_test(void);
int qlx_provider_sm3_sw_test(void);
int qlx_provider_sm4_ccp_test(void);
int qlx_provider_sm4_sw_test(void);
int qlx_provider_sm2_ccp_test(void);
int qlx_provider_sm2_sw_test(void);
int qlx_provider_aigis_sw_test(void);

/* Sub-checks; each returns 1 when it passed. */
int sm3_static_testcase_test(const char *property);
int sm3_random_testcase_ossl_check_test(const char *property);
int sm4_static_testcase_test(const char *algo_name, const char *property, int casual_length_input_data,
                             int padding);
int sm4_random_testcase_test(const char *algo_name, const char *property, int casual_length_input_data,
                             int padding);
int qlx_prov_sm2_enc_dec_specific_length_test(const char *property, size_t msglen);
int qlx_prov_sm2_sign_verify_test(const char *property, int expect_success);
int qlx_prov_sm2_digestsign_digestverify_test(int rounds, int use_update_final, int expect_fail, const char *name1,
                                              const char *property1, const char *name2, const char *property2);
int qlx_provider_aigis_test(const char *property, int expect_success);

#endif
