// labels: sim
// The key destruction batch and the clearing of key classes against the
// simulated firmware. Oracles: the firmware's store dump (which keys are
// left), its command trace (commands, map-table entries), the root-key
// image file and the heap's live-block count.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "psp/psp_config.h"
#include "qlx_zor_keys.h"
#include "tests/lib/zor/zor_machine.h"

namespace {

using namespace qlx::test::zor;

constexpr uint32_t kSub = 0x1106;
constexpr uint8_t kTypes[] = {0x02, 0x0A, 0x0B, 0x1A, 0x1B, 0x1E, 0x82, 0x84,
                              0x85, 0x86, 0x87, 0x89, 0x8F, 0x90, 0x91, 0x9F};
constexpr uint64_t k2M = 2ull << 20, k1G = 1ull << 30;

zor_auth_info Sys() {
  zor_auth_info a{};
  a.type = ZOR_AUTH_SYSTEM;
  const uint8_t code[4] = {0x0a, 0x0b, 0x0c, 0x0d};
  memcpy(a.code, code, 4);
  return a;
}

zor_auth_info Own(uint8_t first) {
  zor_auth_info a{};
  a.type = ZOR_AUTH_OWN;
  a.code[0] = first;
  return a;
}

// A started machine with its system authorisation and one key (index 1)
// of every type the firmware knows; the heap's page size as asked.
class Machine {
 public:
  Machine(Mode mode, uint32_t fw, int model = 4, uint64_t page = k2M) {
    err_ = zm_.Start(mode, fw, model);
    if (!err_.empty()) return;
    zm_.Ctl("psp km sysauth 0 0a0b0c0d");
    for (uint8_t t : kTypes)
      zm_.Ctl("psp km seed 0 " + std::to_string(ZOR_KEY_ID(t, 1)) + " 00112233445566778899aabbccddeeff 01000000");
    page_ = g_psp_config->heap.page_size;
    g_psp_config->heap.page_size = page;
    live_ = ZorMachine::Live();
  }
  ~Machine() {
    if (err_.empty()) g_psp_config->heap.page_size = page_;
  }
  const std::string &err() const { return err_; }
  ZorMachine &zm() { return zm_; }
  uint64_t live() const { return live_; }
  // Left: the key ids the store still holds (device keys and vid 0's).
  std::set<uint32_t> Left() {
    std::set<uint32_t> ids;
    std::istringstream in(zm_.Ctl("psp km dump"));
    for (std::string l; std::getline(in, l);) {
      const size_t k = l.find("key=0x");
      if (k != std::string::npos && (l.rfind("device", 0) == 0 || l.rfind("vid=0 ", 0) == 0))
        ids.insert(static_cast<uint32_t>(std::stoul(l.substr(k + 4), nullptr, 16)));
    }
    return ids;
  }

