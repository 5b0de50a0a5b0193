// labels: sim;mp
// Hypercalls 101 to 103 of a simulated guest through the seam: the host
// keeps the progress bits, translates guest-physical addresses (host +
// offset) of the command buffer, the status block, the map table and the
// fields it lists; scripts, results and bad tables; 4 processes x 4 threads.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/hypercall.h"
#include "support/multiproc.h"
#include "support/sim_machine.h"
#include "tests/sim/psp_support/psp_client.h"

namespace {

using qlx::test::SimMachine;
using namespace qlx::test::psp;

constexpr uint64_t kOffset = 0x10000000000ull;  // guest-physical = host-physical + 1 TiB

std::string Guest(bool offset_mode = true) {
  return std::string(R"({"cpu": {"hypervisor": true}, "guest_phys_offset": "0x10000000000",
    "psp": {"fw_build": 2300, "offset_mode": )") + (offset_mode ? "true" : "false") + "}}";
}

uint32_t Progress(uint32_t w) { return w >> 30; }

// Copy-forward (101, 102): issue, re-issue on progress 01, wait for 10.
// Returns the 16-bit status, or -1 (host failed), -2 (time-out), or the
// hypercall's own result below -2.
int CopyForward(uint64_t nr, uint32_t word, uint64_t cmd_gpa, uint8_t *status, uint64_t status_gpa,
                uint64_t map_gpa, int *calls) {
  __atomic_store_n(reinterpret_cast<uint32_t *>(status), 0, __ATOMIC_SEQ_CST);
  uint64_t r = qlx_plat_hypercall(nr, word, cmd_gpa, status_gpa, map_gpa);
  *calls = 1;
  if (r != 0) return static_cast<int>(r) < -2 ? static_cast<int>(r) : -3;
  const uint64_t end = NowMs() + 30000;
  for (;;) {
    const uint32_t w = __atomic_load_n(reinterpret_cast<uint32_t *>(status), __ATOMIC_ACQUIRE);
    if (Progress(w) == 2) return static_cast<int>(w & 0xFFFF);
    if (Progress(w) == 0) return -1;  // the host failed to handle it
    if (Progress(w) == 1) {
      ++*calls;
      if (qlx_plat_hypercall(nr, word, cmd_gpa, status_gpa, map_gpa) != 0) return -3;
    }
    if (NowMs() > end) return -2;
    sched_yield();
  }
}

// Reserved-memory forward (103): the status word is the hypercall's result.
int Forward(uint32_t word, uint64_t cmd_gpa, int *calls) {
  uint64_t w = qlx_plat_hypercall(103, word, cmd_gpa, 0, 0);
  *calls = 1;
  const uint64_t end = NowMs() + 30000;
  while (Progress(static_cast<uint32_t>(w)) != 2) {
    if (Progress(static_cast<uint32_t>(w)) == 0) return -1;
    if (NowMs() > end) return -2;
    sched_yield();
    w = qlx_plat_hypercall(103, word, cmd_gpa, w, 0);
    ++*calls;
  }
  return static_cast<int>(w & 0xFFFF);
}

