// sm4_ordered_ops.h - vector operations shared by the one-stream SM4
// kernels (sm4_serial_avx512.cpp, sm4_single_body.h). Included only by
// ISA-flagged files; every definition has internal linkage.
//
// With AVX-512VL, single instructions as ordered statements: a core
// issues the oldest ready instruction first, so program order is priority
// on a round chain that leaves some port short of slots. These statements
// are volatile to keep the order the kernels write (the compiler would
// otherwise reassociate XOR trees and move the bookkeeping of a round
// ahead of the next round's S-box steps). 128-bit registers.
#ifndef QLX_SOFT_SM4_ORDERED_OPS_H
#define QLX_SOFT_SM4_ORDERED_OPS_H

#include <immintrin.h>
#include <stdint.h>

namespace {

// Byte shuffle control rotating every 32-bit lane left by 8 * bytes bits.
inline __m128i rot_ctl(int bytes) {
  alignas(16) uint8_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = static_cast<uint8_t>((i & ~3) | ((i - bytes) & 3));
  return _mm_load_si128(reinterpret_cast<const __m128i *>(m));
}

#if defined(__AVX512VL__)
// a ^ b ^ c. The result follows the first operand (the accumulator) a
// little sooner than the other two, so callers pass the input that
// arrives last first.
inline __attribute__((always_inline)) __m128i xor3(__m128i a, __m128i b, __m128i c) {
  asm volatile("vpternlogd $0x96, %2, %1, %0" : "+v"(a) : "v"(b), "v"(c));
  return a;
}
// a ^ b ^ the key word *k (broadcast from memory).
inline __attribute__((always_inline)) __m128i xor3k(__m128i a, __m128i b, const uint32_t *k) {
  asm volatile("vpternlogd $0x96, %2%{1to4%}, %1, %0" : "+v"(a) : "v"(b), "m"(*k));
  return a;
}
inline __attribute__((always_inline)) __m128i xor2(__m128i a, __m128i b) {
  __m128i d;
  asm volatile("vpxord %2, %1, %0" : "=v"(d) : "v"(a), "v"(b));
  return d;
}
// Bytes of s picked by the control m (a table lookup when s is the table
// and m the indices; a byte rotation when m is a rot_ctl).
inline __attribute__((always_inline)) __m128i shuf(__m128i s, __m128i m) {
  __m128i d;
  asm volatile("vpshufb %2, %1, %0" : "=v"(d) : "v"(s), "v"(m));
  return d;
}
#endif

}  // namespace

#endif
