/* ctru_dec_avx2.cpp - AVX2 forms of the decryption transforms and of the
 * degree-12 point-wise product, modulo p1 = 26113 or p2 = 32257.
 *
 * Sixteen int16 lanes per vector; every product is a signed Montgomery
 * product (R = 2^16) by a constant with its precomputed companion, and
 * every butterfly output is brought back to the centred range by two
 * sign-mask steps, since a 15-bit prime leaves no headroom in 16 bits.
 * The results are the exact centred residues, identical to the portable
 * forms. Only compile-time evaluation of the shared inline helpers happens
 * here, so no AVX2 copy of them can leak into portable code. */
#include <immintrin.h>

#include <cstring>

#include "soft/pk/ctru/ctru_internal.h"
#include "soft/pk/ctru/ctru_tree.h"

namespace qlx::ctru {
namespace {

// One table per prime, filled by make_const. The twiddles follow the transform tree level by
// level, with level lev starting at index 2^lev - 1, so 127 entries cover seven levels.
struct DecConst {
  int16_t p, pinv, half, inv2, r2;
  int16_t s[127], sq[127];        /* forward twiddles (Montgomery) and companions */
  int16_t si[127], siq[127];      /* 1/(2s) (Montgomery) and companions */
  alignas(32) int16_t l5[16][16], l5q[16][16], l5i[16][16], l5iq[16][16];
  alignas(32) int16_t l6[16][16], l6q[16][16], l6i[16][16], l6iq[16][16];
  alignas(32) int16_t z[128], zq[128]; /* block points (Montgomery) */
  uint8_t leaf[128];                   /* work chunk of output chunk k */
};

// Returns x * 2^16 mod p. A Montgomery product with such a constant drops the factor again and
// leaves the plain product.
constexpr int16_t mform(uint32_t x, uint32_t p) {
  return static_cast<int16_t>(static_cast<uint32_t>((static_cast<uint64_t>(x) << 16) % p));
}
// Low 16 bits of v * pinv, computed unsigned to avoid signed overflow.
constexpr int16_t comp(int16_t v, int16_t pinv) {
  return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(static_cast<uint16_t>(v)) *
                                                     static_cast<uint16_t>(pinv)));
}
// Reverses seven bits, so 1 becomes 64 and 3 becomes 96.
constexpr int brv7c(int x) {
  int r = 0;
  for (int b = 0; b < 7; ++b) r |= ((x >> b) & 1) << (6 - b);
  return r;
}

constexpr DecConst make_const(uint32_t p, uint32_t psi, int16_t pinv) {
  const Tree<7> t = make_tree<7>(p, psi, 64, 0);
  DecConst c{};
  c.p = static_cast<int16_t>(p);
  c.pinv = pinv;
  c.half = static_cast<int16_t>((p - 1) / 2);
  // (p + 1) / 2 is the inverse of 2 modulo p; the inverse butterflies use it for halving.
  c.inv2 = mform((p + 1) / 2, p);
  // 2^32 mod p. A Montgomery product with it multiplies by 2^16, which removes the 2^-16 left by a
  // product of two plain values.
  c.r2 = static_cast<int16_t>(static_cast<uint32_t>((uint64_t{1} << 32) % p));
  for (int i = 0; i < 127; ++i) {
    c.s[i] = mform(t.s[i], p);
    c.sq[i] = comp(c.s[i], pinv);
    c.si[i] = mform(t.sinv2[i], p);
    c.siq[i] = comp(c.si[i], pinv);
  }
  for (int i = 0; i < 16; ++i)
    for (int l = 0; l < 16; ++l) {
      // The lane order must match the shuffles in ntt_dec and intt_dec. For i = 1, lanes 0-7 take
      // node 33 and lanes 8-15 node 34.
      const int n5 = 31 + 2 * i + (l >= 8 ? 1 : 0);            /* blocks 2i, 2i+1 */
      // The 64-bit unpacks interleave the two source vectors, hence the swapped middle blocks: for
      // i = 0, lanes 4-7 use node 65 and lanes 8-11 node 64.
      const int n6 = 63 + 4 * i + ((l >> 2) & 1) * 2 + (l >> 3); /* blocks 4i, 4i+2, 4i+1, 4i+3 */
      c.l5[i][l] = c.s[n5];
      c.l5q[i][l] = c.sq[n5];
      c.l5i[i][l] = c.si[n5];
      c.l5iq[i][l] = c.siq[n5];
      c.l6[i][l] = c.s[n6];
      c.l6q[i][l] = c.sq[n6];
      c.l6i[i][l] = c.si[n6];
      c.l6iq[i][l] = c.siq[n6];
    }
  for (int k = 0; k < 128; ++k) {
    // Fixes the output order: chunk k belongs to the point psi^e. For k = 0, e is 63 bit-reversed,
    // which is 126. The search then finds where the tree leaves that chunk.
    const uint32_t e = static_cast<uint32_t>(brv7c(k ^ 63));
    for (int j = 0; j < 128; ++j)
      if (t.leaf[j] == e) c.leaf[k] = static_cast<uint8_t>(j);
    c.z[k] = mform(modpow(psi, e, p), p);
    c.zq[k] = comp(c.z[k], pinv);
  }
  return c;
}

