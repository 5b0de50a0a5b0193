// labels: sim;mp
// The simulated PSP's command rings, driven by hand: the legacy start
// (0x0F, tail, head, 0xE0000000, stop bits, exit 0x04 answering 25) and the
// overcommit start (0x3040000, slots polled up to the published tail, heads
// written back, CMDRESP bit 31), their knobs, and 4 processes x 4 threads
// whose mailbox and ring commands each run once.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/multiproc.h"
#include "support/sim_machine.h"
#include "tests/sim/psp_support/psp_client.h"

namespace {

using qlx::test::SimMachine;
using namespace qlx::test::psp;

constexpr uint32_t kHiCmd = 0x0, kHiStat = 0x8000, kLoCmd = 0x10000, kLoStat = 0x18000;
constexpr uint32_t kDesc = 0x20000, kOcDesc = 0x20100, kExit = 0x21000, kSync = 0x30000;
constexpr uint32_t kBufs = 0x40000;  // command buffers, 4 KiB each

std::string Machine(int build) {
  return R"({"cpu": {"hypervisor": false}, "psp": {"fw_build": )" + std::to_string(build) + "}}";
}

struct Rings {
  PageFile &pf;
  uint8_t *at(uint32_t off) const { return pf.va() + off; }
  uint8_t *Slot(bool hi, uint32_t pos) const { return at((hi ? kHiStat : kLoStat) + pos * 16); }
  uint8_t *Buf(uint32_t i) const { return at(kBufs + i * 0x1000); }
  // Put: entry |pos| of one queue runs the test command in buffer |i|.
  void Put(bool hi, uint32_t pos, uint32_t i, uint32_t value, uint8_t vid = 0, bool pending = true,
           uint32_t size = 4096) const {
    KmTest(Buf(i), value, size);
    uint8_t *e = at((hi ? kHiCmd : kLoCmd) + pos * 16);
    const uint16_t id = 0x120, flags = 1;
    const uint64_t addr = pf.Pa(Buf(i)) | static_cast<uint64_t>(vid) << 56;
    std::memcpy(e, &id, 2);
    std::memcpy(e + 2, &flags, 2);
    std::memset(e + 4, 0, 4);
    std::memcpy(e + 8, &addr, 8);
    StoreU16(Slot(hi, pos), pending ? 0xFFFF : 0);  // release: the entry is written first
  }
  void LegacyDesc() const {
    const uint64_t a[4] = {pf.pa() + kLoCmd, pf.pa() + kLoStat, pf.pa() + kHiCmd, pf.pa() + kHiStat};
    std::memcpy(at(kDesc), a, sizeof a);
    at(kDesc)[0x20] = 1;
    at(kDesc)[0x21] = 1;
  }
  void OcDesc(uint32_t hh, uint32_t ht, uint32_t lh, uint32_t lt) const {
    uint8_t *d = at(kOcDesc);
    auto p32 = [](uint8_t *q, uint32_t v) { std::memcpy(q, &v, 4); };
    auto p64 = [](uint8_t *q, uint64_t v) { std::memcpy(q, &v, 8); };
    p32(d + 0, hh), p32(d + 4, ht), p32(d + 8, 0x7FF), p64(d + 0xC, pf.pa() + kHiCmd), p64(d + 0x14, pf.pa() + kHiStat);
    p32(d + 0x40, lh), p32(d + 0x44, lt), p32(d + 0x48, 0x7FF), p64(d + 0x4C, pf.pa() + kLoCmd),
        p64(d + 0x54, pf.pa() + kLoStat);
  }
};

// PspRing: a host with firmware 2300, one page file for the rings, the
// descriptors and the command buffers, and the BAR.
class PspRing : public ::testing::Test {
 protected:
  SimMachine m{Machine(2300)};
  PageFile pf{"rings"};
  Rings r{pf};
  PspBar bar;
};

// Legacy start: arm with 0x0F, write tail and head, then 0xE0000000.
int LegacyRun(const PspBar &bar, const Rings &r, uint32_t heads, uint32_t tails) {
  r.LegacyDesc();
  int st = bar.Mailbox(0x0F, r.pf.pa() + kDesc);
  if (st != 0) return st;
  bar.Write(kAddrHi, tails);
  bar.Write(kAddrLo, heads & 0xDFFFFFFF);
  bar.Write(kCmdResp, 0xE0000000);
  return 0;
}

uint32_t WaitStopped(const PspBar &bar) {
  const uint64_t end = NowMs() + 30000;
  uint32_t v;
  while (((v = bar.Read(kAddrLo)) & 0x60000000u) == 0 && NowMs() < end) sched_yield();
  return v;
}

TEST_F(PspRing, LegacyRunsPendingSlotsHighBeforeLow) {
  for (uint32_t i = 0; i < 3; ++i) r.Put(false, 2045 + i, 10 + i, 100 + i, 5);  // low, wraps past 2047
  for (uint32_t i = 0; i < 3; ++i) r.Put(true, 5 + i, i, 10 * i, 3);
  r.Put(false, 0, 13, 500, 0, /*pending=*/false);  // inactive: skipped, not run
  ASSERT_EQ(LegacyRun(bar, r, 5u << 16 | 2045, 8u << 16 | 1), 0);
  EXPECT_EQ(WaitStopped(bar), 8u << 16 | 1 | 1u << 29);
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(LoadU16(r.Slot(true, 5 + i)), 0);
    EXPECT_EQ(U32(r.Buf(i) + 12), 10 * i + 1);
    EXPECT_EQ(LoadU16(r.Slot(false, 2045 + i)), 0);
    EXPECT_EQ(U32(r.Buf(10 + i) + 12), 101 + i);
  }
  EXPECT_EQ(U32(r.Buf(13) + 12), 500u);
  EXPECT_EQ(bar.Mailbox(0x04, pf.pa() + kExit), 25);
  const std::string t = Ctl(m, "psp trace 6");
  EXPECT_EQ(Count(t, "path=ring prio=hi vid=3"), 3u) << t;
  EXPECT_EQ(Count(t, "path=ring prio=lo vid=5"), 3u) << t;
  EXPECT_LT(t.rfind("prio=hi"), t.find("prio=lo"));  // every high entry before the low ones
  // After the exit, 0x04 is the platform status again.
  EXPECT_EQ(bar.Mailbox(0x04, pf.pa() + kExit), 0);
}

