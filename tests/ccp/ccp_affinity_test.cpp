// CPU affinity and per-CPU loads on injected simulated topologies: node
// choice by load, L3 partners in the kernel's list format, counts given
// back, pinning errors and the NUMA distance table.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "ccp/ccp_affinity.h"
#include "foundation/process_id.h"
#include "ccp/ccp_dev.h"
#include "foundation/driver_mode.h"
#include "platform/topology.h"
#include "support/temp_root.h"

namespace {
}


namespace {

using qlx::test::TempRoot;

const char *kTwoNodes =
    R"({"topology":{"cpus":8,"nodes":["0-3","4-7"],"distance":[[10,32],[32,10]],"l3":["0-3","4-7"]}})";

class Loads : public ::testing::Test {
 protected:
  void Attach(int online) {
    cfg_.assign(QLX_CFG_VQ_SUBMIT_COUNT + 8 * CCP_MAX_VQ, 0);
    qlx_shared_cfg = reinterpret_cast<qlx_shared_cfg_t *>(cfg_.data());
    set_ccp_vfio_mode_type(3);
    for (int i = 0; i < QLX_CFG_CPU_LOAD_WORDS; ++i) Load()[i] = i < online ? 0 : -1;
    *Lock() = 0;     // the load lock's owner word: free
    g_id = 0x100;    // it records its holder's owner id
  }
  void TearDown() override {
    if (qlx_shared_cfg != nullptr) {
      EXPECT_EQ(*Lock(), 0) << "load lock left held";
    }
    qlx_shared_cfg = nullptr;
    g_id = saved_gid_;
  }
  int32_t *Load() { return reinterpret_cast<int32_t *>(cfg_.data() + QLX_CFG_CPU_LOAD); }
  int32_t *Lock() { return reinterpret_cast<int32_t *>(cfg_.data() + QLX_CFG_PROCESSOR_LOAD_LOCK); }
  const int saved_gid_ = g_id;
  std::vector<uint8_t> cfg_;
};

// Node sums 5 and 3: the thread goes to node 1, to its least loaded CPU;
// a second bind after the clean-up's unset re-pins to the same CPU
// without counting again.
TEST_F(Loads, BindChoosesLeastLoadedNodeAndKeepsIt) {
  TempRoot root(kTwoNodes);
  Attach(8);
  Load()[0] = 5;
  Load()[4] = 1, Load()[5] = 1, Load()[6] = 0, Load()[7] = 1;
  int first = -2, second = -2, prefer = -2, flag = -2;
  std::thread t([&] {
    first = qlx_bind_cpu();
    prefer = qlx_get_prefer_cpu_idx();
    flag = qlx_get_affinity_flag();
    EXPECT_EQ(qlx_unset_cpu_affinity(), 0);
    qlx_set_affinity_flag(0);
    second = qlx_bind_cpu();
  });
  t.join();
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 0);
  EXPECT_EQ(prefer, 6);
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(Load()[6], 1);
  EXPECT_EQ(Load()[0], 5);
  // Given back in DMA-mapping mode 3 only.
  set_ccp_vfio_mode_type(2);
  EXPECT_EQ(ccp_put_load_processor(), -1);
  EXPECT_EQ(Load()[6], 1);
  set_ccp_vfio_mode_type(3);
  EXPECT_EQ(ccp_put_load_processor(), 0);
  EXPECT_EQ(Load()[6], 0);
  EXPECT_EQ(ccp_put_load_processor(), -1);  // nothing left to give back
}

// A thread whose CPU set the application narrowed is left alone.
TEST_F(Loads, NarrowedThreadIsNotBound) {
  TempRoot root(kTwoNodes);
  Attach(8);
  int rc = 0, prefer = 0;
  std::thread t([&] {
    cpu_set_t s;
    CPU_ZERO(&s);
    CPU_SET(2, &s);
    ASSERT_EQ(qlx_plat_setaffinity(0, &s), 0);
    rc = qlx_bind_cpu();
    prefer = qlx_get_prefer_cpu_idx();
  });
  t.join();
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(prefer, -1);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(Load()[i], 0) << i;
}

TEST_F(Loads, PinningErrors) {
  TempRoot root(kTwoNodes);
  std::thread t([] {
    EXPECT_EQ(qlx_set_cpu_affinity(-1), -1);
    EXPECT_EQ(qlx_set_cpu_affinity(9), EINVAL);  // not a CPU of the machine
    EXPECT_EQ(qlx_get_affinity_flag(), 0);
    EXPECT_EQ(qlx_set_cpu_affinity(3), 0);
    EXPECT_EQ(qlx_get_affinity_flag(), 1);
  });
  t.join();
  // Detached block: no choice, nothing counted, the pin fails.
  int rc = 0;
  std::thread u([&] { rc = qlx_bind_cpu(); });
  u.join();
  EXPECT_EQ(rc, -1);
}