constexpr DecConst kC1 = make_const(26113, 9370, kP1inv);
constexpr DecConst kC2 = make_const(32257, 3937, kP2inv);

// Broadcast modulus and (p - 1) / 2, shared by the helpers below.
struct V {
  __m256i p, half;
};

inline __m256i ld(const int16_t *x) { return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(x)); }
inline void st(int16_t *x, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i *>(x), v); }

/* centred reduction of x in (-p - p/2, p + p/2) */
inline __m256i cred(__m256i x, const V &k) {
  // Negative lanes gain p, then lanes above half lose p. With p = 26113, -20000 becomes 6113 and
  // stays, while 20000 becomes -6113.
  x = _mm256_add_epi16(x, _mm256_and_si256(k.p, _mm256_cmpgt_epi16(_mm256_setzero_si256(), x)));
  return _mm256_sub_epi16(x, _mm256_and_si256(k.p, _mm256_cmpgt_epi16(x, k.half)));
}
/* Montgomery product of a by the constant b (companion bq = b p^-1) */
inline __m256i mulc(__m256i a, __m256i b, __m256i bq, const V &k) {
  // The low halves of a*b and of the multiple of p agree, so subtracting the high halves is exact.
  // The result is a*b / 2^16 mod p, strictly between -p and p, and therefore still needs cred when
  // a centred value is required.
  return _mm256_sub_epi16(_mm256_mulhi_epi16(a, b), _mm256_mulhi_epi16(_mm256_mullo_epi16(a, bq), k.p));
}

// Maps (u, v) to (u + s*v, u - s*v). v is written first because it needs the old u. Two centred
// values sum to at most 32256 even for the larger prime, so 16 bits suffice.
inline void ct_bfly(__m256i &u, __m256i &v, __m256i s, __m256i sq, const V &k) {
  const __m256i t = cred(mulc(v, s, sq, k), k);
  v = cred(_mm256_sub_epi16(u, t), k);
  u = cred(_mm256_add_epi16(u, t), k);
}
// Undoes ct_bfly: u becomes (u + v) / 2 and v becomes (u - v) / (2s). Halving at each level means
// no final scaling by 1/128 is needed.
inline void gs_bfly(__m256i &u, __m256i &v, __m256i h, __m256i hq, __m256i s, __m256i sq, const V &k) {
  const __m256i a = _mm256_add_epi16(u, v);
  const __m256i b = _mm256_sub_epi16(u, v);
  u = cred(mulc(a, h, hq, k), k);
  v = cred(mulc(b, s, sq, k), k);
}

