// Whether 64 bytes are a usable SM2 public key: a point of the curve with
// reduced coordinates, checked with a small fixed-size arithmetic of its
// own: the full 512-bit product and the fast reduction for the SM2 prime,
// on 64-bit words (the byte-string helpers below are views of the same
// word routines). Public data only: loops may end early.
#include "sdf/sm2_pubkey_check.h"

#include <x86intrin.h>

#include <cstring>

#include "qlx_sdf.h"

namespace {

using u64 = uint64_t;
using u128 = unsigned __int128;

// Little-endian words: w[0] least significant.
constexpr u64 kP[4] = {0xFFFFFFFFFFFFFFFFULL, 0xFFFFFFFF00000000ULL, 0xFFFFFFFFFFFFFFFFULL, 0xFFFFFFFEFFFFFFFFULL};
constexpr u64 kA[4] = {0xFFFFFFFFFFFFFFFCULL, 0xFFFFFFFF00000000ULL, 0xFFFFFFFFFFFFFFFFULL, 0xFFFFFFFEFFFFFFFFULL};
constexpr u64 kB[4] = {0xDDBCBD414D940E93ULL, 0xF39789F515AB8F92ULL, 0x4D5A9E4BCF6509A7ULL, 0x28E9FA9E9D9F5E34ULL};
constexpr u64 kGx[4] = {0x715A4589334C74C7ULL, 0x8FE30BBFF2660BE1ULL, 0x5F9904466A39C994ULL, 0x32C4AE2C1F198119ULL};
constexpr u64 kGy[4] = {0x02DF32E52139F0A0ULL, 0xD0A9877CC62A4740ULL, 0x59BDCEE36B692153ULL, 0xBC3736A2F4F6779CULL};

u64 Load64(const uint8_t *b) {
  u64 w;
  std::memcpy(&w, b, 8);
  return __builtin_bswap64(w);
}
void Store64(uint8_t *b, u64 w) {
  w = __builtin_bswap64(w);
  std::memcpy(b, &w, 8);
}
// Bytes (big-endian, n words) to little-endian words and back.
void FromBytes(u64 *w, const uint8_t *b, int n) {
  for (int i = 0; i < n; ++i) w[i] = Load64(b + 8 * (n - 1 - i));
}
void ToBytes(uint8_t *b, const u64 *w, int n) {
  for (int i = 0; i < n; ++i) Store64(b + 8 * (n - 1 - i), w[i]);
}

int Cmp4(const u64 a[4], const u64 b[4]) {
  for (int i = 3; i >= 0; --i)
    if (a[i] != b[i]) return a[i] > b[i] ? 1 : -1;
  return 0;
}
bool Equal4(const u64 a[4], const u64 b[4]) { return Cmp4(a, b) == 0; }

#define QLX_PC_INLINE [[gnu::always_inline]] inline

// The routines below work on eight little-endian words in a local array
// that every caller indexes with constants only, so the compiler keeps
// the words in registers from the product to the end of the reduction.

// AddAt: w[at..at+n) += a[0..n), the carry running on up to word `top`
// (exclusive); nothing carries beyond it.
template <int kAt, int kN, int kTop>
QLX_PC_INLINE void AddAt(u64 (&w)[8], const u64 *a) {
  unsigned long long r;
  unsigned char c = 0;
#pragma GCC unroll 8
  for (int i = kAt; i < kTop; ++i) {
    c = _addcarry_u64(c, w[i], i - kAt < kN ? a[i - kAt] : 0, &r);
    w[i] = r;
  }
}

// Row<kN>: the partial product b * x of kN words of b, as kN + 1 words.
template <int kN>
QLX_PC_INLINE void Row(u64 r[kN + 1], const u64 *b, u64 x) {
  u64 hi[kN];
#pragma GCC unroll 4
  for (int j = 0; j < kN; ++j) {
    const u128 p = static_cast<u128>(x) * b[j];
    r[j] = static_cast<u64>(p);
    hi[j] = static_cast<u64>(p >> 64);
  }
  r[kN] = 0;
  unsigned long long t;
  unsigned char c = 0;
#pragma GCC unroll 4
  for (int j = 0; j < kN; ++j) {
    c = _addcarry_u64(c, r[j + 1], hi[j], &t);
    r[j + 1] = t;
  }
}

// Mul: w = a * b, the full 512-bit product: for each word of a, from the
// least significant, the partial product b * a[i] is added at word i.
QLX_PC_INLINE void Mul(u64 (&w)[8], const u64 a[4], const u64 b[4]) {
  u64 r[5];
  Row<4>(r, b, a[0]);
  w[0] = r[0], w[1] = r[1], w[2] = r[2], w[3] = r[3], w[4] = r[4], w[5] = 0, w[6] = 0, w[7] = 0;
  Row<4>(r, b, a[1]);
  AddAt<1, 5, 6>(w, r);
  Row<4>(r, b, a[2]);
  AddAt<2, 5, 7>(w, r);
  Row<4>(r, b, a[3]);
  AddAt<3, 5, 8>(w, r);
}

// Fold<kN>: one folding pass, w = L + H * (2^224 + 2^96 - 2^64 + 1) with
// H, L the high and low halves of w, written as
//   L + H + (H * (2^32 - 1)) * 2^64 + (H * 2^32) * 2^192:
// s = H * 2^32 and t = s - H (never negative) are formed apart from w,
// then H, t and s are added in three carry chains. kN is how many words
// H can occupy at this pass (words above are known zero, see ModP); the
// result occupies kN + 4 words at most.
template <int kN>
QLX_PC_INLINE void Fold(u64 (&w)[8]) {
  u64 h[kN], s[kN + 1], t[kN + 1];
#pragma GCC unroll 4
  for (int i = 0; i < kN; ++i) h[i] = w[4 + i];
  s[0] = h[0] << 32;
#pragma GCC unroll 4
  for (int i = 1; i < kN; ++i) s[i] = (h[i] << 32) | (h[i - 1] >> 32);
  s[kN] = h[kN - 1] >> 32;
  unsigned long long r;
  unsigned char b = 0;
#pragma GCC unroll 5
  for (int i = 0; i <= kN; ++i) {
    b = _subborrow_u64(b, s[i], i < kN ? h[i] : 0, &r);
    t[i] = r;
  }
#pragma GCC unroll 4
  for (int i = 4; i < 4 + kN; ++i) w[i] = 0;
  AddAt<0, kN, 5>(w, h);
  AddAt<1, kN + 1, kN + 3 < 5 ? 5 : kN + 3>(w, t);
  AddAt<3, kN + 1, kN + 4>(w, s);
}

// ModP: w mod p into w[0..3], w[4..7] cleared. Eight folding passes leave
// the high half at most 2, then p is subtracted while w >= p. Each pass
// shortens H by about 32 bits: before pass k (from 1) H is below
// 2^(288 - 32k) plus a few units, so passes 4 and 5 see three words of H,
// 6 and 7 two, the eighth one, and the words above are zero. A pass over
// a zero high half changes nothing, so the passes run unconditionally:
// straight-line code lets the processor overlap independent reductions.
QLX_PC_INLINE void ModP(u64 (&w)[8]) {
  Fold<4>(w);
  Fold<4>(w);
  Fold<4>(w);
  Fold<3>(w);
  Fold<3>(w);
  Fold<2>(w);
  Fold<2>(w);
  Fold<1>(w);
  for (;;) {
    unsigned long long d0, d1, d2, d3, d4;
    unsigned char b = _subborrow_u64(0, w[0], kP[0], &d0);
    b = _subborrow_u64(b, w[1], kP[1], &d1);
    b = _subborrow_u64(b, w[2], kP[2], &d2);
    b = _subborrow_u64(b, w[3], kP[3], &d3);
    b = _subborrow_u64(b, w[4], 0, &d4);
    if (b != 0) break;
    w[0] = d0, w[1] = d1, w[2] = d2, w[3] = d3, w[4] = d4;
  }
  w[4] = 0, w[5] = 0, w[6] = 0, w[7] = 0;
}

// AddModP: out = (w + c) mod p for a product w of two values below
// 2^256 (c below p, or none): the sum stays below 2^512.
QLX_PC_INLINE void AddModP(u64 out[4], u64 (&w)[8], const u64 *c) {
  if (c != nullptr) AddAt<0, 4, 8>(w, c);
  ModP(w);
  out[0] = w[0], out[1] = w[1], out[2] = w[2], out[3] = w[3];
}

}  // namespace

