// The dispatch knobs of the co-processor model (no server): the null
// engine (every engine but pass-through writes only a status word 0), a
// status word for the n-th command of an engine and function, and a status
// word written after head moved (held until released). A stand-in engine
// with a status word is installed in the engine table, as later engines are.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "sim/ccp/ccp_hw.h"
#include "sim/ccp/ccp_model.h"
#include "tests/sim/ccp_support/local_device.h"

namespace {

using qlx::sim::ccp::CcpDevice;
using qlx::sim::ccp::EngineCall;
using qlx::sim::ccp::EngineStatus;
using qlx::test::DescFields;
using qlx::test::LocalDevice;

constexpr uint64_t kBase = 0x1200000000ull;
constexpr uint64_t kRing = kBase;
constexpr uint64_t kData = kBase + 0x100000;
constexpr uint32_t kCode8192 = 12;
constexpr uint32_t kEng = 8;          // the stand-in's engine number
constexpr uint32_t kEngineWord = 0x5A5A0000u;  // the stand-in's status word (| function)

// Writes its status word (kEngineWord | function) at the destination and
// 28 bytes 0xEE behind it.
EngineStatus StandIn(EngineCall &c) {
  uint8_t out[32];
  const uint32_t w = kEngineWord | c.desc.function;
  std::memcpy(out, &w, 4);
  std::memset(out + 4, 0xEE, 28);
  return c.Write(c.desc.dst, c.desc.dst_mem, out, sizeof out, qlx::sim::ccp::kAccDst);
}

class Knobs : public ::testing::Test {
 protected:
  Knobs() : dev_(5) {
    auto *d = dynamic_cast<CcpDevice *>(&dev_.model());
    EXPECT_NE(d, nullptr);
    if (d != nullptr) d->engines().Set(kEng, StandIn);
    dev_.model().Start();
    dev_.Program(0, kRing, kCode8192, kRing);
  }
  // Puts |f| at the next ring slot and rings; |wait|: until head passes it.
  uint32_t Run(const DescFields &f, bool wait = true) {
    dev_.Put(kRing + 32 * next_, f);
    ++next_;
    const uint32_t end = static_cast<uint32_t>(kRing + 32 * next_);
    dev_.QWrite(0, 0x004, end);
    return wait ? dev_.WaitHead(0, end) : end;
  }
  DescFields Cmd(uint32_t engine, uint32_t function, uint64_t dst) {
    DescFields f;
    f.engine = engine;
    f.function = function;
    f.src = kData;
    f.dst = dst;
    f.length = 32;
    return f;
  }
  uint32_t Word(uint64_t at) {
    uint32_t w;
    std::memcpy(&w, dev_.dma().At(at), 4);
    return w;
  }
  void Fill(uint64_t at, uint8_t v) { std::memset(dev_.dma().At(at), v, 32); }
  int Ok(const std::string &line) {
    int rc = 1;
    dev_.Ctl(line, &rc);
    return rc;
  }
  LocalDevice dev_;
  uint64_t next_ = 0;
};

TEST_F(Knobs, NullEngineWritesOnlyStatusZeroAndPassthroughStillCopies) {
  ASSERT_EQ(Ok("null on"), 0);
  for (int i = 0; i < 32; ++i) dev_.dma().At(kData)[i] = static_cast<uint8_t>(i + 1);
  Fill(kData + 0x1000, 0x77);
  const uint32_t end = Run(Cmd(kEng, 3, kData + 0x1000));
  ASSERT_EQ(end, static_cast<uint32_t>(kRing + 32 * next_));
  EXPECT_EQ(Word(kData + 0x1000), 0u);
  for (int i = 4; i < 32; ++i) EXPECT_EQ(dev_.dma().At(kData + 0x1000)[i], 0x77) << i;  // data left alone
  // Pass-through is not nulled.
  Fill(kData + 0x2000, 0);
  Run(Cmd(qlx::sim::ccp::kEngPassthru, 0, kData + 0x2000));
  EXPECT_EQ(0, std::memcmp(dev_.dma().At(kData + 0x2000), dev_.dma().At(kData), 32));
  // Off again: the engine runs.
  ASSERT_EQ(Ok("null off"), 0);
  Run(Cmd(kEng, 3, kData + 0x1000));
  EXPECT_EQ(Word(kData + 0x1000), kEngineWord | 3u);
  EXPECT_EQ(dev_.dma().At(kData + 0x1000)[31], 0xEE);
}

TEST_F(Knobs, StatusWordOnTheNthCommandOfEngineAndFunction) {
  ASSERT_EQ(Ok("status 8 0 2 0x80"), 0);  // second command of engine 8, function 0
  struct Step {
    uint32_t engine, function, want;
  } steps[] = {
      {kEng, 0, kEngineWord},       // first: the engine's own word
      {kEng, 1, kEngineWord | 1u},  // other function: not counted
      {qlx::sim::ccp::kEngPassthru, 0, 0},  // other engine (a plain copy): not counted
      {kEng, 0, 0x80u},             // second: the knob's word
      {kEng, 0, kEngineWord},       // used up
  };
  for (const Step &s : steps) {
    Fill(kData + 0x1000, 0);
    Run(Cmd(s.engine, s.function, kData + 0x1000));
    if (s.engine == kEng) {
      EXPECT_EQ(Word(kData + 0x1000), s.want) << s.function;
    }
  }
  // "any" function, first command.
  ASSERT_EQ(Ok("status 8 any 1 0xde00dead"), 0);
  Run(Cmd(kEng, 9, kData + 0x1000));
  EXPECT_EQ(Word(kData + 0x1000), 0xde00deadu);
}

TEST_F(Knobs, HeldStatusWordFollowsHead) {
  ASSERT_EQ(Ok("status hold 8 any"), 0);
  Fill(kData + 0x1000, 0);
  std::memcpy(dev_.dma().At(kData + 0x1000), "\xad\xde\x00\xde", 4);  // 0xde00dead preset
  const uint32_t end = Run(Cmd(kEng, 4, kData + 0x1000));
  ASSERT_EQ(end, static_cast<uint32_t>(kRing + 32 * next_));
  EXPECT_EQ(Word(kData + 0x1000), 0xde00deadu);          // head moved, word not yet written
  EXPECT_EQ(dev_.dma().At(kData + 0x1000)[31], 0xEE);     // the result behind it is there
  ASSERT_EQ(Ok("status release"), 0);
  for (int i = 0; i < 10000 && Word(kData + 0x1000) == 0xde00deadu; ++i) LocalDevice::Nap();
  EXPECT_EQ(Word(kData + 0x1000), kEngineWord | 4u);
  // The queue goes on afterwards.
  Run(Cmd(kEng, 5, kData + 0x2000));
  EXPECT_EQ(Word(kData + 0x2000), kEngineWord | 5u);
}

TEST_F(Knobs, BadLinesChangeNothing) {
  const char *bad[] = {"null", "null maybe", "status", "status 16 1 1 0", "status 8 x 1 0",
                       "status 8 1 0 5", "status 8 1 1 0x100000000", "status after 8 1 0",
                       "status hold 8", "status after 8 1"};
  for (const char *l : bad) EXPECT_EQ(Ok(l), -EINVAL) << l;
  Fill(kData + 0x1000, 0);
  Run(Cmd(kEng, 1, kData + 0x1000));
  EXPECT_EQ(Word(kData + 0x1000), kEngineWord | 1u);
}

}  // namespace
