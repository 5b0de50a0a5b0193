// Device mappings that exist already: the common area counts as mapped,
// the process's own window is mapped again once, a second failure fails.
#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include "foundation/dma_mem_map.h"

namespace {

// A scripted device: results of successive map calls, and a log of calls.
struct Script {
  std::vector<int> map_results;
  int unmap_result = 0;
  int maps = 0, unmaps = 0;
};
int Map(void *ctx, uint64_t, uint64_t, uint64_t) {
  Script *s = static_cast<Script *>(ctx);
  int r = s->maps < static_cast<int>(s->map_results.size()) ? s->map_results[s->maps] : 0;
  s->maps++;
  return r;
}
int Unmap(void *ctx, uint64_t, uint64_t) {
  Script *s = static_cast<Script *>(ctx);
  s->unmaps++;
  return s->unmap_result;
}

TEST(DmaMemMap, Table) {
  struct Case {
    uint64_t iova;
    std::vector<int> results;
    int unmap_result;
    int want, maps, unmaps;
  } cases[] = {
      {0x60000000, {0}, 0, 0, 1, 0},
      {0, {-EEXIST}, 0, 0, 1, 0},                     // common area: shared object
      {0x60000000, {-EEXIST, 0}, 0, 0, 2, 1},         // stale: unmapped and mapped again
      {0x60000000, {-EEXIST, -EEXIST}, 0, -EEXIST, 2, 1},  // only once
      {0x60000000, {-EEXIST}, -EINVAL, -EINVAL, 1, 1},
      {0x60000000, {-ENOMEM}, 0, -ENOMEM, 1, 0},
  };
  for (const Case &c : cases) {
    Script s{c.results, c.unmap_result};
    EXPECT_EQ(qlx_dma_map_checked(Map, Unmap, &s, 0x60000000000ull, c.iova, 0x4000000), c.want) << c.iova;
    EXPECT_EQ(s.maps, c.maps);
    EXPECT_EQ(s.unmaps, c.unmaps);
  }
  Script s;
  EXPECT_EQ(qlx_dma_map_checked(nullptr, Unmap, &s, 0, 0, 1), -EINVAL);
  EXPECT_EQ(qlx_dma_map_checked(Map, Unmap, &s, 0, 0, 0), -EINVAL);
}

}  // namespace
