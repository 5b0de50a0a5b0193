// LSB (local storage block) regions and slots of a device: each queue gets
// a private region when the masks allow an all-different choice; the rest
// of the LSB forms a shared slot map with a five-slot shared pool.
#include <string.h>

#include "ccp/ccp_setup_internal.h"
#include "foundation/bitmap.h"
#include "foundation/log.h"

namespace qlx_ccp_setup {

namespace {

constexpr int kMaxRegions = 16;

// Region count n of a device version (8 on version 5, 16 on version 6).
int RegionCount(const ccp_device *d) { return DevVersion(d) == 6 ? 16 : 8; }

uint64_t SharedMapBits(const ccp_device *d) {
  const uint32_t v = DevVersion(d);
  return v == 5 ? 128u : (v == 6 ? 256u : 0u);
}

}  // namespace

int LsbSearch(const uint64_t *masks, int q_count, int top, int32_t *chosen) {
  if (q_count <= 0 || q_count > CCP_MAX_HW_QUEUES || top >= kMaxRegions) return 0;
  int lists[CCP_MAX_HW_QUEUES][kMaxRegions];
  int len[CCP_MAX_HW_QUEUES];
  int pos[CCP_MAX_HW_QUEUES] = {0, 0, 0, 0, 0};
  for (int s = 0; s < q_count; s++) {
    chosen[s] = -1;
    len[s] = 0;
    for (int r = top; r >= 1; r--)
      if ((masks[s] >> r) & 1u) lists[s][len[s]++] = r;
  }
  const int last = q_count - 1;
  if (len[last] == 0) return 0;
  for (;;) {
    uint32_t set = 0;
    int vals[CCP_MAX_HW_QUEUES];
    for (int s = 0; s < q_count; s++) {
      // An empty list (other than the last queue's) offers region 0.
      vals[s] = len[s] == 0 ? 0 : lists[s][pos[s]];
      set |= 1u << vals[s];
    }
    if (__builtin_popcount(set) == q_count) {
      for (int s = 0; s < q_count; s++) chosen[s] = vals[s];
      return 1;
    }
    // Odometer step: queue 0 turns fastest, the last queue slowest.
    int s = 0;
    for (; s < q_count; s++) {
      const int span = len[s] == 0 ? 1 : len[s];
      if (++pos[s] < span) break;
      if (s == last) return 0;  // last queue's list exhausted
      pos[s] = 0;
    }
  }
}

void LsbAssign(ccp_device *d) {
  const int n = RegionCount(d);
  uint64_t masks[CCP_MAX_HW_QUEUES] = {};
  int32_t chosen[CCP_MAX_HW_QUEUES] = {-1, -1, -1, -1, -1};
  const int qc = d->q_count > CCP_MAX_HW_QUEUES ? CCP_MAX_HW_QUEUES : d->q_count;
  for (int s = 0; s < qc; s++) masks[s] = d->queues[s].lsbmask;
  const int ok = qc > 0 ? LsbSearch(masks, qc, n - 1, chosen) : 0;
  uint32_t private_set = 0;
  if (ok) {
    for (int s = 0; s < qc; s++) {
      d->queues[s].lsb = chosen[s];
      private_set |= 1u << chosen[s];
    }
  }
  memset(d->lsbmap, 0, sizeof d->lsbmap);
  for (int r = 0; r < n; r++)
    if (((private_set >> r) & 1u) == 0) qlx_bitmap_set(d->lsbmap, static_cast<unsigned>(r) * 16u, 16);
  qlx_bitmap_clear(d->lsbmap, 0, 5);  // the shared pool
  if (!ok) QLX_LOG(QLX_LOG_ERR, "Unable to assign lsb region, all region become shared resource\n");
}

}  // namespace qlx_ccp_setup

extern "C" int ccp_lsb_alloc(ccp_cmd_queue *q, int count) {
  if (q == nullptr || count <= 0) {
    QLX_LOG(QLX_LOG_ERR, "NO LSBs available\n");
    return 0;
  }
  if (q->lsb >= 0) {
    const uint64_t start = qlx_bitmap_find_next_zero_area(&q->lsb_private_map, 16, 0, static_cast<unsigned>(count));
    if (start <= 15) {
      qlx_bitmap_set(&q->lsb_private_map, static_cast<unsigned>(start), count);
      return q->lsb * 16 + static_cast<int>(start);
    }
  }
  ccp_device *d = q->ccp;
  const uint64_t bits = d != nullptr ? qlx_ccp_setup::SharedMapBits(d) : 0;
  if (bits != 0) {
    const uint64_t start = qlx_bitmap_find_next_zero_area(d->lsbmap, bits, 0, static_cast<unsigned>(count));
    if (start < bits) {
      qlx_bitmap_set(d->lsbmap, static_cast<unsigned>(start), count);
      return static_cast<int>(start);
    }
  }
  QLX_LOG(QLX_LOG_ERR, "NO LSBs available\n");
  return 0;
}