 private:
  ZorMachine zm_;
  std::string err_;
  uint64_t page_ = 0, live_ = 0;
};

// Every seeded key and both device keys, less the types |gone| (every
// index) and the device keys |dev_gone|.
std::set<uint32_t> Expect(std::initializer_list<uint8_t> gone, std::initializer_list<uint8_t> dev_gone) {
  std::set<uint32_t> ids{0x0A000000, 0x0B000000};
  for (uint8_t t : kTypes) ids.insert(ZOR_KEY_ID(t, 1));
  for (uint8_t t : gone) ids.erase(ZOR_KEY_ID(t, 1));
  for (uint8_t t : dev_gone) ids.erase(ZOR_KEY_ID(t, 0));
  return ids;
}

struct ClearCase {
  const char *name;
  uint32_t flags, fw;
  int model;
  uint64_t page;
  Mode mode;
  int result;
  size_t commands;
  std::set<uint32_t> left;
  bool image;
};

// The classes and their gates: which keys a call leaves (the table names
// the types each count leaves behind), how many commands it sends, and
// whether it leaves a root-key image behind.
TEST(ZorClear, ClassesFollowFirmwareModelPageSizeAndGuest) {
  const ClearCase cases[] = {
      {"flags 0", 0, 2400, 4, k2M, Mode::kLegacy, 0, 0, Expect({}, {}), false},
      {"dev 2094: 0x0B only", 1, 2094, 4, k2M, Mode::kLegacy, 0, 1, Expect({}, {0x0B}), true},
      {"dev 2095: 0x0B, 0x0A", 1, 2095, 4, k2M, Mode::kOffset, 0, 1, Expect({}, {0x0B, 0x0A}), true},
      {"intl 1867: 3 types", 2, 1867, 4, k2M, Mode::kLegacy, 0, 1, Expect({0x02, 0x0A, 0x0B}, {}), true},
      {"intl 2400 model 4: 6 types", 2, 2400, 4, k2M, Mode::kOffset, 0, 1,
       Expect({0x02, 0x0A, 0x0B, 0x1A, 0x1B, 0x1E}, {}), true},
      {"intl 2400 model 3: 5 types (0x1E left)", 2, 2400, 3, k2M, Mode::kLegacy, 0, 1,
       Expect({0x02, 0x0A, 0x0B, 0x1A, 0x1B}, {}), true},
      {"intl 2351 model 4: 5 types", 2, 2351, 4, k2M, Mode::kGuest, 0, 1, Expect({0x02, 0x0A, 0x0B, 0x1A, 0x1B}, {}),
       true},
      {"app 2000 host 1 GiB pages: 9 types", 4, 2000, 4, k1G, Mode::kLegacy, 0, 1,
       Expect({0x82, 0x89, 0x84, 0x86, 0x90, 0x85, 0x87, 0x8F, 0x91}, {}), false},
      {"app 2000 guest 1 GiB pages: 5 types", 4, 2000, 4, k1G, Mode::kGuest, 0, 1,
       Expect({0x82, 0x89, 0x84, 0x86, 0x90}, {}), false},
      {"app 2000 host 2 MiB pages: 5 types", 4, 2000, 4, k2M, Mode::kOffset, 0, 1,
       Expect({0x82, 0x89, 0x84, 0x86, 0x90}, {}), false},
      {"app 2068 host 1 GiB pages: 5 types", 4, 2068, 4, k1G, Mode::kLegacy, 0, 1,
       Expect({0x82, 0x89, 0x84, 0x86, 0x90}, {}), false},
      {"app 1936: refused", 4, 1936, 4, k2M, Mode::kLegacy, -1, 0, Expect({}, {}), false},
      {"all 1900: refused at the device class", 7, 1900, 4, k2M, Mode::kLegacy, -1, 0, Expect({}, {}), false},
      {"all 2400", 7, 2400, 4, k2M, Mode::kOffset, 0, 3,
       Expect({0x02, 0x0A, 0x0B, 0x1A, 0x1B, 0x1E, 0x82, 0x89, 0x84, 0x86, 0x90}, {0x0A, 0x0B}), true},
  };
  for (const ClearCase &c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + ModeName(c.mode));
    Machine m(c.mode, c.fw, c.model, c.page);
    ASSERT_EQ(m.err(), "");
    const size_t before = m.zm().CountSub(kSub);
    const zor_auth_info sys = Sys();
    EXPECT_EQ(zor_clear_all_keys(&sys, c.flags), c.result);
    EXPECT_EQ(m.zm().CountSub(kSub) - before, c.commands);
    EXPECT_EQ(m.Left(), c.left);
    EXPECT_EQ(m.zm().Exists(ZOR_ROOTKEY_IMG), c.image);
    if (c.commands > 0) {
      EXPECT_EQ(Field(m.zm().LastLine(kSub), "map"), c.mode == Mode::kGuest ? 1 : 0);
    }
    EXPECT_EQ(ZorMachine::Live(), m.live());
  }
}

// A batch the firmware accepts whose third request fails: its code is the
// result and the log names the type, the batch result, position 2 and the
// code. (Index-0 requests of a type without a device key answer 40.)
TEST(ZorClear, FirstFailedRequestIsReportedAndReturned) {
  Machine m(Mode::kLegacy, 2400);
  ASSERT_EQ(m.err(), "");
  const zor_auth_info sys = Sys();
  const uint8_t all[] = {0x82, 0x84}, dev[] = {0x89};
  int r = 0;
  const std::string err = StderrOf([&] { r = __zor_clear_keys_by_type(&sys, all, 2, dev, 1); });
  EXPECT_EQ(r, 40);
  EXPECT_NE(err.find("clear key for type 0x89 failed with 0, return_code[2]: 40"), std::string::npos) << err;
  EXPECT_EQ(m.Left(), Expect({0x82, 0x84}, {}));
  // A wrong system authorisation: the first request's type and code.
  zor_auth_info bad = Sys();
  bad.code[3] = 0;
  const std::string e2 = StderrOf([&] { r = __zor_clear_keys_by_type(&bad, all, 2, nullptr, 0); });
  EXPECT_EQ(r, 37);
  EXPECT_NE(e2.find("clear key for type 0x82 failed with 0, return_code[0]: 37"), std::string::npos) << e2;
  // A transport failure: its result, position 0.
  m.zm().Ctl("psp km status 0x1106 1 17");
  const std::string e3 = StderrOf([&] { r = __zor_clear_keys_by_type(&sys, all, 2, nullptr, 0); });
  EXPECT_EQ(r, -17);
  EXPECT_NE(e3.find("clear key for type 0x82 failed with -17, return_code[0]: 0"), std::string::npos) << e3;
  // Refusals before any command.
  const size_t before = m.zm().CountSub(kSub);
  EXPECT_EQ(__zor_clear_keys_by_type(nullptr, all, 2, dev, 1), -2);
  EXPECT_EQ(__zor_clear_keys_by_type(&sys, all, 0, nullptr, 5), -5);
  EXPECT_EQ(m.zm().CountSub(kSub), before);
  EXPECT_EQ(ZorMachine::Live(), m.live());
}

