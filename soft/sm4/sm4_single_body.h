// sm4_single_body.h - the table-free one-stream SM4 with AES-NI: single
// blocks and the serial modes (CBC and CFB encryption, OFB). Included only
// by the ISA-flagged files sm4_single_aesni.cpp (SSE), sm4_single_avx.cpp
// (VEX) and sm4_single_avx512.cpp (EVEX with AVX-512VL); every definition
// has internal linkage, so each file gets its own copy compiled for its
// own instruction set, and each file defines the entry points of its
// variant (sm4_single.h) through QLX_SM4_SINGLE_ENTRY_POINTS below.
//
// No memory address depends on key or data: the S-box's inversion is
// AESENCLAST, the affine maps around it are nibble lookups by PSHUFB from
// tables held in registers.
//
// Each word is kept broadcast to all four 32-bit lanes. AESENCLAST's
// ShiftRows moves byte (row r, column c) to column c - r; with four equal
// columns that changes nothing, so no inverse shuffle is needed.
//
// Words are held in the basis Y(w) = M(w), M the linear part of the S-box's
// input map on each byte (as the GFNI serial kernel, sm4_serial_avx512.cpp),
// so the round input goes straight into AESENCLAST (the map's constant is
// folded into the round keys). On the output side the lookups give, from
// the AESENCLAST result r, U_m = M(h_m(S)) with S the S-box output and h_m
// the in-byte parts of L (h0 = id ^ shl2, h1 = shl2 ^ shr6, h3 = shr6 ^ id
// by the source byte's distance 0, 1 and 2, 3), and
//   Y(L(S)) = U0 ^ rol8(U1) ^ rol16(U1) ^ rol24(U3),   U1 = U0 ^ U3
// (h1 = h0 ^ h3), so two tables (four PSHUFB lookups) serve a round. On
// processors whose only shuffle port runs every PSHUFB, those lookups are
// what the round waits for; the rotations and XORs use other ports where
// the instruction set has them (AVX-512VL: VPROLD, VPTERNLOGD).
//
// The round chain carries the next round's input t rather than the words:
//   t(i+1) = p(i+1) ^ Y(L(S(t(i)))),  p(i+1) = X(i) ^ q(i+1),
//   q(i+1) = X(i+2) ^ X(i+3) ^ rk(i+1),  X(i+4) = t(i+1) ^ q(i+1),
// p and q needing only words final a round earlier, so a round is
// AESENCLAST, the index split, the lookups and the XOR tree of L, whose
// last level also adds p. rk(32) is taken as 0, so X35 = t(32) ^ q(32).
// Words leave the basis when a block is stored.
#ifndef QLX_SOFT_SM4_SINGLE_BODY_H
#define QLX_SOFT_SM4_SINGLE_BODY_H

#include <immintrin.h>
#include <openssl/crypto.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "soft/sm4/sm4_core.h"
#include "soft/sm4/sm4_ordered_ops.h"

namespace {

inline __m128i ld(const uint8_t *p) { return _mm_load_si128(reinterpret_cast<const __m128i *>(p)); }
inline __m128i ldu(const uint8_t *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); }
inline void stu(uint8_t *p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v); }

// Byte maps as functions, for building the tables below at compile time.
constexpr uint8_t pre(uint8_t x) { return kPreLo[x & 15] ^ kPreHi[x >> 4]; }    // input map
constexpr uint8_t pre_lin(uint8_t x) { return pre(x) ^ pre(0); }                 // its linear part M
constexpr uint8_t post(uint8_t r) { return kPostLo[r & 15] ^ kPostHi[r >> 4]; }  // AESENCLAST(key 0) -> S
constexpr uint8_t h0(uint8_t s) { return static_cast<uint8_t>(s ^ (s << 2)); }
constexpr uint8_t h3(uint8_t s) { return static_cast<uint8_t>(s ^ (s >> 6)); }
constexpr uint8_t pre_lin_inv(uint8_t y) {
  for (unsigned b = 0; b < 256; ++b)
    if (pre_lin(static_cast<uint8_t>(b)) == y) return static_cast<uint8_t>(b);
  return 0;
}

