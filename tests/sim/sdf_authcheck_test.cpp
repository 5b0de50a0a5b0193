// labels: sim;mp
// Authorisation-code checks against the simulated key-management service
// on firmware builds 2355 and 2356: the whole-index check (right, wrong,
// absent, beyond a type's range, all absent, unified KEK on and off,
// auth_check_runtime), the trial checkers (KEK, SM2 signing, SM2
// decryption on both decryption paths: optimize_nc on and off) and the
// per-type check with the session's grants. Oracles: the simulator's key
// store (keys seeded with known codes) and its command trace.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <functional>
#include <memory>
#include <string>
#include <tuple>

#include "qlx_config.h"
#include "qlx_sdf.h"
#include "qlx_zor_dev.h"
#include "sdf/sdf_authcheck.h"
#include "sdf/sdf_authcode.h"
#include "sdf/sdf_keys.h"
#include "sdf/sdf_records.h"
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

// SeedKeys: the keys of every test here, each with a known code.
void SeedKeys(const SimMachine &m) {
  auto Seed = [&m](const std::string &id, const std::string &mat, const std::string &code) {
    Ctl(m, "psp km seed 0 " + id + " " + mat + " " + code);
  };
  {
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
}

class SdfAuthCheckSim : public testing::TestWithParam<uint32_t> {
 protected:
  SdfAuthCheckSim() : m_(ZorMachine(GetParam())) { SeedKeys(m_); }
  SimMachine m_;
};

struct Case {
  const char *what;
  bool unified, runtime;
  std::function<int()> call;
  int want;
};

// RunTable: each case with its switches; "" or what differed.
std::string RunTable(const Case *cases, size_t n) {
  std::string errors;
  for (size_t i = 0; i < n; ++i) {
    const Case &c = cases[i];
    sdf_set_unified_kek_auth(c.unified ? 1 : 0);
    sdf_set_auth_check_runtime(c.runtime ? 1 : 0);
    const int got = c.call();
    if (got != c.want)
      errors += std::string(c.what) + ": got " + std::to_string(got) + ", want " + std::to_string(c.want) + "\n";
  }
  sdf_set_auth_check_runtime(0);
  return errors;
}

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
              return RunTable(cases, std::size(cases));
            }),
            "");
}

// The whole-index check asks the first key type alone and, once a key
// has taken the code, the remaining types in one batch: two commands for
// a right code whose first type is present; one for a wrong code (the
// first present key refuses it, the firmware counts it once); none while
// auth_check_runtime is on.
TEST_P(SdfAuthCheckSim, WholeIndexCheckAsksTheFirstKeyThenTheRestInOneBatch) {
  const size_t before = TraceLines(Ctl(m_, "psp trace 4096"), "sub=0x1127 ").size();
  EXPECT_EQ(UpInChild([] {
              sdf_set_unified_kek_auth(0);
              if (check_authcode_valid_slow(nullptr, 5, kRight) != 0) return std::string("off");
              sdf_set_unified_kek_auth(1);
              if (check_authcode_valid_slow(nullptr, 5, kRight) != 0) return std::string("on");
              if (check_authcode_valid_slow(nullptr, 8, kWrong) != SDR_PRKRERR) return std::string("wrong");
              sdf_set_auth_check_runtime(1);
              if (check_authcode_valid_slow(nullptr, 5, kWrong) != 0) return std::string("runtime");
              return std::string();
            }),
            "");
  const auto lines = TraceLines(Ctl(m_, "psp trace 4096"), "sub=0x1127 ");
  ASSERT_EQ(lines.size(), before + 5);
}

// The simulated firmware starts with the factory system code, which the
// default system password derives to at index 0: it opens the first
// change of the system code; another password's code does not.
TEST_P(SdfAuthCheckSim, DefaultSystemPasswordOpensTheFactoryCode) {
  EXPECT_EQ(UpInChild([] {
              auto sys = [](const char *password, zor_auth_info *a) {
                uint8_t code[4];
                const int rc = calculate_authcode_from_password(reinterpret_cast<const uint8_t *>(password),
                                                                static_cast<uint32_t>(std::strlen(password)), code, 0,
                                                                10);
                (void)fill_auth_info(a, code);
                a->type = ZOR_AUTH_SYSTEM;
                return rc;
              };
              zor_auth_info def{}, other{}, next{};
              if (sys(g_default_sys_password, &def) != 0 || sys("87654321", &other) != 0 ||
                  sys("a new password", &next) != 0)
                return std::string("derivation");
              if (int x = zor_change_sysauth(0, &other, &next); x != -37)
                return "another password's code: " + std::to_string(x);
              if (int x = zor_change_sysauth(0, &def, &next); x != 0) return "default password: " + std::to_string(x);
              return std::string();
            }),
            "");
}

