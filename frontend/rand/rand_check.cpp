// rand_check.cpp - judging TRNG samples with the randomness battery
// (check_random, ccp_rand_quatity_check; include/qlx_ccp_rand.h).
//
// A sample is judged against working copies of its kind's tallies; only an
// accepted sample commits them, so a rejected one leaves no trace.
#include <openssl/crypto.h>

#include <array>
#include <cstdlib>
#include <cstring>

#include "foundation/log.h"
#include "foundation/rngtest/rt_env.h"
#include "foundation/rngtest/rt_sets.h"
#include "frontend/rand/rand_internal.h"
#include "qlx_ccp_rand.h"

namespace qlx::rand {
namespace {

constexpr double kLowP = 0.01;          // a p-value below this is a failure of its slot
constexpr double kMinUniformity = 0.0001;
constexpr double kPassRate = 0.987;     // once more than kStrictSamples are accepted
constexpr uint64_t kStrictSamples = 100;
constexpr size_t kPage = 4096;

static_assert(RT_SLOTS_LONG == QLX_RAND_SLOTS && RT_SLOTS_SHORT <= QLX_RAND_SLOTS);

using Fails = std::array<uint64_t, QLX_RAND_SLOTS>;
using Bins = std::array<uint64_t, QLX_RAND_SLOTS * QLX_RAND_BINS>;

// The sample's bytes in page-aligned memory, wiped when released.
class SampleCopy {
 public:
  SampleCopy(const uint8_t *sample, size_t n) : n_(n) {
    void *p = nullptr;
    if (posix_memalign(&p, kPage, (n + kPage - 1) / kPage * kPage) != 0) return;
    buf_ = static_cast<uint8_t *>(p);
    std::memcpy(buf_, sample, n);
  }
  ~SampleCopy() {
    if (buf_ == nullptr) return;
    OPENSSL_cleanse(buf_, n_);
    std::free(buf_);
  }
  SampleCopy(const SampleCopy &) = delete;
  SampleCopy &operator=(const SampleCopy &) = delete;
  const uint8_t *data() const { return buf_; }

 private:
  uint8_t *buf_ = nullptr;
  size_t n_;
};

// The battery's environment for the duration of one check; the shifted
// copies of the sample are wiped before they are freed.
class Env {
 public:
  explicit Env(unsigned nbits) : ok_(rt_env_init(nbits) == 1) {}
  ~Env() {
    if (!ok_) return;
    rt_test_env *env = get_rt_inst();
    for (uint8_t *copy : env->shifted)
      if (copy != nullptr) OPENSSL_cleanse(copy, env->nbytes);
    rt_env_fini();
  }
  Env(const Env &) = delete;
  Env &operator=(const Env &) = delete;
  bool ok() const { return ok_; }

