// The library's guest path against the simulated hypervisor: copy-forward
// (hypercalls 101, 102) and reserved-memory forwarding (103), the progress
// protocol, refusals, hypercall results, and the quarantine of a timed-out
// command's status block. The simulator's counters and trace are the oracle.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <sstream>
#include <string>

#include "psp/psp_cmd.h"
#include "psp/psp_guest.h"
#include "psp/psp_heap.h"
#include "psp/psp_lock.h"
#include "support/psp_attach.h"
#include "support/sim_machine.h"
#include "tests/sim/psp_support/psp_client.h"
#include "tests/sim/psp_support/psp_frames.h"

namespace {

using qlx::test::PspAttach;
using qlx::test::SimMachine;
using namespace qlx::test::psp;

std::string Guest(bool offset_mode = true) {
  return std::string(R"({"cpu": {"hypervisor": true}, "guest_phys_offset": "0x10000000000",
    "psp": {"fw_build": 2300, "offset_mode": )") + (offset_mode ? "true" : "false") + "}}";
}

class GuestCmd : public ::testing::Test {
 protected:
  void Start(bool offset_mode = true, bool mem2 = false) {
    m_ = std::make_unique<SimMachine>(Guest(offset_mode));
    ASSERT_EQ(att_.Create(false), "");
    g_psp_config->guest = 1;
    // Reserved-memory mode only changes the hypercall here; the heap stays
    // on the machine's hugepages.
    g_psp_config->mem2_mode = mem2 ? 1 : 0;
  }
  void TearDown() override {
    att_.Detach();
    global_zor_timeout = 0;
    psp_cmd_clear_may_run();
  }
  uint64_t Hypercalls() {
    std::istringstream in(Ctl(*m_, "psp counters"));
    std::string k;
    unsigned long long v;
    while (in >> k >> v)
      if (k == "hypercalls") return v;
    return 0;
  }
  static uint8_t *Frame(uint32_t sub, uint32_t v = 1) { return HeapFrame(v, sub); }
  static uint64_t Pa(const void *p) { return HeapPa(p); }

  std::unique_ptr<SimMachine> m_;
  PspAttach att_;
};

TEST_F(GuestCmd, CommandsRunThroughTheHost) {
  Start();
  uint8_t *f = Frame(0, 5);
  uint32_t st = 9;
  EXPECT_EQ(psp_dispatch_cmd(0x120, Pa(f), &st, 0), 0);
  EXPECT_EQ(st, 0u);
  EXPECT_EQ(U32(f + 12), 6u);
  EXPECT_EQ(psp_dispatch_cmd(0x128, Pa(f), &st, 0), 0);
  EXPECT_EQ(U32(f + 12), 7u);
  const std::string t = Ctl(*m_, "psp trace 4");
  EXPECT_EQ(Count(t, "path=hyper101"), 1u);
  EXPECT_EQ(Count(t, "path=hyper102"), 1u);
  EXPECT_EQ(Count(t, "prio=hi"), 2u);  // sub-command 0 is high priority
  EXPECT_EQ(psp_mem_free(f), 0);
}

TEST_F(GuestCmd, ProgressScriptsAndResults) {
  Start();
  uint8_t *f = Frame(0);
  uint32_t st = 0;
  const struct {
    const char *knob;
    int result;
    uint64_t calls;
  } cases[] = {{"psp hyper script 01 01 10", 0, 3},
               {"psp hyper script 00", -1, 1},
               {"psp hyper result -1", -1, 1},   // the hypervisor lacks the call
               {"psp hyper result 5", -1, 1},    // a positive result is no success
               {"psp hyper result -22", -22, 1}};
  for (const auto &c : cases) {
    Ctl(*m_, c.knob);
    const uint64_t before = Hypercalls();
    EXPECT_EQ(psp_dispatch_cmd(0x120, Pa(f), &st, 0), c.result) << c.knob;
    EXPECT_EQ(Hypercalls() - before, c.calls) << c.knob;
  }
  EXPECT_EQ(psp_mem_free(f), 0);
}

