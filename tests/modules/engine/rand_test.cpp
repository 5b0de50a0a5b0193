// labels: sim
// The engine as OpenSSL's random source on a machine with a co-processor
// TRNG: both modes fill whole buffers from the device; a failing device
// gives 0 and a wiped buffer in normal mode.
#include <openssl/rand.h>

#include <algorithm>

#include "tests/modules/engine/engine_env.h"

namespace qlx::test {
namespace {

[[maybe_unused]] auto *const kEnv =
    ::testing::AddGlobalTestEnvironment(new EngineEnv(SimMachine::DefaultJson(), QLX_ENGINES_DIR));

uint64_t TrngReads() { return SimCcpCounter(EngineEnv::Machine(), 0, "trng_reads"); }

bool AllZero(const uint8_t *p, size_t n) { return std::all_of(p, p + n, [](uint8_t b) { return b == 0; }); }

class EngineRand : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(ENGINE_set_default_RAND(EngineEnv::Engine()), 1); }
  void TearDown() override {
    ENGINE_unregister_RAND(EngineEnv::Engine());
    ASSERT_EQ(RAND_set_rand_method(nullptr), 1);
  }
};

TEST_F(EngineRand, BothModesFillWholeBuffers) {
  const struct {
    const char *cmd;
    size_t len;
  } kCases[] = {{"use_rand_normal_mode", 16},   {"use_rand_normal_mode", 2500}, {"use_rand_normal_mode", 9000},
                {"use_rand_perf_mode", 16},     {"use_rand_perf_mode", 1025},   {"use_rand_perf_mode", 262144}};
  for (const auto &c : kCases) {
    SCOPED_TRACE(std::string(c.cmd) + " " + std::to_string(c.len));
    ASSERT_TRUE(SelectMode(c.cmd));
    Bytes buf(c.len + 32, 0);
    const uint64_t reads = TrngReads();
    ASSERT_EQ(RAND_bytes(buf.data(), static_cast<int>(c.len)), 1);
    EXPECT_GT(TrngReads(), reads);  // the device served
    EXPECT_FALSE(AllZero(buf.data(), 16));
    EXPECT_FALSE(AllZero(buf.data() + c.len - 16, 16));
    EXPECT_TRUE(AllZero(buf.data() + c.len, 32));  // nothing past the request
  }
}

TEST_F(EngineRand, FailingDeviceWipesTheBuffer) {
  ASSERT_TRUE(SelectMode("use_rand_normal_mode"));
  ASSERT_EQ(EngineEnv::Machine().Ctl("ccp 0 trng zero 1000000"), 0);
  Bytes buf(4096, 0xA5);
  testing::internal::CaptureStderr();
  EXPECT_EQ(RAND_bytes(buf.data(), 4096), 0);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("random draw of 4096 bytes failed"), std::string::npos);
  EXPECT_TRUE(AllZero(buf.data(), buf.size()));
  ASSERT_EQ(EngineEnv::Machine().Ctl("ccp 0 trng clear"), 0);
  EXPECT_EQ(RAND_bytes(buf.data(), 4096), 1);
  EXPECT_FALSE(AllZero(buf.data(), buf.size()));
}

}  // namespace
}  // namespace qlx::test
