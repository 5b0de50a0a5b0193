// ccp_rand_get: bytes from scripted RDRAND words (little-endian, the last
// draw cut), the number of draws a length takes, and the first failing
// draw ending the call with -9 while the bytes stored before it stay.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/cpu.h"
#include "qlx_zor_helpers.h"

namespace {

struct Script {
  Script(const std::vector<uint64_t> &w, size_t fail) { qlx_plat_rdrand_script(w.data(), w.size(), fail); }
  ~Script() { qlx_plat_rdrand_script(nullptr, 0, 0); }
};

// The script word the next draw would return (how many draws were taken).
uint64_t NextWord() {
  uint64_t w = 0;
  EXPECT_EQ(qlx_plat_rdrand64(&w), 1);
  return w;
}

const std::vector<uint64_t> kWords = {0x44332211u, 0x88776655u, 0xCCBBAA99u, 0x1000000u, 0x2000000u};

TEST(CcpRandGet, LengthsTakeTheirDraws) {
  struct Case {
    uint32_t len;
    std::vector<uint8_t> want;
    uint64_t next;  // the script word left for the next draw
  };
  const Case cases[] = {
      {0, {}, kWords[1]},
      {3, {0x11, 0x22, 0x33}, kWords[1]},
      {6, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66}, kWords[2]},
      {8, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}, kWords[3]},
  };
  for (const Case &c : cases) {
    Script s(kWords, 0);
    uint8_t buf[16];
    std::memset(buf, 0xEE, sizeof buf);
    ASSERT_EQ(ccp_rand_get(buf, c.len), 0) << c.len;
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + c.len), c.want) << c.len;
    EXPECT_EQ(buf[c.len], 0xEE) << "written past " << c.len;
    EXPECT_EQ(NextWord(), c.next) << c.len;
  }
}

TEST(CcpRandGet, FailingDrawEndsTheCall) {
  uint8_t buf[8];
  std::memset(buf, 0xEE, sizeof buf);
  {
    Script fail({kWords[0]}, 1);  // the first draw fails, no retry
    EXPECT_EQ(ccp_rand_get(buf, 8), -9);
    EXPECT_EQ(buf[0], 0xEE);
    EXPECT_EQ(NextWord(), kWords[0]) << "the call drew again after a failure";
  }
  Script s(kWords, 0);
  EXPECT_EQ(ccp_rand_get(nullptr, 4), -22);
  EXPECT_EQ(ccp_rand_get(nullptr, 0), 0);  // one draw, nothing stored
  EXPECT_EQ(NextWord(), kWords[1]);
}

}  // namespace
