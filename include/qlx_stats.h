/* qlx_stats.h - usage and failure statistics in shared memory.
 *
 * While the monitor g_qlm_monitor is on (configuration key "qlm"), the
 * library counts its work and records its failures in the shared area
 * "qlm_azn_status" (0x40000 bytes, mapped at one fixed address in every
 * process; g_azn_qlm_head once attached). The SDF layer keeps a second area
 * of the same format, "sdf_status". An area is: a 104-byte header, a
 * counters section (128 u64 counters at offset 104) and a failure section
 * (at offset 1128: capacity 564, running count, a ring of 232-byte
 * records). Counters only grow, by atomic additions; failure records take
 * their slot by an atomic fetch-and-add. Areas are created mode 0660 and
 * never unlinked, so totals accumulate over the life of the machine.
 *
 * Counters of "qlm_azn_status": 2*m SM4 bytes in mode m (0 ECB, 1 CBC,
 * 2 OFB, 3 CFB, 4 CTR); 30 SM2 encryptions, 31 decryptions, 32 signatures,
 * 33 verifications; 37 SM3 bytes. A failure record names the function,
 * the error value and the program (its name only, never its arguments).
 *
 * Writers return 0 at once while the monitor is off or the area is not
 * attached. Readers return -1 (logged) when the area is not attached or an
 * argument is bad. All calls are thread-safe and process-safe; a copy of
 * several counters is not one snapshot. */
#ifndef QLX_STATS_H
#define QLX_STATS_H

#include <stdint.h>

#include "qlx_export.h"

#define QLM_AZN_STATUS_NAME "qlm_azn_status"
#define QLM_SDF_STATUS_NAME "sdf_status"
#define QLM_AREA_SIZE 0x40000u
#define QLM_HEAD_SIZE 104u
#define QLM_COUNTERS_OFFSET 104u
#define QLM_COUNTERS_SIZE 1024u
#define QLM_COUNTER_COUNT 128u
#define QLM_FAILURES_OFFSET 1128u
#define QLM_FAILURES_SIZE 0x20000u
#define QLM_FAILURE_CAPACITY 564u

/* Statistics classes and SM2 operations (both areas). */
enum { QLM_CLASS_SM2 = 0, QLM_CLASS_SM3 = 1, QLM_CLASS_SM4 = 2 };
enum { QLM_SM2_SIGN = 0, QLM_SM2_VERIFY = 1, QLM_SM2_ENC = 4, QLM_SM2_DEC = 5 };

/* Counter indexes. */
enum {
  QLM_CNT_SM2_ENC = 30,
  QLM_CNT_SM2_DEC = 31,
  QLM_CNT_SM2_SIGN = 32,
  QLM_CNT_SM2_VERIFY = 33,
  QLM_CNT_SM2_KEYAGREE = 36,
  QLM_CNT_SM3_BYTES = 37
};

typedef enum qlm_section_type { QLM_SECTION_COUNTERS = 0, QLM_SECTION_FAILURES = 1 } qlm_section_type;

typedef struct qlm_section_desc {
  uint32_t type;
  uint32_t offset; /* from the start of the area */
  uint32_t size;
} qlm_section_desc;

typedef struct qlm_shared_mem_head {
  int32_t initialised; /* 1 once header and sections are written */
  uint32_t head_size;  /* 104 */
  uint32_t area_size;
  char name[32];
  uint8_t reserved[32];
  uint32_t section_count; /* 2 */
  qlm_section_desc sections[2];
} qlm_shared_mem_head;

typedef struct qlm_status_counters {
  uint64_t counter[QLM_COUNTER_COUNT];
} qlm_status_counters;

/* qlm_failure_record: one failure (232 bytes). |cmdline| holds the name of
 * the failing program (not its arguments, which may carry secrets). */
typedef struct qlm_failure_record {
  char tag[32]; /* "AZN" or "SDF" */
  int64_t time; /* seconds since the epoch */
  int32_t pid;
  uint32_t reserved0;
  int64_t tid; /* kernel thread id */
  char function[40];
  char cmdline[128];
  int32_t error;
  uint32_t reserved1;
} qlm_failure_record;

typedef struct qlm_failure_section {
  uint32_t capacity; /* 564 */
  uint32_t count;    /* records ever written */
  qlm_failure_record ring[QLM_FAILURE_CAPACITY];
} qlm_failure_section;

QLX_BEGIN_DECLS

QLX_EXPORT extern int g_qlm_monitor;
/* g_azn_qlm_head / g_sdf_qlm_head: the attached areas, NULL until then. */
QLX_EXPORT extern void *g_azn_qlm_head;
QLX_EXPORT extern void *g_sdf_qlm_head;

/* qlm_shared_mem_create: opens (creating mode 0660) the object |name|
 * (shorter than 32 characters), maps |len| bytes at exactly |addr| and,
 * in the one process that finds it new, writes header and sections. The
 * descriptor stays open with a shared flock. Returns the area or NULL. */
QLX_EXPORT void *qlm_shared_mem_create(const char *name, uint32_t len, uint64_t addr);

/* qlm_shared_mem_clean: unmaps |area| (when both arguments are non-zero);
 * returns the munmap result, 0 otherwise. */
QLX_EXPORT int qlm_shared_mem_clean(void *area, uint32_t len);

/* get_qlm_status_section: address of the first section of |type| in
 * |area|, NULL when there is none (or the area is NULL or inconsistent). */
QLX_EXPORT void *get_qlm_status_section(uint32_t type, void *area);

/* Writers of "qlm_azn_status" (see above). */
QLX_EXPORT int qlm_add_asym_status_info(int cls, uint32_t op, uint64_t count);
/* Returns -22 for a mode index above 4 (nothing counted). */
QLX_EXPORT int qlm_add_sym_status_info(int cls, int direction, uint32_t mode, uint64_t bytes);
QLX_EXPORT int qlm_add_hash_status_info(int cls, uint64_t bytes);
/* A zero |err| records nothing. */
QLX_EXPORT int qlm_add_failure_status_info(const char *function, int err);

/* qlx_get_failure_info: copies the records oldest first into |buf|, which
 * holds *num records. A NULL buf sets *num to the number of records (at
 * most 564) and returns 0; a smaller *num sets it to that number and
 * returns -1. After a copy *num is left as given. */
QLX_EXPORT int qlx_get_failure_info(qlm_failure_record *buf, uint32_t *num);
/* CCP_SM2: counters 30..36 into out[0..6]. */
QLX_EXPORT int qlx_get_asym_processbytes(int alg, uint64_t *out);
/* Mode index 0..5: counters 2*mode and 2*mode+1 into out[0..1]. */
QLX_EXPORT int qlx_get_sym_processbytes(int mode, uint64_t *out);
/* CCP_SM3: counter 37. */
QLX_EXPORT int qlx_get_hash_processbytes(int alg, uint64_t *out);

QLX_END_DECLS

#endif