TEST(PspGuest, EachHypercallRunsItsCommandOnce) {
  SimMachine m(Guest());
  PageFile pf("guest");
  ASSERT_GE(pf.pa(), kOffset);  // the guest's pagemap answers guest-physical addresses
  uint8_t *cmd = pf.va(), *st = pf.va() + 0x10000;
  int calls = 0;
  KmTest(cmd, 1);
  EXPECT_EQ(CopyForward(101, 0x80000120, pf.pa(), st, pf.Pa(st), 0, &calls), 0);
  EXPECT_EQ(U32(cmd + 12), 2u);
  KmTest(cmd, 10);
  EXPECT_EQ(CopyForward(102, 0x00000128, pf.pa(), st, pf.Pa(st), 0, &calls), 0);
  EXPECT_EQ(U32(cmd + 12), 11u);
  KmTest(cmd, 20);
  EXPECT_EQ(Forward(0x80000128, pf.pa(), &calls), 0);
  EXPECT_EQ(U32(cmd + 12), 21u);
  EXPECT_GE(calls, 2);  // the first answer asks again
  const std::string t = Ctl(m, "psp trace 3");
  EXPECT_NE(t.find("id=0x120 path=hyper101 prio=hi vid=0 sub=0x0 size=4096"), std::string::npos) << t;
  EXPECT_NE(t.find("id=0x128 path=hyper102 prio=lo"), std::string::npos) << t;
  EXPECT_NE(t.find("id=0x128 path=hyper103 prio=hi"), std::string::npos) << t;
  // Wrong id for the number, and a number the host does not know.
  EXPECT_EQ(qlx_plat_hypercall(101, 0x128, pf.pa(), pf.Pa(st), 0), static_cast<uint64_t>(-22));
  EXPECT_EQ(qlx_plat_hypercall(104, 0x128, pf.pa(), pf.Pa(st), 0), ~0ull);
  EXPECT_EQ(Progress(static_cast<uint32_t>(qlx_plat_hypercall(103, 0x120, pf.pa(), 0, 0))), 2u);
  // Platform and other non-key-management ids are not forwarded.
  for (uint32_t id : {0x01u, 0x04u, 0x0Bu, 0x99u, 0x100u, 0x300u, 0x301u, 0x302u}) {
    EXPECT_EQ(qlx_plat_hypercall(101, id, pf.pa(), pf.Pa(st), 0), static_cast<uint64_t>(-22)) << id;
    EXPECT_EQ(qlx_plat_hypercall(102, id, pf.pa(), pf.Pa(st), 0), static_cast<uint64_t>(-22)) << id;
  }
  // A guest has no PSP functions or driver nodes.
  EXPECT_FALSE(std::filesystem::exists(m.Sys("/sys/bus/pci/devices/0000:14:00.2")));
  EXPECT_FALSE(std::filesystem::exists(m.Sys("/dev/vaqel_psp_config")));
  // A status block the host cannot reach: the hypercall itself fails.
  EXPECT_EQ(qlx_plat_hypercall(101, 0x120, pf.pa(), 0x1000, 0), static_cast<uint64_t>(-14));
}

TEST(PspGuest, MapTableFieldsAreTranslatedForTheRun) {
  SimMachine m(Guest());
  PageFile pf("guest");
  uint8_t *cmd = pf.va(), *st = pf.va() + 0x10000, *tbl = pf.va() + 0x11000, *data = pf.va() + 0x12000;
  KmTest(cmd, 5);
  const uint64_t field = pf.Pa(data);
  std::memcpy(cmd + 16, &field, 8);  // an address field inside the command
  auto table = [&](uint32_t n, uint64_t parent, uint32_t off, uint32_t size, uint32_t align = 0) {
    std::memset(tbl, 0, 64);
    std::memcpy(tbl, &n, 4);
    std::memcpy(tbl + 4, &parent, 8);
    std::memcpy(tbl + 12, &off, 4);
    std::memcpy(tbl + 16, &size, 4);
    std::memcpy(tbl + 20, &align, 4);
  };
  int calls;
  table(1, pf.pa(), 16, 256, 32);  // the data lie on their alignment
  EXPECT_EQ(CopyForward(101, 0x80000120, pf.pa(), st, pf.Pa(st), pf.Pa(tbl), &calls), 0);
  EXPECT_EQ(U32(cmd + 12), 6u);
  uint64_t after;
  std::memcpy(&after, cmd + 16, 8);
  EXPECT_EQ(after, field);  // the guest's value is back after the run
  EXPECT_NE(Ctl(m, "psp trace 1").find("map=1 status=0"), std::string::npos);
  // Bad tables: the command does not run and the host keeps serving.
  const struct {
    uint32_t n;
    uint64_t parent;
    uint32_t off, size;
    uint64_t field;
    int status;
    uint32_t align;
  } bad[] = {{5000, pf.pa(), 16, 8, field, 60, 0},        // count beyond any table
             {1, 0x1000, 16, 8, field, 3, 0},             // parent below guest memory
             {1, pf.pa(), 0x200000, 8, field, 60, 0},     // field beyond a frame
             {1, pf.pa(), 16, 8, 0x2000, 3, 0},           // field points below guest memory
             {1, pf.pa(), 16, 0x300000, field, 60, 0},    // buffer beyond a frame
             {1, pf.pa(), 16, 8, field + 16, 50, 32}};    // data off their alignment
  for (const auto &b : bad) {
    std::memcpy(cmd + 16, &b.field, 8);
    table(b.n, b.parent, b.off, b.size, b.align);
    EXPECT_EQ(CopyForward(101, 0x80000120, pf.pa(), st, pf.Pa(st), pf.Pa(tbl), &calls), b.status) << b.n;
  }
  EXPECT_EQ(U32(cmd + 12), 6u);
  EXPECT_EQ(CopyForward(101, 0x80000120, pf.pa() - kOffset, st, pf.Pa(st), 0, &calls), 3);  // untranslatable buffer
}

