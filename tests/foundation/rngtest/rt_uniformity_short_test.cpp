// p-value uniformity of the 20,000-bit set on 1,000 samples of a seeded
// OpenSSL CTR-DRBG (see rt_uniformity.h).
#include "tests/foundation/rngtest/rt_uniformity.h"

namespace {

TEST(RtUniformity, ShortSamples) {
  qlx::test::Check(qlx::test::RunSamples(RT_BITS_SHORT, RT_BITS_SHORT / 8, 1000), "20,000 bits", {5, 7});
}

}  // namespace
