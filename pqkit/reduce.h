// reduce.h - modular reduction helpers of the Aigis-sig kit (internal).
//
// Montgomery radix R = 2^32. montgomery_reduce(a) for a < q * 2^32 returns
// a value congruent to a * 2^-32 and below 2q; montmul(x, y) needs x * y <
// q * 2^32, which holds for x < 2q and y < 2^32 / 2 = 2^31 (q < 2^22).
#ifndef QLX_PQKIT_REDUCE_H
#define QLX_PQKIT_REDUCE_H

#include <cstdint>

#include "pqkit/aigis2.h"

namespace qlx::pqkit {

inline constexpr uint32_t kQ = AIGIS2_Q;
// -q^-1 mod 2^32.
inline constexpr uint32_t kQinvNeg = [] {
  uint32_t inv = 1;  // Newton iteration for q^-1 mod 2^32 (q odd).
  for (int i = 0; i < 5; ++i) inv *= 2u - kQ * inv;
  return 0u - inv;
}();
static_assert(kQ * (0u - kQinvNeg) == 1u, "q^-1 mod 2^32");

inline constexpr uint32_t montgomery_reduce(uint64_t a) {
  const uint32_t t = static_cast<uint32_t>(a) * kQinvNeg;
  return static_cast<uint32_t>((a + static_cast<uint64_t>(t) * kQ) >> 32);
}

inline constexpr uint32_t montmul(uint32_t x, uint32_t y) {
  return montgomery_reduce(static_cast<uint64_t>(x) * y);
}

// Canonical residue of any 32-bit value.
inline constexpr uint32_t freeze(uint32_t a) { return a % kQ; }

// Canonical residue of a value below 2q.
inline constexpr uint32_t csubq(uint32_t a) { return a >= kQ ? a - kQ : a; }

inline constexpr uint64_t powmod(uint64_t b, uint64_t e) {
  uint64_t r = 1;
  b %= kQ;
  while (e != 0) {
    if (e & 1) r = r * b % kQ;
    b = b * b % kQ;
    e >>= 1;
  }
  return r;
}

}  // namespace qlx::pqkit

#endif