TEST(PspGuest, ProgressScriptsAndResults) {
  SimMachine m(Guest());
  PageFile pf("guest");
  uint8_t *cmd = pf.va(), *st = pf.va() + 0x10000;
  int calls = 0;
  KmTest(cmd, 0);
  Ctl(m, "psp hyper script 01 01");
  EXPECT_EQ(CopyForward(101, 0x80000120, pf.pa(), st, pf.Pa(st), 0, &calls), 0);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(U32(cmd + 12), 1u);  // run once, by the third hypercall
  Ctl(m, "psp hyper script 00");
  EXPECT_EQ(CopyForward(102, 0x128, pf.pa(), st, pf.Pa(st), 0, &calls), -1);
  Ctl(m, "psp hyper result -1");
  EXPECT_EQ(qlx_plat_hypercall(101, 0x120, pf.pa(), pf.Pa(st), 0), ~0ull);
  Ctl(m, "psp hyper script 01 01");
  EXPECT_EQ(Forward(0x128, pf.pa(), &calls), 0);
  EXPECT_GE(calls, 3);
  EXPECT_EQ(U32(cmd + 12), 2u);
  Ctl(m, "psp status 0x128 1 5");
  EXPECT_EQ(CopyForward(102, 0x128, pf.pa(), st, pf.Pa(st), 0, &calls), 5);
  Ctl(m, "psp late 300");
  EXPECT_EQ(Forward(0x128, pf.pa(), &calls), 0);
  EXPECT_EQ(U32(cmd + 12), 3u);
}

TEST(PspGuest, OffsetModeUnknownAnswers17) {
  SimMachine m(Guest(false));
  PageFile pf("guest");
  uint8_t *st = pf.va() + 0x10000;
  KmTest(pf.va(), 0);
  int calls;
  EXPECT_EQ(CopyForward(102, 0x128, pf.pa(), st, pf.Pa(st), 0, &calls), 17);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(Forward(0x128, pf.pa(), &calls), 17);
  EXPECT_EQ(CopyForward(101, 0x120, pf.pa(), st, pf.Pa(st), 0, &calls), 0);
}

TEST(PspGuest, FourProcessesFourThreadsEachHypercallOnce) {
  SimMachine m(Guest());
  const int kProcs = 4, kThreads = 4;
  auto child = [&](int p) -> int {
    PageFile pf("guest" + std::to_string(p));
    std::vector<int> fails(kThreads, 0);
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t)
      ts.emplace_back([&, t] {
        for (int k = 0; k < 3; ++k) {
          uint8_t *cmd = pf.va() + 0x1000 * (t * 3 + k), *st = pf.va() + 0x100000 + 64 * (t * 3 + k);
          const uint32_t v = static_cast<uint32_t>(1000 * (p * kThreads + t) + k);
          const bool odd = (p * kThreads + t + k) % 2 == 1;  // a frame too small: status 13, not run
          KmTest(cmd, v, odd ? 8 : 4096);
          const uint32_t prio = (t & 1) ? 0x80000000u : 0;
          int calls, s;
          if (k == 0) s = CopyForward(101, prio | 0x120, pf.Pa(cmd), st, pf.Pa(st), 0, &calls);
          else if (k == 1) s = CopyForward(102, prio | 0x128, pf.Pa(cmd), st, pf.Pa(st), 0, &calls);
          else s = Forward(prio | 0x128, pf.Pa(cmd), &calls);
          if (s != (odd ? 13 : 0) || U32(cmd + 12) != v + (odd ? 0 : 1)) ++fails[t];
        }
      });
    for (auto &t : ts) t.join();
    int f = 0;
    for (int x : fails) f += x;
    return f;
  };
  for (int c : qlx::test::RunChildren(kProcs, child, 120000)) EXPECT_EQ(c, 0);
  const std::string t = Ctl(m, "psp trace 100");
  for (const char *path : {"path=hyper101", "path=hyper102", "path=hyper103"}) {
    EXPECT_EQ(Count(t, std::string(path) + " prio=hi"), 8u) << path;
    EXPECT_EQ(Count(t, std::string(path) + " prio=lo"), 8u) << path;
  }
  EXPECT_EQ(Count(t, "status=13"), 24u);  // each command with its own status
}

}  // namespace
