// labels: sim
// Virtual key-manager instances against the simulated firmware in offset
// and legacy mode on the host (the transport keeps these commands from
// guests). Oracles: the firmware's store dump (instances with their mode
// and label), its command trace (PSP command id, buffer size) and the
// heap's live-block count.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qlx_vzor.h"
#include "tests/lib/zor/zor_machine.h"

namespace {

using namespace qlx::test::zor;

// Runs each test in offset and in legacy mode, on a machine started anew in SetUp. A test calls
// the vzor functions and compares their return codes with what the firmware recorded. live_ is
// read after Start, so blocks the machine holds by then are part of the baseline; TearDown expects
// the same count once the test's own vectors are gone.
class ZorVzor : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    ASSERT_EQ(zm_.Start(GetParam()), "");
    live_ = ZorMachine::Live();
  }
  void TearDown() override { EXPECT_EQ(ZorMachine::Live(), live_); }
  bool Offset() const { return GetParam() == Mode::kOffset; }
  std::string Dump() { return zm_.Ctl("psp km dump"); }
  // An unchanged sum across a call shows that it sent neither subcommand.
  size_t Sent() { return zm_.CountSub(0x900) + zm_.CountSub(0x903); }

  ZorMachine zm_;
  uint64_t live_ = 0;
};

TEST_P(ZorVzor, CreateRefusalsComeFirst) {
  uint16_t vid = 0;
  std::vector<uint8_t> cfg(VZOR_CONFIG_LEN, 0);
  // 65 is refused with -5 and 64 is accepted further down, so the pair pins the limit of this byte
  // from both sides.
  cfg[0] = 65;
  const size_t before = Sent();
  // Mode 2 is bad in both calls, which exposes the order of the checks: a null vid pointer gives
  // -2 before the mode gets its -52.
  EXPECT_EQ(vzor_create(2, nullptr, nullptr, nullptr), -2);
  EXPECT_EQ(vzor_create(2, nullptr, &vid, nullptr), -52);
  EXPECT_EQ(ZorMachine::Live(), live_);
  EXPECT_EQ(vzor_create(0, cfg.data(), &vid, "x"), -5);
  EXPECT_EQ(Sent(), before);
  EXPECT_EQ(vid, 0u);
  cfg[0] = 64;
  ASSERT_EQ(vzor_create(1, cfg.data(), &vid, nullptr), 0);
  EXPECT_EQ(vid, 1u);
  EXPECT_NE(Dump().find("instance vid=1 mode=1 label=\n"), std::string::npos) << Dump();
  const std::string line = zm_.LastLine(0x900);
  EXPECT_EQ(Field(line, "id"), Offset() ? 0x122 : 0x120) << line;
}

TEST_P(ZorVzor, LabelGateAndVidFromTheAnswer) {
  uint16_t vid = 0;
  // 2293 and 2294 sit on either side of the label gate. Below it the call still succeeds and the
  // label is dropped, so "first" must be missing from the dump.
  zm_.SetFw(2293);
  const std::string err = StderrOf([&] { EXPECT_EQ(vzor_create(0, nullptr, &vid, "first"), 0); });
  EXPECT_NE(err.find("current fw_version doesn't support the vid label, ignore it"), std::string::npos) << err;
  EXPECT_EQ(vid, 1u);
  zm_.SetFw(2294);
  ASSERT_EQ(vzor_create(0, nullptr, &vid, "second"), 0);
  EXPECT_EQ(vid, 2u);
  const std::string d = Dump();
  EXPECT_NE(d.find("instance vid=1 mode=0 label=\n"), std::string::npos) << d;
  EXPECT_NE(d.find("instance vid=2 mode=0 label=second\n"), std::string::npos) << d;
  // A destroyed VID is free again; a second destruction is the firmware's 51.
  ASSERT_EQ(vzor_destroy_by_vid(1), 0);
  EXPECT_EQ(vzor_destroy_by_vid(1), -51);
  // VID 2 is still in use, so getting 1 shows that the freed number is taken again instead of 3.
  ASSERT_EQ(vzor_create(0, nullptr, &vid, nullptr), 0);
  EXPECT_EQ(vid, 1u);
}

TEST_P(ZorVzor, UsageOfOneAndOfAll) {
  uint16_t vid = 0;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(vzor_create(0, nullptr, &vid, nullptr), 0);
  zm_.Ctl("psp km seed 2 " + std::to_string(0x82000001u) + " 00112233445566778899aabbccddeeff 01000000");
  // The four extra bytes are a guard: they must still read 0xEE after the call.
  std::vector<uint8_t> one(VZOR_KEY_USAGE_LEN + 4, 0xEE);
  ASSERT_EQ(vzor_get_key_usage_by_vid(2, one.data()), 0);
  uint32_t total;
  memcpy(&total, one.data(), 4);
  EXPECT_EQ(total, 1u);
  EXPECT_EQ(std::vector<uint8_t>(one.end() - 4, one.end()), std::vector<uint8_t>(4, 0xEE));
  EXPECT_EQ(vzor_get_key_usage_by_vid(2, nullptr), -2);

  // A null buffer asks for the size, and the 5 passed in is replaced. 992 fits 8 leading bytes and
  // three records of 328.
  uint32_t len = 5;
  ASSERT_EQ(vzor_get_all_key_usage(nullptr, &len), 0);
  EXPECT_EQ(len, 992u);
  const std::string line = zm_.LastLine(0x903);
  EXPECT_EQ(Field(line, "size"), 21024) << line;
  EXPECT_EQ(Field(line, "id"), Offset() ? 0x122 : 0x120) << line;
  std::vector<uint8_t> all(992, 0xEE);
  // One byte short of 992 must leave both the length and the buffer as they were.
  len = 991;
  EXPECT_EQ(vzor_get_all_key_usage(all.data(), &len), -5);
  EXPECT_EQ(len, 991u);
  EXPECT_EQ(all, std::vector<uint8_t>(992, 0xEE));
  len = 992;
  ASSERT_EQ(vzor_get_all_key_usage(all.data(), &len), 0);
  EXPECT_EQ(len, 992u);
  EXPECT_EQ(all[2], 3);
  EXPECT_EQ(all[8], 1);  // the first record names VID 1
  EXPECT_EQ(vzor_get_all_key_usage(all.data(), nullptr), -2);
}

// An answer counting more than the area's 64 records: -6, nothing copied.
TEST_P(ZorVzor, AllUsageCountBeyondTheArea) {
  // The buffer is larger than the whole area, so -6 cannot stem from a short length.
  std::vector<uint8_t> all(VZOR_ALL_USAGE_AREA + 400, 0xEE);
  uint32_t len = static_cast<uint32_t>(all.size());
  zm_.Ctl("psp km overlong 0x903 on");
  EXPECT_EQ(vzor_get_all_key_usage(all.data(), &len), -6);
  EXPECT_EQ(vzor_get_all_key_usage(nullptr, &len), -6);
  zm_.Ctl("psp km overlong 0x903 off");
  EXPECT_EQ(len, all.size());
  EXPECT_EQ(all, std::vector<uint8_t>(all.size(), 0xEE));
}

INSTANTIATE_TEST_SUITE_P(Modes, ZorVzor, ::testing::Values(Mode::kOffset, Mode::kLegacy),
                         [](const auto &i) { return std::string(ModeName(i.param)); });

}  // namespace
