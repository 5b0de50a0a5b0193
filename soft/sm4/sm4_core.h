// sm4_core.h - word-sliced SM4 round cores shared by the vector kernel
// files. Included only by ISA-flagged files (sm4_kernels_*.cpp); every
// definition has internal linkage so each file gets its own copy compiled
// for its own instruction set.
//
// A width trait V supplies the register type and the operations:
//   T load(p), store(p, v), x(a, b), bcast(u32), loadk(const u32 *),
//   bswapw(v) (byte-swap every 32-bit word), tr(a, b, c, d) (4x4 word
//   transpose inside every 128-bit lane), t(x) (S-box then L on every
//   word), upd(c, w, x) = w ^ t(x) (the round update), consts() (the
//   constants t needs, loaded once per kernel) and kLanes (blocks per
//   register).
#ifndef QLX_SOFT_SM4_CORE_H
#define QLX_SOFT_SM4_CORE_H

#include <immintrin.h>
#include <stdint.h>
#include <string.h>

#include "soft/sm4/internal.h"

namespace {

alignas(16) constexpr uint8_t kPreLo[16] = {0x01, 0x07, 0x72, 0x74, 0xe4, 0xe2, 0x97, 0x91,
                                       0x57, 0x51, 0x24, 0x22, 0xb2, 0xb4, 0xc1, 0xc7};
alignas(16) constexpr uint8_t kPreHi[16] = {0x00, 0xa2, 0x49, 0xeb, 0x09, 0xab, 0x40, 0xe2,
                                       0x12, 0xb0, 0x5b, 0xf9, 0x1b, 0xb9, 0x52, 0xf0};
alignas(16) constexpr uint8_t kPostLo[16] = {0x34, 0x08, 0x9d, 0xa1, 0xce, 0xf2, 0x67, 0x5b,
                                        0x82, 0xbe, 0x2b, 0x17, 0x78, 0x44, 0xd1, 0xed};
alignas(16) constexpr uint8_t kPostHi[16] = {0x00, 0xdc, 0xaf, 0x73, 0xdd, 0x01, 0x72, 0xae,
                                        0xbf, 0x63, 0x10, 0xcc, 0x62, 0xbe, 0xcd, 0x11};
alignas(16) const uint8_t kInvSR[16] = {0x00, 0x0d, 0x0a, 0x07, 0x04, 0x01, 0x0e, 0x0b,
                                       0x08, 0x05, 0x02, 0x0f, 0x0c, 0x09, 0x06, 0x03};
alignas(16) const uint8_t kInvSR8[16] = {0x07, 0x00, 0x0d, 0x0a, 0x0b, 0x04, 0x01, 0x0e,
                                        0x0f, 0x08, 0x05, 0x02, 0x03, 0x0c, 0x09, 0x06};
alignas(16) const uint8_t kInvSR16[16] = {0x0a, 0x07, 0x00, 0x0d, 0x0e, 0x0b, 0x04, 0x01,
                                         0x02, 0x0f, 0x08, 0x05, 0x06, 0x03, 0x0c, 0x09};
alignas(16) const uint8_t kInvSR24[16] = {0x0d, 0x0a, 0x07, 0x00, 0x01, 0x0e, 0x0b, 0x04,
                                         0x05, 0x02, 0x0f, 0x08, 0x09, 0x06, 0x03, 0x0c};
alignas(16) const uint8_t kBswapW[16] = {0x03, 0x02, 0x01, 0x00, 0x07, 0x06, 0x05, 0x04,
                                        0x0b, 0x0a, 0x09, 0x08, 0x0f, 0x0e, 0x0d, 0x0c};
alignas(16) const uint8_t kRevBlk[16] = {0x0f, 0x0e, 0x0d, 0x0c, 0x0b, 0x0a, 0x09, 0x08,
                                        0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0x00};

// One round on the four word registers w of a group: w[k] ^= T(w[k+1] ^
// w[k+2] ^ w[k+3] ^ key). w[k+3] was written last: it is kept to the final
// XOR (one XOR on the round-to-round dependency chain).
template <class V>
inline __attribute__((always_inline)) void sm4_round(const typename V::C &c, typename V::T *w, int k,
                                                     typename V::T key) {
  typename V::T in = V::x(V::x(V::x(w[(k + 1) & 3], w[(k + 2) & 3]), key), w[(k + 3) & 3]);
  w[k] = V::upd(c, w[k], in);
}

// Rounds over G groups of four word registers (x[4g + k] is word k of
// group g), single key schedule broadcast to every lane, calling hook(j)
// after each group of four rounds (j = 0..7) so that independent work can
// fill the gaps of the round chains.
template <class V, int G, class Hook>
inline __attribute__((always_inline)) void sm4_rounds_hook(typename V::T *x, const uint32_t *rk, Hook &hook) {
  const typename V::C c = V::consts();
  for (int i = 0; i < 32; i += 4) {
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) {
      typename V::T key = V::bcast(rk[i + k]);
#pragma GCC unroll 4
      for (int g = 0; g < G; ++g) sm4_round<V>(c, x + 4 * g, k, key);
    }
    hook(i / 4);
  }
}

