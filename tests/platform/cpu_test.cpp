// The CPU half of the seam: masks, the maker's leaf range check, guest bit,
// family/model, RDRAND scripting and the simulated topology.
#include <gtest/gtest.h>

#include <cpuid.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/cpu.h"
#include "platform/topology.h"
#include "support/temp_root.h"

namespace {

using qlx::test::TempRoot;

// No simulated root is set up here, so the seam is compared with the CPUID instruction itself: in
// leaf 1, EDX bit 26 is SSE2 and ECX bit 31 is the hypervisor bit.
TEST(CpuSeam, RealMachineMatchesCpuid) {
  unsigned a, b, c, d;
  __cpuid_count(1, 0, a, b, c, d);
  EXPECT_EQ(qlx_plat_cpu_has(QLX_CPU_SSE2), static_cast<int>((d >> 26) & 1));
  EXPECT_EQ(qlx_plat_is_guest(), static_cast<int>((c >> 31) & 1));
}

TEST(CpuSeam, ProfileMasksFeaturesAndSetsGuestAndModel) {
  TempRoot root(R"({"cpu":{"hypervisor":false,"family":24,"model":4,
                    "mask":["avx2","avx512f","rdrand"]}})");
  EXPECT_EQ(qlx_plat_is_guest(), 0);
  EXPECT_EQ(qlx_plat_cpu_has(QLX_CPU_AVX2), 0);
  EXPECT_EQ(qlx_plat_cpu_has(QLX_CPU_AVX512F), 0);
  EXPECT_EQ(qlx_plat_cpu_has(QLX_CPU_RDRAND), 0);
  uint32_t r[4];
  qlx_plat_cpuid(1, 0, r);
  // Family 24 does not fit the four-bit base field, so the extended field is added: 15 + 9 = 24.
  // The extended model is the high nibble instead, so model 4 is 0 << 4 | 4.
  uint32_t fam = ((r[0] >> 8) & 0xF) + ((r[0] >> 20) & 0xFF);
  uint32_t model = ((r[0] >> 4) & 0xF) | (((r[0] >> 16) & 0xF) << 4);
  EXPECT_EQ(fam, 24u);
  EXPECT_EQ(model, 4u);
  uint64_t w;
  // Masking the feature must also make the draw itself fail, not only clear the feature bit.
  EXPECT_EQ(qlx_plat_rdrand64(&w), 0);
  // The profile changes while the root is still in place, and the guest answer has to follow it.
  root.SetMachine(R"({"cpu":{"hypervisor":true}})");
  EXPECT_EQ(qlx_plat_is_guest(), 1);
}

TEST(CpuSeam, MakerLeafNeedsRangeMaximum) {
  TempRoot root(R"({"cpu":{"maker_sm3":false,"maker_sm4":false}})");
  uint32_t r[4];
  // EAX of the base leaf gives the highest leaf of the range. Below QLX_CPU_MAKER_LEAF, the
  // feature leaf does not exist and both features must read as absent.
  qlx_plat_cpuid(QLX_CPU_MAKER_LEAF_BASE, 0, r);
  EXPECT_LT(r[0], QLX_CPU_MAKER_LEAF);
  EXPECT_EQ(qlx_plat_cpu_has(QLX_CPU_MAKER_SM3), 0);
  EXPECT_EQ(qlx_plat_cpu_has(QLX_CPU_MAKER_SM4), 0);
}

TEST(CpuSeam, MakerInstructionsAbsentWhenTheEmulatorCannotLoad) {
  // The emulator is loaded once per process: check in a child.
  pid_t pid = fork();
  if (pid == 0) {
    TempRoot root(R"({"cpu":{"maker_sm3":true,"maker_sm4":true}})");
    // Set before the first feature query, and only in the child, so the parent's environment stays
    // as it was.
    setenv("QLX_SIM_EMULATOR", "/nonexistent/libqlxemu.so", 1);
    int bad = qlx_plat_cpu_emulator_loaded() != 0 || qlx_plat_cpu_has(QLX_CPU_MAKER_SM3) != 0 ||
              qlx_plat_cpu_has(QLX_CPU_MAKER_SM4) != 0;
    _exit(bad);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(CpuSeam, RdrandScriptFailsThenReplays) {
  const uint64_t words[] = {1, 2, 3};
  // Two failures come first, then the three words in order: the draws return 0, 0, then 1 with the
  // values 1, 2 and 3.
  qlx_plat_rdrand_script(words, 3, 2);
  uint64_t w = 0;
  EXPECT_EQ(qlx_plat_rdrand64(&w), 0);
  EXPECT_EQ(qlx_plat_rdrand64(&w), 0);
  for (uint64_t want : words) {
    ASSERT_EQ(qlx_plat_rdrand64(&w), 1);
    EXPECT_EQ(w, want);
  }
  qlx_plat_rdrand_script(nullptr, 0, 0);
}

// Both widths draw from one script; a 32-bit draw takes the word's low half.
TEST(CpuSeam, Rdrand32SharesTheScript) {
  const uint64_t words[] = {0x1122334455667788ull, 0xA0B0C0D0E0F00102ull};
  qlx_plat_rdrand_script(words, 2, 1);
  uint32_t v = 7;
  uint64_t w = 0;
  // The one scripted failure is used up by this 32-bit draw, which must leave v at 7.
  EXPECT_EQ(qlx_plat_rdrand32(&v), 0);
  EXPECT_EQ(v, 7u);
  ASSERT_EQ(qlx_plat_rdrand32(&v), 1);
  EXPECT_EQ(v, 0x55667788u);
  // The high half 0x11223344 of the first word is dropped, not kept for the next draw, so this one
  // gets the second word whole.
  ASSERT_EQ(qlx_plat_rdrand64(&w), 1);
  EXPECT_EQ(w, words[1]);
  qlx_plat_rdrand_script(nullptr, 0, 0);
}

TEST(TopologySeam, SimulatedTwoNodeMachine) {
  TempRoot root(R"({"topology":{"cpus":8,"nodes":["0-3","4-7"],
                    "distance":[[10,32],[32,10]],"l3":["0-1","2-3","4-7"]}})");
  EXPECT_EQ(qlx_plat_online_cpus(), 8);
  // This is the highest node index, not the number of nodes: two nodes give 1.
  EXPECT_EQ(qlx_plat_numa_max_node(), 1);
  EXPECT_EQ(qlx_plat_numa_node_of_cpu(5), 1);
  EXPECT_EQ(qlx_plat_numa_node_of_cpu(8), -1);
  EXPECT_EQ(qlx_plat_numa_distance(0, 1), 32);
  cpu_set_t s;
  ASSERT_EQ(qlx_plat_l3_siblings(2, &s), 0);
  EXPECT_EQ(CPU_COUNT(&s), 2);
  EXPECT_TRUE(CPU_ISSET(3, &s));
  CPU_ZERO(&s);
  CPU_SET(6, &s);
  // Pid 0 means the caller. With CPU 6 alone in the mask, getcpu has to report 6, which lies in
  // 4-7 and so on node 1.
  ASSERT_EQ(qlx_plat_setaffinity(0, &s), 0);
  unsigned cpu = 99, node = 99;
  ASSERT_EQ(qlx_plat_getcpu(&cpu, &node), 0);
  EXPECT_EQ(node, 1u);
  EXPECT_EQ(cpu, 6u);
}

}  // namespace
