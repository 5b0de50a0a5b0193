/* process_id.h - system-wide process ids and their liveness.
 *
 * Every library process that uses the co-processor takes an id from 1 to
 * 1024 out of the shared bitmap "qlx_gid_bitmap" (256 bytes; bit i set =
 * id i+1 taken) and proves it is alive by holding a write lock on the
 * id's 8-byte record (bytes 8*(id-1) .. +7) of "qlx_gid_locks" (8192
 * bytes; the record holds the stamp its latest taker wrote, see
 * qlx_g_id_own_stamp). It publishes g_id = id * 256 in every
 * shared owner word. A set bit whose record nobody locks belongs to a dead
 * process: any process's walk reclaims it.
 *
 * The record locks are open-file-description locks (F_OFD_SETLK) on a
 * descriptor opened with O_CLOEXEC, so closing some other descriptor of
 * the object never drops them. A fork child handler (installed by
 * qlx_gid_bitmap_alloc) closes the child's inherited copy of that
 * descriptor, which leaves the parent's lock in place but lets it die with
 * the parent, and sets the child's g_id to -1: the child takes its own id
 * when it initialises again (the lock descriptor is reopened on demand).
 *
 * Both objects are created mode 0660 (see foundation/shm_object.h) and are
 * never unlinked. Results: 0 or -22 (EINVAL); failures are logged. */
#ifndef QLX_FOUNDATION_PROCESS_ID_H
#define QLX_FOUNDATION_PROCESS_ID_H

#include <stdint.h>

#include "qlx_export.h"

#define QLX_GID_BITMAP_NAME "qlx_gid_bitmap"
#define QLX_GID_LOCKS_NAME "qlx_gid_locks"
#define QLX_GID_BITMAP_BYTES 256
#define QLX_GID_LOCKS_BYTES 8192
#define QLX_GID_MAX_IDS 1024
#define QLX_GID_SHIFT 8 /* g_id = id << 8 */

/* qlx_gid_bitmap: this process's handle on the two objects. */
typedef struct qlx_gid_bitmap {
  char name[4096]; /* "qlx_gid_bitmap" */
  int len;         /* 256: bytes of the bitmap */
  uint64_t *map;   /* the mapped bitmap */
  int shm_fd;      /* descriptor of the bitmap object, -1 when closed */
  int lock_fd;     /* descriptor of the lock object, -1 when closed */
} qlx_gid_bitmap;

QLX_BEGIN_DECLS

/* g_id: this process's owner id (id * 256); -1 before allocation (and in a
 * fork child), 0 after qlx_g_id_release. */
QLX_EXPORT extern int g_id;

/* g_qlx_gid_bitmap: the process's handle, NULL until created. */
QLX_EXPORT extern qlx_gid_bitmap *g_qlx_gid_bitmap;

/* qlx_gid_bitmap_alloc: creates the handle and opens (creating when
 * needed) both objects; also stored in g_qlx_gid_bitmap. NULL on failure.
 * The handle lives until the process ends. */
QLX_EXPORT qlx_gid_bitmap *qlx_gid_bitmap_alloc(void);

/* qlx_gid_bitmap_free: unmaps, closes and frees |bm|; clears
 * g_qlx_gid_bitmap when it points to |bm|. NULL is ignored. */
QLX_EXPORT void qlx_gid_bitmap_free(qlx_gid_bitmap *bm);

/* qlx_g_ids_alloc: takes a free id, locks its record (setting its bit
 * again should a walk have cleared it between the two) and stores id * 256
 * in *out. After a full scan without an id, walks once for dead owners and
 * scans again. 0 or -22. */
QLX_EXPORT int qlx_g_ids_alloc(qlx_gid_bitmap *bm, int *out);

/* qlx_g_ids_lock_state_lock: write-locks the record of |gid| for this
 * process. 0, or -22 for a bad handle or id or a record locked elsewhere. */
QLX_EXPORT int qlx_g_ids_lock_state_lock(qlx_gid_bitmap *bm, int gid);

/* qlx_g_ids_free: unlocks the record of |gid| and clears its bit. Invalid
 * ids are logged and change nothing. */
QLX_EXPORT void qlx_g_ids_free(qlx_gid_bitmap *bm, int gid);

/* qlx_g_ids_lock_state_walk: for every taken id other than this process's
 * whose record nobody locks, hands its g_id to the core's cleanup_gid_queue_states hook
 * (when that is linked in) and clears its bit; when the clean-up reports
 * that it cannot read the queue words yet (-1: a start-up walk before the
 * queue table exists), the bit stays set so that the id is not handed to
 * a new process while words still name it (a later walk that can look
 * cleans up and clears it). The walk write-locks such a
 * record itself while it cleans up and clears the bit, so an id that a new
 * process takes meanwhile (it locks the record first) is never cleared or
 * cleaned up by a walk that judged its previous owner dead. */
QLX_EXPORT void qlx_g_ids_lock_state_walk(qlx_gid_bitmap *bm);

/* qlx_g_id_release: releases this process's id and sets g_id to 0. */
QLX_EXPORT void qlx_g_id_release(void);

/* qlx_user_gid_is_valid: 1 when the bit of |gid| is set, else 0. */
QLX_EXPORT int qlx_user_gid_is_valid(unsigned gid);

/* qlx_g_id_record_held: 1 when the record of |gid| (an id * 256 of the
 * bitmap's range) is write-locked by a live process, or |gid| is this
 * process's own id; 0 when nobody holds the record; -1 when it cannot be
 * told (bad handle or id, the lock object unusable; logged). A live
 * owner's bit may read clear for a while (a walk that ran between its
 * bit and its lock, before it set the bit again): the record says who is
 * alive, the bit only who may be. */
int qlx_g_id_record_held(qlx_gid_bitmap *bm, int gid);

/* qlx_g_id_keep_own: this process's id |gid| (its g_id) whose bit reads
 * clear (a walk judged it while the record lock was not yet ours): locks
 * its record (a no-op when already ours) and sets the bit again. 0, or -22
 * when the record is held by another process (the id is no longer ours). */
int qlx_g_id_keep_own(qlx_gid_bitmap *bm, int gid);

/* qlx_g_id_own_stamp: the stamp this process wrote into its id's record
 * when it took the id (a fresh non-zero value for every take), 0 while it
 * holds no id. Owner words that must survive the reuse of an id by a later
 * process carry part of it (an id alone names whichever process holds it
 * now). */
uint64_t qlx_g_id_own_stamp(void);

/* qlx_g_id_stamp: reads the stamp in the record of |gid| into *out: the
 * one its latest taker wrote (0 for an id never taken since the object
 * was made). 0, or -22 for a bad handle or id or a failed read. The
 * stamp of a dead owner stays until the id is taken again. */
int qlx_g_id_stamp(qlx_gid_bitmap *bm, int gid, uint64_t *out);

/* qlx_process_gone: 1 when no process |pid| exists (kill(pid, 0) answers
 * ESRCH), else 0 (also for pid <= 0, which names no single process). Owner
 * words that hold a process id use it to recognise a dead owner. */
int qlx_process_gone(int pid);

/* qlx_gid_atfork_child: the fork child handler described above (installed
 * automatically; safe to call again). */
void qlx_gid_atfork_child(void);

QLX_END_DECLS

#endif