TEST_F(GuestCmd, RefusedCommandsNeverReachTheHypervisor) {
  Start();
  uint32_t st = 0;
  const struct {
    uint32_t id, sub;
  } cases[] = {{0x100, 0}, {0x04, 0}, {0x128, 0x900}, {0x128, 0x903}, {0x128, 0x905}, {0x128, 0x906}, {0x120, 0x1000}};
  const uint64_t before = Hypercalls();
  for (const auto &c : cases) {
    uint8_t *f = Frame(c.sub);
    EXPECT_EQ(psp_dispatch_cmd(c.id, Pa(f), &st, 0), -1) << std::hex << c.id << " " << c.sub;
    EXPECT_EQ(psp_mem_free(f), 0);
  }
  EXPECT_EQ(Hypercalls(), before);
}

// A command address in no heap page (nothing mapped there, or an address
// no translation gives) is refused as on the host, in both modes; nothing
// reads it and no hypercall is made.
class GuestCmdAddress : public GuestCmd, public ::testing::WithParamInterface<bool> {};

TEST_P(GuestCmdAddress, OutsideTheHeapIsRefused) {
  Start(true, GetParam());
  const uint64_t before = Hypercalls();
  for (uint64_t pa : {uint64_t{0}, uint64_t{0x1000}, UINT64_MAX}) {
    for (uint32_t id : {0x120u, 0x128u}) {
      uint32_t st = 0;
      EXPECT_EQ(psp_dispatch_cmd(id, pa, &st, 0), -22) << std::hex << id << " " << pa;
    }
  }
  EXPECT_EQ(Hypercalls(), before);
}

INSTANTIATE_TEST_SUITE_P(CopyAndReserved, GuestCmdAddress, ::testing::Bool());

TEST_F(GuestCmd, UnsupportedFirstAnswer) {
  Start(false);
  uint8_t *f = Frame(0);
  uint32_t st = 0;
  EXPECT_EQ(psp_dispatch_cmd(0x128, Pa(f), &st, 0), -17);
  EXPECT_EQ(st, 17u);
  EXPECT_EQ(psp_mem_free(f), 0);
}

// Reserved-memory mode: a "still running" (11) answer is asked again with
// the previous word, so the command ends when the host is done, not at T.
TEST_F(GuestCmd, Hypercall103AsksAgainWhileRunning) {
  Start(true, true);
  uint8_t *f = Frame(0x1110, 1);
  uint32_t st = 0;
  global_zor_timeout = 600000;
  Ctl(*m_, "psp hyper script 11 10");
  const uint64_t before = Hypercalls();
  const uint64_t t0 = NowMs();
  EXPECT_EQ(psp_dispatch_cmd(0x128, Pa(f), &st, 0), 0);
  EXPECT_EQ(Hypercalls() - before, 2u);
  EXPECT_LT(NowMs() - t0, 300000u);  // safety net: far below T
  // A real run through 103, low priority (sub-command 0x1110).
  EXPECT_EQ(psp_dispatch_cmd(0x128, Pa(f), &st, 0), -13);  // the symmetric command refuses a count of 0
  EXPECT_EQ(st, 13u);
  EXPECT_NE(Ctl(*m_, "psp trace 1").find("prio=lo"), std::string::npos);
  EXPECT_EQ(psp_mem_free(f), 0);
}

TEST_F(GuestCmd, TimedOutStatusBlockIsQuarantined) {
  Start();
  uint8_t *f = Frame(0);
  uint32_t st = 0;
  const uint64_t kept = psp_quarantined_blocks;
  const uint64_t live = psp_heap_live_blocks_for_test(0);
  Ctl(*m_, "psp never 1");
  global_zor_timeout = 300;
  EXPECT_EQ(psp_dispatch_cmd(0x120, Pa(f), &st, 0), PSP_ERR_TIMEOUT);
  EXPECT_EQ(psp_quarantined_blocks, kept + 1);  // the status block
  EXPECT_EQ(psp_mem_free(f), 0);
  EXPECT_EQ(psp_quarantined_blocks, kept + 2);  // and the command buffer
  EXPECT_EQ(psp_heap_live_blocks_for_test(0), live + 1);
  Ctl(*m_, "psp release");
}


