// Maurer's universal statistical test, L = 7, Q = 1,280.
//
// Shifted copy 0, read from its last word back, gives the sequence forward
// in 64-bit words with s[64J + t] in bit t, so a block's seven bits are one
// shift and mask (its first bit the least significant), with the next word
// brought in for a block that straddles two.
#include <cmath>
#include <cstring>

#include "foundation/log.h"
#include "foundation/rngtest/rt_internal.h"
#include "foundation/rngtest/rt_sets.h"

namespace {

class ForwardWords {
 public:
  explicit ForwardWords(const rt_test_env *env) : env_(env), words_(env->n / 64) {}
  uint64_t operator()(uint64_t j) const {
    return j < words_ ? qlx::rt::ShiftedWord(env_, 0, words_ - 1 - j) : 0;
  }

 private:
  const rt_test_env *env_;
  uint64_t words_;
};

// Log2Sum: the sum of log2 of a run of positive integers, kept as a
// mantissa and a binary exponent so that one logarithm serves them all.
class Log2Sum {
 public:
  void Add(double v) {
    mant_ *= v;
    if (++pending_ == 32) Normalise();
  }
  double Value() {
    Normalise();
    return std::log2(mant_) + exp_;
  }

 private:
  void Normalise() {
    int e;
    mant_ = std::frexp(mant_, &e);
    exp_ += e;
    pending_ = 0;
  }
  double mant_ = 1.0;
  int64_t exp_ = 0;
  int pending_ = 0;
};

}  // namespace

extern "C" double maurer_universal(rt_test_env *env, double *q) {
  if (env == nullptr || q == nullptr || env->sample == nullptr || env->shifted[0] == nullptr ||
      env->n % 64 != 0 || env->univ_K <= 0) {
    QLX_LOG(QLX_LOG_ERR, "invalid parameter\n");
    if (q != nullptr) *q = 0;
    return 0;
  }
  const ForwardWords word(env);
  uint32_t last[128] = {};
  const int32_t total = env->univ_blocks, init = env->univ_Q;
  Log2Sum sum;
  uint64_t pos = 0;
  for (int32_t i = 1; i <= total; ++i, pos += 7) {
    const uint64_t j = pos >> 6;
    const unsigned off = pos & 63;
    uint64_t v = word(j) >> off;
    if (off > 57) v |= word(j + 1) << (64 - off);
    const unsigned idx = v & 127;
    if (i > init) sum.Add(static_cast<double>(i - static_cast<int32_t>(last[idx])));
    last[idx] = static_cast<uint32_t>(i);
  }
  const double f = sum.Value() / env->univ_K;
  const double x = (f - 6.1962507) / env->univ_scale;
  *q = qlx::rt::NormalQ(x);
  return qlx::rt::NormalP(x);
}
