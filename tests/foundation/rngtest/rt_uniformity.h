// rt_uniformity.h - p-value uniformity of the battery's slots on output of a
// seeded OpenSSL CTR-DRBG: per slot, SP 800-22's criterion on the ten-bin
// histogram of its q-values (chi-square value at least 0.0001) and a
// 3-sigma bound on the share of p-values below 0.01 (wider for the serial
// min(P1, P2) slots). The seeds are fixed: over the 77 slots a fresh seed
// trips one of these 3-sigma bounds about one time in four.
#ifndef QLX_TESTS_FOUNDATION_RNGTEST_RT_UNIFORMITY_H
#define QLX_TESTS_FOUNDATION_RNGTEST_RT_UNIFORMITY_H

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "tests/foundation/rngtest/rt_fixture.h"

namespace qlx::test {

// Drbg: OpenSSL's CTR-DRBG (AES-256) over a test entropy source holding
// |seed|, so its output is the same in every run.
class Drbg {
 public:
  explicit Drbg(const char *seed) {
    EVP_RAND *test = EVP_RAND_fetch(nullptr, "TEST-RAND", nullptr);
    EVP_RAND *ctr = EVP_RAND_fetch(nullptr, "CTR-DRBG", nullptr);
    parent_ = EVP_RAND_CTX_new(test, nullptr);
    unsigned strength = 256;
    unsigned char entropy[64], nonce[32];
    std::memset(entropy, 0, sizeof entropy);
    std::memset(nonce, 0, sizeof nonce);
    std::strncpy(reinterpret_cast<char *>(entropy), seed, sizeof entropy - 1);
    OSSL_PARAM tp[] = {OSSL_PARAM_construct_uint(OSSL_RAND_PARAM_STRENGTH, &strength),
                       OSSL_PARAM_construct_octet_string(OSSL_RAND_PARAM_TEST_ENTROPY, entropy, sizeof entropy),
                       OSSL_PARAM_construct_octet_string(OSSL_RAND_PARAM_TEST_NONCE, nonce, sizeof nonce),
                       OSSL_PARAM_construct_end()};
    ok_ = parent_ != nullptr && EVP_RAND_instantiate(parent_, strength, 0, nullptr, 0, tp) == 1;
    drbg_ = EVP_RAND_CTX_new(ctr, parent_);
    char cipher[] = "AES-256-CTR";
    OSSL_PARAM dp[] = {OSSL_PARAM_construct_utf8_string(OSSL_DRBG_PARAM_CIPHER, cipher, 0),
                       OSSL_PARAM_construct_end()};
    ok_ = ok_ && drbg_ != nullptr && EVP_RAND_instantiate(drbg_, strength, 0, nullptr, 0, dp) == 1;
    EVP_RAND_free(test);
    EVP_RAND_free(ctr);
  }
  ~Drbg() {
    EVP_RAND_CTX_free(drbg_);
    EVP_RAND_CTX_free(parent_);
  }
  Drbg(const Drbg &) = delete;
  Drbg &operator=(const Drbg &) = delete;
  bool ok() const { return ok_; }
  void Fill(std::vector<uint8_t> &buf) {
    for (size_t off = 0; off < buf.size(); off += 4096) {
      const size_t n = std::min<size_t>(4096, buf.size() - off);
      ASSERT_EQ(EVP_RAND_generate(drbg_, buf.data() + off, n, 256, 0, nullptr, 0), 1);
    }
  }

 private:
  EVP_RAND_CTX *parent_ = nullptr, *drbg_ = nullptr;
  bool ok_ = false;
};

// SlotTally: per slot, the ten-bin q-value histogram and the p < 0.01 count.
struct SlotTally {
  explicit SlotTally(unsigned slots) : bins(slots, std::vector<uint64_t>(10)), low(slots) {}
  void Add(const std::vector<double> &out, unsigned slots) {
    for (unsigned i = 0; i < slots; ++i) {
      const double q = out[slots + i];
      const int bin = std::clamp(static_cast<int>(q * 10), 0, 9);
      ++bins[i][static_cast<unsigned>(bin)];
      if (out[i] < 0.01) ++low[i];
    }
    ++samples;
  }
  std::vector<std::vector<uint64_t>> bins;
  std::vector<uint64_t> low;
  uint64_t samples = 0;
};

// Check: the criteria for each slot; serial_min lists the slots holding
// min(P1, P2), whose share of low p-values is about twice as large.
inline void Check(const SlotTally &t, const char *set, std::initializer_list<unsigned> serial_min) {
  const double m = static_cast<double>(t.samples);
  for (unsigned i = 0; i < t.low.size(); ++i) {
    const double uniform = comp_q_value(t.bins[i].data(), 10, t.samples);
    EXPECT_GE(uniform, 0.0001) << set << " slot " << i;
    const bool is_min = std::find(serial_min.begin(), serial_min.end(), i) != serial_min.end();
    const double rate = is_min ? 0.0199 : 0.01;
    const double bound = rate + 3 * std::sqrt(rate * (1 - rate) / m);
    EXPECT_LE(t.low[i] / m, bound) << set << " slot " << i << ": " << t.low[i] << " of " << t.samples;
  }
}

// RunSamples: |count| samples of the DRBG's output, each |bytes| long (so a
// 1,000,000-bit set sees the first 125,000 bytes of a 131,072-byte sample),
// judged by the set for |bits|.
inline SlotTally RunSamples(unsigned bits, size_t bytes, int count) {
  const unsigned slots = bits == RT_BITS_SHORT ? RT_SLOTS_SHORT : RT_SLOTS_LONG;
  SlotTally tally(slots);
  Drbg rng(bits == RT_BITS_SHORT ? "qlx randomness battery uniformity, short samples"
                                 : "qlx randomness battery uniformity, long samples");
  EXPECT_TRUE(rng.ok());
  EnvFor f(bits);
  EXPECT_TRUE(f.ok());
  if (!rng.ok() || !f.ok()) return tally;
  std::vector<uint8_t> sample(bytes);
  for (int i = 0; i < count; ++i) {
    rng.Fill(sample);
    tally.Add(qlx::test::RunSet(f.env(), sample), slots);
  }
  return tally;
}

}  // namespace qlx::test

#endif
