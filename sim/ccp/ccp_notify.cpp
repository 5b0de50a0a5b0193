// ccp_notify.cpp - completion-notification requests (the driver's write at
// offset 85 of the device node): entered in the register-write trace in
// order with the clients' register writes, so a test sees a request before
// the doorbell that follows it. The "notify fail <n>" knob fails the next n.
#include <unistd.h>

#include <cerrno>

#include "sim/ccp/ccp_model.h"

namespace qlx::sim::ccp {

int CcpDevice::Notify(uint32_t pid, uint64_t queue) {
  if (queue >= static_cast<uint64_t>(kQueues)) return -EINVAL;
  for (uint64_t left = notify_fail_.load(); left != 0;)
    if (notify_fail_.compare_exchange_weak(left, left - 1)) return -EIO;
  // Same protocol as the clients' entries (sim/shared/ccp_ctl_page.h).
  const uint64_t idx = __atomic_fetch_add(&ctl_->trace_head, 1, __ATOMIC_RELAXED);
  qlx_ccp_trace_entry *e = &ctl_->trace[idx & (QLX_CCP_TRACE_SLOTS - 1)];
  __atomic_store_n(&e->seq, 0, __ATOMIC_RELAXED);
  __atomic_store_n(&e->pid, pid, __ATOMIC_RELEASE);
  __atomic_store_n(&e->dev, static_cast<uint32_t>(cfg_.index), __ATOMIC_RELEASE);
  __atomic_store_n(&e->offset, QLX_CCP_TRACE_NOTIFY, __ATOMIC_RELEASE);
  __atomic_store_n(&e->value, static_cast<uint32_t>(queue), __ATOMIC_RELEASE);
  __atomic_store_n(&e->seq, idx + 1, __ATOMIC_RELEASE);
  notifies_.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

}  // namespace qlx::sim::ccp
