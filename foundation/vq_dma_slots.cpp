// vq_dma_slots.cpp - taking and giving back virtual-queue DMA slots.
#include "foundation/vq_dma_slots.h"

#include "foundation/log.h"
#include "foundation/shared_cfg.h"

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
  for (int i = 0, s = 0; i < QLX_VQ_DMA_SLOTS; ++i, s = (s + 1) & 15) {
    int32_t expected = 0;
    // acquire: the previous holder's staging is complete (it freed with release).
    if (__atomic_compare_exchange_n(&cfg->dma_mem_state[vq][s], &expected, 1, false, __ATOMIC_ACQUIRE,
                                    __ATOMIC_RELAXED))
      return s;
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
  for (uint64_t k = 0; k < n; ++k) {
    int s = first + static_cast<int>(k);
    int32_t expected = 1;
    if (!__atomic_compare_exchange_n(&cfg->dma_mem_state[vq][s], &expected, 0, false, __ATOMIC_RELEASE,
                                     __ATOMIC_RELAXED)) {
      QLX_LOG(QLX_LOG_ERR, "Why dma_mem_state[%d][%d] is not 1\n", vq, s);
      return QLX_VQ_MEM_EINVAL;
    }
  }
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
