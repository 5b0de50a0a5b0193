/* audit_log.h - internals of the audit log (zor_write_log_to_file is in
 * qlx_zor.h). */
#ifndef QLX_LIB_ZOR_AUDIT_LOG_H
#define QLX_LIB_ZOR_AUDIT_LOG_H

#include <stdarg.h>
#include <stddef.h>
#include <sys/types.h>

#include "qlx_export.h"

#define ZOR_CMDLINE_MAX 512

QLX_BEGIN_DECLS

/* zor_audit_owner: the user "syslog" and the group "root" when both
 * exist, else 0 and 0: the owner of a log directory made by the library. */
void zor_audit_owner(uid_t *uid, gid_t *gid);
/* get_cmdline_by_pid: at most outlen - 1 (512) bytes of the process's
 * command line, NUL bytes as blanks, NUL-terminated. 0, or -1 logged. */
int get_cmdline_by_pid(int pid, char *out, size_t outlen);

/* qlx_audit_vwrite: one audit record (time line, origin line with the
 * program's short name, never its arguments, the pid and the thread id,
 * then a tab and the formatted message) appended whole with one write to
 * the log file |path| (a machine path such as "/var/log/qlx/sdf.log"),
 * never through a symbolic link. A missing log directory is made 0775 for
 * the audit owner; a new file gets mode 0660 and the configured group. 0, or
 * -256 (logged) when the record could not be written. Thread-safe; records
 * of concurrent threads and processes never interleave. Serves
 * zor_write_log_to_file and sdf_write_log_to_file. */
int qlx_audit_vwrite(const char *path, const char *fmt, va_list ap) __attribute__((format(printf, 2, 0)));

QLX_END_DECLS

#endif
