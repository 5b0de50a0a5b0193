/* sdf_session.h - the session functions' helpers for device close and
 * for the operations that keep state in a session.
 *
 * A session is on its device's list (dev_next / dev_pprev, guarded by the
 * device's session_lock) and on the process-wide session_list. Close
 * takes it off the device's list first and notes that in the record
 * (dev_pprev becomes NULL), so a close that fails later and is repeated
 * never unlinks it from the device twice.
 *
 * sdf_session_ctx_release: ends every open multi-part operation of the
 * session and releases what its contexts hold (sdf/sym/; called by
 * SDF_CloseSession before the key handles go).
 * sdf_device_first_session: the first session of |dev| (read under its
 * session_lock), NULL when none or the lock was not had. */
#ifndef QLX_SDF_SDF_SESSION_H
#define QLX_SDF_SDF_SESSION_H

#include "qlx_export.h"
#include "sdf/sdf_records.h"

QLX_BEGIN_DECLS
/* Exported for the SDF module objects (device close runs in them). */
QLX_EXPORT void sdf_session_ctx_release(sdf_session_handle *s);
QLX_END_DECLS

sdf_session_handle *sdf_device_first_session(sdf_device_handle *dev);

#endif
