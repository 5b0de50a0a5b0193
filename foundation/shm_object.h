/* shm_object.h - creating and attaching the shared control objects.
 *
 * Shared objects the library creates (lock-owner table, process-id bitmap
 * and locks, statistics areas) are readable and writable by their owner and
 * one group only: mode 0660, group from the configuration key "shm_group"
 * (default: the creating process's effective group). Mode and group are set
 * on the descriptor after creation, so the process umask does not matter.
 * Names go through the platform seam (platform/path.h).
 *
 * qlx_shm_create_or_open(name, created): opens the POSIX shared-memory
 *   object |name| read-write with close-on-exec, creating it exclusively
 *   (and restricting it as above) when it does not exist. An existing object
 *   of this user in another mode (left open to others by an older release,
 *   or made by a process that has not restricted it yet) is restricted too. *created (may be NULL) says whether this call made
 *   it. Returns the descriptor, or -1 with errno set (nothing logged).
 * qlx_shm_allocate(fd, len, name): gives the object at least |len| bytes of
 *   backing store now (posix_fallocate; the size grows to |len| when it is
 *   smaller, allocated bytes keep their contents). A full file system is
 *   then an error here instead of a SIGBUS at the first touch of a page.
 *   Returns 0, or -errno (logged, "no space" for ENOSPC).
 * qlx_shm_restrict(fd, name): fchown to the group, then fchmod 0660.
 *   Returns 0, or -errno of a failed fchmod (logged); a failed fchown is a
 *   logged warning only.
 * qlx_flock_shared_timed(fd, timeout_ms): takes a shared flock, waiting at
 *   most |timeout_ms| for an exclusive holder (an initialiser) to finish.
 *   Returns 0, or -1 with errno set (EWOULDBLOCK on timeout).
 * qlx_shm_map_fixed(fd, len, addr): maps |len| bytes of the object
 *   read-write and shared at exactly |addr|, never over another mapping
 *   (MAP_FIXED_NOREPLACE; a kernel that took the address as a hint is
 *   undone). Returns the mapping, or NULL with errno set (EEXIST: the
 *   address is in use). */

/* The start-up record: what a failed start-up made, so that it can take it
 * away again.
 * qlx_shm_record_begin(): from now on the calling thread's creations by
 *   qlx_shm_create_or_open are noted (at most QLX_SHM_RECORD_MAX names;
 *   other threads' creations never are).
 * qlx_shm_record_end(remove): stops noting; with |remove| true, unlinks
 *   every object noted that nobody holds a lock on (qlx_shm_in_use). The
 *   caller has let go of its own attachments and decided that no other
 *   live process uses them. Returns the number of objects removed.
 * qlx_shm_in_use(name): 1 when some process (this one too) holds a record
 *   or open-file-description lock or a flock on the existing object
 *   |name|, 0 when nobody does or it does not exist, -1 when it cannot be
 *   told (logged). */
#ifndef QLX_FOUNDATION_SHM_OBJECT_H
#define QLX_FOUNDATION_SHM_OBJECT_H

#include "qlx_export.h"

#define QLX_SHM_MODE 0660
#define QLX_SHM_ATTACH_TIMEOUT_MS 5000

#define QLX_SHM_RECORD_MAX 16

[[nodiscard]] int qlx_shm_create_or_open(const char *name, bool *created);
void qlx_shm_record_begin(void);
int qlx_shm_record_end(bool remove);
[[nodiscard]] int qlx_shm_in_use(const char *name);
/* Exported (C linkage): the root-key image of the zor_backup_mod module
 * object restricts its files with it. */
QLX_BEGIN_DECLS
[[nodiscard]] QLX_EXPORT int qlx_shm_restrict(int fd, const char *name);
QLX_END_DECLS
[[nodiscard]] int qlx_shm_allocate(int fd, unsigned long long len, const char *name);
[[nodiscard]] int qlx_flock_shared_timed(int fd, int timeout_ms);
[[nodiscard]] void *qlx_shm_map_fixed(int fd, unsigned long long len, unsigned long long addr);

#endif