// As sm4_rounds_hook with nothing in the gaps.
template <class V, int G>
inline __attribute__((always_inline)) void sm4_rounds(typename V::T *x, const uint32_t *rk) {
  auto none = [](int) {};
  sm4_rounds_hook<V, G>(x, rk, none);
}

// Rounds with per-lane keys: round r of group g reads the lanes' keys at
// rk + r * stride + g * half (u32 units), one register's worth.
template <class V, int G>
inline __attribute__((always_inline)) void sm4_rounds_ops(typename V::T *x, const uint32_t *rk,
                                                          int stride, int half) {
  const typename V::C c = V::consts();
  for (int i = 0; i < 32; i += 4) {
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) {
#pragma GCC unroll 2
      for (int g = 0; g < G; ++g) sm4_round<V>(c, x + 4 * g, k, V::loadk(rk + (i + k) * stride + g * half));
    }
  }
}

// Load G groups of 4 registers (4 * G * kLanes blocks, contiguous), swap
// word bytes and transpose into word registers.
template <class V, int G>
inline __attribute__((always_inline)) void sm4_load(typename V::T *x, const uint8_t *in) {
  for (int r = 0; r < 4 * G; ++r) x[r] = V::bswapw(V::load(in + r * 16 * V::kLanes));
  for (int g = 0; g < G; ++g) V::tr(x[4 * g], x[4 * g + 1], x[4 * g + 2], x[4 * g + 3]);
}

// Undo: final reverse (X35..X32), transpose back, swap word bytes. The
// registers then hold the output blocks in memory order.
template <class V, int G>
inline __attribute__((always_inline)) void sm4_unload(typename V::T *x) {
  for (int g = 0; g < G; ++g) {
    typename V::T *w = x + 4 * g;
    typename V::T a = w[3], b = w[2], cc = w[1], d = w[0];
    V::tr(a, b, cc, d);
    w[0] = V::bswapw(a);
    w[1] = V::bswapw(b);
    w[2] = V::bswapw(cc);
    w[3] = V::bswapw(d);
  }
}

// Scalar helpers for the mode kernels.
inline void k_ctr_add(uint8_t *ctr, uint64_t n) { qlx::sm4::ctr_add(ctr, n); }
inline void k_ctr_load(const uint8_t *ctr, uint64_t *hi, uint64_t *lo) { qlx::sm4::ctr_load(ctr, hi, lo); }

// ECB of the 4 * G * kLanes contiguous blocks at in (out may be in), with
// one key schedule, or with kOps the per-lane keys of sm4_rounds_ops (one
// register's worth per round and group: stride 8 * kLanes, half 4 * kLanes).
template <class V, int G, bool kOps = false>
inline void sm4_ecb(const uint32_t *rk, uint8_t *out, const uint8_t *in) {
  typename V::T x[4 * G];
  sm4_load<V, G>(x, in);
  if constexpr (kOps)
    sm4_rounds_ops<V, G>(x, rk, 8 * V::kLanes, 4 * V::kLanes);
  else
    sm4_rounds<V, G>(x, rk);
  sm4_unload<V, G>(x);
  for (int r = 0; r < 4 * G; ++r) V::store(out + 16 * V::kLanes * r, x[r]);
}

// The counter blocks of a CTR run in word registers, ready for the rounds:
// the counter (hi, lo: its halves in host order) plus the block index, with
// no carry out of the low 64 bits inside the run (the caller checks). The
// trait gives ctr_first(hi, lo) (the register of blocks 0..kLanes-1, as
// little-endian 128-bit values), ctr_step() (+kLanes in every lane),
// add64 and rev_words (a lane's dwords reversed: block words, native order).
template <class V, int G>
inline __attribute__((always_inline)) void sm4_ctr_words(typename V::T *x, uint64_t hi, uint64_t lo) {
  typename V::T c = V::ctr_first(hi, lo);
  const typename V::T step = V::ctr_step();
  for (int r = 0; r < 4 * G; ++r) {
    x[r] = V::rev_words(c);
    c = V::add64(c, step);
  }
  for (int g = 0; g < G; ++g) V::tr(x[4 * g], x[4 * g + 1], x[4 * g + 2], x[4 * g + 3]);
}

