// labels: unit;mp
// The ring trusts no shared word it does not need to: a record size
// changed in the shared object after attach (by another process, or a
// corruption) moves no record out of its slot; and posters racing for the
// last free slots above the minimum never take the sub-ring below it (the
// free-space check and the reservation are one step), over many rounds of
// threads released together.
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "sdf/ring_fixture.h"
#include "support/multiproc.h"
#include "support/temp_root.h"

namespace {

using namespace qlx::test;

// The record at |slot| of sub-ring |ri| where this build lays it out.
const uint8_t *Slot(int ri, uint32_t slot) {
  return static_cast<const uint8_t *>(sdf_cmd_ring) + sdf_ring_offset(ri) + SDF_RING_HEADER_SIZE +
         uint64_t{slot} * sdf_ring_entry_size(ri);
}

TEST(SdfRingSharedWords, RecordSizeChangedAfterAttachIsNotUsed) {
  TempRoot root;
  EXPECT_EQ(RunInChild([] {
              REQUIRE(RingAndPool());
              for (int ri = 0; ri < SDF_RING_COUNT; ++ri) {
                sdf_sub_ring *r = sdf_ring_get(ri);
                const uint32_t size = sdf_ring_entry_size(ri);
                // Another process writes a record size of 1 GiB.
                __atomic_store_n(&r->entry_size, 1u << 30, __ATOMIC_RELEASE);
                for (uint32_t k = 0; k < 3; ++k) {
                  uint8_t rec[128], back[128];
                  for (uint32_t i = 0; i < size; ++i) rec[i] = static_cast<uint8_t>(ri * 37 + k * 11 + i);
                  const int slot = ring_enqueue(ri, rec);
                  REQUIRE(slot == static_cast<int>(k));
                  REQUIRE(std::memcmp(Slot(ri, k), rec, size) == 0);
                  std::memset(back, 0, sizeof back);
                  retrieve_response(ri, k, back);
                  REQUIRE(std::memcmp(back, rec, size) == 0);
                }
              }
              return std::string();
            }),
            "");
}

TEST(SdfRingSharedWords, RacingPostersKeepTheMinimumFree) {
  TempRoot root;
  EXPECT_EQ(RunInChild([] {
              REQUIRE(RingAndPool());
              sdf_sub_ring *r = sdf_ring_get(SDF_RING_SYM_CRYPT);
              constexpr int kThreads = 4;
              constexpr int kRounds = 3000;
              std::atomic<int> arrived{0}, round{-1}, done{0}, taken{0};
              uint8_t rec[128] = {};
              std::vector<std::thread> ts;
              for (int t = 0; t < kThreads; ++t)
                ts.emplace_back([&] {
                  for (int k = 0; k < kRounds; ++k) {
                    arrived.fetch_add(1);
                    // Spin (yielding now and then, so that the main thread runs
                    // on a small machine): the posters start within a moment.
                    for (int i = 0; round.load(std::memory_order_acquire) < k; ++i)
                      if (i % 256 == 255) sched_yield();
                    if (ring_enqueue(SDF_RING_SYM_CRYPT, rec) >= 0) taken.fetch_add(1);
                    done.fetch_add(1);
                  }
                });
              int over = 0;
              for (int k = 0; k < kRounds; ++k) {
                // Exactly the minimum free: one poster may reserve, the
                // rest find too little room (no slot can be reclaimed:
                // none was ever published).
                while (arrived.load() < (k + 1) * kThreads) sched_yield();
                const uint64_t base = static_cast<uint64_t>(k) * 8192;
                __atomic_store_n(&r->reclaimed, base, __ATOMIC_RELAXED);
                __atomic_store_n(&r->head, base + SDF_RING_MASK - SDF_RING_MIN_FREE, __ATOMIC_RELAXED);
                __atomic_store_n(&r->tail, base + SDF_RING_MASK - SDF_RING_MIN_FREE, __ATOMIC_RELAXED);
                taken.store(0);
                round.store(k, std::memory_order_release);
                while (done.load() < (k + 1) * kThreads) sched_yield();
                if (taken.load() != 1) ++over;
                // What the round reserved goes back unpublished-and-cleared.
                for (uint32_t s = 0; s <= SDF_RING_MASK; ++s) {
                  __atomic_store_n(&r->status[s], 0u, __ATOMIC_RELAXED);
                  __atomic_store_n(&r->futex[s], 0u, __ATOMIC_RELAXED);
                }
              }
              for (auto &t : ts) t.join();
              return over == 0 ? std::string() : std::to_string(over) + " rounds took more than one slot";
            },
            120000),
            "");
}

}  // namespace