class ZorDestroy : public ::testing::TestWithParam<Mode> {};

// Per-key statuses of one batch: cleared first, then the firmware's; an
// internal key destroyed leaves a root-key image, application keys alone
// do not; a transport failure leaves every status 0.
TEST_P(ZorDestroy, StatusesImageAndTransportFailure) {
  Machine m(GetParam(), 2400);
  ASSERT_EQ(m.err(), "");
  zor_key_destroy_req r[3] = {{-9, ZOR_KEY_ID(0x82, 1), Own(1)},   // destroyed under its own code
                              {-9, ZOR_KEY_ID(0x84, 1), Own(2)},   // wrong code: 37
                              {-9, ZOR_KEY_ID(0x86, 7), Own(1)}};  // no such key: 15
  ASSERT_EQ(zor_key_destroy_batch(r, 3), 0);
  EXPECT_EQ(r[0].status, 0);
  EXPECT_EQ(r[1].status, 37);
  EXPECT_EQ(r[2].status, 15);
  EXPECT_EQ(Field(m.zm().LastLine(kSub), "map"), GetParam() == Mode::kGuest ? 1 : 0);
  EXPECT_FALSE(m.zm().Exists(ZOR_ROOTKEY_IMG));
  EXPECT_EQ(m.Left(), Expect({0x82}, {}));

  zor_key_destroy_req k{-9, ZOR_KEY_ID(0x02, 1), Own(1)};
  ASSERT_EQ(zor_key_destroy_batch(&k, 1), 0);
  EXPECT_EQ(k.status, 0);
  EXPECT_TRUE(m.zm().Exists(ZOR_ROOTKEY_IMG));

  zor_key_destroy_req t[2] = {{-9, ZOR_KEY_ID(0x85, 1), Own(1)}, {-9, ZOR_KEY_ID(0x87, 1), Own(1)}};
  m.zm().Ctl("psp km status 0x1106 1 17");
  EXPECT_EQ(zor_key_destroy_batch(t, 2), -17);
  EXPECT_EQ(t[0].status, 0);
  EXPECT_EQ(t[1].status, 0);
  EXPECT_EQ(ZorMachine::Live(), m.live());
}

// Refusals before any command; NULL requests are refused, not followed.
TEST_P(ZorDestroy, Refusals) {
  Machine m(GetParam(), 2400);
  ASSERT_EQ(m.err(), "");
  std::vector<zor_key_destroy_req> r(129, zor_key_destroy_req{-9, ZOR_KEY_ID(0x82, 1), Own(1)});
  const size_t before = m.zm().CountSub(kSub);
  const std::string err = StderrOf([] { EXPECT_EQ(zor_key_destroy_batch(nullptr, 1), -2); });
  EXPECT_NE(err.find("reqs is null pointer"), std::string::npos) << err;
  EXPECT_EQ(zor_key_destroy_batch(r.data(), 0), -13);
  EXPECT_EQ(zor_key_destroy_batch(r.data(), 129), -6);
  EXPECT_EQ(r[0].status, -9);
  EXPECT_EQ(m.zm().CountSub(kSub), before);
  // 128 requests go in one command.
  ASSERT_EQ(zor_key_destroy_batch(r.data(), 128), 0);
  EXPECT_EQ(m.zm().CountSub(kSub), before + 1);
  EXPECT_EQ(r[0].status, 0);
  EXPECT_EQ(r[127].status, 15);
}

INSTANTIATE_TEST_SUITE_P(Modes, ZorDestroy, ::testing::Values(Mode::kOffset, Mode::kLegacy, Mode::kGuest),
                         [](const auto &i) { return std::string(ModeName(i.param)); });

}  // namespace
