// oracle.h - outside references for the Aigis tests: SM3 from OpenSSL, the
// counter-mode expansion built on it, a deterministic OpenSSL random source,
// and plain modular arithmetic.
#ifndef QLX_TESTS_SOFT_PK_AIGIS_ORACLE_H
#define QLX_TESTS_SOFT_PK_AIGIS_ORACLE_H

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace aigis_oracle {

constexpr uint64_t kQ = 3870721;

inline std::vector<uint8_t> Sm3(const uint8_t *p, size_t n) {
  std::vector<uint8_t> md(32);
  unsigned len = 0;
  EVP_Digest(p, n, md.data(), &len, EVP_sm3(), nullptr);
  return md;
}

// SM3(be32(0) || in) || SM3(be32(1) || in) || ..., first outlen bytes.
inline std::vector<uint8_t> Expand(const std::vector<uint8_t> &in, size_t outlen) {
  std::vector<uint8_t> out;
  for (uint32_t i = 0; out.size() < outlen; ++i) {
    std::vector<uint8_t> m = {uint8_t(i >> 24), uint8_t(i >> 16), uint8_t(i >> 8), uint8_t(i)};
    m.insert(m.end(), in.begin(), in.end());
    auto md = Sm3(m.data(), m.size());
    out.insert(out.end(), md.begin(), md.end());
  }
  out.resize(outlen);
  return out;
}

inline uint64_t PowMod(uint64_t b, uint64_t e) {
  uint64_t r = 1;
  b %= kQ;
  for (; e; e >>= 1, b = b * b % kQ)
    if (e & 1) r = r * b % kQ;
  return r;
}

inline unsigned Brv8(unsigned x) {
  unsigned r = 0;
  for (int i = 0; i < 8; ++i) r |= ((x >> i) & 1u) << (7 - i);
  return r;
}

// The documented transform point of index i: zeta^(2 brv8(i) + 1).
inline uint64_t Point(unsigned i) { return PowMod(PowMod(41, (kQ - 1) / 512), 2 * Brv8(i) + 1); }

// a(x) at x mod q (Horner).
inline uint64_t Eval(const uint32_t *a, uint64_t x) {
  uint64_t r = 0;
  for (int i = 255; i >= 0; --i) r = (r * x + a[i] % kQ) % kQ;
  return r;
}

// Deterministic OpenSSL random source for key-generation tests: a stream
// seeded by Install(seed), or failing outright with Fail().
class ScriptedRand {
 public:
  static void Install(uint64_t seed) {
    gen() = std::mt19937_64(seed);
    fail() = false;
    RAND_set_rand_method(&meth());
  }
  static void Fail() {
    fail() = true;
    RAND_set_rand_method(&meth());
  }
  static void Restore() { RAND_set_rand_method(nullptr); }

 private:
  static std::mt19937_64 &gen() {
    static std::mt19937_64 g;
    return g;
  }
  static bool &fail() {
    static bool f;
    return f;
  }
  static int Bytes(unsigned char *buf, int num) {
    if (fail()) return 0;
    for (int i = 0; i < num; ++i) buf[i] = static_cast<unsigned char>(gen()());
    return 1;
  }
  static int Status() { return 1; }
  static RAND_METHOD &meth() {
    static RAND_METHOD m = {nullptr, Bytes, nullptr, nullptr, Bytes, Status};
    return m;
  }
};

}  // namespace aigis_oracle

#endif
