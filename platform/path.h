/* path.h - the path half of the platform seam.
 *
 * Every absolute path the system uses (/etc, /var, /run, /sys, /proc, /dev)
 * and every POSIX shared-memory or named-semaphore name goes through these
 * calls. On the real machine they pass through unchanged; with QLX_SIM_ROOT
 * set they resolve inside the simulated machine's root (shm objects live at
 * <root>/dev/shm/<name>, semaphores at <root>/dev/shm/sem.<name>), so tests
 * never touch the real names.
 *
 * All calls are thread-safe and keep the errno of the underlying call. */
#ifndef QLX_PLATFORM_PATH_H
#define QLX_PLATFORM_PATH_H

#include <semaphore.h>
#include <stddef.h>
#include <sys/types.h>

#include "qlx_export.h"

QLX_BEGIN_DECLS

/* qlx_plat_path writes the path to use for the absolute system path |path|
 * into |out| (|outlen| bytes). Returns 0, or -ENAMETOOLONG when it does not
 * fit, -EINVAL for a NULL or relative path, or -ENOENT when QLX_SIM_ROOT
 * was refused (sim_root.h). Exported for the key-management module
 * objects, which resolve their files through the library's seam. */
QLX_EXPORT int qlx_plat_path(const char *path, char *out, size_t outlen);

/* qlx_plat_open: open(2) of a resolved system path. */
int qlx_plat_open(const char *path, int flags, mode_t mode);

/* qlx_plat_shm_open/unlink: shm_open(3)/shm_unlink(3) of |name| ("/name" or
 * "name"); in simulation a plain file under <root>/dev/shm. */
int qlx_plat_shm_open(const char *name, int oflag, mode_t mode);
int qlx_plat_shm_unlink(const char *name);

/* qlx_plat_sem_open/close/unlink: named semaphores. qlx_plat_sem_open takes
 * the mode and initial value always (they are used only with O_CREAT).
 * Returns SEM_FAILED with errno set on failure. */
sem_t *qlx_plat_sem_open(const char *name, int oflag, mode_t mode, unsigned value);
int qlx_plat_sem_close(sem_t *sem);
int qlx_plat_sem_unlink(const char *name);

/* qlx_plat_syslog: one system-log entry. In simulation the line is appended
 * to <root>/var/log/syslog as "<priority> <text>\n" so tests can read it. */
void qlx_plat_syslog(int priority, const char *text);

QLX_END_DECLS

#endif
