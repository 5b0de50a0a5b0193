// sync_op.h - one synchronous pass-through operation on the library's
// co-processor queues, as the synchronous drivers run it: take a queue,
// write a memory -> LSB and an LSB -> memory descriptor of |len| bytes,
// ring, release, wait until the device has passed the submission (a
// submission ending at the ring's end waits holding the queue and bumps the
// lap counter first). For benchmarks after qlx_ccp_init.
#ifndef QLX_BENCH_SUPPORT_SYNC_OP_H
#define QLX_BENCH_SUPPORT_SYNC_OP_H

#include <time.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <utility>

#include "ccp/ccp_desc.h"
#include "ccp/ccp_doorbell.h"
#include "ccp/ccp_queue_pool.h"
#include "foundation/dma_mem.h"

namespace qlx::bench {

inline uint64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// The calling thread's CPU time (ns): with ccp_wait_cpu_ns, host CPU =
// the thread's CPU over a call - its CPU in the completion waits (time the
// thread is descheduled, e.g. while a woken executor runs on its
// processor, is in neither). Benchmarks turn ccp_wait_cpu_accounting on.
inline uint64_t ThreadCpuNs() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// CPU (ns) of one ThreadCpuNs() as it falls between two samples: a figure
// taken as the difference of two reads holds about this much of the reads
// themselves (the first's part after its sample, the last's before it);
// subtract it once per difference. Median of a few back-to-back reads.
inline double ThreadCpuReadNs() {
  uint64_t gap[15];
  uint64_t prev = ThreadCpuNs();
  for (uint64_t &g : gap) {
    const uint64_t now = ThreadCpuNs();
    g = now - prev;
    prev = now;
  }
  for (int i = 1; i < 15; ++i)
    for (int j = i; j > 0 && gap[j - 1] > gap[j]; --j) std::swap(gap[j - 1], gap[j]);
  return static_cast<double>(gap[7]);
}

// Host stamps (CLOCK_MONOTONIC ns) of one SyncPassThrough: start, queue
// claimed, both descriptors written, doorbell rung (ccp_crypto_run
// returned), queue released, completion seen. |holding|: the submission
// ended at the ring's end, so the wait ran before the release (released ==
// done). |queue|: the claimed queue. |cpu_start|, |cpu_released|: the
// thread's CPU time (ThreadCpuNs) just before |start| and just after
// |released| (outside the wall stamps, so they do not lengthen them).
struct SyncStamps {
  uint64_t start, claimed, described, rung, released, done;
  uint64_t cpu_start, cpu_released;
  bool holding;
  ccp_cmd_queue *queue;
};

// 0, or -1 when the wait failed. With |submit_ns|, it grows by the host
// time from the claim to the release (the part that does not wait for the
// device). With |st|, the hops are stamped.
inline int SyncPassThrough(const uint8_t *src, uint8_t *dst, uint32_t len, uint64_t *submit_ns = nullptr,
                           SyncStamps *st = nullptr) {
  const bool stamp = st != nullptr;
  if (stamp) st->cpu_start = ThreadCpuNs();
  const uint64_t t0 = submit_ns != nullptr || stamp ? NowNs() : 0;
  ccp_cmd_queue *q = ccp_get_queue();
  if (stamp) {
    st->start = t0;
    st->claimed = NowNs();
    st->queue = q;
  }
  const uint64_t lsb = static_cast<uint64_t>(q->lsb_pt_slot) * 32u;
  ccp_passthru_param in = {reinterpret_cast<uintptr_t>(src), lsb, 0, 0, len, 1};
  ccp_passthru_param out = {lsb, reinterpret_cast<uintptr_t>(dst), 0, 0, len, 0};
  q->ccp->actions->passthru(&in, q, 0, 0);
  q->ccp->actions->passthru(&out, q, 0, 0);
  const int vq = q->vq_idx;
  const uint32_t lap = ccp_vq_lap_read(vq);
  if (stamp) st->described = NowNs();
  ccp_crypto_run(q);
  if (stamp) st->rung = NowNs();
  const uint32_t end = q->tail;
  if (q->ring_idx != 0) {
    ccp_put_queue(q);
    const uint64_t t1 = submit_ns != nullptr || stamp ? NowNs() : 0;
    if (submit_ns != nullptr) *submit_ns += t1 - t0;
    if (stamp) st->cpu_released = ThreadCpuNs();
    const int rc = ccp_check_queue_busy(q, 0, end, lap, 0);
    if (stamp) {
      st->released = t1;
      st->done = NowNs();
      st->holding = false;
    }
    return rc;
  }
  const int rc = ccp_check_queue_busy(q, 0, end, lap, 1);
  if (rc == 0) ccp_vq_lap_bump(vq);
  ccp_put_queue(q);
  const uint64_t t1 = submit_ns != nullptr || stamp ? NowNs() : 0;
  if (submit_ns != nullptr) *submit_ns += t1 - t0;
  if (stamp) {
    st->cpu_released = ThreadCpuNs();
    st->released = st->done = t1;
    st->holding = true;
  }
  return rc;
}

// PassThroughBuffers: one benchmark thread's DMA buffer, a source of |len|
// patterned bytes (the pattern differs per thread) and a cleared
// destination in the same page. When the co-processor is not ready or no
// buffer is left, the benchmark is skipped with the reason and ok() is
// false. Check() skips it when a wait failed or the copy differs.
class PassThroughBuffers {
 public:
  PassThroughBuffers(benchmark::State &state, bool ready, uint32_t len) : len_(len) {
    if (!ready) {
      state.SkipWithError("no co-processor (simulated machine or qlx_ccp_init failed)");
      return;
    }
    buf_ = static_cast<uint8_t *>(mem_pool_dma_alloc(4096));
    if (buf_ == nullptr) {
      state.SkipWithError("no DMA buffer");
      return;
    }
    for (uint32_t i = 0; i < len; ++i) buf_[i] = static_cast<uint8_t>(i * 13 + state.thread_index());
    std::memset(dst(), 0, len);
  }
  ~PassThroughBuffers() {
    if (buf_ != nullptr) mem_pool_dma_free(buf_);
  }
  PassThroughBuffers(const PassThroughBuffers &) = delete;
  PassThroughBuffers &operator=(const PassThroughBuffers &) = delete;

  bool ok() const { return buf_ != nullptr; }
  const uint8_t *src() const { return buf_; }
  uint8_t *dst() const { return buf_ + 2048; }
  bool Check(benchmark::State &state, int failures) const {
    if (failures != 0) {
      state.SkipWithError("a completion wait timed out");
      return false;
    }
    if (std::memcmp(src(), dst(), len_) != 0) {
      state.SkipWithError("the copy does not match its source");
      return false;
    }
    return true;
  }

 private:
  uint8_t *buf_ = nullptr;
  uint32_t len_;
};

}  // namespace qlx::bench

#endif
