// psp_ring_init.cpp - creation of the shared command ring (queues,
// descriptors, exit buffer) and the platform check that goes with it.
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "foundation/log.h"
#include "platform/path.h"
#include "psp/psp_cmd.h"
#include "psp/psp_heap.h"
#include "psp/psp_lock.h"
#include "psp/psp_mmio.h"
#include "psp/psp_platform.h"
#include "psp/psp_ring.h"

namespace {

// The extra 0x1000 bytes leave room for psp_queue_init to round the base up to a page.
constexpr uint32_t kQueueBlock = 0x9000, kQueueBytes = 0x8000;

// Can move the start by up to 63 bytes, so each block is allocated larger than what it holds; the
// raw address is kept beside the aligned one.
uint64_t Align64(void *p) { return (reinterpret_cast<uint64_t>(p) + 63) & ~uint64_t{63}; }
uint64_t Phys(uint64_t va) { return psp_cmdbuf_addr_virt2phy(va); }

void *Alloc(uint64_t size) {
  void *p = psp_mem_alloc(size);
  if (p == nullptr) QLX_LOG(QLX_LOG_ERR, "psp_mem_alloc failed\n");
  return p;
}

// Index 0 is the high-priority pair, 1 the low one; the command queue comes first and its status
// queue second. Both are zeroed before allocation, so after a failed allocation their base reads 0
// and psp_ring_recover_queues skips the pair.
int QueuePair(int idx) {
  psp_queue *cq = &g_psp_config->rb_queue[2 * idx], *sq = &g_psp_config->rb_queue[2 * idx + 1];
  memset(cq, 0, sizeof *cq);
  memset(sq, 0, sizeof *sq);
  void *c = Alloc(kQueueBlock);
  if (c == nullptr) return -10;
  void *s = Alloc(kQueueBlock);
  if (s == nullptr) {
    if (psp_mem_free(c) != 0) QLX_LOG(QLX_LOG_WARNING, "queue block %p not freed\n", c);
    return -10;
  }
  if (psp_queue_init(cq, c, kQueueBytes, sizeof(psp_rb_cmd)) != 0 ||
      psp_queue_init(sq, s, kQueueBytes, sizeof(psp_rb_cmd)) != 0)
    return -10;
  if (idx == 0) {
    auto *e = reinterpret_cast<psp_rb_cmd *>(cq->base);
    // Head and tail stay 0, so none of these entries counts as queued; enqueue_data later
    // overwrites the whole entry, id included.
    for (uint32_t k = 0; k <= PSP_RB_MASK; ++k) e[k].id = PSP_CMD_ZOR;
  }
  return 0;
}

// Reports failure only through ring state 2, which sends later commands to the mailbox; the caller
// still returns 0.
void PlatformCheck() {
  uint8_t answer[12] = {};
  const int r = platform_status(answer);
  if (r != 0) {
    QLX_LOG(QLX_LOG_WARNING, "platform_status failed with ret: %d\n", r);
    __atomic_store_n(&g_psp_config->rb_state, 2, __ATOMIC_RELEASE);
    return;
  }
  if (answer[2] != 0 || get_psp_fw_version() <= PSP_RING_MIN_FW) return;
  char real[PSP_PATH_LEN];
  const bool sev = qlx_plat_path(PSP_SEV_NODE, real, sizeof real) >= 0 && access(real, F_OK) == 0;
  if (sev) {
    uint32_t zero = 0, err = 0;
    // Only a failed ioctl falls through to platform_init. If the call succeeds but err is set, the
    // ring is failed without a second try.
    if (sev_ioctl(101, &zero, &err) == 0) {
      if (err != 0) {
        QLX_LOG(QLX_LOG_ERR, "platform_init failed %d by kernel\n", static_cast<int>(err));
        __atomic_store_n(&g_psp_config->rb_state, 2, __ATOMIC_RELEASE);
      }
      return;
    }
  }
  const int ri = platform_init();
  if (ri != 0) {
    QLX_LOG(QLX_LOG_ERR, "platform_init failed with ret: %d by userspace\n", ri);
    __atomic_store_n(&g_psp_config->rb_state, 2, __ATOMIC_RELEASE);
  }
}

}  // namespace

extern "C" {

int psp_ring_buffer_queue_init(void) {
  for (int idx = 0; idx < 2; ++idx) {
    if (QueuePair(idx) != 0) {
      QLX_LOG(QLX_LOG_ERR, "__psp_ring_buffer_queue_init failed\n");
      return -10;
    }
  }
  psp_config *c = g_psp_config;
  void *desc = Alloc(104);
  if (desc == nullptr) return -10;
  c->rb_desc_raw = reinterpret_cast<uint64_t>(desc);
  c->rb_desc = Align64(desc);
  // Low-priority addresses come first, the order DumpLegacyDesc reads back; the overcommit
  // descriptor below puts the high-priority pair first.
  uint64_t addrs[4] = {Phys(c->rb_queue[2].base), Phys(c->rb_queue[3].base), Phys(c->rb_queue[0].base),
                       Phys(c->rb_queue[1].base)};
  memcpy(reinterpret_cast<void *>(c->rb_desc), addrs, sizeof addrs);
  void *exit_buf = Alloc(4160);
  if (exit_buf == nullptr) return -10;
  c->rb_exit_buf_raw = reinterpret_cast<uint64_t>(exit_buf);
  c->rb_exit_buf = Align64(exit_buf);
  void *oc = Alloc(4160);
  if (oc == nullptr) return -10;
  c->rb_oc_desc_raw = reinterpret_cast<uint64_t>(oc);
  c->rb_oc_desc = Align64(oc);
  auto *d = reinterpret_cast<uint8_t *>(c->rb_oc_desc);
  const uint32_t mask = PSP_RB_MASK;
  // High-priority fields start at 0x00 and low-priority ones at 0x40. Heads and tails are left out
  // here because StartRing writes them at every start.
  memcpy(d + 0x08, &mask, 4);
  memcpy(d + 0x0C, &addrs[2], 8);
  memcpy(d + 0x14, &addrs[3], 8);
  memcpy(d + 0x48, &mask, 4);
  memcpy(d + 0x4C, &addrs[0], 8);
  memcpy(d + 0x54, &addrs[1], 8);
  // Must precede PlatformCheck, which may set the state to 2; storing 0 afterwards would hide that
  // failure.
  __atomic_store_n(&c->rb_state, 0, __ATOMIC_RELEASE);
  if (get_psp_fw_version() <= PSP_RB_OC_MIN_FW || c->rb_oc_desc == 0) PlatformCheck();
  // A nonzero word would make every trylock in try_exit_ringbuffer_and_unlock_psp_mutex fail, and
  // the ring would never be left.
  __atomic_store_n(&c->rb_exit_mutex, 0, __ATOMIC_RELEASE);
  return 0;
}

}  // extern "C"
