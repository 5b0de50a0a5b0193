// ccp_notify.cpp - the completion-notification request (one positioned
// write to the queue's device node).
#include "ccp/ccp_notify.h"

#include <errno.h>
#include <stdint.h>

#include "device/pci_dev.h"
#include "foundation/log.h"
#include "platform/device.h"

extern "C" void ccp_queue_intr_notify(struct ccp_cmd_queue *cmd_q) {
  if (cmd_q == nullptr || cmd_q->ccp == nullptr || cmd_q->ccp->pci == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "Invalid cmd_q\n");
    return;
  }
  const uint64_t qid = cmd_q->id;
  errno = 0;
  const ssize_t n = qlx_plat_dev_pwrite(cmd_q->ccp->pci->fd, &qid, sizeof qid, CCP_NOTIFY_OFFSET);
  if (n != static_cast<ssize_t>(sizeof qid)) {
    const int e = n < 0 ? errno : EIO;  // a short write is a failure too
    QLX_LOG(QLX_LOG_ERR, "pwrite failed, errno %d.\n", e);
  }
}
