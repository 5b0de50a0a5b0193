// labels: sim;mp
// Authorisation-code checks against the simulated key-management service
// on firmware builds 2355 and 2356: the whole-index check (right, wrong,
// absent, beyond a type's range, all absent, unified KEK on and off,
// auth_check_runtime) and the KEK trial. Oracles: the simulator's key
// store (keys seeded with known codes) and its command trace.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "qlx_sdf.h"
#include "sdf/sdf_authcheck.h"
#include "sdf/sdf_settings.h"
#include "support/sim_machine.h"
#include "tests/sim/psp_support/psp_client.h"
#include "tests/sim/psp_support/zor_child.h"

namespace {

using qlx::test::SimMachine;
using namespace qlx::test::psp;

const uint8_t kRight[4] = {0xaa, 0xbb, 0xcc, 0xdd};
const uint8_t kWrong[4] = {0xaa, 0xbb, 0xcc, 0xde};
const uint8_t kOther[4] = {0x01, 0x02, 0x03, 0x04};

class SdfAuthCheckSim : public testing::TestWithParam<uint32_t> {
 protected:
  SdfAuthCheckSim() : m_(ZorMachine(GetParam())) {
    const std::string sm2 = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
    const std::string sym = "000102030405060708090a0b0c0d0e0f";
    // Index 5: SM2 pair, RSA signing key and KEK, one code.
    for (const char *id : {"0x0a000005", "0x0b000005", "0x1a000005"}) Seed(id, sm2, "aabbccdd");
    Seed("0x02000005", sym, "aabbccdd");
    // Index 6: an SM2 key with the code, a KEK with another one.
    Seed("0x0a000006", sm2, "aabbccdd");
    Seed("0x02000006", sym, "01020304");
    // Index 8: one key, for the refused code. Index 300: an SM2 key where
    // RSA and Aigis keys lie beyond their range.
    Seed("0x0a000008", sm2, "aabbccdd");
    Seed("0x0b00012c", sm2, "aabbccdd");
  }
  void Seed(const std::string &id, const std::string &mat, const std::string &code) {
    Ctl(m_, "psp km seed 0 " + id + " " + mat + " " + code);
  }
  SimMachine m_;
};

struct Case {
  const char *what;
  bool unified, runtime;
  std::function<int()> call;
  int want;
};

TEST_P(SdfAuthCheckSim, WholeIndexAndKekTrial) {
  EXPECT_EQ(UpInChild([] {
              const Case cases[] = {
                  {"right code", true, false, [] { return check_authcode_valid_slow(nullptr, 5, kRight); }, 0},
                  {"wrong code", true, false, [] { return check_authcode_valid_slow(nullptr, 8, kWrong); },
                   SDR_PRKRERR},
                  {"right code again", true, false, [] { return check_authcode_valid_slow(nullptr, 8, kRight); }, 0},
                  {"all absent", true, false, [] { return check_authcode_valid_slow(nullptr, 7, kRight); },
                   SDR_KEYNOTEXIST},
                  {"beyond range counts as absent", true, false,
                   [] { return check_authcode_valid_slow(nullptr, 300, kRight); }, 0},
                  {"all absent or beyond range", true, false,
                   [] { return check_authcode_valid_slow(nullptr, 301, kRight); }, SDR_KEYNOTEXIST},
                  {"unified KEK on checks the KEK", true, false,
                   [] { return check_authcode_valid_slow(nullptr, 6, kRight); }, SDR_PRKRERR},
                  {"unified KEK off leaves it out", false, false,
                   [] { return check_authcode_valid_slow(nullptr, 6, kRight); }, 0},
                  {"auth_check_runtime passes anything", true, true,
                   [] { return check_authcode_valid_slow(nullptr, 7, kOther); }, 0},
                  {"no code", true, false, [] { return check_authcode_valid_slow(nullptr, 5, nullptr); },
                   SDR_INARGERR},
                  {"KEK trial: right", true, false, [] { return check_kek_authcode_valid(5, kRight); }, 0},
                  {"KEK trial: wrong", true, false, [] { return check_kek_authcode_valid(5, kWrong); }, SDR_PRKRERR},
                  {"KEK trial: right again", true, false, [] { return check_kek_authcode_valid(6, kOther); }, 0},
                  {"KEK trial: absent", true, false, [] { return check_kek_authcode_valid(7, kRight); },
                   SDR_KEYNOTEXIST},
                  {"RSA and Aigis trials pass", true, false,
                   [] {
                     return check_rsa2048_sign_authcode_valid(5, kWrong) |
                            check_rsa2048_encrypt_authcode_valid(5, kWrong) |
                            check_aigis2_sign_authcode_valid(5, kWrong);
                   },
                   0},
              };
              std::string errors;
              for (const Case &c : cases) {
                sdf_set_unified_kek_auth(c.unified ? 1 : 0);
                sdf_set_auth_check_runtime(c.runtime ? 1 : 0);
                const int got = c.call();
                if (got != c.want)
                  errors += std::string(c.what) + ": got " + std::to_string(got) + ", want " +
                            std::to_string(c.want) + "\n";
              }
              return errors;
            }),
            "");
}

TEST_P(SdfAuthCheckSim, WholeIndexCheckIsOneBatchOfFiveOrSix) {
  const size_t before = TraceLines(Ctl(m_, "psp trace 4096"), "sub=0x1127 ").size();
  EXPECT_EQ(UpInChild([] {
              sdf_set_unified_kek_auth(0);
              if (check_authcode_valid_slow(nullptr, 5, kRight) != 0) return std::string("off");
              sdf_set_unified_kek_auth(1);
              if (check_authcode_valid_slow(nullptr, 5, kRight) != 0) return std::string("on");
              sdf_set_auth_check_runtime(1);
              if (check_authcode_valid_slow(nullptr, 5, kWrong) != 0) return std::string("runtime");
              return std::string();
            }),
            "");
  const auto lines = TraceLines(Ctl(m_, "psp trace 4096"), "sub=0x1127 ");
  ASSERT_EQ(lines.size(), before + 2);  // nothing sent while auth_check_runtime is on
}

INSTANTIATE_TEST_SUITE_P(Builds, SdfAuthCheckSim, testing::Values(2355u, 2356u));

}  // namespace