TEST_F(PspRing, LegacyKnobs) {
  Ctl(m, "psp start refuse 17");
  EXPECT_EQ(LegacyRun(bar, r, 0, 1u << 16), 17);
  Ctl(m, "psp start ok");
  // 0xE0000000 without an accepted start runs nothing.
  r.Put(true, 0, 0, 7);
  bar.Write(kCmdResp, 0xE0000000);
  EXPECT_EQ(bar.Mailbox(0x04, pf.pa() + kExit), 0);  // platform status: no ring was entered
  EXPECT_EQ(U32(r.Buf(0) + 12), 7u);
  // Early stop: bit 30, heads at the first entry not run; a second start runs the rest.
  for (uint32_t i = 0; i < 4; ++i) r.Put(true, i, i, 20 + i);
  Ctl(m, "psp earlystop 2");
  ASSERT_EQ(LegacyRun(bar, r, 0, 4u << 16), 0);
  EXPECT_EQ(WaitStopped(bar), 2u << 16 | 1u << 30);
  EXPECT_EQ(LoadU16(r.Slot(true, 2)), 0xFFFF);
  Ctl(m, "psp exit 5");  // the exit answers 5 instead of 25
  EXPECT_EQ(bar.Mailbox(0x04, pf.pa() + kExit), 5);
  Ctl(m, "psp exit default");
  Ctl(m, "psp earlystop 0");
  ASSERT_EQ(LegacyRun(bar, r, 2u << 16, 4u << 16), 0);
  EXPECT_EQ(WaitStopped(bar), 4u << 16 | 1u << 29);
  EXPECT_EQ(bar.Mailbox(0x04, pf.pa() + kExit), 25);
  for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(U32(r.Buf(i) + 12), 21 + i) << i;  // each ran once
  // A descriptor whose rings are no memory, or whose size codes are wrong.
  r.LegacyDesc();
  const uint64_t nowhere = 0x7000000000ull;
  std::memcpy(r.at(kDesc + 0x10), &nowhere, 8);
  EXPECT_EQ(bar.Mailbox(0x0F, pf.pa() + kDesc), 3);
  r.LegacyDesc();
  r.at(kDesc)[0x20] = 4;
  EXPECT_EQ(bar.Mailbox(0x0F, pf.pa() + kDesc), 13);
  // Status of the N-th ring command, by id.
  r.Put(true, 4, 4, 0);
  r.Put(true, 5, 5, 0);
  Ctl(m, "psp status 0x120 2 42");
  ASSERT_EQ(LegacyRun(bar, r, 4u << 16, 6u << 16), 0);
  WaitStopped(bar);
  EXPECT_EQ(LoadU16(r.Slot(true, 4)), 0);
  EXPECT_EQ(LoadU16(r.Slot(true, 5)), 42);
  EXPECT_EQ(bar.Mailbox(0x04, pf.pa() + kExit), 25);
}

