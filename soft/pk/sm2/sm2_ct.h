// sm2_ct.h - constant-time helpers for values derived from private keys
// and nonces (internal): masks, selection, field inversion by divsteps,
// and arithmetic modulo the group order n in Montgomery form. Nothing here branches on, loops over or indexes memory by the
// values it works on. Included by files compiled with BMI2/ADX.
#ifndef QLX_SOFT_PK_SM2_CT_H
#define QLX_SOFT_PK_SM2_CT_H

#include <stdint.h>
#include <x86intrin.h>

namespace qlx::sm2 {

// MaskIsZero4: all ones when the four limbs are zero, else zero.
inline uint64_t MaskIsZero4(const uint64_t a[4]) {
  uint64_t t = a[0] | a[1] | a[2] | a[3];
  return ((t | (0 - t)) >> 63) - 1;
}

// MaskEq4: all ones when a == b.
inline uint64_t MaskEq4(const uint64_t a[4], const uint64_t b[4]) {
  uint64_t t = (a[0] ^ b[0]) | (a[1] ^ b[1]) | (a[2] ^ b[2]) | (a[3] ^ b[3]);
  return ((t | (0 - t)) >> 63) - 1;
}

// Select4: r = mask ? a : b (mask all ones or zero); r may alias a or b.
inline void Select4(uint64_t r[4], uint64_t mask, const uint64_t a[4], const uint64_t b[4]) {
  for (int i = 0; i < 4; ++i) r[i] = (a[i] & mask) | (b[i] & ~mask);
}

// Sub4: r = a - b mod 2^256; returns all ones when it borrowed (a < b).
// r may alias a or b.
inline uint64_t Sub4(uint64_t r[4], const uint64_t a[4], const uint64_t b[4]) {
  unsigned long long t;
  unsigned char bw = 0;
  for (int i = 0; i < 4; ++i) {
    bw = _subborrow_u64(bw, a[i], b[i], &t);
    r[i] = t;
  }
  return 0 - static_cast<uint64_t>(bw);
}

// MaskLess4: all ones when a < b (a full borrow chain, no early exit).
inline uint64_t MaskLess4(const uint64_t a[4], const uint64_t b[4]) {
  uint64_t t[4];
  return Sub4(t, a, b);
}

// FeInvCt: r = a^-1 (Montgomery form in and out, a < p; 0 gives 0), by a
// fixed count (590) of Bernstein-Yang divsteps.
void FeInvCt(uint64_t r[4], const uint64_t a[4]);

// ToMont, FromMont: a value below p into and out of Montgomery form.
void FeToMont(uint64_t r[4], const uint64_t a[4]);
void FeFromMont(uint64_t r[4], const uint64_t a[4]);

// Arithmetic modulo n. ScReduce: r = a mod n for any four-limb a (one
// masked subtraction: 2^256 < 2n). ScAdd, ScSub: for a, b below n.
// ScMul: Montgomery product a*b*2^-256 mod n for a, b below n. ScToMont:
// a*2^256 mod n. ScInvMont: for a plain a below n, r = a^-1 * 2^256 mod n
// (the Montgomery form of the inverse; 0 gives 0), by a^(n-2) with a fixed
// 4-bit window over the public exponent.
void ScReduce(uint64_t r[4], const uint64_t a[4]);
void ScAdd(uint64_t r[4], const uint64_t a[4], const uint64_t b[4]);
void ScSub(uint64_t r[4], const uint64_t a[4], const uint64_t b[4]);
void ScMul(uint64_t r[4], const uint64_t a[4], const uint64_t b[4]);
void ScToMont(uint64_t r[4], const uint64_t a[4]);
void ScInvMont(uint64_t r[4], const uint64_t a[4]);

}  // namespace qlx::sm2

#endif
