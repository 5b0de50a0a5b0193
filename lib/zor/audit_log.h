/* audit_log.h - internals of the audit log (zor_write_log_to_file is in
 * qlx_zor.h). */
#ifndef QLX_LIB_ZOR_AUDIT_LOG_H
#define QLX_LIB_ZOR_AUDIT_LOG_H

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

QLX_END_DECLS

#endif