TEST_F(PspRing, OvercommitPollsUpToThePublishedTail) {
  r.Put(true, 0, 0, 1);
  r.Put(true, 1, 1, 2);
  r.Put(false, 10, 10, 3);
  r.Put(false, 11, 11, 4);
  for (uint32_t p = 12; p < 20; ++p) StoreU16(r.Slot(false, p), 0);  // published but inactive
  r.OcDesc(0, 2, 10, 20);
  Ctl(m, "psp ocidle 5000000");  // wait up to 5 s for an appended entry
  bar.Write(kAddrLo, static_cast<uint32_t>(pf.pa() + kOcDesc));
  bar.Write(kAddrHi, static_cast<uint32_t>((pf.pa() + kOcDesc) >> 32));
  bar.Write(kCmdResp, 0x3040000);
  const uint64_t end = NowMs() + 30000;
  while (LoadU16(r.Slot(false, 11)) == 0xFFFF && NowMs() < end) sched_yield();
  EXPECT_EQ(bar.Read(kCmdResp) & 0x80000000u, 0u);  // still running
  r.Put(false, 12, 12, 5);                          // appended while it runs
  while (LoadU16(r.Slot(false, 12)) == 0xFFFF && NowMs() < end) sched_yield();
  EXPECT_EQ(LoadU16(r.Slot(false, 12)), 0);
  Ctl(m, "psp ocidle 1000");
  EXPECT_EQ(bar.WaitDone(30000), 0);
  EXPECT_EQ(U32(r.at(kOcDesc)), 2u);          // high head written back
  EXPECT_EQ(U32(r.at(kOcDesc + 0x40)), 13u);  // low head: the first inactive slot
  for (uint32_t i : {0u, 1u, 10u, 11u, 12u}) EXPECT_EQ(LoadU16(r.Slot(i < 2, i)), 0) << i;
  EXPECT_EQ(U32(r.Buf(12) + 12), 6u);
  const std::string t = Ctl(m, "psp trace 5");
  EXPECT_EQ(Count(t, "path=ring-oc prio=hi"), 2u) << t;
  EXPECT_EQ(Count(t, "path=ring-oc prio=lo"), 3u) << t;
  // Knob: the run ends with a status other than 0.
  r.Put(true, 2, 2, 0);
  r.OcDesc(2, 3, 13, 13);
  Ctl(m, "psp exit 9");
  bar.Write(kAddrLo, static_cast<uint32_t>(pf.pa() + kOcDesc));
  bar.Write(kAddrHi, static_cast<uint32_t>((pf.pa() + kOcDesc) >> 32));
  bar.Write(kCmdResp, 0x3040000);
  EXPECT_EQ(bar.WaitDone(30000), 9);
}

void OcStart(const PspBar &bar, const PageFile &pf) {
  bar.Write(kAddrLo, static_cast<uint32_t>(pf.pa() + kOcDesc));
  bar.Write(kAddrHi, static_cast<uint32_t>((pf.pa() + kOcDesc) >> 32));
  bar.Write(kCmdResp, 0x3040000);
}