// Transforms 512 values into 128 chunks of four. The first level adds inputs without reducing
// them, so they must already be centred. All input is loaded before any output is written, so in
// and out may be the same array.
void ntt_dec(const DecConst &c, const int16_t *in, int16_t *out) {
  const V k{_mm256_set1_epi16(c.p), _mm256_set1_epi16(c.half)};
  __m256i x[32];
  for (int i = 0; i < 32; ++i) x[i] = ld(in + 16 * i);
  /* levels 0..4: whole vectors, distance 16 >> lev vectors */
  for (int lev = 0; lev < 5; ++lev) {
    const int len = 16 >> lev;
    for (int b = 0; b < (1 << lev); ++b) {
      // Level 3, block 2 uses node 7 + 2 = 9.
      const int node = (1 << lev) - 1 + b;
      const __m256i s = _mm256_set1_epi16(c.s[node]), sq = _mm256_set1_epi16(c.sq[node]);
      for (int j = 0; j < len; ++j) ct_bfly(x[2 * len * b + j], x[2 * len * b + len + j], s, sq, k);
    }
  }
  for (int i = 0; i < 16; ++i) {
    /* level 5: halves of one vector; level 6: quarter pairs */
    __m256i u = _mm256_permute2x128_si256(x[2 * i], x[2 * i + 1], 0x20);
    // u now holds the low halves of both vectors and v the high halves, so one butterfly serves
    // two blocks with different twiddles.
    __m256i v = _mm256_permute2x128_si256(x[2 * i], x[2 * i + 1], 0x31);
    ct_bfly(u, v, ld(c.l5[i]), ld(c.l5q[i]), k);
    // Restores the vector order after level 5, then splits every 128-bit half into its two
    // quarters for level 6.
    __m256i a = _mm256_permute2x128_si256(u, v, 0x20);
    __m256i b = _mm256_permute2x128_si256(u, v, 0x31);
    u = _mm256_unpacklo_epi64(a, b);
    v = _mm256_unpackhi_epi64(a, b);
    ct_bfly(u, v, ld(c.l6[i]), ld(c.l6q[i]), k);
    x[2 * i] = _mm256_unpacklo_epi64(u, v);
    x[2 * i + 1] = _mm256_unpackhi_epi64(u, v);
  }
  // A chunk of four int16 values is moved as one 64-bit word, and leaf gives its source position.
  alignas(32) uint64_t w[128];
  std::memcpy(w, x, sizeof w);
  uint64_t o[128];
  for (int kk = 0; kk < 128; ++kk) o[kk] = w[c.leaf[kk]];
  std::memcpy(out, o, sizeof o);
}

// Runs the steps of ntt_dec backwards, from scattering the chunks to level 0. The input is copied
// first, so it may share its array with out.
void intt_dec(const DecConst &c, const int16_t *in, int16_t *out) {
  const V k{_mm256_set1_epi16(c.p), _mm256_set1_epi16(c.half)};
  alignas(32) uint64_t w[128];
  uint64_t src[128];
  std::memcpy(src, in, sizeof src);
  for (int kk = 0; kk < 128; ++kk) w[c.leaf[kk]] = src[kk];
  __m256i x[32];
  std::memcpy(x, w, sizeof w);
  const __m256i h = _mm256_set1_epi16(c.inv2), hq = _mm256_set1_epi16(comp(c.inv2, c.pinv));
  /* reduce the inputs first: the butterflies need centred operands */
  for (auto &e : x) e = cred(e, k);
  for (int i = 0; i < 16; ++i) {
    __m256i u = _mm256_unpacklo_epi64(x[2 * i], x[2 * i + 1]);
    __m256i v = _mm256_unpackhi_epi64(x[2 * i], x[2 * i + 1]);
    gs_bfly(u, v, h, hq, ld(c.l6i[i]), ld(c.l6iq[i]), k);
    // Brings the quarters back into block order, then pairs the halves for level 5.
    const __m256i a = _mm256_unpacklo_epi64(u, v);
    const __m256i b = _mm256_unpackhi_epi64(u, v);
    u = _mm256_permute2x128_si256(a, b, 0x20);
    v = _mm256_permute2x128_si256(a, b, 0x31);
    gs_bfly(u, v, h, hq, ld(c.l5i[i]), ld(c.l5iq[i]), k);
    x[2 * i] = _mm256_permute2x128_si256(u, v, 0x20);
    x[2 * i + 1] = _mm256_permute2x128_si256(u, v, 0x31);
  }
  for (int lev = 4; lev >= 0; --lev) {
    const int len = 16 >> lev;
    for (int b = 0; b < (1 << lev); ++b) {
      const int node = (1 << lev) - 1 + b;
      const __m256i s = _mm256_set1_epi16(c.si[node]), sq = _mm256_set1_epi16(c.siq[node]);
      for (int j = 0; j < len; ++j) gs_bfly(x[2 * len * b + j], x[2 * len * b + len + j], h, hq, s, sq, k);
    }
  }
  for (int i = 0; i < 32; ++i) st(out + 16 * i, x[i]);
}

