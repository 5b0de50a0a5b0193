/* sm3_mb_tmpl.h - the word-sliced SM3 compression shared by the 4-, 8- and
 * 16-lane kernels. Vector k holds word k of every lane (lane i in element
 * i). A traits type supplies the vector operations of one width:
 *
 *   using V; static constexpr int kLanes;
 *   V Add(V, V); V Xor(V, V); V Xor3(V, V, V); V Ff1(V, V, V); V Gg1(V, V, V);
 *   template <int N> V Rol(V); V Set1(uint32_t);
 *   V LoadU(const uint32_t *); void StoreU(uint32_t *, V);
 *   void LoadMessage(const uint8_t *const *p, size_t off, V w[16]);
 *       // big-endian words of the block at p[i] + off, fully inlined
 *   optionally V Pin(V) for vector types an asm operand cannot name,
 *   V P0(V), V P1(V), and template <int J> V AddK(V) (x + round constant J,
 *   e.g. straight from a memory operand)
 *
 * Everything here has internal linkage: each kernel file includes it under
 * its own instruction-set flags. */
#ifndef QLX_SOFT_SM3_MB_TMPL_H
#define QLX_SOFT_SM3_MB_TMPL_H

#include <openssl/crypto.h>

#include <cstddef>
#include <cstdint>
#include <utility>

#include "soft/sm3/sm3_mb_consts.h"

namespace qlx::sm3 {
namespace {


template <class T>
struct MbKernel {
  using V = typename T::V;
  static constexpr int N = T::kLanes;

  // The traits may supply their own P0/P1 (AVX2 builds them around a
  // byte-shuffle rotation by 8, which saves a shift pair each).
  static inline __attribute__((always_inline)) V P0(V x) {
    if constexpr (requires { T::P0(x); }) {
      return T::P0(x);
    } else {
      return T::Xor3(x, T::template Rol<9>(x), T::template Rol<17>(x));
    }
  }
  static inline __attribute__((always_inline)) V P1(V x) {
    if constexpr (requires { T::P1(x); }) {
      return T::P1(x);
    } else {
      return T::Xor3(x, T::template Rol<15>(x), T::template Rol<23>(x));
    }
  }

  // x + (T_J <<< J mod 32) in every lane. Traits that can add straight
  // from a memory operand (embedded broadcast, or a table row) say so with
  // AddK; otherwise the constant is broadcast.
  template <int J>
  static inline __attribute__((always_inline)) V AddK(V x) {
    if constexpr (requires { T::template AddK<J>(x); }) {
      return T::template AddK<J>(x);
    } else {
      return T::Add(x, T::Set1(MbRoundConst(J)));
    }
  }

  // Opaque to the optimiser: keeps sums in the order written, which puts
  // the newest values last and so keeps each round's dependency chain
  // short (the kernels are bound by latency, not by throughput).
  static inline __attribute__((always_inline)) V Pin(V x) {
    if constexpr (requires { T::Pin(x); }) {
      return T::Pin(x);
    } else {
      asm("" : "+v"(x));
      return x;
    }
  }

  // W[J] from the sixteen words before it.
  template <int J>
  static inline __attribute__((always_inline)) void Expand(V *w) {
    w[J] = T::Xor3(P1(T::Xor3(w[J - 16], w[J - 9], T::template Rol<15>(w[J - 3]))), T::template Rol<7>(w[J - 13]),
                   w[J - 6]);
  }

  template <int J, bool kHigh>
  static inline __attribute__((always_inline)) void Round(V &a, V &b, V &c, V &d, V &e, V &f, V &g, V &h, V *w) {
    const V a12 = T::template Rol<12>(a);
    const V ss1 = T::template Rol<7>(T::Add(Pin(AddK<J>(a12)), e));
    const V ss2 = T::Xor(ss1, a12);
    const V hw = Pin(T::Add(h, w[J]));
    const V dw = Pin(T::Add(d, T::Xor(w[J], w[J + 4])));
    const V ff = kHigh ? T::Ff1(a, b, c) : T::Xor3(a, b, c);
    const V gg = kHigh ? T::Gg1(e, f, g) : T::Xor3(e, f, g);
    const V tt1 = T::Add(Pin(T::Add(ff, dw)), ss2);
    const V tt2 = T::Add(Pin(T::Add(gg, hw)), ss1);
    b = T::template Rol<9>(b);
    f = T::template Rol<19>(f);
    d = tt1;
    h = P0(tt2);
    // The expansion comes after the round in program order, so the
    // round's own chain is issued first.
    if constexpr (J + 8 >= 16 && J + 8 < 68) Expand<J + 8>(w);
  }

  template <int J>
  static inline __attribute__((always_inline)) void Round4(V &a, V &b, V &c, V &d, V &e, V &f, V &g, V &h, V *w) {
    constexpr bool kHigh = J >= 16;
    Round<J + 0, kHigh>(a, b, c, d, e, f, g, h, w);
    Round<J + 1, kHigh>(d, a, b, c, h, e, f, g, w);
    Round<J + 2, kHigh>(c, d, a, b, g, h, e, f, w);
    Round<J + 3, kHigh>(b, c, d, a, f, g, h, e, w);
  }

  template <int... J>
  static inline __attribute__((always_inline)) void AllRounds(V &a, V &b, V &c, V &d, V &e, V &f, V &g, V &h, V *w,
                                                              std::integer_sequence<int, J...>) {
    (Round4<J * 4>(a, b, c, d, e, f, g, h, w), ...);
  }

  // Compresses |blocks| (>= 1) blocks in every lane.
  static void Compress(uint32_t *const *digests, const uint8_t *const *data, uint64_t blocks) {
    alignas(64) uint32_t tmp[8][N];
    for (int k = 0; k < 8; ++k)
      for (int i = 0; i < N; ++i) tmp[k][i] = digests[i][k];
    V s[8];
    for (int k = 0; k < 8; ++k) s[k] = T::LoadU(tmp[k]);
    // The message is read at data[i] + off: the caller's pointer array is
    // never written, so the next block's loads need no pointer store to
    // retire first (a vectorised `p[i] += 64` left every block start
    // waiting on wide-store-to-narrow-load forwarding).
    size_t off = 0;
    alignas(64) V w[68];
    do {
      T::LoadMessage(data, off, w);
      V a = s[0], b = s[1], c = s[2], d = s[3], e = s[4], f = s[5], g = s[6], h = s[7];
      AllRounds(a, b, c, d, e, f, g, h, w, std::make_integer_sequence<int, 16>{});
      s[0] = T::Xor(s[0], a);
      s[1] = T::Xor(s[1], b);
      s[2] = T::Xor(s[2], c);
      s[3] = T::Xor(s[3], d);
      s[4] = T::Xor(s[4], e);
      s[5] = T::Xor(s[5], f);
      s[6] = T::Xor(s[6], g);
      s[7] = T::Xor(s[7], h);
      off += 64;
    } while (--blocks != 0);
    for (int k = 0; k < 8; ++k) T::StoreU(tmp[k], s[k]);
    for (int k = 0; k < 8; ++k)
      for (int i = 0; i < N; ++i) digests[i][k] = tmp[k][i];
    OPENSSL_cleanse(w, sizeof w);
    OPENSSL_cleanse(tmp, sizeof tmp);
  }
};

}  // namespace
}  // namespace qlx::sm3

#endif
