// The key-management instruction wrappers on a processor without the
// instructions (this build machine): the probe runs in a child, so this
// process is not killed by SIGILL (the default action, as set here), and
// every wrapper answers -95 without touching its output.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>

#include "psp/psp_ulv.h"

namespace {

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

}  // namespace
