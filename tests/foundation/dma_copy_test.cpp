// The DMA copy routine: every variant this CPU can run copies exactly the
// bytes memcpy copies, for every length 0..4096 and unaligned ends on both
// sides, and touches nothing around the destination; the probe's order and
// its "none" line.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/dma_copy.h"
#include "platform/cpu.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

constexpr size_t kMaxLen = 4096;
constexpr size_t kPad = 128;  // guard bytes around the destination

struct Variant {
  qlx_dma_copy_kind kind;
  const char *name;
};

class DmaCopyTest : public testing::TestWithParam<Variant> {};

// Offsets of the source and destination from 64-byte alignment.
constexpr size_t kSrcOffsets[] = {0, 1, 7, 16, 33, 63};
constexpr size_t kDstOffsets[] = {0, 3, 15, 32, 61};

TEST_P(DmaCopyTest, MatchesMemcpyForEveryLengthAndAlignment) {
  qlx_dma_copy_fn copy = qlx_dma_copy_variant(GetParam().kind);
  if (copy == nullptr) GTEST_SKIP() << GetParam().name << " not supported by this CPU";
  alignas(64) static uint8_t src[kMaxLen + 128];
  alignas(64) static uint8_t dst[kMaxLen + 2 * kPad + 64];
  alignas(64) static uint8_t want[sizeof dst];
  for (size_t i = 0; i < sizeof src; ++i) src[i] = static_cast<uint8_t>(i * 131u + 7u);
  for (size_t so : kSrcOffsets) {
    for (size_t doff : kDstOffsets) {
      for (size_t n = 0; n <= kMaxLen; ++n) {
        std::memset(dst, 0xA5, sizeof dst);
        std::memset(want, 0xA5, sizeof want);
        uint8_t *d = dst + kPad + doff;
        std::memcpy(want + kPad + doff, src + so, n);
        void *r = copy(d, src + so, n);
        ASSERT_EQ(r, d);
        ASSERT_EQ(0, std::memcmp(dst, want, sizeof dst))
            << GetParam().name << " n=" << n << " src+" << so << " dst+" << doff;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Variants, DmaCopyTest,
                         testing::Values(Variant{QLX_DMA_COPY_AVX512, "avx512"},
                                         Variant{QLX_DMA_COPY_AVX, "avx"},
                                         Variant{QLX_DMA_COPY_SSE, "sse"},
                                         Variant{QLX_DMA_COPY_PLAIN, "plain"}),
                         [](const testing::TestParamInfo<Variant> &i) { return std::string(i.param.name); });

TEST(DmaCopyChoice, WidestSupportedFirstAndNoneLogsOnce) {
  struct Case {
    int avx512, avx, sse;
    qlx_dma_copy_kind want;
  };
  const Case cases[] = {{1, 1, 1, QLX_DMA_COPY_AVX512}, {0, 1, 1, QLX_DMA_COPY_AVX},
                        {0, 0, 1, QLX_DMA_COPY_SSE}, {1, 0, 0, QLX_DMA_COPY_AVX512}};
  for (const Case &c : cases) {
    CaptureStderr();
    EXPECT_EQ(c.want, qlx_dma_copy_choose(c.avx512, c.avx, c.sse));
    EXPECT_EQ("", GetCapturedStderr());
  }
  CaptureStderr();
  EXPECT_EQ(QLX_DMA_COPY_PLAIN, qlx_dma_copy_choose(0, 0, 0));
  const std::string err = GetCapturedStderr();
  EXPECT_NE(std::string::npos, err.find("Cpu not support current instruction set.\n")) << err;
}

// The widest variant this CPU runs, but the 512-bit one only where the
// processor has VPCLMULQDQ (earlier AVX-512 processors lower their clock
// after 512-bit instructions).
TEST(DmaCopyChoice, ChosenVariantIsTheWidestThatKeepsTheClock) {
  qlx_dma_copy_kind widest = QLX_DMA_COPY_PLAIN;
  const int first = qlx_plat_cpu_has(QLX_CPU_VPCLMULQDQ) ? QLX_DMA_COPY_AVX512 : QLX_DMA_COPY_AVX;
  for (int k = QLX_DMA_COPY_SSE; k >= first; --k)
    if (qlx_dma_copy_variant(static_cast<qlx_dma_copy_kind>(k)) != nullptr) widest = static_cast<qlx_dma_copy_kind>(k);
  EXPECT_EQ(widest, qlx_dma_copy_chosen());
  uint8_t a[100], b[100] = {};
  for (int i = 0; i < 100; ++i) a[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(b + 1, qlx_dma_memcpy(b + 1, a + 3, 97));
  EXPECT_EQ(0, std::memcmp(b + 1, a + 3, 97));
}

}  // namespace
