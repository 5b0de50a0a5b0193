// Queue execution of the co-processor model in local memory (no server):
// pass-through in every direction and both layouts, ring wrap, halts with
// error bits, knobs, traces, interrupts and the TRNG register.
#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "tests/sim/ccp_support/local_device.h"

namespace {

using qlx::test::DescFields;
using qlx::test::LocalDevice;

constexpr uint32_t kControl = 0x000, kTail = 0x004, kHead = 0x008, kIntEnable = 0x00C,
                   kIntClear = 0x010, kStatus = 0x100, kIntStat = 0x104, kDmaStatus = 0x108,
                   kDmaRead = 0x10C, kDmaWrite = 0x110;
constexpr uint64_t kBase = 0x1200000000ull;   // device address of the local DMA buffer
constexpr uint64_t kRing = kBase;              // 8192-entry ring (256 KiB)
constexpr uint64_t kData = kBase + 0x100000;   // data area
constexpr uint32_t kCode8192 = 12;

std::vector<uint8_t> Random(size_t n) {
  std::vector<uint8_t> v(n);
  EXPECT_EQ(RAND_bytes(v.data(), static_cast<int>(n)), 1);
  return v;
}

// Pass-through descriptors of the local device support.
constexpr auto Pt = &qlx::test::PassthruDesc;

// Submits |descs| at the start of queue q's fresh ring and waits for them.
uint32_t Submit(LocalDevice &dev, int q, const std::vector<DescFields> &descs) {
  const uint64_t ring = kRing + static_cast<uint64_t>(q) * 0x40000;
  dev.Program(q, ring, kCode8192, ring);
  for (size_t i = 0; i < descs.size(); ++i) dev.Put(ring + 32 * i, descs[i]);
  uint32_t end = static_cast<uint32_t>(ring + 32 * descs.size());
  dev.QWrite(q, kTail, end);
  return dev.WaitHead(q, end);
}

class CcpQueue : public ::testing::TestWithParam<int> {};

// Memory -> LSB -> LSB -> memory, plus memory -> memory, with the plain
// and the unit operations of the pass-through engine.
TEST_P(CcpQueue, PassthroughAllDirections) {
  LocalDevice dev(GetParam());
  dev.model().Start();
  const std::vector<uint8_t> in = Random(256), mask = Random(32);
  std::memcpy(dev.dma().At(kData), in.data(), in.size());
  std::memcpy(dev.dma().At(kData + 0x1000), mask.data(), 32);
  DescFields xr = Pt(kData, 0, kData + 0x4000, 0, 256);
  xr.function = 3u << 2;  // XOR with LSB slot 9
  xr.lsb_ctx = 9;
  DescFields rev = Pt(kData, 0, kData + 0x5000, 0, 64);
  rev.function = 1;  // reverse each 32-byte unit
  std::vector<DescFields> d = {
      Pt(kData, 0, 10 * 32, 1, 256),           // memory -> LSB slots 10..17
      Pt(10 * 32, 1, 40 * 32, 1, 256),         // LSB -> LSB slots 40..47
      Pt(40 * 32, 1, kData + 0x2000, 0, 256),  // LSB -> memory
      Pt(kData, 0, kData + 0x3000, 0, 256),    // memory -> memory
      Pt(kData + 0x1000, 0, 9 * 32, 1, 32),    // mask into LSB slot 9
      xr, rev};
  const uint32_t end = static_cast<uint32_t>(kRing + 32 * d.size());
  ASSERT_EQ(Submit(dev, 0, d), end);
  EXPECT_EQ(dev.QRead(0, kStatus) & 0x3Fu, 0u);
  EXPECT_EQ(0, std::memcmp(dev.dma().At(kData + 0x2000), in.data(), 256));
  EXPECT_EQ(0, std::memcmp(dev.dma().At(kData + 0x3000), in.data(), 256));
  for (size_t i = 0; i < 256; ++i) ASSERT_EQ(dev.dma().At(kData + 0x4000)[i], in[i] ^ mask[i % 32]);
  for (size_t i = 0; i < 64; ++i) ASSERT_EQ(dev.dma().At(kData + 0x5000)[i], in[(i / 32) * 32 + 31 - i % 32]);
  // The LSB holds the copy (control line read-back, slot 17 = bytes 224..255).
  std::string hex;
  for (size_t i = 224; i < 256; ++i) {
    char b[3];
    snprintf(b, sizeof b, "%02x", in[i]);
    hex += b;
  }
  EXPECT_EQ(dev.Ctl("lsb 17"), hex + "\n");
  EXPECT_NE(dev.Ctl("counters").find("descriptors.0 7\n"), std::string::npos);
  EXPECT_NE(dev.Ctl("counters").find("engine.5 7\n"), std::string::npos);
}

// The ring wraps at its end: the ring start is head rounded down to the
// ring size, whatever the ring's device address bits above 32.
TEST_P(CcpQueue, WrapsAtRingEnd) {
  LocalDevice dev(GetParam());
  dev.model().Start();
  const uint64_t ring = kRing + 0x80000;  // 8 descriptors (code 2), 256 bytes
  const std::vector<uint8_t> in = Random(6 * 16);
  std::memcpy(dev.dma().At(kData), in.data(), in.size());
  const uint64_t first = ring + 5 * 32;
  dev.Program(1, ring, 2, first);
  // Six descriptors: slots 5, 6, 7, then 0, 1, 2.
  for (int i = 0; i < 6; ++i)
    dev.Put(ring + 32 * ((5 + i) % 8), Pt(kData + 16 * i, 0, kData + 0x1000 + 16 * i, 0, 16));
  const uint32_t end = static_cast<uint32_t>(ring + 3 * 32);
  dev.QWrite(1, kTail, end);
  ASSERT_EQ(dev.WaitHead(1, end), end);
  EXPECT_EQ(0, std::memcmp(dev.dma().At(kData + 0x1000), in.data(), in.size()));
  std::string trace = dev.Ctl("trace desc");
  // Ring order: positions 5,6,7,0,1,2 of the ring.
  size_t at = 0;
  for (int s : {5, 6, 7, 0, 1, 2}) {
    char pos[32];
    snprintf(pos, sizeof pos, "pos=0x%08x", static_cast<uint32_t>(ring + 32 * s));
    at = trace.find(pos, at);
    ASSERT_NE(at, std::string::npos) << pos << "\n" << trace;
  }
}

struct HaltCase {
  const char *name;
  DescFields desc;
  const char *knob;      // control line before the doorbell, or ""
  uint32_t error;        // status bits 0-5
  uint32_t dma_status;   // expected DMA status register (0: not checked)
  uint32_t dma_reg;      // kDmaRead or kDmaWrite, 0 none
  uint32_t dma_addr;
};

// Faults halt the queue: run cleared, error bits, head on the descriptor,
// the error interrupt when enabled; the model keeps serving.
TEST_P(CcpQueue, FaultsHaltTheQueueWithErrorBits) {
  DescFields unk = Pt(kData, 0, kData + 64, 0, 32);
  unk.engine = 15;
  DescFields badfn = Pt(kData, 0, kData + 64, 0, 32);
  badfn.function = 7u << 2;
  const HaltCase cases[] = {
      {"unmapped_source", Pt(0x7000000000ull, 0, kData, 0, 32), "", 5, (2u << 10) | (1u << 16),
       kDmaRead, 0},
      {"unmapped_destination", Pt(kData, 0, 0x7000000040ull, 0, 32), "", 6,
       (4u << 10) | (2u << 16), kDmaWrite, 0x40},
      {"injected_fault", Pt(kData, 0, kData + 64, 0, 32), "fault 2 2", 5, (2u << 10) | (1u << 16),
       kDmaRead, static_cast<uint32_t>(kData)},
      {"lsb_out_of_range", Pt(kData, 0, 255 * 32 + 16, 1, 32), "", 4, 0, 0, 0},
      {"unknown_engine", unk, "", 1, 0, 0, 0},
      {"bad_function", badfn, "", 2, 0, 0, 0},
  };
  for (const HaltCase &c : cases) {
    SCOPED_TRACE(c.name);
    LocalDevice dev(GetParam());
    dev.model().Start();
    const int q = 2;
    const uint64_t ring = kRing + 2 * 0x40000;
    dev.Program(q, ring, kCode8192, ring);
    dev.QWrite(q, kIntEnable, 3);
    DescFields good = Pt(kData, 0, kData + 0x800, 0, 32);
    dev.Put(ring, good);
    dev.Put(ring + 32, c.desc);
    dev.Put(ring + 64, good);
    if (*c.knob) dev.Ctl(c.knob);
    const uint32_t end = static_cast<uint32_t>(ring + 96);
    dev.QWrite(q, kTail, end);
    const uint32_t head = dev.WaitHead(q, end);
    EXPECT_EQ(head, static_cast<uint32_t>(ring + 32));
    const uint32_t st = dev.QRead(q, kStatus);
    EXPECT_EQ(st & 0x3Fu, c.error);
    EXPECT_EQ((st >> 7) & 7u, 2u);
    EXPECT_EQ(dev.QRead(q, kControl) & 1u, 0u);
    EXPECT_NE(dev.QRead(q, kIntStat) & 2u, 0u);
    // The interrupt is raised after the halt shows in the registers.
    for (int i = 0; i < 10000 && dev.irqs(q) == 0; ++i) LocalDevice::Nap();
    EXPECT_GE(dev.irqs(q), 1);
    if (c.dma_status) {
      EXPECT_EQ(dev.QRead(q, kDmaStatus), c.dma_status | 1u);  // slot 1
      EXPECT_EQ(dev.QRead(q, c.dma_reg), c.dma_addr);
    }
    // Clearing the interrupt status and running again resumes after a fix.
    dev.QWrite(q, kIntClear, 7);
    dev.Put(ring + 32, good);
    dev.QWrite(q, kControl, dev.QRead(q, kControl) | 1u);
    EXPECT_EQ(dev.WaitHead(q, end, false), end);
    EXPECT_EQ(dev.QRead(q, kStatus) & 0x3Fu, 0u);
  }
}

// Ring registers that describe no ring halt the queue instead of running
// around it for ever.
TEST_P(CcpQueue, BadRingRegistersHalt) {
  LocalDevice dev(GetParam());
  dev.model().Start();
  const uint64_t ring = kRing;
  dev.Program(0, ring, 2, ring);  // 8 entries
  dev.Put(ring, Pt(kData, 0, kData + 64, 0, 32));
  dev.QWrite(0, kTail, static_cast<uint32_t>(ring + 0x1000));  // outside the ring
  dev.WaitHead(0, static_cast<uint32_t>(ring + 0x1000));
  EXPECT_EQ(dev.QRead(0, kStatus) & 0x3Fu, 7u);
  EXPECT_EQ(dev.QRead(0, kHead), static_cast<uint32_t>(ring));
}

// Nothing runs without the run bit; reserved bits in the version's layout
// halt with their own code.
TEST_P(CcpQueue, RunBitAndReservedBits) {
  LocalDevice dev(GetParam());
  dev.model().Start();
  const uint64_t ring = kRing;
  dev.Program(0, ring, kCode8192, ring);
  dev.QWrite(0, kControl, dev.QRead(0, kControl) & ~1u);  // stop
  uint32_t w[8];
  DescFields f = Pt(kData, 0, kData + 64, 0, 32);
  qlx::test::EncodeDesc(f, GetParam() == 5 ? 6 : 5, w);
  w[5] |= GetParam() == 5 ? (1u << 30) : (1u << 16);  // the other layout's memory-type bits
  dev.PutRaw(ring, w);
  dev.QWrite(0, kTail, static_cast<uint32_t>(ring + 32));
  dev.WaitWakes(3);
  EXPECT_EQ(dev.QRead(0, kHead), static_cast<uint32_t>(ring));
  EXPECT_EQ(dev.QRead(0, kStatus), 0u);
  dev.QWrite(0, kControl, dev.QRead(0, kControl) | 1u);
  dev.WaitHead(0, static_cast<uint32_t>(ring + 32));
  EXPECT_EQ(dev.QRead(0, kStatus) & 0x3Fu, 3u);
  EXPECT_EQ(dev.QRead(0, kHead), static_cast<uint32_t>(ring));
}

// Stall holds a queue at its head while other queues run; unstall resumes.
// A latency longer than the test holds completion; stopping the model then
// leaves head on the descriptor.
TEST_P(CcpQueue, StallAndLatencyKnobs) {
  LocalDevice dev(GetParam());
  dev.model().Start();
  int rc = 1;
  dev.Ctl("stall 3", &rc);
  ASSERT_EQ(rc, 0);
  const uint64_t r3 = kRing + 3 * 0x40000, r4 = kRing + 4 * 0x40000;
  dev.Program(3, r3, kCode8192, r3);
  dev.Program(4, r4, kCode8192, r4);
  dev.Put(r3, Pt(kData, 0, kData + 64, 0, 32));
  dev.Put(r4, Pt(kData, 0, kData + 128, 0, 32));
  dev.QWrite(3, kTail, static_cast<uint32_t>(r3 + 32));
  dev.QWrite(4, kTail, static_cast<uint32_t>(r4 + 32));
  EXPECT_EQ(dev.WaitHead(4, static_cast<uint32_t>(r4 + 32)), static_cast<uint32_t>(r4 + 32));
  dev.WaitWakes(3);
  EXPECT_EQ(dev.QRead(3, kHead), static_cast<uint32_t>(r3));
  dev.Ctl("unstall 3");
  EXPECT_EQ(dev.WaitHead(3, static_cast<uint32_t>(r3 + 32)), static_cast<uint32_t>(r3 + 32));

  dev.Ctl("latency 3 600000000", &rc);  // 10 minutes per descriptor
  ASSERT_EQ(rc, 0);
  dev.Put(r3 + 32, Pt(kData, 0, kData + 192, 0, 32));
  dev.QWrite(3, kTail, static_cast<uint32_t>(r3 + 64));
  dev.WaitWakes(3);
  EXPECT_EQ(dev.QRead(3, kHead), static_cast<uint32_t>(r3 + 32));
  dev.model().Stop();
  EXPECT_EQ(dev.QRead(3, kHead), static_cast<uint32_t>(r3 + 32));
  EXPECT_EQ(dev.QRead(3, kStatus) & 0x3Fu, 0u);
}

// A device reset ends a knob's delay: the waiting descriptor is dropped,
// never completed, and the reset does not wait for the delay.
TEST_P(CcpQueue, ResetEndsAKnobDelay) {
  LocalDevice dev(GetParam());
  dev.model().Start();
  dev.Ctl("latency 0 600000000");
  std::memset(dev.dma().At(kData + 64), 0xEE, 32);
  dev.Program(0, kRing, kCode8192, kRing);
  dev.Put(kRing, Pt(kData, 0, kData + 64, 0, 32));
  dev.QWrite(0, kTail, static_cast<uint32_t>(kRing + 32));
  dev.WaitWakes(3);
  dev.model().ResetQueues();
  for (uint32_t off : {kControl, kTail, kHead}) EXPECT_EQ(dev.QRead(0, off), 0u);
  EXPECT_EQ(dev.dma().At(kData + 64)[0], 0xEE);
  EXPECT_NE(dev.Ctl("counters").find("descriptors.0 0\n"), std::string::npos);
}

// "late" makes the next descriptor complete only after a delay; the
// descriptor after it is not delayed. (Short delay: the knob's mechanism,
// not its default of 6 s, is under test.)
TEST_P(CcpQueue, LateCompletionIsOneShot) {
  LocalDevice dev(GetParam());
  dev.model().Start();
  int rc = 1;
  dev.Ctl("late 0 600000", &rc);  // ten minutes
  ASSERT_EQ(rc, 0);
  const uint32_t end = static_cast<uint32_t>(kRing + 32);
  dev.Program(0, kRing, kCode8192, kRing);
  dev.Put(kRing, Pt(kData, 0, kData + 64, 0, 32));
  dev.QWrite(0, kTail, end);
  dev.WaitWakes(3);
  EXPECT_EQ(dev.QRead(0, kHead), static_cast<uint32_t>(kRing));
  dev.model().Stop();  // interrupts the delay; the descriptor never completed
  EXPECT_EQ(dev.QRead(0, kHead), static_cast<uint32_t>(kRing));
  // Restarted, the one-shot knob is spent and the descriptor runs.
  dev.model().Start();
  EXPECT_EQ(dev.WaitHead(0, end), end);
}

// Register writes through the seam are traced with pid, offset and value;
// tail writes count as doorbells; the descriptor trace lists what ran.
TEST_P(CcpQueue, RegisterAndDescriptorTraces) {
  LocalDevice dev(GetParam());
  dev.model().Start();
  const uint32_t end = Submit(dev, 0, {Pt(kData, 0, kData + 64, 0, 32), Pt(kData, 0, kData + 96, 0, 16)});
  ASSERT_EQ(end, static_cast<uint32_t>(kRing + 64));
  const std::string regs = dev.Ctl("trace regs 5");
  const uint32_t ctl = (kCode8192 << 3) | (static_cast<uint32_t>(kRing >> 32) << 16);
  char want[512];
  const unsigned pid = static_cast<unsigned>(getpid());
  snprintf(want, sizeof want,
           "reg 0 pid=%u dev=0 off=0x1000 val=0x%08x\n"
           "reg 1 pid=%u dev=0 off=0x1008 val=0x%08x\n"
           "reg 2 pid=%u dev=0 off=0x1004 val=0x%08x\n"
           "reg 3 pid=%u dev=0 off=0x1000 val=0x%08x\n"
           "reg 4 pid=%u dev=0 off=0x1004 val=0x%08x\n",
           pid, ctl, pid, static_cast<uint32_t>(kRing), pid, static_cast<uint32_t>(kRing), pid,
           ctl | 1u, pid, static_cast<uint32_t>(kRing + 64));
  EXPECT_EQ(regs, want);
  EXPECT_NE(dev.Ctl("counters").find("doorbells.0 2\n"), std::string::npos);
  const std::string desc = dev.Ctl("trace desc");
  EXPECT_NE(desc.find("q=0 pos=0x00000000 eng=5 fn=0x0 len=32 src=0x1200100000/0 dst=0x1200100040/0"),
            std::string::npos)
      << desc;
  EXPECT_NE(desc.find("len=16"), std::string::npos);
  EXPECT_EQ(dev.Ctl("trace clear"), "ok\n");
  EXPECT_EQ(dev.Ctl("trace desc"), "");
}

// A descriptor with notify raises the completion interrupt when enabled;
// writing 1s to the clear register clears the status bits.
TEST_P(CcpQueue, CompletionInterrupt) {
  LocalDevice dev(GetParam());
  dev.model().Start();
  const uint64_t ring = kRing + 0x40000;
  dev.Program(1, ring, kCode8192, ring);
  dev.QWrite(1, kIntEnable, 1);
  DescFields a = Pt(kData, 0, kData + 64, 0, 32), b = a;
  b.notify = true;
  dev.Put(ring, a);
  dev.QWrite(1, kTail, static_cast<uint32_t>(ring + 32));
  ASSERT_EQ(dev.WaitHead(1, static_cast<uint32_t>(ring + 32)), static_cast<uint32_t>(ring + 32));
  EXPECT_EQ(dev.irqs(1), 0);
  dev.Put(ring + 32, b);
  dev.QWrite(1, kTail, static_cast<uint32_t>(ring + 64));
  ASSERT_EQ(dev.WaitHead(1, static_cast<uint32_t>(ring + 64)), static_cast<uint32_t>(ring + 64));
  for (int i = 0; i < 1000 && dev.irqs(1) == 0; ++i) LocalDevice::Nap();
  EXPECT_EQ(dev.irqs(1), 1);
  EXPECT_EQ(dev.QRead(1, kIntStat) & 1u, 1u);
  dev.QWrite(1, kIntClear, 7);
  for (int i = 0; i < 1000 && dev.QRead(1, kIntStat) != 0; ++i) LocalDevice::Nap();
  EXPECT_EQ(dev.QRead(1, kIntStat), 0u);
}

// Every read of the TRNG register is a fresh word; scripts give zero words
// and stuck bits from the next read on.
TEST_P(CcpQueue, TrngRegister) {
  LocalDevice dev(GetParam());
  dev.model().Start();
  std::set<uint32_t> seen;
  for (int i = 0; i < 3000; ++i) seen.insert(dev.Read(0x00C));
  EXPECT_GE(seen.size(), 2990u);  // 3000 32-bit words: collisions are rare
  dev.Ctl("trng zero 5");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(dev.Read(0x00C), 0u);
  int nonzero = 0;
  for (int i = 0; i < 4; ++i) nonzero += dev.Read(0x00C) != 0;
  EXPECT_GE(nonzero, 3);
  dev.Ctl("trng stuck 0xf0000001 0xa0000001");
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(dev.Read(0x00C) & 0xF0000001u, 0xA0000001u);
  dev.Ctl("trng clear");
  int top = 0;
  for (int i = 0; i < 64; ++i) top += (dev.Read(0x00C) >> 28) != 0xA;
  EXPECT_GT(top, 32);
}

TEST_P(CcpQueue, ResetAndControlErrors) {
  LocalDevice dev(GetParam());
  dev.model().Start();
  ASSERT_EQ(Submit(dev, 0, {Pt(kData, 0, kData + 64, 0, 32)}), static_cast<uint32_t>(kRing + 32));
  dev.model().ResetQueues();
  for (uint32_t off : {kControl, kTail, kHead, kStatus, kIntStat}) EXPECT_EQ(dev.QRead(0, off), 0u);
  struct {
    const char *line;
    int rc;
  } const lines[] = {{"latency 5 10", -EINVAL}, {"latency 0", -EINVAL}, {"stall x", -EINVAL},
                     {"fault 1 0", -EINVAL},   {"trng zero", -EINVAL}, {"reg 0x10001", -EINVAL},
                     {"reg 0x2 5", -EINVAL},   {"lsb 999", -EINVAL},   {"frobnicate", -EOPNOTSUPP},
                     {"", -EINVAL},            {"latency 0 -5", -EINVAL}};
  for (const auto &l : lines) {
    int rc = 0;
    dev.Ctl(l.line, &rc);
    EXPECT_EQ(rc, l.rc) << l.line;
  }
  int rc = 1;
  EXPECT_EQ(dev.Ctl("reg 0x100", &rc), GetParam() == 5 ? "0x10087fc5\n" : "0x10087fc6\n");
  EXPECT_EQ(rc, 0);
}

INSTANTIATE_TEST_SUITE_P(Versions, CcpQueue, ::testing::Values(5, 6),
                         [](const ::testing::TestParamInfo<int> &i) { return "v" + std::to_string(i.param); });

// A reader that claimed a TRNG word and died before taking it does not stop
// the ring: later reads keep getting fresh words, none times out.
TEST(CcpTrng, SurvivesADeadReader) {
  LocalDevice dev(5);
  dev.model().Start();
  __atomic_fetch_add(&dev.ctl()->trng_cons, 1, __ATOMIC_RELAXED);  // claimed, never taken
  std::set<uint32_t> seen;
  for (unsigned i = 0; i < 2 * QLX_CCP_TRNG_SLOTS; ++i) seen.insert(dev.Read(0x00C));
  EXPECT_EQ(__atomic_load_n(&dev.ctl()->counters.trng_timeouts, __ATOMIC_RELAXED), 0u);
  EXPECT_GE(seen.size(), 2 * QLX_CCP_TRNG_SLOTS - 4);
}

// A guest function has BAR 3 (shared page) and BAR 4 (PASID at 0, VM owner
// id at 0x400); device addresses carry the PASID in bits 40-47.
TEST(CcpGuest, PasidBitsAreNotAddressBits) {
  LocalDevice dev(6, kBase, 4u << 20, /*guest=*/true);
  dev.model().Start();
  uint64_t pasid = 0, gid = 0;
  std::memcpy(&pasid, dev.region(2), 8);
  std::memcpy(&gid, dev.region(2) + 0x400, 8);
  EXPECT_EQ(pasid, 1u);  // device 0
  EXPECT_NE(gid, 0u);
  EXPECT_EQ(gid & 3u, 0u);  // usable as an owner id
  const uint64_t tag = pasid << 40;
  const std::vector<uint8_t> in = Random(64);
  std::memcpy(dev.dma().At(kData), in.data(), in.size());
  dev.Program(0, kRing | tag, kCode8192, kRing | tag);
  dev.Put(kRing, Pt(kData | tag, 0, (kData + 0x100) | tag, 0, 64));
  const uint32_t end = static_cast<uint32_t>(kRing + 32);
  dev.QWrite(0, kTail, end);
  ASSERT_EQ(dev.WaitHead(0, end), end);
  EXPECT_EQ(0, std::memcmp(dev.dma().At(kData + 0x100), in.data(), 64));
}

// Create refuses configurations it cannot serve.
TEST(CcpModel, CreateChecksConfig) {
  uint8_t bar[16] = {};
  qlx::sim::CcpDeviceConfig cfg;
  cfg.version = 7;
  cfg.regions = {bar};
  cfg.ctl_page = bar;
  EXPECT_EQ(qlx::sim::CcpModel::Create(cfg), nullptr);
  cfg.version = 5;
  cfg.guest = true;  // needs three regions
  EXPECT_EQ(qlx::sim::CcpModel::Create(cfg), nullptr);
  EXPECT_EQ(qlx::sim::CcpModel::Regions(5, true).size(), 3u);
  EXPECT_EQ(qlx::sim::CcpModel::Regions(6, false)[0].index, 2u);
}

}  // namespace
