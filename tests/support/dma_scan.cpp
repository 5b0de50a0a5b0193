// dma_scan.cpp - see dma_scan.h.
#include "support/dma_scan.h"

#include <string.h>

#include "ccp/ccp_queue_pool.h"
#include "foundation/dma_mem.h"

namespace qlx::test {
namespace {

// An empty needle is turned away because memmem would report a match at offset 0. Only the first
// hit is described.
std::string Find(const uint8_t *area, size_t len, const std::vector<uint8_t> &needle, const std::string &name) {
  if (area == nullptr || needle.empty()) return "";
  const void *hit = memmem(area, len, needle.data(), needle.size());
  if (hit == nullptr) return "";
  return name + " offset " + std::to_string(static_cast<const uint8_t *>(hit) - area);
}

}  // namespace

std::string FindInDmaMemory(const std::vector<uint8_t> &needle) {
  // The acquire load pairs with a releasing store of the pointer by another thread; while it is
  // null, Find reports nothing.
  const auto *burst = static_cast<const uint8_t *>(__atomic_load_n(&dma_burst_mem, __ATOMIC_ACQUIRE));
  std::string r = Find(burst, QLX_BURST_AREA_SIZE, needle, "burst area");
  if (!r.empty()) return r;
  for (int vq = 0; vq < CCP_MAX_VQ; ++vq) {
    const ccp_cmd_queue *q = ccp_vq_queue(vq);
    // Skips absent queues and those without a mapped slice, whose address would be 0.
    if (q == nullptr || q->usr_va == 0) continue;
    // Both halves are searched as one range, so a match lying across their boundary is found too.
    r = Find(reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(q->usr_va)), 2 * q->usr_half_size, needle,
             "vq " + std::to_string(vq) + " DMA slice");
    if (!r.empty()) return r;
  }
  return "";
}

}  // namespace qlx::test