// Nibble tables of an affine byte map f: f(x) = lo[x & 15] ^ hi[x >> 4].
struct Nib {
  alignas(16) uint8_t lo[16];
  alignas(16) uint8_t hi[16];
};
template <class F>
constexpr Nib nib_of(F f) {
  Nib n{};
  for (int i = 0; i < 16; ++i) {
    n.lo[i] = f(static_cast<uint8_t>(i));
    n.hi[i] = static_cast<uint8_t>(f(static_cast<uint8_t>(i << 4)) ^ f(0));
  }
  return n;
}
constexpr Nib kU0 = nib_of([](uint8_t r) { return pre_lin(h0(post(r))); });
constexpr Nib kU3 = nib_of([](uint8_t r) { return pre_lin(h3(post(r))); });
constexpr Nib kToY = nib_of([](uint8_t x) { return pre_lin(x); });
constexpr Nib kFromY = nib_of([](uint8_t y) { return pre_lin_inv(y); });
static_assert(pre_lin_inv(pre_lin(0x5A)) == 0x5A && pre_lin_inv(pre_lin(0xC3)) == 0xC3, "input map invertible");

const __m128i kBswap = _mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);

inline __m128i apply(const Nib &n, __m128i v, __m128i nib) {
  __m128i lo = _mm_and_si128(v, nib), hi = _mm_and_si128(_mm_srli_epi32(v, 4), nib);
  return _mm_xor_si128(_mm_shuffle_epi8(ld(n.lo), lo), _mm_shuffle_epi8(ld(n.hi), hi));
}

// Block bytes (big-endian words) -> basis words, each broadcast.
inline void load_y(__m128i blk, __m128i nib, __m128i *x) {
  __m128i v = apply(kToY, _mm_shuffle_epi8(blk, kBswap), nib);
  x[0] = _mm_shuffle_epi32(v, 0x00);
  x[1] = _mm_shuffle_epi32(v, 0x55);
  x[2] = _mm_shuffle_epi32(v, 0xAA);
  x[3] = _mm_shuffle_epi32(v, 0xFF);
}
// X35..X32 (x[3]..x[0], basis) -> output block bytes.
inline __m128i store_y(const __m128i *x, __m128i nib) {
  __m128i v = _mm_unpacklo_epi64(_mm_unpacklo_epi32(x[3], x[2]), _mm_unpacklo_epi32(x[1], x[0]));
  return _mm_shuffle_epi8(apply(kFromY, v, nib), kBswap);
}

#if defined(__AVX512VL__)
// Single instructions as ordered statements (sm4_ordered_ops.h).
inline __attribute__((always_inline)) __m128i pshufb(__m128i tab, __m128i idx) { return shuf(tab, idx); }
template <int N>
inline __attribute__((always_inline)) __m128i rol(__m128i a) {
  __m128i d;
  asm volatile("vprold %2, %1, %0" : "=v"(d) : "v"(a), "i"(N));
  return d;
}
// AESENCLAST: VEX encoding only (registers xmm0-15, constraint "x"); the
// EVEX form (xmm16-31) needs VAES, which the processors served here lack.
inline __attribute__((always_inline)) __m128i aeslast(__m128i a, __m128i z) {
  __m128i d;
  asm volatile("vaesenclast %2, %1, %0" : "=x"(d) : "x"(a), "x"(z));
  return d;
}
inline __attribute__((always_inline)) __m128i andv(__m128i a, __m128i b) {
  __m128i d;
  asm volatile("vpandd %2, %1, %0" : "=v"(d) : "v"(a), "v"(b));
  return d;
}
inline __attribute__((always_inline)) __m128i srl4(__m128i a) {
  __m128i d;
  asm volatile("vpsrld $4, %1, %0" : "=v"(d) : "v"(a));
  return d;
}
#else
inline __m128i xor2(__m128i a, __m128i b) { return _mm_xor_si128(a, b); }
inline __m128i xor3(__m128i a, __m128i b, __m128i c) { return _mm_xor_si128(_mm_xor_si128(a, b), c); }
// The key comes broadcast from memory (BasisKeys::b): no shuffle.
inline __m128i xor3k(__m128i a, __m128i b, const __m128i *k) { return xor3(a, b, _mm_load_si128(k)); }
// Rotation by 16 bits as a byte shuffle (measured faster than two shifts
// and an OR).
template <int N>
inline __m128i rol(__m128i a) {
  static_assert(N == 16, "only rol16 is used");
  return _mm_shuffle_epi8(a, _mm_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13));
}
inline __m128i aeslast(__m128i a, __m128i z) { return _mm_aesenclast_si128(a, z); }
inline __m128i pshufb(__m128i tab, __m128i idx) { return _mm_shuffle_epi8(tab, idx); }
inline __m128i andv(__m128i a, __m128i b) { return _mm_and_si128(a, b); }
inline __m128i srl4(__m128i a) { return _mm_srli_epi32(a, 4); }
#endif