INSTANTIATE_TEST_SUITE_P(Builds, SdfAuthCheckSim, testing::Values(2355u, 2356u));

// Firmware build and the optimize_nc switch (off: the firmware decrypts
// whole ciphertexts; on: it multiplies C1 and the library checks C3).
class SdfAuthTrialSim : public testing::TestWithParam<std::tuple<uint32_t, bool>> {
 protected:
  SdfAuthTrialSim() : m_(ZorMachine(std::get<0>(GetParam()))) {
    SeedKeys(m_);
    Ctl(m_, "psp km lockout 1000");  // refused codes here are deliberate
    if (!NcOn()) std::ofstream(m_.Sys(QLX_CONFIG_PATH)) << R"({"optimize_nc": "off", "balance_policy": "cis"})" << "\n";
  }
  bool NcOn() const { return std::get<1>(GetParam()); }
  // Runs |cases| in a child that checks the switch reads as intended.
  std::string RunCases(const std::function<std::string()> &cases) {
    const bool on = NcOn();
    return UpInChild([=] {
      if (qlx_optimize_nc_enabled() != (on ? 1 : 0)) return std::string("optimize_nc did not read as set");
      sdf_set_unified_kek_auth(1);
      sdf_set_auth_check_runtime(0);
      return cases();
    });
  }
  size_t Sent(const char *sub) { return TraceLines(Ctl(m_, "psp trace 4096"), sub).size(); }
  const char *DecryptSub() const { return NcOn() ? "sub=0x1119 " : "sub=0x110c "; }
  SimMachine m_;
};

struct SessionFree {
  void operator()(sdf_session_handle *s) const { sdf_session_free(s); }
};

TEST_P(SdfAuthTrialSim, SigningAndDecryptionTrials) {
  EXPECT_EQ(RunCases([] {
              const Case cases[] = {
                  {"sign: right", true, false, [] { return check_isk_sign_authcode_valid(5, kRight); }, 0},
                  {"sign: wrong", true, false, [] { return check_isk_sign_authcode_valid(5, kWrong); }, SDR_PRKRERR},
                  {"sign: absent", true, false, [] { return check_isk_sign_authcode_valid(7, kRight); },
                   SDR_KEYNOTEXIST},
                  {"sign: another index", true, false, [] { return check_isk_sign_authcode_valid(6, kRight); }, 0},
                  {"decrypt: right", true, false, [] { return check_isk_encrypt_authcode_valid(5, kRight); }, 0},
                  {"decrypt: wrong", true, false, [] { return check_isk_encrypt_authcode_valid(5, kWrong); },
                   SDR_PRKRERR},
                  {"decrypt: absent", true, false, [] { return check_isk_encrypt_authcode_valid(6, kRight); },
                   SDR_KEYNOTEXIST},
                  {"decrypt: index 300", true, false, [] { return check_isk_encrypt_authcode_valid(300, kRight); }, 0},
              };
              return RunTable(cases, std::size(cases));
            }),
            "");
}