TEST_F(PspRing, OvercommitKnobsAndBadEntries) {
  Ctl(m, "psp start refuse 22");
  r.OcDesc(0, 0, 0, 0);
  OcStart(bar, pf);
  EXPECT_EQ(bar.WaitDone(30000), 22);
  Ctl(m, "psp start ok");
  // Early stop: the heads written back stop at the first entry not run.
  for (uint32_t i = 0; i < 3; ++i) r.Put(true, i, i, 10 * i);
  Ctl(m, "psp earlystop 1");
  r.OcDesc(0, 3, 0, 0);
  OcStart(bar, pf);
  EXPECT_EQ(bar.WaitDone(30000), 0);
  EXPECT_EQ(U32(r.at(kOcDesc)), 1u);
  EXPECT_EQ(LoadU16(r.Slot(true, 1)), 0xFFFF);
  Ctl(m, "psp earlystop 0");
  // An entry whose buffer is no memory answers 3 in its slot; the run goes on.
  r.Put(true, 3, 3, 0);
  const uint64_t nowhere = 0x7000000000ull;
  std::memcpy(r.at(kHiCmd + 3 * 16 + 8), &nowhere, 8);
  r.OcDesc(1, 4, 0, 0);
  OcStart(bar, pf);
  EXPECT_EQ(bar.WaitDone(30000), 0);
  EXPECT_EQ(LoadU16(r.Slot(true, 1)), 0);
  EXPECT_EQ(LoadU16(r.Slot(true, 2)), 0);
  EXPECT_EQ(LoadU16(r.Slot(true, 3)), 3);
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(U32(r.Buf(i) + 12), 10 * i + 1) << i;
  // Descriptors: rings that are no memory (3), masks other than 0x7FF (13).
  r.OcDesc(0, 0, 0, 0);
  std::memcpy(r.at(kOcDesc + 0x4C), &nowhere, 8);
  OcStart(bar, pf);
  EXPECT_EQ(bar.WaitDone(30000), 3);
  r.OcDesc(0, 0, 0, 0);
  const uint32_t mask = 0xFFF;
  std::memcpy(r.at(kOcDesc + 0x8), &mask, 4);
  OcStart(bar, pf);
  EXPECT_EQ(bar.WaitDone(30000), 13);
  // Junk command words are ignored and counted.
  bar.Write(kCmdResp, 0x80000001);
  bar.Write(kCmdResp, 0x1234);
  EXPECT_EQ(bar.Mailbox(0x04, pf.pa() + kExit), 0);
  EXPECT_NE(Ctl(m, "psp counters").find("bad_command_words 2"), std::string::npos);
}

TEST(PspRingOldFirmware, OvercommitNeedsItsFirmware) {
  SimMachine m(Machine(2269));
  PageFile pf("rings");
  Rings r{pf};
  PspBar bar;
  r.OcDesc(0, 0, 0, 0);
  bar.Write(kAddrLo, static_cast<uint32_t>(pf.pa() + kOcDesc));
  bar.Write(kAddrHi, static_cast<uint32_t>((pf.pa() + kOcDesc) >> 32));
  bar.Write(kCmdResp, 0x3040000);
  EXPECT_EQ(bar.WaitDone(30000), 17);
}

