// async_sched_support.h - pass-through submit routines and a driver loop
// for tests and benchmarks of the asynchronous scheduler on a simulated
// co-processor (after qlx_ccp_init).
//
// A test context copies |len| (<= 32) bytes of a pattern through the
// queue's pass-through LSB slot: memory -> LSB -> memory, two descriptors.
// Its data lie in the vq's asynchronous DMA area (the second half of the
// queue's user slice) at the offset the scheduler gives: source at off,
// destination at off + 32 (dma_bytes 64). The simulator does the copy, so
// the bytes at the destination are the outside check; the pattern is
// derived from the record's seed, which only the test knows.
//
// The record (the context's algorithm area, 144 bytes):
//   u64 seed at 0, u32 len at 8, u32 fail flag at 12 (1: the routine
//   reports failure before writing anything), u64 length at 24 and 40
//   (where the scheduler samples SM3 and SM4 lengths).
#ifndef QLX_TESTS_CCP_ASYNC_SCHED_SUPPORT_H
#define QLX_TESTS_CCP_ASYNC_SCHED_SUPPORT_H

#include <stdint.h>
#include <string.h>

#include <vector>

#include "ccp/async/ccp_async.h"
#include "ccp/ccp_desc.h"
#include "ccp/ccp_doorbell.h"

namespace qlx::test::async {

constexpr uint32_t kDmaBytes = 64;
constexpr uint32_t kDescs = 2;

struct PtRecord {
  uint64_t seed;
  uint32_t len;
  uint32_t fail;
  uint64_t pad;
  uint64_t len24;
  uint64_t pad2;
  uint64_t len40;
};
static_assert(offsetof(PtRecord, len24) == CCP_ASYNC_SM3_LEN_OFF, "sampled length");
static_assert(offsetof(PtRecord, len40) == CCP_ASYNC_SM4_LEN_OFF, "sampled length");

inline PtRecord *Rec(ccp_async_ctx *c) { return static_cast<PtRecord *>(c->algo_ctx); }

inline uint8_t PatternByte(uint64_t seed, uint32_t i) {
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + i * 0xBF58476D1CE4E5B9ull;
  x ^= x >> 31;
  x *= 0x94D049BB133111EBull;
  return static_cast<uint8_t>(x >> 29);
}

inline uint8_t *AsyncArea(const ccp_cmd_queue *q) {
  return reinterpret_cast<uint8_t *>(q->usr_va + q->usr_half_size);
}

// PtSubmit: the test submit routine (any algo).
inline int PtSubmit(ccp_async_ctx *c, int off) {
  ccp_cmd_queue *q = ccp_vq_queue(c->vq);
  PtRecord *r = Rec(c);
  if (q == nullptr || r->len == 0 || r->len > 32 || off < 0 ||
      static_cast<uint64_t>(off) + kDmaBytes > q->usr_half_size || q->lsb_pt_slot < 0)
    return -22;
  if (r->fail) return -5;
  uint8_t *src = AsyncArea(q) + off;
  uint8_t *dst = src + 32;
  for (uint32_t i = 0; i < r->len; i++) src[i] = PatternByte(r->seed, i);
  memset(dst, 0, 32);
  const uint64_t lsb = static_cast<uint64_t>(q->lsb_pt_slot) * 32u;
  ccp_passthru_param in = {reinterpret_cast<uintptr_t>(src), lsb, 0, 0, r->len, 1};
  ccp_passthru_param out = {lsb, reinterpret_cast<uintptr_t>(dst), 0, 0, r->len, 0};
  q->ccp->actions->passthru(&in, q, 0, 0);
  const ccp_desc_pos p = q->ccp->actions->passthru(&out, q, 0, 0);
  c->pos = p.pos;
  c->dma_off = off;
  c->dispatched = CCP_ACTX_DEVICE;
  if (q->ring_idx == 0) c->ring_wrapped = 1;
  return 0;
}

// PtCheck: the copy arrived (destination holds the pattern).
inline bool PtCheck(ccp_async_ctx *c) {
  ccp_cmd_queue *q = ccp_vq_queue(c->vq);
  if (q == nullptr || c->dma_off < 0) return false;
  const uint8_t *dst = AsyncArea(q) + c->dma_off + 32;
  const PtRecord *r = Rec(c);
  for (uint32_t i = 0; i < r->len; i++)
    if (dst[i] != PatternByte(r->seed, i)) return false;
  return true;
}

inline void InstallPtSubmit(ccp_async_submit_fn fn = PtSubmit) {
  for (int a = 1; a <= 10; a++) __atomic_store_n(&ccp_async_submit_override[a], fn, __ATOMIC_RELEASE);
}

// Fill: a queued test context (algo |algo|, caller index |idx|).
inline void Fill(ccp_async_ctx *c, int algo, uint64_t seed, uint32_t len, int idx) {
  PtRecord *r = Rec(c);
  memset(r, 0, sizeof *r);
  r->seed = seed;
  r->len = len;
  r->len24 = r->len40 = len;
  c->algo = algo;
  c->desc_count = kDescs;
  c->dma_bytes = kDmaBytes;
  c->dispatched = CCP_ACTX_QUEUED;
  c->qlx_async_ctx_idx = idx;
}

// Vqs a scheduler call reported (thread-local bit set).
inline thread_local uint64_t t_active[4];
inline void OnVq(unsigned vq) {
  if (vq < CCP_MAX_VQ) t_active[vq / 64] |= 1ull << (vq % 64);
}

// Collect: takes every finished context of the thread's active vqs and
// hands each to |done| (which must release or re-queue it). Returns the
// number collected; a vq whose prepared ring is empty leaves the set.
template <typename F>
int Collect(F &&done) {
  int got = 0;
  ccp_async_ctx *out[256];
  for (int vq = 0; vq < CCP_MAX_VQ; vq++) {
    if (!(t_active[vq / 64] >> (vq % 64) & 1)) continue;
    uint32_t head = 0, tail = 0;
    if (ccp_get_vq_head(vq, &head) != 0 || ccp_get_vq_tail(vq, &tail) != 0) continue;
    int st = 0;
    const int n = ccp_dequeue_async_ctx_arr_by_pos(static_cast<unsigned>(vq), out, 256, head, tail, &st);
    for (int i = 0; i < n; i++) done(out[i]);
    got += n > 0 ? n : 0;
    if (ccp_prepared_queue_empty(vq) == 1) t_active[vq / 64] &= ~(1ull << (vq % 64));
  }
  return got;
}

}  // namespace qlx::test::async

#endif