// Multiplies 128 pairs of polynomials with 12 coefficients each, modulo X^12 - z[k]. Coefficient u
// of point k sits at index 128 * u + k, so one vector handles 16 points at once.
void pointwise_dec(const DecConst &c, const int16_t *a, const int16_t *b, int16_t *out) {
  const V k{_mm256_set1_epi16(c.p), _mm256_set1_epi16(c.half)};
  const __m256i pinv = _mm256_set1_epi16(c.pinv);
  const __m256i r2 = _mm256_set1_epi16(c.r2), r2q = _mm256_set1_epi16(comp(c.r2, c.pinv));
  for (int g = 0; g < 8; ++g) {
    const int o = 16 * g;
    __m256i A[12], B[12], Bq[12];
    for (int u = 0; u < 12; ++u) {
      A[u] = cred(ld(a + 128 * u + o), k);
      B[u] = cred(ld(b + 128 * u + o), k);
      // b is not constant, so its companions are computed here once and reused for all twelve
      // output coefficients.
      Bq[u] = _mm256_mullo_epi16(B[u], pinv);
    }
    const __m256i z = ld(c.z + o), zq = ld(c.zq + o);
    for (int j = 0; j < 12; ++j) {
      // lo gathers products of degree j and hi those of degree j + 12, which wrap around with
      // factor z. For j = 0, lo is A0*B0 and hi runs from A1*B11 to A11*B1. Reducing after each
      // addition keeps the sums within 16 bits.
      __m256i lo = _mm256_setzero_si256(), hi = _mm256_setzero_si256();
      for (int u = 0; u <= j; ++u) lo = cred(_mm256_add_epi16(lo, cred(mulc(A[u], B[j - u], Bq[j - u], k), k)), k);
      for (int u = j + 1; u < 12; ++u)
        hi = cred(_mm256_add_epi16(hi, cred(mulc(A[u], B[j + 12 - u], Bq[j + 12 - u], k), k)), k);
      const __m256i s = _mm256_add_epi16(lo, cred(mulc(hi, z, zq, k), k));
      // Both parts still carry the factor 2^-16 from multiplying plain values; the product with r2
      // cancels it and reduces the sum.
      st(out + 128 * j + o, cred(mulc(s, r2, r2q, k), k));
    }
  }
}

// Any value other than kP1 selects the tables for p2.
const DecConst &consts(int p) { return p == kP1 ? kC1 : kC2; }

}  // namespace

void ntt_dec_avx2(int p, const int16_t *in, int16_t *out) { ntt_dec(consts(p), in, out); }
void intt_dec_avx2(int p, const int16_t *in, int16_t *out) { intt_dec(consts(p), in, out); }
void point_wise_mul_768_dec_avx2(int p, const int16_t *a, const int16_t *b, int16_t *out) {
  pointwise_dec(consts(p), a, b, out);
}

// Combines 1536 residue pairs into 10-bit results. p1vec and p2vec must each hold 16 copies of
// their prime, matching the constants below.
void ctru_crt_avx2(const int16_t *x1, const int16_t *x2, const int16_t *p1vec, const int16_t *p2vec, int16_t *out) {
  const __m256i p1 = ld(p1vec), p2 = ld(p2vec), zero = _mm256_setzero_si256();
  // 24198 is the inverse of p1 modulo p2, and 12260 is 2^32 mod p2, which cancels the 2^-16 of
  // both Montgomery products.
  const __m256i c1 = _mm256_set1_epi16(24198), c1q = _mm256_set1_epi16(comp(24198, kP2inv));
  const __m256i c2 = _mm256_set1_epi16(12260), c2q = _mm256_set1_epi16(comp(12260, kP2inv));
  const __m256i mask = _mm256_set1_epi16(1023);
  // Only mulc uses this value, and it never reads half; passing it to cred would give wrong
  // results.
  const V k2{p2, zero};
  for (int i = 0; i < 1536; i += 16) {
    __m256i a = ld(x1 + i), b = ld(x2 + i);
    // Lifts negative residues to 0..p-1, so the difference b - a below fits in 16 bits.
    a = _mm256_add_epi16(a, _mm256_and_si256(p1, _mm256_cmpgt_epi16(zero, a)));
    b = _mm256_add_epi16(b, _mm256_and_si256(p2, _mm256_cmpgt_epi16(zero, b)));
    // w is congruent to (b - a) / p1 modulo p2, so a + p1*w matches both residues.
    const __m256i w = mulc(mulc(_mm256_sub_epi16(b, a), c1, c1q, k2), c2, c2q, k2);
    // Only the low ten bits are kept, so the product may wrap at 16 bits without changing them.
    st(out + i, _mm256_and_si256(_mm256_add_epi16(a, _mm256_mullo_epi16(p1, w)), mask));
  }
}

}  // namespace qlx::ctru