void ccp_sm2_bn_neg(uint8_t v[64]) {
  u64 w[8];
  FromBytes(w, v, 8);
  u64 carry = 1;
  for (int i = 0; i < 8; ++i) {
    w[i] = ~w[i] + carry;
    carry = carry != 0 && w[i] == 0 ? 1 : 0;
  }
  ToBytes(v, w, 8);
}

void ccp_sm2_bn_add(uint8_t acc[64], const uint8_t v[64]) {
  u64 a[8], b[8];
  FromBytes(a, acc, 8);
  FromBytes(b, v, 8);
  u64 carry = 0;
  for (int i = 0; i < 8; ++i) {
    const u128 t = static_cast<u128>(a[i]) + b[i] + carry;
    a[i] = static_cast<u64>(t);
    carry = static_cast<u64>(t >> 64);
  }
  ToBytes(acc, a, 8);
}

void ccp_sm2_bn_mul(uint8_t acc[64], const uint8_t a[32], const uint8_t b[32], uint8_t tmp[64]) {
  (void)tmp;
  u64 x[4], y[4], t[8];
  FromBytes(x, a, 4);
  FromBytes(y, b, 4);
  Mul(t, x, y);
  ToBytes(acc, t, 8);
}

void ccp_sm2_bn_mod_p(uint8_t v[64], uint8_t tmp1[64], uint8_t tmp2[64]) {
  (void)tmp1;
  (void)tmp2;
  u64 w[8];
  FromBytes(w, v, 8);
  ModP(w);
  ToBytes(v, w, 8);
}

