// The battery's special functions: the regularised upper incomplete gamma
// function (series below a + 1, Lentz continued fraction above, ln Gamma by
// the Lanczos series) and the ten-bin uniformity value built on it.
#include <cmath>

#include "foundation/log.h"
#include "foundation/rngtest/rt_env.h"

namespace {

constexpr int kItMax = 10000;
constexpr double kEps = 2.220446049250313e-16;
constexpr double kFpMin = 2.2250738585072014e-308;

// Lanczos series (gamma 5, six terms); relative error below 2e-10.
double ln_gamma(double a) {
  static constexpr double kCof[6] = {76.18009172947146,     -86.50532032941678,
                                     24.01409824083091,     -1.231739572450155,
                                     0.001208650973866179, -5.395239384953e-6};
  double sum = 1.000000000190015;
  double y = a;
  for (double c : kCof) sum += c / ++y;
  const double tmp = a + 5.5;
  return std::log(2.5066282746310007 * sum / a) - (tmp - (a + 0.5) * std::log(tmp));
}

// gser: 1 - P(a, x) by the series; x < a + 1.
double gser(double a, double x, double lng) {
  if (x <= 0) return 1.0;
  double ap = a;
  double term = 1.0 / a;
  double sum = term;
  for (int i = 0; i < kItMax; ++i) {
    ap += 1.0;
    term *= x / ap;
    sum += term;
    if (std::fabs(term) < std::fabs(sum) * kEps) return 1.0 - sum * std::exp(-x + a * std::log(x) - lng);
  }
  QLX_LOG(QLX_LOG_DEBUG, "!gser ITMAX too small\n");
  return 0.0;
}

// gcf: Q(a, x) by the modified Lentz continued fraction; x >= a + 1.
double gcf(double a, double x, double lng) {
  double b = x + 1.0 - a;
  double c = 1.0 / kFpMin;
  double d = 1.0 / b;
  double h = d;
  for (int i = 1; i <= kItMax; ++i) {
    const double an = -i * (i - a);
    b += 2.0;
    d = an * d + b;
    if (std::fabs(d) < kFpMin) d = kFpMin;
    c = b + an / c;
    if (std::fabs(c) < kFpMin) c = kFpMin;
    d = 1.0 / d;
    const double del = d * c;
    h *= del;
    if (std::fabs(del - 1.0) < kEps) return std::exp(-x + a * std::log(x) - lng) * h;
  }
  QLX_LOG(QLX_LOG_ERR, "!gcf ITMAX too small\n");
  return 0.0;
}

}  // namespace

extern "C" double igamc(double a, double x) {
  // The negated comparisons also refuse a NaN, which no branch below ends on.
  if (!(a > 0) || !(x >= 0) || std::isinf(a)) {
    QLX_LOG(QLX_LOG_ERR, "!Invalid param for igamc!\n");
    return 0.0;
  }
  if (std::isinf(x)) return 0.0;
  const double lng = ln_gamma(a);
  if (x < a + 1.0) return gser(a, x, lng);
  return gcf(a, x, lng);
}

extern "C" double comp_q_value(const uint64_t *bins, unsigned count, uint64_t n) {
  if (bins == nullptr || count < 2 || n == 0) {
    QLX_LOG(QLX_LOG_ERR, "invalid histogram: %u bins of %llu values\n", count,
            static_cast<unsigned long long>(n));
    return 0.0;
  }
  const double e = static_cast<double>(n) / count;
  double chi2 = 0.0;
  for (unsigned i = 0; i < count; ++i) {
    const double d = static_cast<double>(bins[i]) - e;
    chi2 += d * d / e;
  }
  return igamc((count - 1) / 2.0, chi2 / 2.0);
}
