// sm2_ct_avx2.cpp - constant-time affine conversion and arithmetic modulo
// n (see sm2_ct.h). Exponents and loop counts are public constants; the
// operands only ever pass through products, sums and masks.
#include <initializer_list>
#include "soft/pk/sm2/sm2_ct.h"

#include "soft/pk/sm2/sm2_field.h"
#include "soft/pk/sm2/sm2_internal.h"

namespace qlx::sm2 {

namespace {

constexpr u64 kN[4] = {0x53bbf40939d54123ULL, 0x7203df6b21c6052bULL, 0xffffffffffffffffULL,
                       0xfffffffeffffffffULL};

// -n^-1 mod 2^64, by Newton's iteration on the low limb.
constexpr u64 NegInvN0() {
  u64 x = 1;
  for (int i = 0; i < 7; ++i) x *= 2 - kN[0] * x;
  return 0 - x;
}
constexpr u64 kN0 = NegInvN0();
static_assert(kN[0] * kN0 == ~0ULL, "Montgomery constant of n");

struct Limbs4 {
  u64 v[4];
};

// 2^512 mod n: 2^256 - n (which is 2^256 mod n), doubled 256 times.
constexpr Limbs4 R2ModN() {
  Limbs4 r{};
  u64 b = 0;
  for (int i = 0; i < 4; ++i) {
    u128 d = static_cast<u128>(0) - kN[i] - b;
    r.v[i] = static_cast<u64>(d);
    b = static_cast<u64>(d >> 64) & 1;
  }
  for (int k = 0; k < 256; ++k) {
    u64 top = r.v[3] >> 63;
    u64 s[4];
    for (int i = 3; i > 0; --i) s[i] = (r.v[i] << 1) | (r.v[i - 1] >> 63);
    s[0] = r.v[0] << 1;
    // s + top*2^256 >= n: subtract n.
    u64 d[4];
    u64 bw = 0;
    for (int i = 0; i < 4; ++i) {
      u128 t = static_cast<u128>(s[i]) - kN[i] - bw;
      d[i] = static_cast<u64>(t);
      bw = static_cast<u64>(t >> 64) & 1;
    }
    bool ge = top != 0 || bw == 0;
    for (int i = 0; i < 4; ++i) r.v[i] = ge ? d[i] : s[i];
  }
  return r;
}
constexpr Limbs4 kR2N = R2ModN();

// r = t - n when t (five words) >= n, else t; by mask.
inline void CondSubN(u64 r[4], const u64 t[5]) {
  unsigned long long d[4], dummy;
  unsigned char b = _subborrow_u64(0, t[0], kN[0], &d[0]);
  b = _subborrow_u64(b, t[1], kN[1], &d[1]);
  b = _subborrow_u64(b, t[2], kN[2], &d[2]);
  b = _subborrow_u64(b, t[3], kN[3], &d[3]);
  b = _subborrow_u64(b, t[4], 0, &dummy);
  u64 keep = 0 - static_cast<u64>(b);
  for (int i = 0; i < 4; ++i) r[i] = (t[i] & keep) | (d[i] & ~keep);
}


constexpr u64 kOne[4] = {1, 0, 0, 0};

}  // namespace

void FeToMont(uint64_t r[4], const uint64_t a[4]) { fe_mul(r, a, sm2r2); }
void FeFromMont(uint64_t r[4], const uint64_t a[4]) { fe_mul(r, a, kOne); }

namespace {

// AffineWith: x = X * zi^2, y = Y * zi^3 for plain X, Y and zi = Z^-1 in
// Montgomery form (the products come out plain); y may be NULL.
void AffineWith(const sm2_jpoint *P, const u64 zi[4], uint64_t x[4], uint64_t y[4]) {
  u64 z2[4], z3[4];
  fe_sqr(z2, zi);
  fe_mul(x, P->X.limb, z2);
  if (y != nullptr) {
    fe_mul(z3, z2, zi);
    fe_mul(y, P->Y.limb, z3);
  }
  Wipe(z2, sizeof z2);
  Wipe(z3, sizeof z3);
}

}  // namespace

int ToAffine(const sm2_jpoint *P, uint64_t x[4], uint64_t y[4]) {
  // Infinity is an outcome the caller reports, not a secret.
  if (MaskIsZero4(P->Z.limb) != 0) return -1;
  u64 zm[4], zi[4];
  FeToMont(zm, P->Z.limb);
  FeInvCt(zi, zm);  // Z^-1 * R
  AffineWith(P, zi, x, y);
  Wipe(zm, sizeof zm);
  Wipe(zi, sizeof zi);
  return 0;
}

int ToAffine2(const sm2_jpoint *P, uint64_t x[4], uint64_t y[4], const sm2_jpoint *Q,
              uint64_t qx[4], uint64_t qy[4]) {
  if ((MaskIsZero4(P->Z.limb) | MaskIsZero4(Q->Z.limb)) != 0) return -1;
  u64 zp[4], zq[4], zi[4], t[4];
  FeToMont(zp, P->Z.limb);
  FeToMont(zq, Q->Z.limb);
  fe_mul(t, zp, zq);
  FeInvCt(zi, t);  // (Zp Zq)^-1 * R
  fe_mul(t, zi, zq);
  AffineWith(P, t, x, y);
  fe_mul(t, zi, zp);
  AffineWith(Q, t, qx, qy);
  for (u64 *w : {zp, zq, zi, t}) Wipe(w, 32);
  return 0;
}

void ScReduce(uint64_t r[4], const uint64_t a[4]) {
  u64 t[5] = {a[0], a[1], a[2], a[3], 0};
  CondSubN(r, t);
}

void ScAdd(uint64_t r[4], const uint64_t a[4], const uint64_t b[4]) {
  u64 t[5];
  unsigned long long s;
  unsigned char c = 0;
  for (int i = 0; i < 4; ++i) {
    c = _addcarry_u64(c, a[i], b[i], &s);
    t[i] = s;
  }
  t[4] = c;
  CondSubN(r, t);
}

void ScSub(uint64_t r[4], const uint64_t a[4], const uint64_t b[4]) {
  u64 t[4];
  u64 m = Sub4(t, a, b);
  unsigned long long s;
  unsigned char c = 0;
  for (int i = 0; i < 4; ++i) {
    c = _addcarry_u64(c, t[i], kN[i] & m, &s);
    r[i] = s;
  }
}

void ScMul(uint64_t r[4], const uint64_t a[4], const uint64_t b[4]) {
  u64 t[6] = {0, 0, 0, 0, 0, 0};
  for (int i = 0; i < 4; ++i) {
    u64 c = 0;
    for (int j = 0; j < 4; ++j) {
      u128 x = static_cast<u128>(a[i]) * b[j] + t[j] + c;
      t[j] = static_cast<u64>(x);
      c = static_cast<u64>(x >> 64);
    }
    u128 x = static_cast<u128>(t[4]) + c;
    t[4] = static_cast<u64>(x);
    t[5] = static_cast<u64>(x >> 64);
    u64 m = t[0] * kN0;
    x = static_cast<u128>(m) * kN[0] + t[0];
    c = static_cast<u64>(x >> 64);
    for (int j = 1; j < 4; ++j) {
      x = static_cast<u128>(m) * kN[j] + t[j] + c;
      t[j - 1] = static_cast<u64>(x);
      c = static_cast<u64>(x >> 64);
    }
    x = static_cast<u128>(t[4]) + c;
    t[3] = static_cast<u64>(x);
    t[4] = t[5] + static_cast<u64>(x >> 64);
  }
  CondSubN(r, t);
}

void ScToMont(uint64_t r[4], const uint64_t a[4]) { ScMul(r, a, kR2N.v); }

void ScInvMont(uint64_t r[4], const uint64_t a[4]) {
  // tab[i] = a^i in Montgomery form; the exponent n - 2 is public, so its
  // nibbles may choose the entries.
  u64 tab[16][4];
  ScMul(tab[0], kOne, kR2N.v);  // 1
  ScMul(tab[1], a, kR2N.v);
  for (int i = 2; i < 16; ++i) ScMul(tab[i], tab[i - 1], tab[1]);
  u64 e[4] = {kN[0] - 2, kN[1], kN[2], kN[3]};
  u64 acc[4];
  int first = 1;
  for (int nib = 63; nib >= 0; --nib) {
    unsigned v = static_cast<unsigned>(e[nib / 16] >> (4 * (nib % 16))) & 15;
    if (first) {
      for (int j = 0; j < 4; ++j) acc[j] = tab[v][j];
      first = 0;
      continue;
    }
    for (int s = 0; s < 4; ++s) ScMul(acc, acc, acc);
    if (v != 0) ScMul(acc, acc, tab[v]);
  }
  for (int j = 0; j < 4; ++j) r[j] = acc[j];
  Wipe(tab, sizeof tab);
  Wipe(acc, sizeof acc);
}

}  // namespace qlx::sm2
