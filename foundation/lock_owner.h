/* lock_owner.h - the cross-process lock-owner table.
 *
 * Seven cross-process locks (PSP command, heap, queue and ring locks, the
 * key-management start-up lock, the SDF request pool and ring locks) record
 * their current holder here, one 232-byte record per lock type, in the
 * shared-memory object "qlx_device_state_table" (1632 bytes: an 8-byte
 * unused header, then the records). A waiter that times out dumps the table.
 * The table never takes or breaks a lock itself; records are never cleared,
 * so a record keeps the last holder.
 *
 * The object is created mode 0660 (group: see foundation/shm_perm.h) and
 * never unlinked. The first process that finds it empty sizes and zeroes it
 * under an exclusive flock; every attached process keeps a shared flock. */
#ifndef QLX_FOUNDATION_LOCK_OWNER_H
#define QLX_FOUNDATION_LOCK_OWNER_H

#include <stdint.h>

#include "qlx_export.h"

#define QLX_DEVICE_STATE_TABLE_NAME "qlx_device_state_table"
#define QLX_DEVICE_STATE_TABLE_SIZE 1632
#define QLX_LOCK_TEXT_LEN 64 /* program, api, function: at most 63 chars */

typedef enum qlx_lock_type {
  QLX_LOCK_PSP_CMD = 0,
  QLX_LOCK_PSP_HEAP = 1,
  QLX_LOCK_PSP_QUEUE = 2,
  QLX_LOCK_PSP_RING = 3,
  QLX_LOCK_ZOR_INIT = 4,
  QLX_LOCK_SDF_POOL = 5,
  QLX_LOCK_SDF_RING = 6,
  QLX_LOCK_TYPE_COUNT = 7
} qlx_lock_type;

/* qlx_lock_record: who took a lock (shared layout, 232 bytes). |lock| is
 * the lock's address in the recording process: printed, never followed. */
typedef struct qlx_lock_record {
  int32_t in_use; /* 1 once recorded; 0 while being rewritten */
  uint32_t reserved;
  uint64_t lock;
  char program[QLX_LOCK_TEXT_LEN];
  char api[QLX_LOCK_TEXT_LEN];
  char function[QLX_LOCK_TEXT_LEN];
  int32_t pid;
  int32_t tid;
  int64_t taken_sec;
  int64_t taken_usec;
} qlx_lock_record;

QLX_BEGIN_DECLS

/* qlx_device_state_table_init: attaches this process to the table, once;
 * later and concurrent calls return 0 once the first attempt is done.
 * Returns 0 or -1 (logged; the process then has no table). */
QLX_EXPORT int qlx_device_state_table_init(void);

/* qlx_set_lock_record: records the calling thread as holder of |type|,
 * right after it took the lock at |lock| (only the lock's holder writes its
 * record). |api| and |function| may be NULL; they are texts that never
 * change (literals), since a thread that records the same pointers again
 * keeps the texts it wrote last time.
 * Returns 0; -22 for a NULL lock or a bad type; -11 without a table (warned
 * once per process). */
QLX_EXPORT int qlx_set_lock_record(int type, const void *lock, const char *api,
                                   const char *function);

/* qlx_get_lock_record: copies the record of |type| into |out|. Returns 0;
 * -11 without a table; -22 for a NULL |out| or a bad type. */
QLX_EXPORT int qlx_get_lock_record(int type, qlx_lock_record *out);

/* dump_qlx_lock_record: logs every record in use as a warning:
 * "<time> <program>[<pid>]-[<tid>]: locked path <api> -> <function> <lock>". */
QLX_EXPORT void dump_qlx_lock_record(void);

QLX_END_DECLS

#endif