// out = in ^ the unloaded registers x (4 * G * kLanes blocks).
template <class V, int G>
inline __attribute__((always_inline)) void sm4_xor_store(uint8_t *out, const uint8_t *in, const typename V::T *x) {
  for (int r = 0; r < 4 * G; ++r) V::store(out + 16 * V::kLanes * r, V::x(x[r], V::load(in + 16 * V::kLanes * r)));
}

// CTR over 4 * G * kLanes blocks with the counter blocks built in
// registers; ctr advanced. False (nothing done) when the low 64 bits of the
// counter could carry inside the run: the caller takes the generic path.
template <class V, int G>
inline bool sm4_ctr_regs(const uint32_t *rk, uint8_t *out, const uint8_t *in, uint8_t *ctr) {
  constexpr int N = 4 * G * V::kLanes;
  uint64_t hi, lo;
  k_ctr_load(ctr, &hi, &lo);
  if (lo > ~0ull - (N - 1)) return false;
  typename V::T x[4 * G];
  sm4_ctr_words<V, G>(x, hi, lo);
  sm4_rounds<V, G>(x, rk);
  sm4_unload<V, G>(x);
  sm4_xor_store<V, G>(out, in, x);
  k_ctr_add(ctr, N);
  return true;
}

// out = a ^ b over Bytes bytes (a multiple of 8), in 64-bit words.
template <int Bytes>
inline void k_xor(uint8_t *out, const uint8_t *a, const uint8_t *b) {
  for (int j = 0; j < Bytes; j += 8) {
    uint64_t u, v;
    memcpy(&u, a + j, 8);
    memcpy(&v, b + j, 8);
    u ^= v;
    memcpy(out + j, &u, 8);
  }
}

inline void k_mul_x(uint8_t *t) { qlx::sm4::gf128_mul_x(t); }

// Generic mode kernels over N = 4 * G * kLanes blocks, built on a
// contiguous ECB primitive ecb(rk, out, in) that is safe in place.
template <int N, class Ecb>
inline void mode_cbc_dec(Ecb ecb, const uint32_t *rk, uint8_t *out, const uint8_t *in, uint8_t *iv) {
  alignas(64) uint8_t prev[N * 16];
  memcpy(prev, iv, 16);
  memcpy(prev + 16, in, (N - 1) * 16);
  memcpy(iv, in + (N - 1) * 16, 16);
  ecb(rk, out, in);
  k_xor<N * 16>(out, out, prev);
}

}  // namespace

#endif

#ifndef QLX_SOFT_SM4_CORE_MODES
#define QLX_SOFT_SM4_CORE_MODES
namespace {

template <int N, class Ecb>
inline void mode_ctr(Ecb ecb, const uint32_t *rk, uint8_t *out, const uint8_t *in, uint8_t *ctr) {
  alignas(64) uint8_t ks[N * 16];
  uint64_t hi, lo;
  k_ctr_load(ctr, &hi, &lo);
  for (int j = 0; j < N; ++j) {
    qlx::sm4::ctr_store(ks + 16 * j, hi, lo);
    if (++lo == 0) ++hi;
  }
  qlx::sm4::ctr_store(ctr, hi, lo);
  ecb(rk, ks, ks);
  k_xor<N * 16>(out, in, ks);
}

template <int N, class Ecb>
inline void mode_cfb_dec(Ecb ecb, const uint32_t *rk, uint8_t *out, const uint8_t *in, uint8_t *iv) {
  alignas(64) uint8_t ks[N * 16];
  memcpy(ks, iv, 16);
  memcpy(ks + 16, in, (N - 1) * 16);
  memcpy(iv, in + (N - 1) * 16, 16);
  ecb(rk, ks, ks);
  k_xor<N * 16>(out, in, ks);
}

template <int N, class Ecb>
inline void mode_xts(Ecb ecb, const uint32_t *rk, uint8_t *out, const uint8_t *in, uint8_t *tweak) {
  alignas(64) uint8_t tw[N * 16];
  alignas(64) uint8_t buf[N * 16];
  for (int j = 0; j < N; ++j) {
    memcpy(tw + 16 * j, tweak, 16);
    k_mul_x(tweak);
  }
  k_xor<N * 16>(buf, in, tw);
  ecb(rk, buf, buf);
  k_xor<N * 16>(out, buf, tw);
  __asm__ volatile("" ::"r"(buf), "r"(tw) : "memory");
}

}  // namespace
#endif
