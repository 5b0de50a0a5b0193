// labels: sim;mp
// The transport under load: 8 processes x 4 threads send key-management
// commands at once over the mailbox (firmware 1912), the legacy ring (2200)
// and the overcommit ring (2300); every command runs exactly once (the
// simulator's trace) and every caller gets its own command's status.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "psp/psp_cmd.h"
#include "psp/psp_heap.h"
#include "psp/psp_lock.h"
#include "support/multiproc.h"
#include "support/psp_attach.h"
#include "support/sim_machine.h"
#include "tests/sim/psp_support/psp_client.h"
#include "tests/sim/psp_support/psp_frames.h"

namespace {

using qlx::test::PspAttach;
using qlx::test::SimMachine;
using namespace qlx::test::psp;

constexpr int kProcs = 8, kThreads = 4, kEach = 8;

// One thread's commands: even ones the firmware test command (high
// priority, answers v + 1), odd ones sub-command 0x1101 (low priority,
// which this firmware model answers with status 13: no record). Failures
// counted.
int ThreadWork(int tag) {
  int bad = 0;
  for (int j = 0; j < kEach; ++j) {
    const uint32_t v = static_cast<uint32_t>(tag * 100 + j);
    const uint32_t sub = (j & 1) ? 0x1101u : 0u;
    uint8_t *f = HeapFrame(v, sub, 256);
    if (f == nullptr) return 1000;
    uint32_t st = 0;
    const int r = psp_dispatch_cmd(PSP_CMD_ZOR, HeapPa(f), &st, 0);
    if (sub == 0 && (r != 0 || st != 0 || U32(f + 12) != v + 1)) ++bad;
    if (sub != 0 && (r != -13 || st != 13 || U32(f + 12) != v)) ++bad;
    if (psp_mem_free(f) != 0) ++bad;
  }
  return bad;
}

class TransportLoad : public ::testing::TestWithParam<uint32_t> {};

TEST_P(TransportLoad, EveryCommandRunsOnceWithItsOwnStatus) {
  const uint32_t fw = GetParam();
  SimMachine m(R"({"cpu": {"hypervisor": false}, "psp": {"fw_build": )" + std::to_string(fw) + "}}");
  PspAttach att;
  ASSERT_EQ(att.Create(), "");
  ASSERT_EQ(att.Transport(fw, true), "");
  const std::vector<int> codes = qlx::test::RunChildren(
      kProcs,
      [fw](int i) {
        PspAttach::ForgetInherited();
        PspAttach child;
        if (!child.Attach().empty() || !child.Transport(fw, true, false, false).empty()) return 100;
        // Bounded waits end well inside the test's time: a lost command
        // shows as a failure with the transport's messages, not a hang.
        global_zor_timeout = 30000;
        std::atomic<int> bad{0};
        std::vector<std::thread> ts;
        for (int t = 0; t < kThreads; ++t) ts.emplace_back([&, t] { bad += ThreadWork(i * kThreads + t); });
        for (auto &t : ts) t.join();
        return bad.load() > 99 ? 99 : bad.load();
      },
      120000);
  for (int i = 0; i < kProcs; ++i) EXPECT_EQ(codes[i], 0) << "process " << i;
  const std::string t = Ctl(m, "psp trace 4096");
  EXPECT_EQ(Count(t, "id=0x120 "), static_cast<size_t>(kProcs * kThreads * kEach)) << fw;
  if (fw > 1912) {
    EXPECT_GT(Count(t, "path=ring"), 0u) << fw;
  }
  EXPECT_NE(g_psp_config->rb_state, 2);
  EXPECT_EQ(__atomic_load_n(g_psp_cmd_mutex, __ATOMIC_ACQUIRE), 0u);
}

// The ring builds also catch a firmware that writes a status slot in two
// stores: a poller collecting between them found its "collected" mark
// half overwritten, the head advance waited T on it and the commands
// behind it timed out. Several instances at once on a loaded machine show
// it within a few runs.
INSTANTIATE_TEST_SUITE_P(Builds, TransportLoad, ::testing::Values(1912u, 2200u, 2300u));

}  // namespace
