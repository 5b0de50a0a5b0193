// labels: unit;slow
// p-value uniformity of the long sets on 200 samples of 131,072 bytes of a
// seeded OpenSSL CTR-DRBG: the first 1,000,000 bits and all 1,048,576 bits
// of each, as the random-number service tests them (see rt_uniformity.h).
// Labelled slow: minutes under the sanitizers.
#include "tests/foundation/rngtest/rt_uniformity.h"

namespace {

TEST(RtUniformity, MillionBitPrefixes) {
  qlx::test::Check(qlx::test::RunSamples(RT_BITS_MILLION, RT_BITS_MEBI / 8, 200), "1,000,000 bits", {4, 6});
}

TEST(RtUniformity, MebiBitSamples) {
  qlx::test::Check(qlx::test::RunSamples(RT_BITS_MEBI, RT_BITS_MEBI / 8, 200), "1,048,576 bits", {4, 6});
}

}  // namespace