int ccp_sm2_bn_cmp_p(const uint8_t x[32]) {
  u64 w[4];
  FromBytes(w, x, 4);
  return Cmp4(w, kP);
}

extern "C" int ccp_sm2_is_pubkey_valid(const uint8_t key[64], bool extra_check) {
  u64 x[4], y[4];
  FromBytes(x, key, 4);
  FromBytes(y, key + 32, 4);
  if ((x[0] | x[1] | x[2] | x[3] | y[0] | y[1] | y[2] | y[3]) == 0) return -22;
  if (Cmp4(x, kP) >= 0 || Cmp4(y, kP) >= 0) return -22;
  if (extra_check && Equal4(x, kGx)) {
    if (Equal4(y, kGy)) return -22;
    // -G: y + Gy == p.
    u64 s[4], carry = 0;
    for (int i = 0; i < 4; ++i) {
      const u128 t = static_cast<u128>(y[i]) + kGy[i] + carry;
      s[i] = static_cast<u64>(t);
      carry = static_cast<u64>(t >> 64);
    }
    if (carry == 0 && Equal4(s, kP)) return -22;
  }
  u64 lhs[4], t[4], rhs[4];
  u64 w[8];
  Mul(w, y, y);
  AddModP(lhs, w, nullptr);
  Mul(w, x, x);
  AddModP(t, w, kA);
  Mul(w, x, t);
  AddModP(rhs, w, kB);
  return Equal4(lhs, rhs) ? 0 : -22;
}
