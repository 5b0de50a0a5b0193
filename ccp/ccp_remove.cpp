// ccp_remove_device: takes one registered device away again; the last
// removal also releases the common area, the burst area's device mapping,
// this process's device-preference counts and the virtual-queue table.
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include "ccp/ccp_owner_lock.h"
#include "ccp/ccp_queue_pool.h"
#include "ccp/ccp_setup_internal.h"
#include "foundation/core_hooks.h"
#include "foundation/dma_mem.h"
#include "foundation/driver_mode.h"
#include "foundation/log.h"
#include "foundation/process_id.h"
#include "foundation/shared_cfg.h"

// Set by start-up's fork child handler; weak so that set-up links alone.
extern "C" __attribute__((weak)) int32_t is_forking_child;

namespace {

using namespace qlx_ccp_setup;

bool ForkingChild() {
  int32_t *p = &is_forking_child;
  __asm__("" : "+r"(p));  // weak: may be absent
  return p != nullptr && __atomic_load_n(p, __ATOMIC_RELAXED) != 0;
}

void CloseQueueEventfds(ccp_device *d) {
  if (d->pci == nullptr || d->pci->mdev != 1) return;
  for (int s = 0; s < d->q_count && s < CCP_MAX_HW_QUEUES; s++) {
    if (d->queues[s].efd >= 0) close(d->queues[s].efd);
    d->queues[s].efd = -1;
  }
}

// Gives this process's per-device thread counts back, under the
// device-preference lock (bounded, taken over from a dead holder; when it
// cannot be had the counts stay as they are and that is logged).
void ReturnPreferCounts() {
  if (qlx_shared_cfg == nullptr) return;
  bool any = false;
  for (int i = 0; i < CCP_MAX_DEVS; i++) any = any || ccp_local_users[i] != 0;
  if (!any) return;  // a fork child, or no thread chose a device
  int32_t *lock = &qlx_shared_cfg->vq_prefer_lock;
  if (ccp_owner_lock_take(lock, "vq_prefer_lock", CCP_OWNER_LOCK_WAIT_NS) != 0) {
    QLX_LOG(QLX_LOG_ERR, "device preference counts not returned\n");
    return;
  }
  for (int i = 0; i < CCP_MAX_DEVS; i++) {
    if (ccp_local_users[i] != 0)
      __atomic_fetch_sub(&qlx_shared_cfg->dev_prefer_count[i], ccp_local_users[i], __ATOMIC_RELAXED);
    ccp_local_users[i] = 0;
  }
  ccp_owner_lock_give(lock, "vq_prefer_lock");
}

}  // namespace

extern "C" int ccp_remove_device(void *instance) {
  auto *inst = static_cast<qlx_driver_instance *>(instance);
  int slot = -1;
  if (inst != nullptr && inst->magic == QLX_DRIVER_INSTANCE_MAGIC && inst->ccp_dev != nullptr &&
      ccp_devs != nullptr) {
    for (int i = 0; i < CCP_MAX_DEVS; i++)
      if (ccp_devs->devs[i] == inst->ccp_dev) {
        slot = i;
        break;
      }
  }
  if (slot < 0) {
    QLX_LOG(QLX_LOG_ERR, "invalid ccp dev\n");
    return -1;
  }
  ccp_device *d = inst->ccp_dev;
  ccp_devs->devs[slot] = nullptr;
  inst->ccp_dev = nullptr;
  const int mode = Mode();
  const bool child_keeps = ForkingChild() && mode == 2;
  if (mode == 1) Mode1RegionsRelease(d);
  else UserRegionRelease(d, child_keeps);
  if (ccp_devs->dev_count > 0) ccp_devs->dev_count--;

  if (ccp_devs->dev_count > 0) {
    if (d->q_count > 0) {
      if (ccp_devs->q_dev_count > 0) ccp_devs->q_dev_count--;
      // pci_q_count counts set-ups only; it is not taken back here.
      if (d->pci != nullptr && d->pci->mdev == 1 && ccp_devs->mdev_q_count > 0) ccp_devs->mdev_q_count--;
      CloseQueueEventfds(d);
    }
    free(d);
    return 0;
  }

  // The last device.
  if (mode != 1) {
    CommonAreaRelease(ccp_devs, child_keeps);
    if (dma_burst_mem != nullptr && !child_keeps && mode == 2 && dma_burst_mem_iova != ~0ull)
      (void)vfio_container_dma_unmap(dma_burst_mem_iova, QLX_BURST_AREA_SIZE);
    ReturnPreferCounts();
    set_ccp_vfio_mode_type(0);
  }
  dev_num_counter = 0;
  free(ccp_devs);
  ccp_devs = nullptr;
  burst_numa_node = -1;
  ccp_pool_reset();
  CloseQueueEventfds(d);
  free(d);
  return 0;
}

// Reached from the layers below through their hooks (foundation/core_hooks.h).
QLX_CORE_HOOK(remove_device, ccp_remove_device)
