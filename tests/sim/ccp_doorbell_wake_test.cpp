// How a doorbell reaches the co-processor model's queue executor (local
// memory, no server): one futex wake for a sleeping executor, none while it
// spins, interrupt-status clears applied in
// write order before the queue runs, the per-queue descriptor traces merged
// in execution order, and the hop stamps of the "timing" knob.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "tests/sim/ccp_support/local_device.h"

namespace {

using qlx::test::DescFields;
using qlx::test::LocalDevice;

constexpr uint32_t kTail = 0x004, kIntEnable = 0x00C, kIntClear = 0x010, kIntStat = 0x104;
constexpr uint64_t kRing = 0x1200000000ull;
constexpr uint64_t kData = kRing + 0x100000;
constexpr uint32_t kCode8192 = 12;

DescFields Copy(uint32_t at, bool notify = false) {
  DescFields f;
  f.engine = 5;
  f.src = kData;
  f.dst = kData + 0x1000 + at;
  f.length = 32;
  f.notify = notify;
  return f;
}

uint64_t Rd(const uint64_t &w) { return __atomic_load_n(&w, __ATOMIC_RELAXED); }

// Waits (bounded, 10 s) until queue q's executor sleeps on its bell.
bool WaitAsleep(LocalDevice &dev, int q) {
  for (int i = 0; i < 10000; ++i) {
    if (__atomic_load_n(&dev.ctl()->bells[q].sleeping, __ATOMIC_SEQ_CST) != 0) return true;
    LocalDevice::Nap();
  }
  return false;
}

class DoorbellWake : public ::testing::TestWithParam<int> {};

// A doorbell on a sleeping executor costs the writer one futex wake, and
// only a writer that finds it asleep makes one. (An executor wakes by
// itself once a second; a doorbell that meets that moment needs no wake,
// hence one miss allowed.)
TEST_P(DoorbellWake, SleepingExecutorIsWokenOncePerDoorbell) {
  LocalDevice dev(GetParam());
  dev.model().Start();
  const int q = 2;
  const uint64_t ring = kRing + 0x40000 * q;
  dev.Program(q, ring, kCode8192, ring);
  qlx_ccp_bell &b = dev.ctl()->bells[q];
  int woken_once = 0;
  for (uint32_t i = 1; i <= 5; ++i) {
    ASSERT_TRUE(WaitAsleep(dev, q));
    const uint64_t wakes = Rd(b.futex_wakes);
    dev.Put(ring + 32 * (i - 1), Copy(32 * i));
    dev.QWrite(q, kTail, static_cast<uint32_t>(ring + 32 * i));
    ASSERT_EQ(dev.WaitHead(q, static_cast<uint32_t>(ring + 32 * i)), static_cast<uint32_t>(ring + 32 * i));
    const uint64_t delta = Rd(b.futex_wakes) - wakes;
    EXPECT_LE(delta, 1u) << "doorbell " << i;
    woken_once += delta == 1;
  }
  EXPECT_GE(woken_once, 4);
  // Writes outside the queue blocks go to the dispatcher, not to a queue.
  ASSERT_TRUE(WaitAsleep(dev, q));
  const uint64_t wakes = Rd(b.futex_wakes);
  dev.Write(0x014, 0);
  EXPECT_EQ(Rd(b.futex_wakes), wakes);
}

// With the spin knob, a doorbell that follows a completion can find the
// executor awake: no futex wake, the pass counts as caught spinning. Every
// doorbell is either caught or woken once. (The executor gives its spin up
// when other threads want its processor, so on a loaded machine some
// doorbells need the wake: the test rings until one is caught, bounded.)
TEST_P(DoorbellWake, SpinningExecutorNeedsNoWake) {
  LocalDevice dev(GetParam());
  dev.model().Start();
  int rc = 1;
  dev.Ctl("spin 1000000", &rc);
  ASSERT_EQ(rc, 0);
  dev.Program(0, kRing, kCode8192, kRing);
  qlx_ccp_bell &b = dev.ctl()->bells[0];
  dev.Put(kRing, Copy(0));
  dev.QWrite(0, kTail, static_cast<uint32_t>(kRing + 32));
  ASSERT_EQ(dev.WaitHead(0, static_cast<uint32_t>(kRing + 32)), static_cast<uint32_t>(kRing + 32));
  bool caught = false;
  for (uint32_t i = 2; i < 2000 && !caught; ++i) {
    const uint64_t wakes = Rd(b.futex_wakes), hits = Rd(b.spin_hits);
    dev.Put(kRing + 32 * (i - 1), Copy(32));
    dev.QWrite(0, kTail, static_cast<uint32_t>(kRing + 32 * i));
    ASSERT_EQ(dev.WaitHead(0, static_cast<uint32_t>(kRing + 32 * i)), static_cast<uint32_t>(kRing + 32 * i));
    const uint64_t dw = Rd(b.futex_wakes) - wakes, dh = Rd(b.spin_hits) - hits;
    ASSERT_LE(dw, 1u);
    caught = dh >= 1 && dw == 0;
  }
  EXPECT_TRUE(caught);
  // Off again: the change ends the spin, the executor sleeps.
  dev.Ctl("spin 0", &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(WaitAsleep(dev, 0));
}

// A clear written before a doorbell takes effect before the descriptors it
// rings run: the completion bit they raise survives it.
TEST_P(DoorbellWake, InterruptClearAppliesBeforeTheQueueRuns) {
  LocalDevice dev(GetParam());
  dev.model().Start();
  const int q = 1;
  const uint64_t ring = kRing + 0x40000 * q;
  dev.Program(q, ring, kCode8192, ring);
  dev.QWrite(q, kIntEnable, 1);
  for (uint32_t i = 1; i <= 20; ++i) {
    dev.Put(ring + 32 * (i - 1), Copy(32 * i, true));
    dev.QWrite(q, kIntClear, 0xFFFFFFFFu);
    dev.QWrite(q, kTail, static_cast<uint32_t>(ring + 32 * i));
    ASSERT_EQ(dev.WaitHead(q, static_cast<uint32_t>(ring + 32 * i)), static_cast<uint32_t>(ring + 32 * i));
    ASSERT_EQ(dev.QRead(q, kIntStat) & 1u, 1u) << "descriptor " << i;
  }
}

// Each queue keeps its own part of the descriptor trace; the dump merges
// them in execution order.
TEST_P(DoorbellWake, DescriptorTraceMergesQueuesInOrder) {
  LocalDevice dev(GetParam());
  dev.model().Start();
  const int order[] = {3, 0, 4, 0, 1};
  uint32_t next[5] = {};
  for (int q = 0; q < 5; ++q) dev.Program(q, kRing + 0x40000 * q, kCode8192, kRing + 0x40000 * q);
  for (int q : order) {
    const uint64_t ring = kRing + 0x40000 * q;
    dev.Put(ring + next[q], Copy(0));
    next[q] += 32;
    dev.QWrite(q, kTail, static_cast<uint32_t>(ring + next[q]));
    ASSERT_EQ(dev.WaitHead(q, static_cast<uint32_t>(ring + next[q])), static_cast<uint32_t>(ring + next[q]));
  }
  const std::string all = dev.Ctl("trace desc");
  size_t at = 0;
  for (int q : order) {
    const std::string want = " q=" + std::to_string(q) + " ";
    const size_t line = all.find('\n', at);
    ASSERT_NE(line, std::string::npos) << all;
    EXPECT_NE(all.substr(at, line - at).find(want), std::string::npos) << all;
    at = line + 1;
  }
  EXPECT_EQ(at, all.size());
  // "trace desc N" keeps the newest N.
  const std::string last = dev.Ctl("trace desc 1");
  EXPECT_NE(last.find(" q=1 "), std::string::npos) << last;
  EXPECT_EQ(last.find('\n'), last.size() - 1);
}

// "timing on" stamps each pass in the control page, in hop order, before
// head moves; the knobs refuse bad arguments.
TEST_P(DoorbellWake, TimingStampsThePassInHopOrder) {
  LocalDevice dev(GetParam());
  dev.model().Start();
  int rc = 1;
  dev.Ctl("timing on", &rc);
  ASSERT_EQ(rc, 0);
  dev.Program(0, kRing, kCode8192, kRing);
  dev.Put(kRing, Copy(0));
  dev.QWrite(0, kTail, static_cast<uint32_t>(kRing + 32));
  ASSERT_EQ(dev.WaitHead(0, static_cast<uint32_t>(kRing + 32)), static_cast<uint32_t>(kRing + 32));
  const qlx_ccp_hops &h = dev.ctl()->hops[0];
  EXPECT_NE(Rd(h.woken), 0u);
  EXPECT_LE(Rd(h.woken), Rd(h.fetched));
  EXPECT_LE(Rd(h.fetched), Rd(h.engine));
  EXPECT_LE(Rd(h.engine), Rd(h.head));
  for (const char *bad : {"timing", "timing maybe", "spin", "spin -1", "spin 1000001", "spin x"}) {
    dev.Ctl(bad, &rc);
    EXPECT_EQ(rc, -EINVAL) << bad;
  }
}

INSTANTIATE_TEST_SUITE_P(Versions, DoorbellWake, ::testing::Values(5, 6),
                         [](const ::testing::TestParamInfo<int> &i) { return "v" + std::to_string(i.param); });

}  // namespace
