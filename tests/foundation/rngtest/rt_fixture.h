// rt_fixture.h - a fixture that builds the battery's environment for one
// length and releases it at the end (also when the test fails), and bit
// helpers for writing samples.
#ifndef QLX_TESTS_FOUNDATION_RNGTEST_RT_FIXTURE_H
#define QLX_TESTS_FOUNDATION_RNGTEST_RT_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "foundation/rngtest/rt_env.h"
#include "foundation/rngtest/rt_sets.h"

namespace qlx::test {

// EnvFor: rt_env_init(n) for the scope, rt_env_fini at its end.
class EnvFor {
 public:
  explicit EnvFor(unsigned n) : ok_(rt_env_init(n) == 1) {}
  ~EnvFor() { rt_env_fini(); }
  EnvFor(const EnvFor &) = delete;
  EnvFor &operator=(const EnvFor &) = delete;
  bool ok() const { return ok_; }
  rt_test_env *env() const { return get_rt_inst(); }

 private:
  bool ok_;
};

// RandomBytes: n bytes of a seeded Mersenne twister (fixtures and edge
// cases; the uniformity test uses an OpenSSL DRBG).
inline std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<uint8_t> v(n);
  for (auto &b : v) b = static_cast<uint8_t>(gen());
  return v;
}

inline unsigned BitOf(const std::vector<uint8_t> &s, uint64_t i) { return (s[i >> 3] >> (7 - (i & 7))) & 1u; }

inline void SetBit(std::vector<uint8_t> &s, uint64_t i, unsigned v) {
  const uint8_t m = static_cast<uint8_t>(0x80u >> (i & 7));
  s[i >> 3] = static_cast<uint8_t>(v ? (s[i >> 3] | m) : (s[i >> 3] & ~m));
}

// Results: the slots of a set run on |sample| (p at [i], q at [slots + i]).
inline std::vector<double> RunSet(rt_test_env *env, const std::vector<uint8_t> &sample) {
  const bool is_long = env->n != RT_BITS_SHORT;
  std::vector<double> out(2 * (is_long ? RT_SLOTS_LONG : RT_SLOTS_SHORT), -1.0);
  const int rc = is_long ? do_rt_check(env, out.data(), sample.data())
                         : do_rt_check_20000(env, out.data(), sample.data());
  EXPECT_EQ(rc, 1);
  return out;
}

}  // namespace qlx::test

#endif
