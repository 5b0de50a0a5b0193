/* global_share.h - "qlx_global_share": 48 per-device pages (bare metal).
 *
 * qlx_init_global_share: maps the object (creating it when absent) into
 * g_user_share_mgr.pages and qlx_shr_pg_cfg. The process that finds no other
 * holder zeroes it: it takes an open-file-description write lock without
 * waiting, zeroes, and converts the lock in place into a read lock (no gap
 * in which a late starter could zero a live area); others wait (bounded,
 * 5 s) for a read lock. The read lock is held while global_fd stays open.
 * 0 or -1 (nothing left open or mapped).
 * qlx_release_global_share: unmaps and closes; pages cleared. */
#ifndef QLX_FOUNDATION_GLOBAL_SHARE_H
#define QLX_FOUNDATION_GLOBAL_SHARE_H

#include "qlx_export.h"

int qlx_init_global_share(void);
void qlx_release_global_share(void);

/* qlx_ofd_lock: open-file-description lock of the whole file. |type|
 * F_WRLCK / F_RDLCK / F_UNLCK; without |wait_ms| one attempt, else polls
 * every millisecond up to |wait_ms|. 0, or -1 with errno (EAGAIN: held).
 * Exported: the root-key image of the zor_backup_mod module object locks
 * its file with it. */
QLX_BEGIN_DECLS
QLX_EXPORT int qlx_ofd_lock(int fd, short type, int wait_ms);
QLX_END_DECLS

#endif
