/* psp_log.h - the two log areas the PSP firmware writes into host memory:
 * the PMU log (PSP command 0x303; records saved as text lines to
 * "perf.data" in the current directory by the process that registered it)
 * and the user log (commands 0x80-0x83; text read by callers in chunks).
 * Both areas are permanent-heap blocks recorded in psp_config, so every
 * process sees whether one is registered. Registration and unregistration
 * are management operations run from one place at a time; the readers take
 * the firmware's write offset once per call.
 *
 * Every index and offset the firmware wrote is bounded by its area before
 * use: a header that points outside the area gives -1 (logged) and nothing
 * is copied. */
#ifndef QLX_PSP_LOG_PSP_LOG_H
#define QLX_PSP_LOG_PSP_LOG_H

#include <stdint.h>

#include "qlx_export.h"

QLX_BEGIN_DECLS

#define PSP_PMU_LOG_AREA_SIZE 0x1FFFA0u /* as announced to the firmware */
#define PSP_PMU_LOG_CAPACITY 131065u
#define PSP_USER_LOG_SIZE 0x40000u
#define PSP_USER_LOG_MAX_PARTS 72u

/* 0; -11 already registered or "perf.data" trouble; -10 no memory; -17 the
 * firmware does not know the command; the transport's negative result. */
QLX_EXPORT int psp_pmu_log_register(uint32_t arg);
/* 0 when nothing is registered; -10 a NULL argument or no memory; the
 * transport's result otherwise (the two answers on success). */
QLX_EXPORT int psp_pmu_log_unregister(uint32_t *out1, uint32_t *out2);
/* Appends the new records as "%08x %d %lu" lines to "perf.data": 0 (also
 * when this process holds no log), -1 for a header out of range. */
QLX_EXPORT int psp_pmu_log_save(void);

/* 0 when already in the requested state; -10 no memory; transport result. */
QLX_EXPORT int psp_user_register_log_buf(void);
QLX_EXPORT int psp_user_unregister_log_buf(void);
/* -1 no user log registered; -14 a NULL pointer (before that check). */
QLX_EXPORT int psp_user_set_log_level(int level);
QLX_EXPORT int psp_user_get_log_level(int *level);
/* Copies the user-log bytes new since this process's last call (one part
 * at most; dst holds a whole part's data area) and stores their count in
 * *len: 0; -14 a NULL argument; -1 no user log registered, or a header out
 * of range (more than 72 parts, a write offset past its part). */
QLX_EXPORT int psp_get_log_buf_newdata(void *dst, uint32_t *len);

QLX_END_DECLS

#endif
