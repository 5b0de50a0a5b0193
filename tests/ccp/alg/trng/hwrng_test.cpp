// labels: sim
// qlx_ccp_read_hwrng on a simulated co-processor: one register read per
// whole word and one for a tail (counted by the simulator's read counter),
// up to 33 zero words accepted and stored where they came, a 34th ending
// the call with -12 and the words up to it, and -19 at once without a
// co-processor.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "qlx_ccp.h"
#include "qlx_ccp_rng.h"
#include "support/ccp_machines.h"
#include "support/sim_machine.h"
#include "support/text_count.h"

namespace {

using qlx::test::CountOf;
using qlx::test::SimCcpCounter;
using qlx::test::SimMachine;

constexpr const char *kMachine =
    R"({"cpu": {"hypervisor": false}, "devices": [{"bdf": "0000:05:00.2", "iommu_group": 7, "version": 6}]})";

class Hwrng : public ::testing::Test {
 protected:
  void SetUp() override {
    m_ = std::make_unique<SimMachine>(kMachine);
    ASSERT_EQ(qlx_ccp_init(0), 0);
  }
  void TearDown() override {
    qlx_ccp_destroy();
    m_.reset();
  }
  uint64_t Reads() const { return SimCcpCounter(*m_, 0, "trng_reads"); }
  std::unique_ptr<SimMachine> m_;
};

TEST_F(Hwrng, ReadsPerLength) {
  struct Case {
    uint32_t len;
    uint64_t reads;
  };
  const Case cases[] = {{0, 0}, {1, 1}, {2, 1}, {3, 1}, {4, 1}, {6, 2}, {1024, 256}, {1023, 256}};
  for (const Case &c : cases) {
    SCOPED_TRACE("len " + std::to_string(c.len));
    std::vector<char> buf(c.len + 8, '\x5a');
    const uint64_t before = Reads();
    ASSERT_EQ(qlx_ccp_read_hwrng(buf.data(), c.len), 0);
    EXPECT_EQ(Reads() - before, c.reads);
    for (size_t i = c.len; i < buf.size(); ++i) EXPECT_EQ(buf[i], '\x5a') << i;  // nothing past the end
  }
  // Fresh words: two reads of 1024 bytes differ.
  std::vector<char> a(1024), b(1024);
  ASSERT_EQ(qlx_ccp_read_hwrng(a.data(), 1024), 0);
  ASSERT_EQ(qlx_ccp_read_hwrng(b.data(), 1024), 0);
  EXPECT_NE(a, b);
}

TEST_F(Hwrng, ZeroWords) {
  // 33 zero words: accepted, stored in place.
  ASSERT_EQ(m_->Ctl("ccp 0 trng zero 33"), 0);
  std::vector<char> buf(1024, '\x5a');
  ASSERT_EQ(qlx_ccp_read_hwrng(buf.data(), 1024), 0);
  for (size_t i = 0; i < 132; ++i) EXPECT_EQ(buf[i], 0) << i;
  size_t nonzero = 0;
  for (size_t i = 132; i < 1024; i += 4) nonzero += (buf[i] | buf[i + 1] | buf[i + 2] | buf[i + 3]) != 0;
  EXPECT_GT(nonzero, 200u);

  // A zero tail word does not count: 33 zero words and a zero tail pass.
  ASSERT_EQ(m_->Ctl("ccp 0 trng zero 34"), 0);
  std::vector<char> tail(135, '\x5a');
  ASSERT_EQ(qlx_ccp_read_hwrng(tail.data(), 135), 0);
  for (char ch : tail) EXPECT_EQ(ch, 0);

  // The 34th zero word ends the call: the words up to it are there, the
  // rest untouched.
  ASSERT_EQ(m_->Ctl("ccp 0 trng zero 34"), 0);
  std::fill(buf.begin(), buf.end(), '\x5a');
  const uint64_t before = Reads();
  testing::internal::CaptureStderr();
  EXPECT_EQ(qlx_ccp_read_hwrng(buf.data(), 1024), -12);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(CountOf(err, "qlx_ccp_read_hwrng"), 1u) << err;
  EXPECT_EQ(CountOf(err, "TRNG generate abnormal"), 1u) << err;
  EXPECT_EQ(Reads() - before, 34u);
  for (size_t i = 0; i < 136; ++i) EXPECT_EQ(buf[i], 0) << i;
  for (size_t i = 136; i < 1024; ++i) EXPECT_EQ(buf[i], '\x5a') << i;
  EXPECT_EQ(qlx_ccp_read_hwrng(nullptr, 4), -22);
}

// The simulator's biased source: each bit 1 with the scripted probability
// (seen in the share of one bits of 64 KiB), until "trng clear"; a
// probability outside [0, 1] is refused and changes nothing.
TEST_F(Hwrng, BiasedSource) {
  struct Case {
    const char *line;
    double ones;  // expected share of one bits; < 0: the line is refused
  };
  const Case cases[] = {{"trng bias 0.75", 0.75}, {"trng bias 0.3", 0.3},  {"trng bias 1", 1.0},
                        {"trng bias 1.5", -1},    {"trng bias -0.1", -1},  {"trng bias nan", -1},
                        {"trng bias x", -1},      {"trng bias", -1},       {"trng clear", 0.5}};
  double last = 0.5;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    const int rc = m_->Ctl(std::string("ccp 0 ") + c.line);
    if (c.ones < 0) {
      EXPECT_EQ(rc, -EINVAL);
    } else {
      EXPECT_EQ(rc, 0);
      last = c.ones;
    }
    std::vector<char> buf(65536);
    ASSERT_EQ(qlx_ccp_read_hwrng(buf.data(), static_cast<uint32_t>(buf.size())), 0);
    uint64_t ones = 0;
    for (char ch : buf) ones += static_cast<uint64_t>(__builtin_popcount(static_cast<uint8_t>(ch)));
    EXPECT_NEAR(static_cast<double>(ones) / (8.0 * buf.size()), last, 0.01);
  }
}

// Without a started co-processor there is no device: -19 at once.
TEST(HwrngNoDevice, FailsAtOnce) {
  char buf[16];
  testing::internal::CaptureStderr();
  EXPECT_EQ(qlx_ccp_read_hwrng(buf, sizeof buf), -19);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(CountOf(err, "no co-processor device for the TRNG"), 1u) << err;
}

}  // namespace
