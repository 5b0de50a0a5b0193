// The SDF layer's audit log: the shared audit writer aimed at sdf.log.
#include "sdf/sdf_audit.h"

#include <stdarg.h>

#include "lib/zor/audit_log.h"

extern "C" int sdf_write_log_to_file(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const int rc = qlx_audit_vwrite("/var/log/qlx/sdf.log", fmt, ap);
  va_end(ap);
  return rc;
}
