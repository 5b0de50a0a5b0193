// Naive references for the CTRU-768 tests: exact modular arithmetic in
// 64-bit integers, evaluation at the transform points, schoolbook products
// in Z[x]/(x^768 - x^384 + 1). Deliberately simple and slow; nothing here
// shares code with the library.
#ifndef QLX_TESTS_CTRU_NAIVE_H
#define QLX_TESTS_CTRU_NAIVE_H

#include <cstdint>
#include <random>
#include <vector>

namespace naive {

constexpr int64_t kQ = 3457;
constexpr int64_t kR = 65536;

inline int64_t md(int64_t x, int64_t m) {
  x %= m;
  return x < 0 ? x + m : x;
}
inline int64_t pw(int64_t b, int64_t e, int64_t m) {
  int64_t r = 1;
  b = md(b, m);
  while (e > 0) {
    if (e & 1) r = r * b % m;
    b = b * b % m;
    e >>= 1;
  }
  return r;
}
inline int64_t inv(int64_t a, int64_t m) { return pw(a, m - 2, m); } /* m prime */
inline int64_t rinv(int64_t m) { return inv(kR % m, m); }

inline int brv(int x, int bits) {
  int r = 0;
  for (int b = 0; b < bits; ++b) r |= ((x >> b) & 1) << (bits - 1 - b);
  return r;
}

/* zeta_i of the modulus-q transform */
inline int64_t zeta(int i) {
  const int e = 1 + 6 * brv(i % 32, 5) + 4 * ((i >> 5) & 1) + 192 * ((i >> 6) & 1);
  return pw(55, e, kQ);
}
/* zeta'_k of the decryption transform */
inline int64_t zeta_dec(int k, int64_t p) {
  const int64_t psi = p == 26113 ? 9370 : 3937;
  return pw(psi, brv(k ^ 63, 7), p);
}

/* product in Z[x]/(x^768 - x^384 + 1), exact 64-bit coefficients */
inline std::vector<int64_t> ring_mul(const std::vector<int64_t> &a, const std::vector<int64_t> &b) {
  std::vector<int64_t> c(1535, 0);
  for (int i = 0; i < 768; ++i)
    for (int j = 0; j < 768; ++j) c[i + j] += a[i] * b[j];
  return c;
}
/* reduce a product of degree < 1535 by x^768 = x^384 - 1 */
inline std::vector<int64_t> ring_reduce(std::vector<int64_t> c) {
  c.resize(1536, 0);
  for (int k = 1535; k >= 768; --k) {
    c[k - 384] += c[k];
    c[k - 768] -= c[k];
    c[k] = 0;
  }
  c.resize(768);
  return c;
}

inline std::mt19937_64 &rng() {
  static std::mt19937_64 g(0x5eed1234abcdULL);
  return g;
}
inline int64_t uni(int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng()); }

}  // namespace naive

#endif