// The map table travels with the command: the host reads it, translates
// the field it lists for the run and gives the guest its own value back.
// A listed field naming memory the guest does not have fails the command
// with the firmware's address status, so the table did reach the host.
TEST_F(GuestCmd, MapTableIsPassedThrough) {
  Start();
  uint8_t *f = Frame(0, 5);
  auto *data = static_cast<uint8_t *>(psp_mem_alloc(64));
  auto *table = static_cast<uint8_t *>(psp_mem_alloc(4 + 28));
  ASSERT_NE(data, nullptr);
  ASSERT_NE(table, nullptr);
  struct Case {
    uint64_t field;  // guest-physical address stored in the frame at 64
    int want;
  };
  const Case cases[] = {{Pa(data), 0}, {0x7FFFFFFFF000ull, -3}};
  for (const Case &c : cases) {
    std::memcpy(f + 64, &c.field, 8);
    std::memset(table, 0, 4 + 28);
    const uint32_t n = 1, off = 64, size = 16;
    const uint64_t parent = Pa(f);
    std::memcpy(table, &n, 4);
    std::memcpy(table + 4, &parent, 8);
    std::memcpy(table + 12, &off, 4);
    std::memcpy(table + 16, &size, 4);
    uint32_t st = 0;
    EXPECT_EQ(psp_dispatch_cmd(0x120, Pa(f), &st, Pa(table)), c.want) << std::hex << c.field;
    uint64_t after;
    std::memcpy(&after, f + 64, 8);
    EXPECT_EQ(after, c.field);  // the guest's own value, never the host's
    const std::string t = Ctl(*m_, "psp trace 1");
    EXPECT_EQ(Count(t, "map=1"), 1u) << t;
    EXPECT_EQ(Count(t, c.want == 0 ? "status=0" : "status=3"), 1u) << t;
  }
  EXPECT_EQ(U32(f + 12), 6u);  // only the first case ran the command
  EXPECT_EQ(psp_mem_free(table), 0);
  EXPECT_EQ(psp_mem_free(data), 0);
  EXPECT_EQ(psp_mem_free(f), 0);
}

// A guest whose PSP heap is reserved memory (/dev/mem) and whose physical
// addresses sit above the host's: hypercall 103 carries the guest-physical
// address of a frame in that memory, and the host runs it in place (the
// frame's answer lands in the guest's bytes).
TEST(GuestReserved, Hypercall103RunsAFrameInReservedMemory) {
  SimMachine m(R"({"cpu":{"hypervisor":true},"guest_phys_offset":"0x10000000000",)"
               R"("reserved":{"start":"0x20000000000","size":"0x800000"},)"
               R"("cmdline":"ro memmap=8M$0x20000000000 quiet","psp":{"fw_build":2300,"offset_mode":true}})");
  PspAttach att;
  ASSERT_EQ(att.Create(false, 8, true), "");
  g_psp_config->guest = 1;
  g_psp_config->mem2_mode = 1;
  for (uint32_t v : {5u, 41u}) {
    uint8_t *f = HeapFrame(v, 0);
    ASSERT_NE(f, nullptr);
    const uint64_t pa = HeapPa(f);
    EXPECT_GE(pa, 0x20000000000ULL);  // guest-physical, in the reserved range
    uint32_t st = 9;
    EXPECT_EQ(psp_dispatch_cmd(0x128, pa, &st, 0), 0);
    EXPECT_EQ(st, 0u);
    EXPECT_EQ(U32(f + 12), v + 1);
    EXPECT_EQ(psp_mem_free(f), 0);
  }
  EXPECT_EQ(Count(Ctl(m, "psp trace 2"), "path=hyper103"), 2u);
  att.Detach();
}

}  // namespace
