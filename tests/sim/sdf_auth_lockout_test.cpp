// labels: sim;mp
// The firmware's bad-code count against wrong passwords: one wrong
// password given to SDF_GetPrivateKeyAccessRight counts once, whatever
// the number of keys at the index, so the store locks (SDR_EXT_DAPROTECT
// for every process) only after as many wrong passwords as the firmware's
// lock-out allows. Both checks: the whole-index check (firmware 2356) and
// the trial checks (2355). Oracles: the simulated firmware's count (its
// lock-out answer) and codes computed here with OpenSSL's SM3.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <string>
#include <tuple>
#include <vector>

#include "qlx_sdf.h"
#include "support/multiproc.h"
#include "tests/sim/sdf_open_support.h"

namespace {

using qlx::test::SimMachine;
using namespace qlx::test::sdf;

constexpr int kLockout = 4;  // the firmware's wrong codes before it locks
constexpr uint32_t kIndex = 20;

std::string CodeHexOf(const std::string &pwd) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(pwd.data(), pwd.size(), md, &n, EVP_sm3(), nullptr);
  static const char d[] = "0123456789abcdef";
  std::string h;
  for (unsigned i = 0; i < 4; ++i) h += std::string{d[md[i] >> 4], d[md[i] & 15]};
  return h;
}

uint8_t *Pw(const std::string &p) { return reinterpret_cast<uint8_t *>(const_cast<char *>(p.data())); }

// Firmware build x keys at the index (1 to 3: SM2 signing, SM2
// encryption, RSA signing, all under one password).
class SdfAuthLockout : public testing::TestWithParam<std::tuple<uint32_t, int>> {
 protected:
  SdfAuthLockout() : m_(SdfMachine(std::get<0>(GetParam()), false)) {
    WriteFile(m_, "/etc/qlx_config", GoodConfig("cis", "off"));
    const std::string code = CodeHexOf("right-password");
    const char *ids[] = {"0x0a000014", "0x0b000014", "0x1a000014"};
    const std::string sm2 = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
    std::string r;
    for (int i = 0; i < std::get<1>(GetParam()); ++i)
      EXPECT_EQ(m_.Ctl(std::string("psp km seed 0 ") + ids[i] + " " + sm2 + " " + code, &r), 0) << ids[i];
    EXPECT_EQ(m_.Ctl("psp km lockout " + std::to_string(kLockout), &r), 0);
  }
  SimMachine m_;
};

std::string Hex32(int v) {
  char b[16];
  snprintf(b, sizeof b, "0x%x", static_cast<unsigned>(v));
  return b;
}

// In a process of its own: |wrong| wrong passwords in a row, then the
// right one, each in a session of its own; the right one is expected to
// be refused as locked when |locked| is set. "" or what differed.
std::string Attempts(int wrong, bool locked) {
  return InChild([=]() -> std::string {
    void *d = nullptr;
    if (SDF_OpenDevice(&d) != SDR_OK) return "open";
    std::string errors;
    for (int a = 1; a <= wrong + 1; ++a) {
      const bool right = a == wrong + 1;
      const int want = !right ? SDR_PRKRERR : locked ? SDR_EXT_DAPROTECT : SDR_OK;
      const std::string pwd = right ? "right-password" : "wrong-password-" + std::to_string(a);
      void *s = nullptr;
      if (SDF_OpenSession(d, &s) != SDR_OK) return errors + "session";
      const int rc = SDF_GetPrivateKeyAccessRight(s, kIndex, Pw(pwd), static_cast<uint32_t>(pwd.size()));
      SDF_CloseSession(s);
      if (rc != want)
        errors += "attempt " + std::to_string(a) + (right ? " (right)" : "") + ": got " + Hex32(rc) + ", want " +
                  Hex32(want) + "\n";
    }
    SDF_CloseDevice(d);
    return errors;
  });
}

TEST_P(SdfAuthLockout, AWrongPasswordCountsOnce) {
  // Fewer wrong passwords than the lock-out allows: each is refused as
  // wrong, and the right one then opens the keys (and clears the count).
  EXPECT_EQ(Attempts(kLockout - 1, false), "");
  EXPECT_EQ(Attempts(kLockout - 1, false), "") << "after the right password";
  // As many as it allows: each still refused as wrong; then the store is
  // locked, for the right password too, until it is unlocked.
  EXPECT_EQ(Attempts(kLockout, true), "");
  std::string r;
  EXPECT_EQ(m_.Ctl("psp km unlock", &r), 0);
  EXPECT_EQ(Attempts(0, false), "") << "after the unlock";
}

INSTANTIATE_TEST_SUITE_P(BuildsAndKeys, SdfAuthLockout,
                         testing::Combine(testing::Values(2355u, 2356u), testing::Values(1, 2, 3)),
                         [](const testing::TestParamInfo<std::tuple<uint32_t, int>> &i) {
                           return "fw" + std::to_string(std::get<0>(i.param)) + "_keys" +
                                  std::to_string(std::get<1>(i.param));
                         });

}  // namespace
