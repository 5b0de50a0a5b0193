// The linear complexity test: Berlekamp-Massey over GF(2) on blocks of 500
// and 1,000 bits, 64 coefficients at a time.
//
// The polynomials C and B hold coefficient i in bit 63 - i % 64 of word
// i / 64. Shifted copy k, word j, holds in bit 63 - i the sequence bit
// s[n - 1 - 64j - k - i], so the window u[t], u[t - 1], ... of a discrepancy
// lines up with c_0, c_1, ... as whole words: with p = n - 1 - (start + t),
// word w of the window is word p / 64 + w of copy p % 64. That word is
// copy 0's word p / 64 + w shifted left by p % 64 with the top of the next
// word brought in; the block's words of copy 0 (at most 33) are taken into
// a local array first, so a block reads one small array rather than 64
// buffers at equal page offsets.
#include <algorithm>
#include <cstring>

#include "foundation/rngtest/rt_internal.h"

namespace qlx::rt {

namespace {

constexpr unsigned kMaxM = 1024;
constexpr unsigned kWords = kMaxM / 64 + 2;

// XorShifted: c ^= x^sh b for the coefficients in words [0, words).
void XorShifted(uint64_t *c, const uint64_t *b, unsigned sh, unsigned b_words, unsigned words) {
  const unsigned ws = sh / 64, bs = sh % 64;
  const unsigned end = std::min(words, ws + b_words + 1);
  for (unsigned w = ws; w < end; ++w) {
    const unsigned src = w - ws;
    uint64_t v = src < b_words ? b[src] >> bs : 0;
    if (bs != 0 && src >= 1 && src - 1 < b_words) v |= b[src - 1] << (64 - bs);
    c[w] ^= v;
  }
}

}  // namespace

int LinearComplexity(const rt_test_env *env, uint64_t start, unsigned M) {
  if (M == 0 || M > kMaxM || start + M > env->n) return -1;
  uint64_t c[kWords] = {}, b[kWords] = {}, t_old[kWords];
  c[0] = b[0] = 1ULL << 63;
  const unsigned words = (M + 64) / 64 + 1;
  int L = 0, m = -1;
  int b_len = 0;  // the L that belonged to B when it was saved
  // Copy 0's words p / 64 for p from n - start - M to n - 1 - start, and
  // the words after them that the windows reach (0 past the end).
  uint64_t r[kWords * 2 + 1];
  const uint64_t first = (env->n - start - M) / 64;
  const uint64_t nwords = env->n / 64;
  for (unsigned i = 0; i < sizeof r / sizeof r[0]; ++i)
    r[i] = first + i < nwords ? ShiftedWord(env, 0, first + i) : 0;
  for (unsigned t = 0; t < M; ++t) {
    const uint64_t p = env->n - 1 - (start + t);
    const unsigned k = p % 64;
    const uint64_t *win = r + (p / 64 - first);
    uint64_t acc = 0;
    if (k == 0) {
      for (unsigned w = 0; w <= static_cast<unsigned>(L) / 64; ++w) acc ^= c[w] & win[w];
    } else {
      for (unsigned w = 0; w <= static_cast<unsigned>(L) / 64; ++w)
        acc ^= c[w] & ((win[w] << k) | (win[w + 1] >> (64 - k)));
    }
    if (!__builtin_parityll(acc)) continue;
    const int t_int = static_cast<int>(t);
    const unsigned b_words = static_cast<unsigned>(b_len) / 64 + 1;
    if (2 * L <= t_int) {
      const unsigned c_words = static_cast<unsigned>(L) / 64 + 1;
      std::memcpy(t_old, c, sizeof c);
      XorShifted(c, b, static_cast<unsigned>(t_int - m), b_words, words);
      std::memcpy(b, t_old, c_words * 8);
      std::fill(b + c_words, b + kWords, 0);
      b_len = L;
      L = t_int + 1 - L;
      m = t_int;
    } else {
      XorShifted(c, b, static_cast<unsigned>(t_int - m), b_words, words);
    }
  }
  return L;
}

void LcClasses(const rt_test_env *env, unsigned M, uint32_t counts[7]) {
  std::fill(counts, counts + 7, 0u);
  const int offset = M == 500 ? static_cast<int>(env->lc_offset[0]) : static_cast<int>(env->lc_offset[1]);
  const uint64_t blocks = env->n / M;
  for (uint64_t i = 0; i < blocks; ++i) {
    const int t = LinearComplexity(env, i * M, M) + offset;
    // Class bounds -2.5, -1.5, -0.5, 0.5, 1.5, 2.5 on an integer T.
    ++counts[std::clamp(t + 3, 0, 6)];
  }
}

double LcPValue(const rt_test_env *env, unsigned M) {
  uint32_t counts[7];
  LcClasses(env, M, counts);
  const double *e = M == 500 ? env->lc_expected_500 : env->lc_expected_1000;
  return igamc(3.0, ChiSquare(counts, e, 7) / 2);
}

}  // namespace qlx::rt
