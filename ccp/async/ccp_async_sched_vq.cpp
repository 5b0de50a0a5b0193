// ccp_async_sched_vq.cpp - where the scheduler submits: the choice of a
// virtual queue, the free ring room of a vq, and the balance refresh that
// tunes spreading and the thread's load balancing to the busy CPUs.
#include "ccp/async/ccp_async_sched_internal.h"
#include "ccp/ccp_desc_internal.h"
#include "ccp/ccp_doorbell.h"
#include "ccp/ccp_lb_switch.h"
#include "ccp/ccp_queue_pool.h"
#include "foundation/log.h"
#include "foundation/shared_cfg_layout.h"
#include "foundation/vq_dma_slots.h"
#include "platform/topology.h"

namespace qlx::ccp::async {
namespace {

constexpr int kMaxBusyChunks = 3;  // a vq with more taken chunks is passed over

thread_local SchedState t_state;

bool QueueFree(int vq) { return ccp_get_state(vq) == 0; }

// The thread's NUMA-local vq list, built on first use.
void BuildLocalList(SchedState &s) {
  // The node of the CPU the thread runs on (getcpu answers both at once
  // and, unlike a node-of-CPU lookup, allocates nothing).
  unsigned cur = 0;
  const int node = qlx_plat_getcpu(nullptr, &cur) == 0 ? static_cast<int>(cur) : 0;
  int n = 0;
  for (int v = 0; v < CCP_MAX_VQ; v++) {
    ccp_cmd_queue *q = ccp_vq_queue(v);
    if (q != nullptr && ccp_queue_node(q) == node) s.local_vqs[n++] = v;
  }
  for (int i = n; i < CCP_MAX_VQ; i++) s.local_vqs[i] = -1;
  s.local_vq_count = n;
}

// Search from after |v| (ending with v): a free vq with few taken chunks,
// else any existing one; -1 when no vq exists.
int SearchAfter(int v, int span) {
  int any = -1;
  for (int i = 1; i <= span; i++) {
    const int c = (v + i) % span;
    if (ccp_vq_queue(c) == nullptr) continue;
    if (any < 0) any = c;
    const int busy = qlx_vq_mem_occupied_count(c);
    if (QueueFree(c) && busy >= 0 && busy <= kMaxBusyChunks) return c;
  }
  return any;
}

}  // namespace

SchedState &State() { return t_state; }

int32_t *ChunkPosWords(int vq) {
  if (vq < 0 || vq >= CCP_MAX_VQ) return nullptr;
  uint8_t *p = ccp_cfg_at(static_cast<uint32_t>(offsetof(qlx_shared_cfg_t, vq_chunk_pos)));
  return p == nullptr ? nullptr : reinterpret_cast<int32_t *>(p) + vq * CCP_ASYNC_CHUNKS;
}

uint32_t RoomFromPositions(uint32_t t, const int32_t *pos, int n) {
  bool above = false, any = false;
  uint32_t best_above = 0, best_any = 0;
  for (int i = 0; i < n; i++) {
    if (pos[i] == -1) continue;
    const uint32_t p = static_cast<uint32_t>(pos[i]);
    if (p == t) continue;
    if (p > t && (!above || p < best_above)) {
      above = true;
      best_above = p;
    }
    if (!any || p < best_any) {
      any = true;
      best_any = p;
    }
  }
  if (!any) return CCP_RING_MASK;
  const uint32_t p = above ? best_above : best_any;
  return (((p - t) >> 5) - 1u) & CCP_RING_MASK;
}

uint32_t RingRoom(ccp_cmd_queue *q) {
  const int vq = q->vq_idx;
  uint32_t t = 0;
  if (ccp_get_vq_tail(vq, &t) != 0) return 0;
  int32_t pos[CCP_ASYNC_CHUNKS];
  const int32_t *pub = ChunkPosWords(vq);
  for (int i = 0; i < CCP_ASYNC_CHUNKS; i++)
    pos[i] = pub != nullptr ? __atomic_load_n(&pub[i], __ATOMIC_RELAXED) : -1;
  const uint32_t room = RoomFromPositions(t, pos, CCP_ASYNC_CHUNKS);
  // Descriptors of any submitter (synchronous ones too) that the device
  // has not run yet must not be overwritten.
  const uint32_t free = qlx::ccp::RingFreeEntries(q);
  return room < free ? room : free;
}

uint32_t LastWrittenPos(const ccp_cmd_queue *q) {
  const uint32_t idx = static_cast<uint32_t>((q->ring_idx - 1u) & CCP_RING_MASK);
  return idx * CCP_DESC_SIZE + static_cast<uint32_t>(q->ring_iova);
}

void RefreshBalance(SchedState &s) {
  int busy = 0;
  const int online = qlx_plat_online_cpus();
  // A snapshot without processor_load_lock is good enough for a count.
  const auto *load = reinterpret_cast<const int32_t *>(ccp_cfg_at(QLX_CFG_CPU_LOAD));
  for (int i = 0; load != nullptr && i < online && i < QLX_CFG_CPU_LOAD_WORDS; i++)
    if (__atomic_load_n(&load[i], __ATOMIC_RELAXED) != 0) busy++;
  s.busy_cpus = busy;
  const int half = busy / 2;
  s.spread = 0;
  if (s.sample_algo == CCP_ASYNC_SM3_UPDATE || s.sample_algo == CCP_ASYNC_SM3_FINAL ||
      s.sample_algo == CCP_ASYNC_SM4) {
    if (s.sample_len <= 1024) s.spread = 1;
    else s.spread = ((s.sample_len <= 4096 && half > 4) || half > 8) ? 1 : 0;
  }
  if (s.dev_count == 0) s.dev_count = ccp_nums();
  if (s.saved_lb == -1) s.saved_lb = qlx_load_balance_status();
  (void)qlx_set_load_balance(half > s.dev_count ? static_cast<unsigned>(s.saved_lb) : 0u);
  qlx_lb_status = qlx_load_balance_status();
}

}  // namespace qlx::ccp::async

using namespace qlx::ccp::async;

extern "C" int ccp_get_valid_async_vq_after(int v) {
  if (v < -1) {
    QLX_LOG(QLX_LOG_ERR, "Invalid vq %d\n", v);
    return -1;
  }
  const int span = ccp_qnums();
  if (span <= 0) return -1;
  SchedState &s = t_state;
  if (v == -1) {
    if (s.local_vq_count == -1) BuildLocalList(s);
    if (s.local_vq_count > 0) {
      int last = -1;
      for (int i = 0; i < s.local_vq_count; i++) {
        s.local_vq_cursor = (s.local_vq_cursor + 1) % s.local_vq_count;
        last = s.local_vqs[s.local_vq_cursor];
        if (ccp_vq_queue(last) != nullptr && QueueFree(last)) return last;
      }
      return last;
    }
    ccp_thread_queue_state *ts = ccp_thread_state();
    if (ts->prefer_vq == -1) {
      unsigned node = 0;
      if (qlx_plat_getcpu(nullptr, &node) != 0) node = 0;
      if (ccp_get_vq_prefer(1, static_cast<int>(node)) < 0) return -1;
    }
    if (ts->prefer_vq < 0) return -1;
    v = (span + ts->prefer_vq - 1) % span;
  }
  return SearchAfter(v % span, span);
}