struct L3Case {
  const char *name;
  const char *l3;  // the L3 group holding cpu
  int cpus, cpu;
  std::vector<std::pair<int, int>> loads;  // cpu, load (others 0)
  int base;        // load of every listed CPU before the overrides
  int want;
};

// The L3 partner: least loaded CPU of cpu's L3 list; with two equal runs
// the sibling at cpu's offset in the other run is not a partner.
TEST_F(Loads, SameL3PartnerInKernelListFormat) {
  const L3Case cases[] = {
      {"two_runs_skip_sibling", "0-7,64-71", 128, 3, {{67, 0}, {70, 1}}, 5, 70},
      {"two_runs_from_second", "0-7,64-71", 128, 66, {{2, 0}, {5, 1}}, 5, 5},
      {"two_singles", "0,4", 8, 0, {{0, 3}, {4, 0}}, 3, 0},
      {"three_runs", "0-3,8-11,16-19", 24, 1, {{17, 0}, {5, 0}}, 2, 17},
  };
  for (const L3Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempRoot root(std::string(R"({"topology":{"cpus":)") + std::to_string(c.cpus) +
                  R"(,"nodes":["0-)" + std::to_string(c.cpus - 1) + R"("],"l3":[")" + c.l3 + R"("]}})");
    Attach(c.cpus);
    cpu_set_t s;
    ASSERT_EQ(qlx_plat_l3_siblings(c.cpu, &s), 0);
    for (int i = 0; i < c.cpus; ++i)
      if (CPU_ISSET(i, &s)) Load()[i] = c.base;
    for (auto [cpu, l] : c.loads) Load()[cpu] = l;
    const int before = Load()[c.want];
    EXPECT_EQ(get_lowest_load_processor_on_same_l3(c.cpu), c.want);
    EXPECT_EQ(Load()[c.want], before + 1);
  }
  EXPECT_EQ(get_lowest_load_processor_on_same_l3(5000), 5000);  // out of range: nothing counted
}

// The outside caller's pair: CPU on the least loaded node, partner on its
// L3; both counted and given back.
TEST_F(Loads, LowestLoadPairCountedAndGivenBack) {
  TempRoot root(kTwoNodes);
  int notified = -1;
  EXPECT_EQ(ccp_get_lowest_load_processor(1, &notified), -1);  // detached
  Attach(8);
  Load()[0] = 5;
  EXPECT_EQ(ccp_get_lowest_load_processor(1, nullptr), -1);
  EXPECT_EQ(ccp_get_lowest_load_processor(-1, &notified), -1);
  EXPECT_EQ(ccp_get_lowest_load_processor(4096, &notified), -1);
  EXPECT_EQ(ccp_get_lowest_load_processor(1, &notified), 4);
  EXPECT_EQ(notified, 5);
  EXPECT_EQ(Load()[4], 1);
  EXPECT_EQ(Load()[5], 1);
  EXPECT_EQ(Load()[0], 5);
  EXPECT_EQ(ccp_put_load_processor(), 0);
  for (int i = 1; i < 8; ++i) EXPECT_EQ(Load()[i], 0) << i;
  EXPECT_EQ(Load()[0], 5);
}

TEST(NumaDistance, RowsSortedNearestFirst) {
  TempRoot root(R"({"topology":{"cpus":6,"nodes":["0-1","2-3","4-5"],)"
                R"("distance":[[10,20,30],[20,10,15],[30,15,10]]}})");
  ASSERT_EQ(ccp_init_numa_distance(), 0);
  ASSERT_EQ(num_nodes, 3);
  const ccp_numa_dist want[9] = {{0, 10}, {1, 20}, {2, 30}, {1, 10}, {2, 15},
                                 {0, 20}, {2, 10}, {1, 15}, {0, 30}};
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(distance[i].node, want[i].node) << i;
    EXPECT_EQ(distance[i].dist, want[i].dist) << i;
  }
  ccp_free_numa_distance();
  EXPECT_EQ(distance, nullptr);
}

// Node 1 without memory: its requests go to the nearest memory node.
TEST(NumaDistance, MemoryNodePreference) {
  TempRoot root(R"({"topology":{"cpus":6,"nodes":["0-1","2-3","4-5"],)"
                R"("distance":[[10,20,30],[20,10,15],[30,15,10]],"node_mem_mb":[512,0,512]}})");
  EXPECT_EQ(mem_node_prefer(1), 2u);
  EXPECT_EQ(mem_node_prefer(0), 0u);
  EXPECT_EQ(mem_node_prefer(2), 2u);
  EXPECT_EQ(mem_node_prefer(3), 3u);  // no such node: unchanged
  EXPECT_EQ(mem_node_prefer(static_cast<unsigned>(-1)), static_cast<unsigned>(-1));
}

}  // namespace
