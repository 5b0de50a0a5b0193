// sm2_safegcd.cpp - constant-time inversion modulo p by the divstep
// algorithm of Bernstein and Yang ("Fast constant-time gcd computation and
// modular inversion", 2019), in its half-delta form: ten batches of 59
// branch-free divsteps on the low words (590 steps, enough for 256-bit
// inputs), each batch applied to f, g and to d, e in signed 62-bit limbs.
// The step count is fixed; no branch, loop bound or address depends on
// the value inverted.
#include <immintrin.h>
#include <stdint.h>

#include "soft/pk/sm2/sm2_ct.h"
#include "soft/pk/sm2/sm2_field.h"
#include "soft/pk/sm2/sm2_internal.h"

namespace qlx::sm2 {

namespace {

using i64 = int64_t;
using i128 = __int128;

// R^3 mod p (R = 2^256).
constexpr u64 kR3[4] = {0x0000001200000016ULL, 0x0000000efffffff8ULL, 0x0000000a0000000cULL,
                        0x0000001b00000009ULL};

constexpr u64 kM62 = (1ULL << 62) - 1;

// A value as five signed limbs of 62 bits (the top one carries the sign).
struct S62 {
  i64 v[5];
};

// p in that form, and p^-1 mod 2^62 (p = -1 mod 2^64).
constexpr S62 kP62 = {{0x3fffffffffffffffLL, 0x3ffffffc00000003LL, 0x3fffffffffffffffLL,
                       0x3fffffbfffffffffLL, 0xffLL}};
constexpr u64 kPInv62 = kM62;

struct Trans {
  i64 u, v, q, r;
};

// 59 divsteps on the low words of f and g; zeta = -(delta + 1/2).
i64 Divsteps59(i64 zeta, u64 f0, u64 g0, Trans *t) {
  u64 u = 8, v = 0, q = 0, r = 8;
  u64 f = f0, g = g0;
  for (int i = 3; i < 62; ++i) {
    u64 c1 = static_cast<u64>(zeta >> 63);  // delta > 0
    u64 c2 = 0 - (g & 1);                   // g odd
    u64 x = (f ^ c1) - c1;
    u64 y = (u ^ c1) - c1;
    u64 z = (v ^ c1) - c1;
    g += x & c2;
    q += y & c2;
    r += z & c2;
    c1 &= c2;
    zeta = static_cast<i64>((static_cast<u64>(zeta) ^ c1) - 1);
    f += g & c1;
    u += q & c1;
    v += r & c1;
    g >>= 1;
    u <<= 1;
    v <<= 1;
  }
  t->u = static_cast<i64>(u);
  t->v = static_cast<i64>(v);
  t->q = static_cast<i64>(q);
  t->r = static_cast<i64>(r);
  return zeta;
}

// [f, g] = t [f, g] / 2^62 (exact).
void UpdateFg(S62 *f, S62 *g, const Trans &t) {
  i128 cf = static_cast<i128>(t.u) * f->v[0] + static_cast<i128>(t.v) * g->v[0];
  i128 cg = static_cast<i128>(t.q) * f->v[0] + static_cast<i128>(t.r) * g->v[0];
  cf >>= 62;
  cg >>= 62;
  for (int i = 1; i < 5; ++i) {
    cf += static_cast<i128>(t.u) * f->v[i] + static_cast<i128>(t.v) * g->v[i];
    cg += static_cast<i128>(t.q) * f->v[i] + static_cast<i128>(t.r) * g->v[i];
    f->v[i - 1] = static_cast<i64>(static_cast<u64>(cf) & kM62);
    g->v[i - 1] = static_cast<i64>(static_cast<u64>(cg) & kM62);
    cf >>= 62;
    cg >>= 62;
  }
  f->v[4] = static_cast<i64>(cf);
  g->v[4] = static_cast<i64>(cg);
}

// [d, e] = t [d, e] / 2^62 modulo p, each kept in (-2p, p): multiples of p
// chosen by masks make the low 62 bits vanish before the shift.
void UpdateDe(S62 *d, S62 *e, const Trans &t) {
  u64 sd = static_cast<u64>(d->v[4] >> 63), se = static_cast<u64>(e->v[4] >> 63);
  u64 md = (static_cast<u64>(t.u) & sd) + (static_cast<u64>(t.v) & se);
  u64 me = (static_cast<u64>(t.q) & sd) + (static_cast<u64>(t.r) & se);
  i128 cd = static_cast<i128>(t.u) * d->v[0] + static_cast<i128>(t.v) * e->v[0];
  i128 ce = static_cast<i128>(t.q) * d->v[0] + static_cast<i128>(t.r) * e->v[0];
  md -= (kPInv62 * static_cast<u64>(cd) + md) & kM62;
  me -= (kPInv62 * static_cast<u64>(ce) + me) & kM62;
  i64 smd = static_cast<i64>(md), sme = static_cast<i64>(me);
  cd += static_cast<i128>(kP62.v[0]) * smd;
  ce += static_cast<i128>(kP62.v[0]) * sme;
  cd >>= 62;
  ce >>= 62;
  for (int i = 1; i < 5; ++i) {
    cd += static_cast<i128>(t.u) * d->v[i] + static_cast<i128>(t.v) * e->v[i] +
          static_cast<i128>(kP62.v[i]) * smd;
    ce += static_cast<i128>(t.q) * d->v[i] + static_cast<i128>(t.r) * e->v[i] +
          static_cast<i128>(kP62.v[i]) * sme;
    d->v[i - 1] = static_cast<i64>(static_cast<u64>(cd) & kM62);
    e->v[i - 1] = static_cast<i64>(static_cast<u64>(ce) & kM62);
    cd >>= 62;
    ce >>= 62;
  }
  d->v[4] = static_cast<i64>(cd);
  e->v[4] = static_cast<i64>(ce);
}

// Five 64-bit limbs (two's complement, 320 bits) of a signed 62-bit-limb
// value.
void ToWords(u64 w[5], const S62 &a) {
  // Accumulate a_i 2^(62 i) into 64-bit words.
  u64 acc[5] = {0, 0, 0, 0, 0};
  for (int i = 0; i < 5; ++i) {
    // a_i << (62 i): spread over words (62 i) / 64 and the next one.
    unsigned bit = 62u * static_cast<unsigned>(i), wi = bit / 64, sh = bit % 64;
    u64 lo = static_cast<u64>(a.v[i]) << sh;
    u64 hi = sh == 0 ? static_cast<u64>(a.v[i] >> 63) : static_cast<u64>(a.v[i] >> (64 - sh));
    u64 ext = static_cast<u64>(a.v[i] >> 63);  // sign fill of the words above
    unsigned char cy = 0;
    for (unsigned j = 0; j < 5; ++j) {
      u64 add = j < wi ? 0 : j == wi ? lo : j == wi + 1 ? hi : ext;
      unsigned long long s;
      cy = _addcarry_u64(cy, acc[j], add, &s);
      acc[j] = s;
    }
  }
  for (int j = 0; j < 5; ++j) w[j] = acc[j];
}

// w (320-bit two's complement) += p & mask.
void AddPMasked(u64 w[5], u64 mask) {
  unsigned long long s;
  unsigned char cy = 0;
  for (int j = 0; j < 4; ++j) {
    cy = _addcarry_u64(cy, w[j], sm2p[j] & mask, &s);
    w[j] = s;
  }
  (void)_addcarry_u64(cy, w[4], 0, &s);
  w[4] = s;
}

}  // namespace

void FeInvCt(uint64_t r[4], const uint64_t a[4]) {
  // Plain inverse of the Montgomery value a = xR: (xR)^-1; times R^3 by a
  // Montgomery product gives x^-1 R.
  S62 f = kP62, g, d = {{0, 0, 0, 0, 0}}, e = {{1, 0, 0, 0, 0}};
  {
    u64 w[5] = {a[0], a[1], a[2], a[3], 0};
    for (int i = 0; i < 5; ++i) {
      unsigned bit = 62u * static_cast<unsigned>(i), wi = bit / 64, sh = bit % 64;
      u64 lo = w[wi] >> sh;
      u64 hi = (sh != 0 && wi + 1 < 5) ? w[wi + 1] << (64 - sh) : 0;
      g.v[i] = static_cast<i64>((lo | hi) & kM62);
    }
  }
  i64 zeta = -1;
  for (int i = 0; i < 10; ++i) {
    Trans t;
    zeta = Divsteps59(zeta, static_cast<u64>(f.v[0]), static_cast<u64>(g.v[0]), &t);
    UpdateDe(&d, &e, t);
    UpdateFg(&f, &g, t);
  }
  // f = +-1: the inverse is d times its sign, d in (-2p, p).
  u64 w[5];
  ToWords(w, d);
  u64 neg = static_cast<u64>(f.v[4] >> 63);
  {
    unsigned long long s;
    unsigned char cy = static_cast<unsigned char>(neg & 1);
    for (int j = 0; j < 5; ++j) {
      cy = _addcarry_u64(cy, w[j] ^ neg, 0, &s);
      w[j] = s;
    }
  }
  // Now in (-2p, 2p): add p while negative (twice), subtract p once if
  // at least p.
  AddPMasked(w, 0 - (w[4] >> 63));
  AddPMasked(w, 0 - (w[4] >> 63));
  u64 t[4];
  uint64_t lt = Sub4(t, w, sm2p) & (w[4] - 1);  // w below p
  u64 plain[4];
  Select4(plain, lt, w, t);
  // plain = (xR)^-1; a product with R^3 gives x^-1 R.
  fe_mul(r, plain, kR3);
  Wipe(&f, sizeof f);
  Wipe(&g, sizeof g);
  Wipe(&d, sizeof d);
  Wipe(&e, sizeof e);
  Wipe(w, sizeof w);
  Wipe(t, sizeof t);
  Wipe(plain, sizeof plain);
}

}  // namespace qlx::sm2
