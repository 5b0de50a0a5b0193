// The fuse service and the TPCM commands against the simulated firmware:
// what is sent (the model's record of it), what comes back, and that a
// failure copies nothing and frees every block.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <vector>

#include "psp/fuse/psp_fuse.h"
#include "psp/psp_heap.h"
#include "psp/tpcm/psp_tpcm.h"
#include "tests/sim/psp_support/psp_periph_fixture.h"

namespace {

using qlx::test::psp::PspPeriph;

std::string Sm3Hex(const std::vector<uint8_t> &d) {
  uint8_t md[32];
  unsigned n = 0;
  EXPECT_EQ(EVP_Digest(d.data(), d.size(), md, &n, EVP_sm3(), nullptr), 1);
  return qlx::test::psp::Hex(md, n);
}

using FusePeriph = PspPeriph;
using TpcmPeriph = PspPeriph;

TEST_F(FusePeriph, ValuesTravelBigEndian) {
  // The test mode keeps only its low 16 bits; the manual values both.
  EXPECT_EQ(wbf_test_mode(0x12345), 0);
  EXPECT_EQ(wbf_fuse_program_manual(0xA1B2C3D4, 0xBEEF), 0);
  EXPECT_NE(C("fuse show").find("test_mode 9029\nmanual 2712847316 48879\n"), std::string::npos) << C("fuse show");
  uint32_t a = 0;
  uint16_t b = 0;
  uint8_t c = 0;
  EXPECT_EQ(wbf_status(&a, &b, &c), 0);
  EXPECT_EQ(a, 0xA1B2C3D4u);
  EXPECT_EQ(b, 0x2345);
  EXPECT_EQ(c, 1);
  // No pointer at all still sends the command.
  const size_t before = Sent(0x141);
  EXPECT_EQ(wbf_status(nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(Sent(0x141), before + 1);
}

TEST_F(FusePeriph, AnswerWordAndFailures) {
  const struct {
    const char *answer;
    int want;
  } cases[] = {{"0", 0}, {"7", 0}, {"0x7fffffff", 0}, {"0x80000000", -1}, {"-1", -1}};
  for (const auto &k : cases) {
    C(std::string("fuse answer ") + k.answer);
    EXPECT_EQ(wbf_fuse_program(), k.want) << k.answer;
  }
  // A firmware failure: its result, nothing stored through the pointers.
  C("status 0x141 1 5");
  uint32_t a = 77;
  EXPECT_EQ(wbf_status(&a, nullptr, nullptr), -5);
  EXPECT_EQ(a, 77u);
  C("status 0x140 1 9");
  C("fuse answer -1");
  EXPECT_EQ(wbf_fuse_program(), -9);  // the transport's failure comes first
  // No DMA memory: -10 without a command.
  const size_t sent = Sent(0x142);
  psp_heap_fail_nth_alloc_for_test(1);
  EXPECT_EQ(wbf_test_mode(1), -10);
  EXPECT_EQ(Sent(0x142), sent);
}

TEST_F(TpcmPeriph, UpdateCopiesTheImageAndFreesBoth) {
  std::vector<uint8_t> image(100000);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7 + 3);
  tpcm_manage_param p{};
  p.operation = TPCM_OP_UPDATE_FW;
  p.update_param = 0x5150;
  p.image = image.data();
  p.image_len = static_cast<uint32_t>(image.size());
  const uint64_t live = psp_heap_live_blocks_for_test(0);
  EXPECT_EQ(tpcm_manage(&p), 0);
  EXPECT_EQ(psp_heap_live_blocks_for_test(0), live);
  const std::string show = C("tpcm show");
  EXPECT_NE(show.find("updates 1\nparam 20816\nlength 100000\nsm3 " + Sm3Hex(image)), std::string::npos) << show;
  // The information read returns the firmware's 56 bytes from offset 20.
  p.operation = TPCM_OP_GET_INFO;
  std::memset(p.info, 0xEE, sizeof p.info);
  EXPECT_EQ(tpcm_manage(&p), 0);
  uint32_t updates, len;
  std::memcpy(&updates, p.info, 4);
  std::memcpy(&len, p.info + 8, 4);
  EXPECT_EQ(updates, 1u);
  EXPECT_EQ(len, 100000u);
  EXPECT_EQ(std::memcmp(p.info + 44, "qlxsim-tpcm", 11), 0);
  // A failed update still frees both blocks.
  p.operation = TPCM_OP_UPDATE_FW;
  C("status 0x130 1 13");
  EXPECT_EQ(tpcm_manage(&p), -13);
  EXPECT_EQ(psp_heap_live_blocks_for_test(0), live);
}

TEST_F(TpcmPeriph, RefusalsAndFailedReads) {
  // Operation 2: -14 and no DMA memory taken (an armed allocation failure
  // is still there for the next command).
  tpcm_manage_param p{};
  p.operation = 2;
  psp_heap_fail_nth_alloc_for_test(1);
  EXPECT_EQ(tpcm_manage(&p), -14);
  p.operation = TPCM_OP_GET_INFO;
  EXPECT_EQ(tpcm_manage(&p), -10);
  // NULL record, and an update from a NULL image of non-zero length.
  EXPECT_EQ(tpcm_manage(nullptr), -2);
  EXPECT_EQ(tpcm_test(nullptr), -2);
  p.operation = TPCM_OP_UPDATE_FW;
  p.image = nullptr;
  p.image_len = 16;
  const size_t sent = Sent(0x130);
  EXPECT_EQ(tpcm_manage(&p), -2);
  EXPECT_EQ(Sent(0x130), sent);
  // Failed reads copy nothing back.
  p.operation = TPCM_OP_GET_INFO;
  std::memset(p.info, 0xAB, sizeof p.info);
  C("status 0x130 1 5");
  EXPECT_EQ(tpcm_manage(&p), -5);
  for (uint8_t b : p.info) ASSERT_EQ(b, 0xAB);
  tpcm_test_param t{};
  std::memset(t.MeasureResponse, 0xCD, sizeof t.MeasureResponse);
  C("status 0x90 1 5");
  EXPECT_EQ(tpcm_test(&t), -5);
  for (uint8_t b : t.MeasureResponse) ASSERT_EQ(b, 0xCD);
}

TEST_F(TpcmPeriph, MeasurementAnswer) {
  tpcm_test_param t{};
  for (int i = 0; i < TPCM_MEASURE_CMD_LEN; ++i) t.MeasureCmd[i] = static_cast<uint8_t>(i + 1);
  const uint64_t live = psp_heap_live_blocks_for_test(0);
  EXPECT_EQ(tpcm_test(&t), 0);
  EXPECT_EQ(psp_heap_live_blocks_for_test(0), live);
  // The model answers the first 12 bytes of SM3 over the 44 command bytes.
  const std::string want = Sm3Hex(std::vector<uint8_t>(t.MeasureCmd, t.MeasureCmd + TPCM_MEASURE_CMD_LEN));
  EXPECT_EQ(qlx::test::psp::Hex(t.MeasureResponse, sizeof t.MeasureResponse), want.substr(0, 24));
}

}  // namespace
