// igamc against the closed forms of Q(a, x) for integer and half-integer a
// (every a the battery uses), its invalid arguments, and the ten-bin
// uniformity value.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "foundation/rngtest/rt_env.h"
#include "tests/support/text_count.h"

namespace {

// ClosedQ: Q(a, x) = e^-x sum_{k < a} x^k / k! for integer a, and
// erfc(sqrt x) + e^-x sum_{i < a - 1/2} x^(i + 1/2) / Gamma(i + 3/2) for
// half-integer a, summed in long double from log-space terms.
long double ClosedQ(double a, double x) {
  const bool half = a != std::floor(a);
  const long double lx = std::log(static_cast<long double>(x));
  long double q = half ? std::erfc(std::sqrt(static_cast<long double>(x))) : 0.0L;
  if (x == 0) return 1.0L;
  for (int i = 0; half ? i + 0.5 < a : i < a; ++i) {
    const long double e = half ? i + 0.5L : static_cast<long double>(i);
    q += std::exp(e * lx - x - std::lgamma(e + 1.0L));
  }
  return q;
}

TEST(RtIgamc, ClosedFormsForTheBatterysShapes) {
  const double shapes[] = {1, 1.5, 2, 2.5, 3, 4, 4.5, 7.5, 8, 10, 14, 16, 50, 52, 127.5};
  for (double a : shapes) {
    double worst = 0, worst_x = 0;
    for (double x = 0; x <= 200.0; x += (x < 2 ? 0.03125 : 0.25)) {
      const long double want = ClosedQ(a, x);
      const double got = igamc(a, x);
      const double rel = static_cast<double>(std::fabs((got - want) / want));
      if (rel > worst) worst = rel, worst_x = x;
    }
    // a + 1, the switch between the series and the continued fraction.
    for (double x : {a + 1 - 1e-9, a + 1, a + 1 + 1e-9}) {
      const double rel = static_cast<double>(std::fabs((igamc(a, x) - ClosedQ(a, x)) / ClosedQ(a, x)));
      if (rel > worst) worst = rel, worst_x = x;
    }
    EXPECT_LE(worst, 1e-9) << "a " << a << " worst at x " << worst_x;
  }
}

TEST(RtIgamc, ShapeOneIsTheExponential) {
  for (double x : {0.0, 0.5, 3.0, 40.0, 199.0}) EXPECT_NEAR(igamc(1, x) / std::exp(-x), 1.0, 1e-12) << x;
  for (double a : {0.5, 1.0, 127.5}) EXPECT_EQ(igamc(a, 0), 1.0);
}

TEST(RtIgamc, InvalidArgumentsGiveZeroAndALogLine) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    double a, x;
  } cases[] = {{0, 1}, {-1, 1}, {1, -1}, {1, -1e-300}, {nan, 1}, {1, nan}};
  for (const auto &c : cases) {
    testing::internal::CaptureStderr();
    const double q = igamc(c.a, c.x);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(q, 0.0) << c.a << " " << c.x;
    EXPECT_EQ(qlx::test::CountOf(err, "!Invalid param for igamc!"), 1u) << err;
  }
}

TEST(RtCompQValue, TenBinHistograms) {
  const uint64_t equal[10] = {7, 7, 7, 7, 7, 7, 7, 7, 7, 7};
  EXPECT_DOUBLE_EQ(comp_q_value(equal, 10, 70), 1.0);
  // All n values in one bin: chi^2 = 9n, so Q(4.5, 4.5n).
  const uint64_t four[10] = {0, 0, 0, 4, 0, 0, 0, 0, 0, 0};
  EXPECT_NEAR(comp_q_value(four, 10, 4) / static_cast<double>(ClosedQ(4.5, 18)), 1.0, 1e-9);
  EXPECT_NEAR(comp_q_value(four, 10, 4), 4.0e-5, 0.05e-5);
  const uint64_t three[10] = {3, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_NEAR(comp_q_value(three, 10, 3) / static_cast<double>(ClosedQ(4.5, 13.5)), 1.0, 1e-9);
  EXPECT_NEAR(comp_q_value(three, 10, 3), 0.0014, 0.00005);
  EXPECT_GT(comp_q_value(three, 10, 3), 0.0001);  // passes the uniformity bound
  EXPECT_LT(comp_q_value(four, 10, 4), 0.0001);   // fails it
}

TEST(RtCompQValue, EmptyHistogramGivesZero) {
  const uint64_t bins[10] = {};
  testing::internal::CaptureStderr();
  EXPECT_EQ(comp_q_value(bins, 10, 0), 0.0);
  EXPECT_EQ(comp_q_value(bins, 1, 5), 0.0);
  EXPECT_EQ(comp_q_value(nullptr, 10, 5), 0.0);
  EXPECT_EQ(qlx::test::CountOf(testing::internal::GetCapturedStderr(), "invalid histogram"), 3u);
}

}  // namespace
