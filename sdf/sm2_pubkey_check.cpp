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

// Wide: a 512-bit work value as eight little-endian words held in locals
// (w0 least significant), so that a product and its reduction stay in
// registers from start to end.
struct Wide {
  u64 w0, w1, w2, w3, w4, w5, w6, w7;
};

#define QLX_PC_INLINE [[gnu::always_inline]] inline

// Row: the 320-bit partial product b * w as five words r0..r4.
QLX_PC_INLINE void Row(const u64 b[4], u64 w, u64 &r0, u64 &r1, u64 &r2, u64 &r3, u64 &r4) {
  const u128 p0 = static_cast<u128>(w) * b[0], p1 = static_cast<u128>(w) * b[1], p2 = static_cast<u128>(w) * b[2],
             p3 = static_cast<u128>(w) * b[3];
  unsigned long long s1, s2, s3, s4;
  unsigned char c = _addcarry_u64(0, static_cast<u64>(p1), static_cast<u64>(p0 >> 64), &s1);
  c = _addcarry_u64(c, static_cast<u64>(p2), static_cast<u64>(p1 >> 64), &s2);
  c = _addcarry_u64(c, static_cast<u64>(p3), static_cast<u64>(p2 >> 64), &s3);
  (void)_addcarry_u64(c, static_cast<u64>(p3 >> 64), 0, &s4);
  r0 = static_cast<u64>(p0), r1 = s1, r2 = s2, r3 = s3, r4 = s4;
}

// AddRow: the five words r0..r4 added at a0..a4, where a4 is still zero
// (the partial product reaches one word beyond the sum so far); the carry
// goes into a4 and nothing carries beyond it.
QLX_PC_INLINE void AddRow(u64 &a0, u64 &a1, u64 &a2, u64 &a3, u64 &a4, u64 r0, u64 r1, u64 r2, u64 r3, u64 r4) {
  unsigned long long s0, s1, s2, s3, s4;
  unsigned char c = _addcarry_u64(0, a0, r0, &s0);
  c = _addcarry_u64(c, a1, r1, &s1);
  c = _addcarry_u64(c, a2, r2, &s2);
  c = _addcarry_u64(c, a3, r3, &s3);
  (void)_addcarry_u64(c, r4, 0, &s4);
  a0 = s0, a1 = s1, a2 = s2, a3 = s3, a4 = s4;
}

// Mul: v = a * b, the full 512-bit product: for each word of a, from the
// least significant, the partial product b * a[i] is added at word i.
QLX_PC_INLINE void Mul(Wide &v, const u64 a[4], const u64 b[4]) {
  u64 r0, r1, r2, r3, r4;
  Row(b, a[0], v.w0, v.w1, v.w2, v.w3, v.w4);
  Row(b, a[1], r0, r1, r2, r3, r4);
  AddRow(v.w1, v.w2, v.w3, v.w4, v.w5, r0, r1, r2, r3, r4);
  Row(b, a[2], r0, r1, r2, r3, r4);
  AddRow(v.w2, v.w3, v.w4, v.w5, v.w6, r0, r1, r2, r3, r4);
  Row(b, a[3], r0, r1, r2, r3, r4);
  AddRow(v.w3, v.w4, v.w5, v.w6, v.w7, r0, r1, r2, r3, r4);
}

// Fold: one folding pass, v = L + H * (2^224 + 2^96 - 2^64 + 1) with H,
// L the high and low halves of v, written as
//   L + H + (H * (2^32 - 1)) * 2^64 + (H * 2^32) * 2^192:
// s = H * 2^32 and t = s - H (five words each, t never negative) are
// formed apart from v, then H, t and s are added in three carry chains.
// The result stays below 2^512 (L + H * 2^225 at most).
QLX_PC_INLINE void Fold(Wide &v) {
  const u64 h0 = v.w4, h1 = v.w5, h2 = v.w6, h3 = v.w7;
  const u64 s0 = h0 << 32, s1 = (h1 << 32) | (h0 >> 32), s2 = (h2 << 32) | (h1 >> 32), s3 = (h3 << 32) | (h2 >> 32),
            s4 = h3 >> 32;
  unsigned long long t0, t1, t2, t3, t4;
  unsigned char c = _subborrow_u64(0, s0, h0, &t0);
  c = _subborrow_u64(c, s1, h1, &t1);
  c = _subborrow_u64(c, s2, h2, &t2);
  c = _subborrow_u64(c, s3, h3, &t3);
  (void)_subborrow_u64(c, s4, 0, &t4);
  unsigned long long r0, r1, r2, r3, r4, r5, r6, r7;
  // L + H.
  c = _addcarry_u64(0, v.w0, h0, &r0);
  c = _addcarry_u64(c, v.w1, h1, &r1);
  c = _addcarry_u64(c, v.w2, h2, &r2);
  c = _addcarry_u64(c, v.w3, h3, &r3);
  (void)_addcarry_u64(c, 0, 0, &r4);
  // + t at word 1 (t4 is below 2^32: nothing carries out of word 5).
  c = _addcarry_u64(0, r1, t0, &r1);
  c = _addcarry_u64(c, r2, t1, &r2);
  c = _addcarry_u64(c, r3, t2, &r3);
  c = _addcarry_u64(c, r4, t3, &r4);
  (void)_addcarry_u64(c, t4, 0, &r5);
  // + s at word 3.
  c = _addcarry_u64(0, r3, s0, &r3);
  c = _addcarry_u64(c, r4, s1, &r4);
  c = _addcarry_u64(c, r5, s2, &r5);
  c = _addcarry_u64(c, s3, 0, &r6);
  (void)_addcarry_u64(c, s4, 0, &r7);
  v = Wide{r0, r1, r2, r3, r4, r5, r6, r7};
}