struct Consts {
  __m128i nib, nibh, zero, u0l, u0h, u3l, u3h, rot8, rot24;
};
inline Consts consts() {
  return Consts{_mm_set1_epi8(0x0F), _mm_set1_epi8(static_cast<char>(0xF0)), _mm_setzero_si128(), ld(kU0.lo),
                ld(kU0.hi),          ld(kU3.lo),  ld(kU3.hi),  rot_ctl(1), rot_ctl(3)};
}

// Round keys in the basis with the input map's constant folded in, and
// rk(32) = 0: one word each where the XOR instruction broadcasts its
// memory operand (AVX-512VL), else each broadcast to a vector.
struct BasisKeys {
#if defined(__AVX512VL__)
  alignas(16) uint32_t k[36];
  const uint32_t *at(int i) const { return k + i; }
#else
  __m128i b[33];
  const __m128i *at(int i) const { return b + i; }
#endif
};
inline void keys_to_basis(const uint32_t *rk, __m128i nib, BasisKeys *out) {
  const __m128i c = _mm_set1_epi8(static_cast<char>(pre(0)));
  for (int i = 0; i < 32; i += 4) {
    __m128i k = _mm_loadu_si128(reinterpret_cast<const __m128i *>(rk + i));
    k = _mm_xor_si128(apply(kToY, k, nib), c);
#if defined(__AVX512VL__)
    _mm_store_si128(reinterpret_cast<__m128i *>(out->k + i), k);
#else
    out->b[i] = _mm_shuffle_epi32(k, 0x00);
    out->b[i + 1] = _mm_shuffle_epi32(k, 0x55);
    out->b[i + 2] = _mm_shuffle_epi32(k, 0xAA);
    out->b[i + 3] = _mm_shuffle_epi32(k, 0xFF);
#endif
  }
#if defined(__AVX512VL__)
  _mm_store_si128(reinterpret_cast<__m128i *>(out->k + 32), _mm_setzero_si128());
#else
  out->b[32] = _mm_setzero_si128();
#endif
}

// 32 rounds over x[0..3] (basis, broadcast); on return x[0..3] = X32..X35.
// The order below is issue priority (see xor3 above); on Skylake-class
// cores, where one port runs every shuffle, each of these choices
// measured faster on the chain than the alternatives tried: the high
// nibbles masked before the shift, q and p between the lookups and the
// XOR tree, rol24 of U3 and rol8 of U1 as byte shuffles (the lookups are
// done by then) and rol16 by VPROLD, issued after the shuffle. The
// AESENCLAST result reaching the ALUs and the ALUs' result reaching
// AESENCLAST each cost about a cycle more than their latency.
inline __attribute__((always_inline)) void rounds(const Consts &c, __m128i *x, const BasisKeys &k) {
  __m128i t = xor3k(x[1], x[2], k.at(0));
  t = xor2(t, x[3]);
#pragma GCC unroll 32
  for (int i = 0; i < 32; ++i) {
    __m128i r = aeslast(t, c.zero);
    __m128i lo = andv(r, c.nib);
    __m128i hi = srl4(andv(r, c.nibh));
    __m128i l3 = pshufb(c.u3l, lo);
    __m128i h3 = pshufb(c.u3h, hi);
    __m128i l0 = pshufb(c.u0l, lo);
    __m128i h0 = pshufb(c.u0h, hi);
    // Off the chain: q(i+1) and p(i+1).
    __m128i q = xor3k(x[(i + 2) & 3], x[(i + 3) & 3], k.at(i + 1));
    __m128i p = xor2(q, x[i & 3]);
    __m128i u3 = xor2(l3, h3);
    __m128i r24 = pshufb(u3, c.rot24);
    __m128i u1 = xor3(h0, l0, u3);
    __m128i a = xor3(h0, p, l0);
    __m128i r8 = pshufb(u1, c.rot8);
    __m128i r16 = rol<16>(u1);
    a = xor2(a, r24);
    t = xor3(r16, a, r8);
    x[i & 3] = xor2(t, q);
  }
}

