/* accel.h - random test data, the accelerator probes and the engine's
 * algorithm question, shared by the verification programs.
 *
 * Errors are logged in the harness log format (harness_log.h). The probes
 * reach the co-processor nodes and the mediated-device list through the
 * platform seam, so a simulated machine answers them in tests. */
#ifndef QLX_TOOLS_TEST_UTIL_ACCEL_H
#define QLX_TOOLS_TEST_UTIL_ACCEL_H

#include "tools/test_util/ossl_compat.h"

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <openssl/engine.h>
#include <openssl/evp.h>

#include "azn.h"
#include "qlx_ccp_aes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ccp_dev_used_mode: the kernel ccp driver's answer to the mode query. */
typedef enum ccp_dev_used_mode { _KERNEL_SPACE_USED = 0, _USER_SPACE_USED = 1 } ccp_dev_used_mode;

/* The kernel ccp driver's mode query (int output). */
#define QLX_CCP_MODE_QUERY 0x3B85

/* get_trandom_bytes: |num| bytes from OpenSSL's RAND_bytes; 0 on success,
 * 1 on failure. */
int get_trandom_bytes(unsigned char *buf, uint32_t num);

/* get_random_int: a pseudo-random integer from |min| to |max| inclusive,
 * from the harness's own generator (seeded once per process with the time),
 * so that the C library's rand stays with the runner's seeded order. When
 * max is below min, logs and returns min. Thread-safe. */
int get_random_int(int min, int max);

/* validate_random_data: 1 when a byte of |buf| is not zero, 0 when all
 * are (logged "validate random data fail!") or on no memory. */
int validate_random_data(const unsigned char *buf, int len);

/* get_random_bytes_without_ossl: fills |buf| from /dev/urandom (interrupted
 * and short reads continue); 1 when all |len| bytes were read, 0 otherwise
 * (logged). */
int get_random_bytes_without_ossl(unsigned char *buf, size_t len);

/* __print_bytes_diff: an info line for each differing position, at most
 * |count| of them (0 or less: all). */
void __print_bytes_diff(const unsigned char *a1, const char *n1, const unsigned char *a2, const char *n2,
                        size_t len, int count);

/* The probes: mediated devices listed; a kernel ccp node in user-space use;
 * either of the two. They answer false on any error. */
bool _is_qlx_mdev_mode(void);
bool _is_ccp_dev_user_space_mode(void);
bool _is_async_mode_support(void);

/* _run_async_mode: true for a mode text starting with "qlx", false for one
 * starting with "vfio-pci", else _is_async_mode_support(). */
bool _run_async_mode(const char *mode);

/* qlx_aes_alg_type / qlx_sha_alg_type: the crypto_alg_type of an AES mode
 * (ECB, CBC, GCM) or SHA-2 type (256, 512); -1 with a log line otherwise. */
crypto_alg_type qlx_aes_alg_type(qlx_crypto_cipher_aes_algorithm alg);
crypto_alg_type qlx_sha_alg_type(ccp_sha2_type type);

/* _qlx_cis_support: 1 when EDX bit |bit| of the maker's extended CPUID
 * leaf (sub-leaf 0) is set: bit 1 SM3, bit 2 SM4 instructions. A CPU whose
 * leaf range does not reach the leaf answers 0. */
int _qlx_cis_support(int bit);

/* check_crypto_alg_support: the engine engine_id's answer to
 * "find_algo_in_qlx" for |alg| (non-zero: accelerated); 0 with the check
 * failure line when the engine cannot be loaded. Stores the handle in e. */
int check_crypto_alg_support(crypto_alg_type alg);

/* PKEY_CTX_new_id_pkey: a key context for the SM2 key |pkey| with engine
 * |eng| (|id| unused); in the 1.1 build the key is first marked as SM2
 * (NULL when that fails). */
EVP_PKEY_CTX *PKEY_CTX_new_id_pkey(EVP_PKEY *pkey, int id, ENGINE *eng);

#ifdef __cplusplus
}
#endif

#endif