 private:
  bool ok_;
};

bool KnownLength(unsigned nbits) {
  return nbits == RT_BITS_SHORT || nbits == RT_BITS_MILLION || nbits == RT_BITS_MEBI;
}

// Pass-rate rule: a low p-value counts against its slot; the sample fails
// when the share of the n samples without one would drop below the rate.
bool PassRate(const double *p, unsigned slots, uint64_t *fail_counts, uint64_t n) {
  for (unsigned i = 0; i < slots; ++i) {
    if (p[i] < kLowP) ++fail_counts[i];
    const double share = (static_cast<double>(n) - static_cast<double>(fail_counts[i])) / static_cast<double>(n);
    if (g_rand_pass_rate > share) return false;
  }
  return true;
}

// Uniformity rule: each slot's q-value joins its histogram row, which must
// keep a chi-square uniformity value of at least kMinUniformity.
bool Uniform(const double *q, unsigned slots, uint64_t *histogram, uint64_t n) {
  for (unsigned i = 0; i < slots; ++i) {
    uint64_t *row = histogram + static_cast<size_t>(i) * QLX_RAND_BINS;
    const int bin = RandQBin(q[i]);
    if (bin >= 0) ++row[bin];
    if (comp_q_value(row, QLX_RAND_BINS, n) < kMinUniformity) return false;
  }
  return true;
}

double RateFor(uint64_t accepted) { return accepted > kStrictSamples ? kPassRate : 1.0; }

int JudgeShort(const uint8_t *sample) {
  g_rand_pass_rate = RateFor(g_total_count_20000);
  Fails fails;
  Bins bins;
  std::memcpy(fails.data(), g_fail_count_20000, sizeof fails);
  std::memcpy(bins.data(), g_F_20000, sizeof bins);
  if (RandQualityCheck(sample, kShortSample, RT_BITS_SHORT, fails.data(), bins.data(), g_total_count_20000 + 1) != 1)
    return 0;
  ++g_total_count_20000;
  std::memcpy(g_fail_count_20000, fails.data(), sizeof fails);
  std::memcpy(g_F_20000, bins.data(), sizeof bins);
  return 1;
}

int JudgeLong(const uint8_t *sample) {
  g_rand_pass_rate = RateFor(g_total_count);
  const uint64_t n = g_total_count + 1;
  Fails fails_1000, fails_1024;
  Bins bins_1000, bins_1024;
  std::memcpy(fails_1000.data(), g_fail_count_1000, sizeof fails_1000);
  std::memcpy(bins_1000.data(), g_F_1000, sizeof bins_1000);
  std::memcpy(fails_1024.data(), g_fail_count_1024, sizeof fails_1024);
  std::memcpy(bins_1024.data(), g_F_1024, sizeof bins_1024);
  if (RandQualityCheck(sample, kLongSample, RT_BITS_MILLION, fails_1000.data(), bins_1000.data(), n) != 1 ||
      RandQualityCheck(sample, kLongSample, RT_BITS_MEBI, fails_1024.data(), bins_1024.data(), n) != 1)
    return 0;
  ++g_total_count;
  std::memcpy(g_fail_count_1000, fails_1000.data(), sizeof fails_1000);
  std::memcpy(g_F_1000, bins_1000.data(), sizeof bins_1000);
  std::memcpy(g_fail_count_1024, fails_1024.data(), sizeof fails_1024);
  std::memcpy(g_F_1024, bins_1024.data(), sizeof bins_1024);
  return 1;
}

}  // namespace

int RandQBin(double q) {
  for (int k = 0; k < QLX_RAND_BINS; ++k)
    if ((k + 1) / 10.0 + 0.000001 >= q) return k;
  return -1;
}

int RandQualityCheck(const uint8_t *sample, unsigned long len, unsigned nbits, uint64_t *fail_counts,
                     uint64_t *histogram, uint64_t n) {
  if (sample == nullptr || fail_counts == nullptr || histogram == nullptr || n == 0) {
    RAND_LOG("ccp_rand_quatity_check", "invalid parameter\n");
    return 0;
  }
  if (!KnownLength(nbits) || len < nbits / 8) {
    RAND_LOG("ccp_rand_quatity_check", "cannot judge %lu bytes as %u bits\n", len, nbits);
    return 0;
  }
  Env env(nbits);
  if (!env.ok()) {
    RAND_LOG("ccp_rand_quatity_check", "rt env init fail\n");
    return 0;
  }
  SampleCopy copy(sample, nbits / 8);
  if (copy.data() == nullptr) {
    RAND_LOG("ccp_rand_quatity_check", "out of memory\n");
    return 0;
  }
  const bool is_long = nbits != RT_BITS_SHORT;
  const unsigned slots = is_long ? RT_SLOTS_LONG : RT_SLOTS_SHORT;
  std::array<double, 2 * RT_SLOTS_LONG> out{};  // p-values, then q-values
  const int rc = is_long ? do_rt_check(get_rt_inst(), out.data(), copy.data())
                         : do_rt_check_20000(get_rt_inst(), out.data(), copy.data());
  if (rc != 1) return 0;  // logged by the battery
  const bool rate_ok = PassRate(out.data(), slots, fail_counts, n);
  const bool uniform = Uniform(out.data() + slots, slots, histogram, n);
  return rate_ok && uniform ? 1 : 0;
}

int RandJudge(const uint8_t *sample, unsigned len) {
  if (sample == nullptr) {
    RAND_LOG("check_random", "invalid parameter\n");
    return 0;
  }
  if (len == kShortSample) return JudgeShort(sample);
  if (len >= kLongSample) return JudgeLong(sample);
  RAND_LOG("check_random", "a sample of %u bytes is neither short (2500) nor long (131072)\n", len);
  return 0;
}

}  // namespace qlx::rand

extern "C" int check_random(const uint8_t *sample, unsigned len) {
  qlx::rand::RandUse use(__func__);
  return use.ok() ? qlx::rand::RandJudge(sample, len) : 0;
}

extern "C" int ccp_rand_quatity_check(const uint8_t *sample, unsigned long len, unsigned nbits,
                                      uint64_t *fail_counts, uint64_t *histogram, uint64_t n) {
  qlx::rand::RandUse use(__func__);
  return use.ok() ? qlx::rand::RandQualityCheck(sample, len, nbits, fail_counts, histogram, n) : 0;
}
