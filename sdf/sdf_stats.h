/* sdf_stats.h - the SDF layer's writers of the statistics area
 * "sdf_status" (g_sdf_qlm_head; format in qlx_stats.h, readers
 * VQSDF_Get* in qlx_sdf.h).
 *
 * Every writer returns 0 and reports nothing to its caller; while the
 * monitor (g_qlm_monitor) is off, or the area is not attached, it counts
 * nothing. Bad classes, operations and modes are logged and dropped. A
 * counter update is one relaxed atomic add: no lock, allocation or system
 * call. Thread-safe and process-safe.
 *
 * qlx_add_asym_status_info: SM2 operation |op| (low four bits: 0 sign,
 *   1 verify, 2 and 3 reserved, 4 encrypt, 5 decrypt, 6 key agreement) of
 *   class 0; class 5 (RSA) accepted and not counted.
 * qlx_add_sym_status_info: |bytes| of class 2 (SM4), 3 (AES-128) or
 *   4 (AES-256) in mode index |mode| 0..4, |direction| bit 0 set for
 *   decryption: counter 10 * (class - 2) + 2 * mode + (direction & 1).
 * qlx_add_hash_status_info: SM3 (class 1) bytes.
 * qlx_add_failure_status_info: a failure record (tag "SDF", the function
 *   name cut to 39 characters, the program's name, |code|); code 0 records
 *   nothing.
 * crypt_mode_convert_qlm_mode: the mode index of an algorithm identifier's
 *   low byte (0x01 0, 0x02 1, 0x08 2, 0x04 3, 0x20 4); any other byte is
 *   logged and gives 5. */
#ifndef QLX_SDF_SDF_STATS_H
#define QLX_SDF_SDF_STATS_H

#include <stdint.h>

#include "qlx_export.h"

enum { SDF_QLM_CLASS_SM2 = 0, SDF_QLM_CLASS_SM3 = 1, SDF_QLM_CLASS_SM4 = 2, SDF_QLM_CLASS_AES128 = 3,
       SDF_QLM_CLASS_AES256 = 4, SDF_QLM_CLASS_RSA = 5 };
enum { SDF_QLM_MODE_NONE = 5 };

QLX_BEGIN_DECLS

QLX_EXPORT int qlx_add_asym_status_info(int cls, uint32_t op, uint64_t count);
QLX_EXPORT int qlx_add_sym_status_info(uint32_t cls, int direction, uint32_t mode, uint64_t bytes);
QLX_EXPORT int qlx_add_hash_status_info(int cls, uint64_t bytes);
QLX_EXPORT int qlx_add_failure_status_info(const char *function, int code);
QLX_EXPORT uint32_t crypt_mode_convert_qlm_mode(uint32_t alg_id);

QLX_END_DECLS

#endif