// The serial modes share one loop: the chain value c (basis words) and,
// per block, E's input and the stored output:
//   CBC: E(P ^ c), out = c = E;   CFB: E(c), out = c = E ^ P;
//   OFB: E(c), out = E ^ P, c = E.
enum class Serial { kCbc, kCfb, kOfb };

template <Serial M>
inline void serial(const uint32_t *rk, uint8_t *out, const uint8_t *in, uint8_t iv[16], size_t nblocks) {
  if (nblocks == 0) return;
  const Consts c = consts();
  BasisKeys k;
  keys_to_basis(rk, c.nib, &k);
  // Every loop over words is unrolled so that the words stay in registers:
  // a word sent through memory would put a store-to-load round trip on the
  // chain between two blocks (measured 3-4% of CBC encryption).
  __m128i chain[4], p[4], x[4];
  load_y(ldu(iv), c.nib, chain);
  for (size_t b = 0; b < nblocks; ++b) {
    load_y(ldu(in + 16 * b), c.nib, p);
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) x[j] = M == Serial::kCbc ? xor2(p[j], chain[j]) : chain[j];
    rounds(c, x, k);
    // Output words in block order: X35..X32.
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) chain[j] = M == Serial::kCbc ? x[3 - j] : xor2(x[3 - j], p[j]);
    __m128i o[4] = {chain[3], chain[2], chain[1], chain[0]};
    stu(out + 16 * b, store_y(o, c.nib));
    if (M == Serial::kOfb) {
#pragma GCC unroll 4
      for (int j = 0; j < 4; ++j) chain[j] = x[3 - j];
    }
  }
  __m128i o[4] = {chain[3], chain[2], chain[1], chain[0]};
  stu(iv, store_y(o, c.nib));
  OPENSSL_cleanse(&k, sizeof(k));
}

inline void encrypt_block(const uint32_t *rk, const uint8_t in[16], uint8_t out[16]) {
  const Consts c = consts();
  BasisKeys k;
  keys_to_basis(rk, c.nib, &k);
  __m128i x[4];
  load_y(ldu(in), c.nib, x);
  rounds(c, x, k);
  stu(out, store_y(x, c.nib));
  OPENSSL_cleanse(&k, sizeof(k));
}

}  // namespace

// The entry points of one variant (prefix aesni_sse, aesni_avx, aesni_avx512).
#define QLX_SM4_SINGLE_ENTRY_POINTS(prefix)                                                                  \
  namespace qlx::sm4 {                                                                                       \
  void prefix##_encrypt_block(const uint32_t rk[32], const uint8_t in[16], uint8_t out[16]) {                \
    encrypt_block(rk, in, out);                                                                              \
  }                                                                                                          \
  void prefix##_cbc_encrypt(const uint32_t rk[32], uint8_t *out, const uint8_t *in, uint8_t iv[16],         \
                            size_t nblocks) {                                                                \
    serial<Serial::kCbc>(rk, out, in, iv, nblocks);                                                          \
  }                                                                                                          \
  void prefix##_cfb_encrypt(const uint32_t rk[32], uint8_t *out, const uint8_t *in, uint8_t iv[16],         \
                            size_t nblocks) {                                                                \
    serial<Serial::kCfb>(rk, out, in, iv, nblocks);                                                          \
  }                                                                                                          \
  void prefix##_ofb_crypt(const uint32_t rk[32], uint8_t *out, const uint8_t *in, uint8_t iv[16],           \
                          size_t nblocks) {                                                                  \
    serial<Serial::kOfb>(rk, out, in, iv, nblocks);                                                          \
  }                                                                                                          \
  }

#endif