// The per-type check without grants: each type's trial, the bounds, and
// auth_check_runtime before the type.
TEST_P(SdfAuthTrialSim, PerTypeCheckRunsTheTypesTrial) {
  EXPECT_EQ(RunCases([] {
              const Case cases[] = {
                  {"KEK right", true, false, [] { return check_authcode_valid(nullptr, 2, 6, kOther); }, 0},
                  {"KEK wrong", true, false, [] { return check_authcode_valid(nullptr, 2, 6, kRight); }, SDR_PRKRERR},
                  {"SM2 sign right", true, false, [] { return check_authcode_valid(nullptr, 10, 8, kRight); }, 0},
                  {"SM2 sign wrong", true, false, [] { return check_authcode_valid(nullptr, 10, 8, kWrong); },
                   SDR_PRKRERR},
                  {"SM2 encrypt right", true, false, [] { return check_authcode_valid(nullptr, 11, 5, kRight); }, 0},
                  {"SM2 encrypt absent", true, false, [] { return check_authcode_valid(nullptr, 11, 8, kRight); },
                   SDR_KEYNOTEXIST},
                  {"RSA and Aigis pass any code", true, false,
                   [] {
                     return check_authcode_valid(nullptr, 26, 5, kWrong) | check_authcode_valid(nullptr, 27, 9, kWrong) |
                            check_authcode_valid(nullptr, 30, 5, kWrong);
                   },
                   0},
                  {"index above 4096", true, true, [] { return check_authcode_valid(nullptr, 3, 4097, kRight); },
                   SDR_KEYERR},
                  {"runtime on before the type", true, true,
                   [] { return check_authcode_valid(nullptr, 3, 5, kWrong); }, 0},
                  {"unknown type", true, false, [] { return check_authcode_valid(nullptr, 3, 5, kRight); },
                   SDR_KEYTYPEERR},
                  {"no code", true, false, [] { return check_authcode_valid(nullptr, 10, 5, nullptr); },
                   SDR_INARGERR},
              };
              return RunTable(cases, std::size(cases));
            }),
            "");
}

// A grant with the same code answers without a firmware request; one with
// another code is cleared and the trial decides.
TEST_P(SdfAuthTrialSim, GrantsShortCutTheTrial) {
  const size_t sign = Sent("sub=0x110a "), dec = Sent(DecryptSub());
  EXPECT_EQ(RunCases([] {
              std::unique_ptr<sdf_session_handle, SessionFree> s(sdf_session_alloc());
              if (!s) return std::string("session");
              auto grant = [&](int kind, uint32_t index, const uint8_t *code) {
                std::memcpy(&s->auth[kind].code[index], code, 4);
                set_bitmap_status(s->auth[kind].granted, index, 1);
              };
              grant(SDF_AUTH_SM2_SIGN, 5, kRight);
              grant(SDF_AUTH_SM2_SIGN, 8, kRight);
              grant(SDF_AUTH_SM2_ENC, 5, kOther);
              if (check_authcode_valid(s.get(), 10, 5, kRight) != 0) return std::string("granted code");
              if (check_authcode_valid(s.get(), 10, 8, kWrong) != SDR_PRKRERR) return std::string("wrong code");
              if (get_bitmap_status(s->auth[SDF_AUTH_SM2_SIGN].granted, 8)) return std::string("grant kept");
              if (check_authcode_valid(s.get(), 11, 5, kRight) != 0) return std::string("trial after differing grant");
              if (get_bitmap_status(s->auth[SDF_AUTH_SM2_ENC].granted, 5)) return std::string("differing grant kept");
              if (!get_bitmap_status(s->auth[SDF_AUTH_SM2_SIGN].granted, 5)) return std::string("same grant lost");
              return std::string();
            }),
            "");
  EXPECT_EQ(Sent("sub=0x110a "), sign + 1);  // index 8 only
  EXPECT_EQ(Sent(DecryptSub()), dec + 1);
}

// A decryption call that fails as a whole opens nothing, whatever its
// result; the request's own answer of an opened key does.
TEST_P(SdfAuthTrialSim, FailedDecryptionCallOpensNothing) {
  const std::string sub = NcOn() ? "0x1119" : "0x110C";
  const SimMachine *m = &m_;
  EXPECT_EQ(RunCases([m, sub] {
              std::string errors;
              for (int st : {22, 28, 37}) {
                Ctl(*m, "psp km status " + sub + " 1 " + std::to_string(st));
                if (check_isk_encrypt_authcode_valid(5, kRight) == 0)
                  errors += "frame status " + std::to_string(st) + " opened the key\n";
              }
              if (check_isk_encrypt_authcode_valid(5, kRight) != 0) errors += "the next call failed\n";
              return errors;
            }),
            "");
}

INSTANTIATE_TEST_SUITE_P(BuildsAndPaths, SdfAuthTrialSim,
                         testing::Combine(testing::Values(2355u, 2356u), testing::Bool()));

}  // namespace
