// The key-management instruction wrappers. On this build machine the
// instructions are absent: the probe runs in a child, so this process is
// not killed by SIGILL (the default action, as set here), and every wrapper
// answers -95 without touching its output. On a simulated machine whose
// profile has them, the emulator executes them: the self-test reports the
// profile's flags, and the SM4 instructions match the standard's example
// (GB/T 32907, appendix A.1). Each machine runs in a fresh child process
// (the probe's answer and the emulator are per process).
#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <string>

#include "psp/psp_ulv.h"
#include "soft/sm3/child.h"
#include "support/temp_root.h"

namespace {

using qlx::test::InChild;
using qlx::test::TempRoot;

// GB/T 32907 appendix A.1: key and plaintext 01 23 .. 10, one encryption.
const uint8_t kKey[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                          0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
const uint8_t kCipher[16] = {0x68, 0x1e, 0xdf, 0x34, 0xd2, 0x06, 0x96, 0x5e,
                             0x86, 0xb3, 0xe9, 0x4f, 0x53, 0x6e, 0x42, 0x46};

TEST(PspUlv, AbsentInstructionsAnswerMinus95) {
  signal(SIGILL, SIG_DFL);
  psp_ulv_forget_probe();
  uint8_t in[16] = {1}, b[16] = {2}, out[16];
  std::memset(out, 0xAB, sizeof out);
  EXPECT_EQ(ulv_selftest(), PSP_ULV_ABSENT);
  EXPECT_EQ(ulv_sm4_encrypt_ins(0, in, b, out), PSP_ULV_ABSENT);
  EXPECT_EQ(ulv_sm4_decrypt_ins(0, in, b, out), PSP_ULV_ABSENT);
  EXPECT_EQ(out[0], 0xAB);
}

// A profile with the other maker instructions but not these: still -95.
TEST(PspUlv, ProfileWithoutThemAnswersMinus95) {
  InChild([] {
    TempRoot root(R"({"cpu":{"maker_sm3":true,"maker_sm4":true}})");
    psp_ulv_forget_probe();
    EXPECT_EQ(ulv_selftest(), PSP_ULV_ABSENT);
  });
}

struct SelftestCase {
  bool zf, cf;
  int want;
};

class PspUlvSelftest : public ::testing::TestWithParam<SelftestCase> {};

TEST_P(PspUlvSelftest, ReportsTheProfilesFlags) {
  const SelftestCase c = GetParam();
  InChild([c] {
    TempRoot root(std::string(R"({"cpu":{"maker_ulv":true,"ulv_zf":)") + (c.zf ? "true" : "false") +
                  R"(,"ulv_cf":)" + (c.cf ? "true" : "false") + "}}");
    psp_ulv_forget_probe();
    EXPECT_EQ(ulv_selftest(), c.want);
  });
}

// Neither flag 0, ZF only 1, both 2, carry without zero -1.
INSTANTIATE_TEST_SUITE_P(Flags, PspUlvSelftest,
                         ::testing::Values(SelftestCase{false, false, 0}, SelftestCase{true, false, 1},
                                           SelftestCase{true, true, 2}, SelftestCase{false, true, -1}));

// An application that ignores SIGCHLD: the kernel reaps the probe's child
// at once, which is no sign that the instructions are missing.
TEST(PspUlv, ProbeWorksWhenSigchldIsIgnored) {
  InChild([] {
    signal(SIGCHLD, SIG_IGN);
    TempRoot root(R"({"cpu":{"maker_ulv":true,"ulv_zf":true}})");
    psp_ulv_forget_probe();
    EXPECT_EQ(ulv_selftest(), 1);
  });
}

TEST(PspUlv, Sm4InstructionsMatchTheStandardsExample) {
  InChild([] {
    TempRoot root(R"({"cpu":{"maker_ulv":true}})");
    psp_ulv_forget_probe();
    uint8_t out[16], back[16];
    ASSERT_EQ(ulv_sm4_encrypt_ins(0, kKey, kKey, out), 0);
    EXPECT_EQ(std::memcmp(out, kCipher, 16), 0);
    ASSERT_EQ(ulv_sm4_decrypt_ins(0, kCipher, kKey, back), 0);
    EXPECT_EQ(std::memcmp(back, kKey, 16), 0);
    // A key selector the model does not know: ZF, 1, output untouched.
    std::memset(out, 0xAB, sizeof out);
    EXPECT_EQ(ulv_sm4_encrypt_ins(1, kKey, kKey, out), 1);
    EXPECT_EQ(ulv_sm4_decrypt_ins(7, kCipher, kKey, out), 1);
    EXPECT_EQ(out[0], 0xAB);
    EXPECT_EQ(out[15], 0xAB);
  });
}

}  // namespace