// 4 processes x 4 threads: one mailbox command each (the driver's mutex
// page serialises the mailbox), then one high and one low entry each on a
// legacy ring, then on an overcommit ring; the parent starts the rings.
TEST_F(PspRing, FourProcessesFourThreadsEachCommandOnce) {
  uint32_t *ready = reinterpret_cast<uint32_t *>(pf.va() + kSync);  // per round: entries placed
  const int kProcs = 4, kThreads = 4, kN = kProcs * kThreads;
  auto child = [&](int p) -> int {
    PageFile cpf("rings");
    Rings cr{cpf};
    MutexPage mp;
    PspBar bar;
    std::vector<int> fails(kThreads, 0);
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t)
      ts.emplace_back([&, t] {
        const uint32_t i = static_cast<uint32_t>(p * kThreads + t);
        // Odd commands carry a frame too small to hold (status 13, not run).
        const bool odd = i % 2 == 1;
        const uint32_t size = odd ? 8 : 4096;
        const uint16_t want = odd ? 13 : 0;
        const uint32_t inc = odd ? 0 : 1;
        KmTest(cr.Buf(100 + i), 1000 * i, size);
        if (!mp.Lock()) return void(++fails[t]);
        int st = bar.Mailbox(0x120, cpf.Pa(cr.Buf(100 + i)), static_cast<uint8_t>(i + 1));
        mp.Unlock();
        if (st != want || U32(cr.Buf(100 + i) + 12) != 1000 * i + inc) ++fails[t];
        for (uint32_t round = 0; round < 2; ++round) {
          const uint32_t hb = 200 + 64 * round + i, lb = 232 + 64 * round + i;
          cr.Put(true, 64 * round + i, hb, i, static_cast<uint8_t>(i + 1), true, size);
          cr.Put(false, 64 * round + i, lb, i + 50, static_cast<uint8_t>(i + 1), true, size);
          __atomic_add_fetch(&ready[round], 2, __ATOMIC_SEQ_CST);
          const uint64_t end = NowMs() + 60000;
          while ((LoadU16(cr.Slot(true, 64 * round + i)) == 0xFFFF ||
                  LoadU16(cr.Slot(false, 64 * round + i)) == 0xFFFF) && NowMs() < end)
            sched_yield();
          if (LoadU16(cr.Slot(true, 64 * round + i)) != want || LoadU16(cr.Slot(false, 64 * round + i)) != want ||
              U32(cr.Buf(hb) + 12) != i + inc || U32(cr.Buf(lb) + 12) != i + 50 + inc)
            ++fails[t];
        }
      });
    for (auto &t : ts) t.join();
    int f = 0;
    for (int x : fails) f += x;
    return f;
  };
  // The children are forked while this process has one thread (a thread
  // sanitizer refuses threads in a child forked from several), and before
  // the parent's own seam calls below are needed; the parent then starts
  // the rings from this thread.
  std::vector<std::unique_ptr<qlx::test::ForkedValue>> kids;
  for (int p = 0; p < kProcs; ++p)
    kids.push_back(std::make_unique<qlx::test::ForkedValue>([&child, p] { return child(p); }));
  MutexPage mp;
  for (uint32_t round = 0; round < 2; ++round) {
    const uint64_t end = NowMs() + 60000;
    while (__atomic_load_n(&ready[round], __ATOMIC_SEQ_CST) < 2u * kN && NowMs() < end) sched_yield();
    ASSERT_TRUE(mp.Lock());
    const uint32_t base = 64 * round;
    if (round == 0) {
      ASSERT_EQ(LegacyRun(bar, r, base << 16 | base, (base + kN) << 16 | (base + kN)), 0);
      EXPECT_EQ(WaitStopped(bar), (base + kN) << 16 | (base + kN) | 1u << 29);
      EXPECT_EQ(bar.Mailbox(0x04, pf.pa() + kExit), 25);
    } else {
      r.OcDesc(base, base + kN, base, base + kN);
      bar.Write(kAddrLo, static_cast<uint32_t>(pf.pa() + kOcDesc));
      bar.Write(kAddrHi, static_cast<uint32_t>((pf.pa() + kOcDesc) >> 32));
      bar.Write(kCmdResp, 0x3040000);
      EXPECT_EQ(bar.WaitDone(60000), 0);
    }
    mp.Unlock();
  }
  for (auto &k : kids) EXPECT_EQ(k->Collect(120000), 0);
  const std::string t = Ctl(m, "psp trace 200");
  EXPECT_EQ(Count(t, "path=mailbox"), static_cast<size_t>(kN));
  EXPECT_EQ(Count(t, "path=ring prio=hi"), static_cast<size_t>(kN));
  EXPECT_EQ(Count(t, "path=ring prio=lo"), static_cast<size_t>(kN));
  EXPECT_EQ(Count(t, "path=ring-oc prio=hi"), static_cast<size_t>(kN));
  EXPECT_EQ(Count(t, "path=ring-oc prio=lo"), static_cast<size_t>(kN));
  for (int v = 1; v <= kN; ++v)
    EXPECT_EQ(Count(t, "path=mailbox prio=- vid=" + std::to_string(v) + " "), 1u) << v;
  EXPECT_EQ(Count(t, "status=13"), 5u * kN / 2);  // the odd half, on every path
}

}  // namespace
