// pool_fixture.h - what the pool tests share: a pool in a fresh
// simulated-machine root, a snapshot of its whole state, and the walk of
// its free list.
#ifndef QLX_TESTS_SDF_POOL_FIXTURE_H
#define QLX_TESTS_SDF_POOL_FIXTURE_H

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "foundation/lock_owner.h"
#include "platform/fixed_addr.h"
#include "sdf/sdf_pool.h"
#include "sdf/sdf_pool_testing.h"
#include "sdf/sdf_settings.h"

namespace qlx::test {

// A small pool (the device-open pool is 128 MiB; the heap does not care).
constexpr uint32_t kPoolArea = 1u << 20;

inline sdf_pool_head *SmallPool() {
  (void)qlx_device_state_table_init();
  return sdf_mem_pool_create(SDF_MEM_POOL_NAME, kPoolArea, QLX_VA_SDF_POOL);
}

inline char *Area(sdf_pool_head *p) { return reinterpret_cast<char *>(p) + SDF_POOL_HEAD_SIZE; }
inline sdf_pool_block *Header(void *data) {
  return reinterpret_cast<sdf_pool_block *>(static_cast<char *>(data) - SDF_POOL_BLOCK_HEADER);
}

// The head and every block header, as bytes: equal snapshots mean an
// unchanged pool (block contents aside).
inline std::string Snapshot(sdf_pool_head *p) {
  std::string s(reinterpret_cast<const char *>(p), SDF_POOL_HEAD_SIZE);
  for (char *c = Area(p); c < Area(p) + kPoolArea;) {
    const auto *b = reinterpret_cast<const sdf_pool_block *>(c);
    s.append(c, SDF_POOL_BLOCK_HEADER);
    if (b->size < SDF_POOL_BLOCK_HEADER) break;
    c += b->size;
  }
  return s;
}

// (offset in the area, size) of each free block, in list order.
inline std::vector<std::pair<uint64_t, uint64_t>> FreeList(sdf_pool_head *p) {
  std::vector<std::pair<uint64_t, uint64_t>> v;
  for (sdf_pool_block *b = p->free_list; b != nullptr && v.size() < 100000; b = b->free_next)
    v.emplace_back(static_cast<uint64_t>(reinterpret_cast<char *>(b) - Area(p)), b->size);
  return v;
}

// "" when the walker finds the pool whole, else what it found.
inline std::string Walk(sdf_pool_head *p) {
  const char *why = sdf_pool_validate(p, kPoolArea);
  return why == nullptr ? std::string() : std::string(why);
}

}  // namespace qlx::test

#endif