// ModP: v mod p into w0..w3, w4..w7 cleared. Eight folding passes leave
// the high half 0 or 1 (each shortens H by about 32 bits; a pass over a
// zero high half changes nothing), then p is subtracted while v >= p, at
// most twice. The passes run unconditionally: straight-line code lets the
// processor overlap independent reductions.
QLX_PC_INLINE void ModP(Wide &v) {
  Fold(v);
  Fold(v);
  Fold(v);
  Fold(v);
  Fold(v);
  Fold(v);
  Fold(v);
  Fold(v);
  for (;;) {
    unsigned long long d0, d1, d2, d3, d4;
    unsigned char b = _subborrow_u64(0, v.w0, kP[0], &d0);
    b = _subborrow_u64(b, v.w1, kP[1], &d1);
    b = _subborrow_u64(b, v.w2, kP[2], &d2);
    b = _subborrow_u64(b, v.w3, kP[3], &d3);
    b = _subborrow_u64(b, v.w4, 0, &d4);
    if (b != 0) break;
    v.w0 = d0, v.w1 = d1, v.w2 = d2, v.w3 = d3, v.w4 = d4;
  }
}

// Add4: v += c (four words, below p) at word 0; for a product of two
// values below 2^256 nothing carries beyond 2^512.
QLX_PC_INLINE void Add4(Wide &v, const u64 c4[4]) {
  unsigned long long r0, r1, r2, r3, r4, r5, r6, r7;
  unsigned char c = _addcarry_u64(0, v.w0, c4[0], &r0);
  c = _addcarry_u64(c, v.w1, c4[1], &r1);
  c = _addcarry_u64(c, v.w2, c4[2], &r2);
  c = _addcarry_u64(c, v.w3, c4[3], &r3);
  c = _addcarry_u64(c, v.w4, 0, &r4);
  c = _addcarry_u64(c, v.w5, 0, &r5);
  c = _addcarry_u64(c, v.w6, 0, &r6);
  (void)_addcarry_u64(c, v.w7, 0, &r7);
  v = Wide{r0, r1, r2, r3, r4, r5, r6, r7};
}

// MulAddMod: out = (a * b + c) mod p (c below p, or none).
QLX_PC_INLINE void MulAddMod(u64 out[4], const u64 a[4], const u64 b[4], const u64 *c) {
  Wide v;
  Mul(v, a, b);
  if (c != nullptr) Add4(v, c);
  ModP(v);
  out[0] = v.w0, out[1] = v.w1, out[2] = v.w2, out[3] = v.w3;
}

// Words / FromWords: a Wide from eight little-endian words and back.
Wide Words(const u64 w[8]) { return Wide{w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7]}; }
void FromWide(u64 w[8], const Wide &v) {
  w[0] = v.w0, w[1] = v.w1, w[2] = v.w2, w[3] = v.w3, w[4] = v.w4, w[5] = v.w5, w[6] = v.w6, w[7] = v.w7;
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
  Wide v;
  Mul(v, x, y);
  FromWide(t, v);
  ToBytes(acc, t, 8);
}

void ccp_sm2_bn_mod_p(uint8_t v[64], uint8_t tmp1[64], uint8_t tmp2[64]) {
  (void)tmp1;
  (void)tmp2;
  u64 w[8];
  FromBytes(w, v, 8);
  Wide t = Words(w);
  ModP(t);
  FromWide(w, t);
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
  MulAddMod(lhs, y, y, nullptr);
  MulAddMod(t, x, x, kA);
  MulAddMod(rhs, x, t, kB);
  return Equal4(lhs, rhs) ? 0 : -22;
}
