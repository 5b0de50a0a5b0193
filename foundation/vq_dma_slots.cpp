// vq_dma_slots.cpp - taking and giving back virtual-queue DMA slots.
#include "foundation/vq_dma_slots.h"

#include "foundation/dma_defer.h"
#include "foundation/log.h"
#include "foundation/shared_cfg.h"

namespace {

// Slots this process released while the device could still write them
// (dma_defer.h): their shared words stay 1 until Reclaim gives them back.
uint8_t g_deferred[QLX_MAX_VQ][QLX_VQ_DMA_SLOTS];
int32_t g_deferred_count = 0;

// Gives back the deferred slots of |vq| once its queue has passed its
// timed-out submission, each wiped first: the device ran the late command
// into it after the caller had wiped and released it (a decryption's
// plaintext). The number given back.
int Reclaim(qlx_shared_cfg_t *cfg, int vq) {
  if (__atomic_load_n(&g_deferred_count, __ATOMIC_ACQUIRE) == 0 || qlx::dma::VqPending(vq)) return 0;
  int n = 0;
  for (int s = 0; s < QLX_VQ_DMA_SLOTS; ++s) {
    if (__atomic_load_n(&g_deferred[vq][s], __ATOMIC_RELAXED) == 0 ||
        __atomic_exchange_n(&g_deferred[vq][s], 0, __ATOMIC_ACQ_REL) == 0)
      continue;
    if (auto wipe = qlx_core_hook(&qlx_core_hooks_t::vq_slot_wipe); wipe != nullptr) wipe(vq, s);
    __atomic_store_n(&cfg->dma_mem_state[vq][s], 0, __ATOMIC_RELEASE);
    __atomic_sub_fetch(&g_deferred_count, 1, __ATOMIC_ACQ_REL);
    ++n;
  }
  if (n != 0) QLX_LOG(QLX_LOG_INFO, "vq %d: %d deferred DMA slots given back\n", vq, n);
  return n;
}

}  // namespace

extern "C" {

int qlx_vq_mem_alloc(int vq, int len) {
  qlx_shared_cfg_t *cfg = qlx_shared_cfg;
  if (static_cast<unsigned>(vq) >= QLX_MAX_VQ || cfg == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "Invalid vq %d\n", vq);
    return QLX_VQ_MEM_EINVAL;
  }
  if (len < 0 || static_cast<uint32_t>(len) > vq_dma_mem_slot_size[vq]) {
    QLX_LOG(QLX_LOG_ERR, "size %d not support\n", len);
    return QLX_VQ_MEM_EINVAL;
  }
  for (int pass = 0; pass < 2; ++pass) {
    for (int i = 0, s = 0; i < QLX_VQ_DMA_SLOTS; ++i, s = (s + 1) & 15) {
      int32_t expected = 0;
      // acquire: the previous holder's staging is complete (it freed with release).
      if (__atomic_compare_exchange_n(&cfg->dma_mem_state[vq][s], &expected, 1, false, __ATOMIC_ACQUIRE,
                                      __ATOMIC_RELAXED))
        return s;
    }
    // None free: slots kept for a timed-out submission may be due back.
    if (Reclaim(cfg, vq) == 0) break;
  }
  return QLX_VQ_MEM_FULL;
}

int qlx_vq_mem_free(int vq, int first, int len) {
  qlx_shared_cfg_t *cfg = qlx_shared_cfg;
  if (static_cast<unsigned>(vq) >= QLX_MAX_VQ || len < 0 || static_cast<unsigned>(first) >= QLX_VQ_DMA_SLOTS ||
      cfg == nullptr || static_cast<uint32_t>(len) > vq_dma_mem_size[vq]) {
    QLX_LOG(QLX_LOG_ERR, "qlx_vq_mem_free error! vq %d, off %d, size %d\n", vq, first, len);
    return QLX_VQ_MEM_EINVAL;
  }
  uint64_t slot = vq_dma_mem_slot_size[vq];
  uint64_t n = slot == 0 ? 0 : (slot + static_cast<uint64_t>(len) - 1) / slot;
  uint64_t room = static_cast<uint64_t>(QLX_VQ_DMA_SLOTS - first);
  if (n > room) n = room;
  if (n != 0 && qlx::dma::VqPending(vq)) {
    // The device may still run a timed-out command that writes these
    // slots: they stay taken until it has passed that command.
    for (uint64_t k = 0; k < n; ++k) {
      const int s = first + static_cast<int>(k);
      if (__atomic_load_n(&cfg->dma_mem_state[vq][s], __ATOMIC_RELAXED) != 1 ||
          __atomic_exchange_n(&g_deferred[vq][s], 1, __ATOMIC_ACQ_REL) != 0) {
        QLX_LOG(QLX_LOG_ERR, "Why dma_mem_state[%d][%d] is not 1\n", vq, s);
        return QLX_VQ_MEM_EINVAL;
      }
      __atomic_add_fetch(&g_deferred_count, 1, __ATOMIC_ACQ_REL);
    }
    QLX_LOG(QLX_LOG_WARNING, "vq %d: DMA slots %d to %d kept until the device passes a timed-out command\n", vq,
            first, first + static_cast<int>(n) - 1);
    return 0;
  }
  for (uint64_t k = 0; k < n; ++k) {
    int s = first + static_cast<int>(k);
    int32_t expected = 1;
    if (!__atomic_compare_exchange_n(&cfg->dma_mem_state[vq][s], &expected, 0, false, __ATOMIC_RELEASE,
                                     __ATOMIC_RELAXED)) {
      QLX_LOG(QLX_LOG_ERR, "Why dma_mem_state[%d][%d] is not 1\n", vq, s);
      return QLX_VQ_MEM_EINVAL;
    }
  }
  (void)Reclaim(cfg, vq);
  return 0;
}

int qlx_vq_mem_occupied_count(int vq) {
  qlx_shared_cfg_t *cfg = qlx_shared_cfg;
  if (static_cast<unsigned>(vq) >= QLX_MAX_VQ || cfg == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "Invalid vq_idx %d\n", vq);
    return -1;
  }
  int n = 0;
  for (int s = 0; s < QLX_VQ_DMA_SLOTS; ++s) n += __atomic_load_n(&cfg->dma_mem_state[vq][s], __ATOMIC_RELAXED) != 0;
  return n;
}

}  // extern "C"
