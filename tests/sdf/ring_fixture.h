// ring_fixture.h - what the ring tests share: a test batch call over a
// 64-byte record (per record an HMAC-SHA256 of its input, computed with
// OpenSSL, as its output, so that a misrouted output shows), its counters
// and hold in memory shared with forked children, and the ring and pool
// of a fresh process.
#ifndef QLX_TESTS_SDF_RING_FIXTURE_H
#define QLX_TESTS_SDF_RING_FIXTURE_H

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sched.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "foundation/lock_owner.h"
#include "platform/fixed_addr.h"
#include "sdf/sdf_pool.h"
#include "sdf/sdf_ring.h"
#include "sdf/sdf_ring_testing.h"
#include "sdf/sdf_settings.h"

// REQUIRE: inside a case that returns "" on success, returns the failing
// line instead.
#define REQUIRE(c)                                                   \
  do {                                                               \
    if (!(c)) return "line " + std::to_string(__LINE__) + " failed"; \
  } while (0)

namespace qlx::test {

// The record of the test batch call (sub-ring 0's size).
struct TestReq {
  uint32_t status;
  uint32_t len;  // bytes of input
  uint64_t in;   // input address (in the pool)
  uint64_t out;  // 32-byte output address (in the pool)
  uint8_t pad[40];
};
static_assert(sizeof(TestReq) == 64, "sub-ring 0 record");

// Counters and the hold, in memory that forked children share.
struct TestBatchState {
  uint64_t calls;
  uint64_t entries;
  uint32_t largest;
  uint32_t hold;      // while 1, the call numbered |hold_call| waits (bounded)
  uint64_t hold_call; // 0: the first call
  uint32_t holding;   // 1 while a call is held
  uint32_t hold_for;  // when not 0: the held call also ends once this many others are in it or wait behind it
};

inline TestBatchState *BatchState() {
  static TestBatchState *s = [] {
    void *m = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    return static_cast<TestBatchState *>(m == MAP_FAILED ? nullptr : m);
  }();
  return s;
}

inline void Digest(const void *in, uint32_t len, uint8_t out[32]) {
  static const uint8_t key[16] = {'r', 'i', 'n', 'g', '-', 't', 'e', 's', 't', '-', 'k', 'e', 'y', 0, 1, 2};
  unsigned int n = 32;
  HMAC(EVP_sha256(), key, sizeof key, static_cast<const uint8_t *>(in), len, out, &n);
}

// The test batch call: counts, holds when asked, then per record the
// digest of its input into its output, status 0.
inline int TestBatch(void *records, uint32_t n) {
  TestBatchState *s = BatchState();
  const uint64_t call = __atomic_fetch_add(&s->calls, 1, __ATOMIC_ACQ_REL);
  __atomic_fetch_add(&s->entries, n, __ATOMIC_ACQ_REL);
  uint32_t big = __atomic_load_n(&s->largest, __ATOMIC_ACQUIRE);
  while (n > big && !__atomic_compare_exchange_n(&s->largest, &big, n, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
  }
  if (call == __atomic_load_n(&s->hold_call, __ATOMIC_ACQUIRE) && __atomic_load_n(&s->hold, __ATOMIC_ACQUIRE)) {
    __atomic_store_n(&s->holding, 1, __ATOMIC_RELEASE);
    const sdf_sub_ring *ring = sdf_ring_get(SDF_RING_ECC_SIGN);
    auto waiting = [&] {
      return __atomic_load_n(&ring->tail, __ATOMIC_ACQUIRE) - __atomic_load_n(&ring->head, __ATOMIC_ACQUIRE);
    };
    for (int i = 0; i < 600000 && __atomic_load_n(&s->hold, __ATOMIC_ACQUIRE); ++i) {
      if (s->hold_for != 0 && n - 1 + waiting() >= s->hold_for) break;  // its own run counts
      sched_yield();
    }
    __atomic_store_n(&s->holding, 0, __ATOMIC_RELEASE);
  }
  auto *r = static_cast<TestReq *>(records);
  for (uint32_t i = 0; i < n; ++i) {
    Digest(reinterpret_cast<const void *>(r[i].in), r[i].len, reinterpret_cast<uint8_t *>(r[i].out));
    r[i].status = 0;
  }
  return 0;
}

inline int TestCheck(const void *record) {
  TestReq q;
  std::memcpy(&q, record, sizeof q);
  return sdf_ring_span_in_pool(reinterpret_cast<const void *>(q.in), q.len) &&
                 sdf_ring_span_in_pool(reinterpret_cast<const void *>(q.out), 32)
             ? 0
             : -22;
}

inline void ResetBatchState() { std::memset(BatchState(), 0, sizeof(TestBatchState)); }

// A small pool and the ring, in this (fresh) process; the checker of
// sub-ring 0 registered. false when either failed.
inline bool RingAndPool() {
  (void)qlx_device_state_table_init();
  sdf_pool_head *p = sdf_mem_pool_create(SDF_MEM_POOL_NAME, 1u << 22, QLX_VA_SDF_POOL);
  if (p == nullptr) return false;
  g_sdf_mem_pool = p;
  sdf_ring_set_checker(SDF_RING_ECC_SIGN, TestCheck);
  return sdf_ring_create() != nullptr;
}

// Fixes the level of sub-ring |r| (learning off, its clock frozen).
inline uint64_t g_frozen_ms = 1000000;
inline uint64_t FrozenClock() { return __atomic_load_n(&g_frozen_ms, __ATOMIC_ACQUIRE); }
inline void FixLevel(int r, uint32_t level) {
  __atomic_store_n(&sdf_ring_test_clock, &FrozenClock, __ATOMIC_RELEASE);
  sdf_sub_ring *s = sdf_ring_get(r);
  s->first_call = 0;
  s->learning = 0;
  s->last_step_ms = g_frozen_ms;
  s->threshold = level;
}

// One request through sub-ring 0 with the thread's signing buffer: input
// |tag| repeated, the output checked against the digest. "" when right,
// else what went wrong.
inline std::string OneRequest(uint32_t tag, uint32_t len = 64) {
  void *buf = sdf_thread_buf(SDF_BUF_SIGN);
  if (buf == nullptr) return "no thread buffer";
  auto *in = static_cast<uint8_t *>(buf);
  uint8_t *out = in + 96;
  if (len > 96) return "input too long";
  for (uint32_t i = 0; i < len; ++i) in[i] = static_cast<uint8_t>(tag * 131 + i);
  std::memset(out, 0, 32);
  TestReq q{};
  q.status = 0xFFFFFFFFu;
  q.len = len;
  q.in = reinterpret_cast<uint64_t>(in);
  q.out = reinterpret_cast<uint64_t>(out);
  void *block = buf;
  const int rc = sdf_ring_call(SDF_RING_ECC_SIGN, &q, &block, TestBatch, 1);
  if (rc != 0) return "rc " + std::to_string(rc);
  uint8_t want[32];
  Digest(in, len, want);
  if (std::memcmp(want, out, 32) != 0) return "wrong output for tag " + std::to_string(tag);
  if (q.status != 0) return "record status " + std::to_string(q.status);
  return "";
}

}  // namespace qlx::test

#endif
