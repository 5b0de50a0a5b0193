/* ccp_notify.h - completion-notification request of a command queue.
 *
 * ccp_queue_intr_notify asks the device driver to notify the process when
 * the queue's next commands complete: one 8-byte positioned write of the
 * queue's hardware queue number (0..4, host byte order) at file offset
 * CCP_NOTIFY_OFFSET of the queue's device descriptor. A write that fails
 * (or writes short) logs "pwrite failed, errno %d." and the caller goes on
 * (the commands still run; only the notification is lost). A NULL queue or
 * a queue without a device descriptor is logged and ignored. No result.
 * Blocking: one write to the driver; thread-safe; allocates nothing. */
#ifndef QLX_CCP_CCP_NOTIFY_H
#define QLX_CCP_CCP_NOTIFY_H

#include "ccp/ccp_dev.h"
#include "qlx_export.h"

#define CCP_NOTIFY_OFFSET 85

#ifdef __cplusplus
extern "C" {
#endif

QLX_EXPORT void ccp_queue_intr_notify(struct ccp_cmd_queue *cmd_q);

#ifdef __cplusplus
}
#endif

#endif
