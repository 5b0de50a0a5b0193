// poly.cpp - the kit's vector arithmetic, norms, rounding and hints.
#include "pqkit/aigis2.h"
#include "pqkit/reduce.h"

namespace qlx::pqkit {
namespace {

constexpr uint32_t kAlpha = 2 * AIGIS2_GAMMA2;  // 645120; (q - 1) / alpha = 6
static_assert((kQ - 1) % kAlpha == 0 && (kQ - 1) / kAlpha == 6, "decomposition modulus");

// Centred absolute value of a canonical residue.
inline uint32_t centred_abs(uint32_t a) { return a > (kQ - 1) / 2 ? kQ - a : a; }

// a0 reaches -gamma2 only through the fold: a = 3548161 splits into a1 = 6, a0 = -322559, which
// becomes a1 = 0, a0 = -322560.
struct Split {
  uint32_t a1;
  int32_t a0;  // in [-gamma2, gamma2]
};

// a canonical: a = a1 * alpha + a0, a0 in (-gamma2, gamma2], and the top
// value a - a0 = q - 1 folds to a1 = 0, a0 - 1. Since a0 + gamma2 - 1 lies
// in [0, alpha), a1 = (a + gamma2 - 1) / alpha.
inline Split decompose(uint32_t a) {
  // The - 1 puts the tie in the lower interval: a = 322560 gives a1 = 0, a0 = 322560, while a =
  // 322561 gives a1 = 1, a0 = -322559.
  const uint32_t a1 = (a + AIGIS2_GAMMA2 - 1) / kAlpha;
  const int32_t a0 = static_cast<int32_t>(a) - static_cast<int32_t>(a1 * kAlpha);
  // The fold keeps the value modulo q, because 6 * alpha = q - 1 is congruent to -1. For a = q - 1
  // the result is a1 = 0, a0 = -1.
  if (a1 == (kQ - 1) / kAlpha) return {0, a0 - 1};
  return {a1, a0};
}

// Signed value v held as a residue (q + v when negative).
inline uint32_t to_residue(int32_t v) {
  return v < 0 ? kQ - static_cast<uint32_t>(-v) : static_cast<uint32_t>(v);
}

// N must be the number of polynomials in V. All coefficients are scanned without an early exit; a
// bound of 0 always gives 1, and a bound above (q - 1) / 2 always gives 0.
template <int N, typename V>
int chknorm(const V *v, uint32_t bound) {
  int bad = 0;
  for (int i = 0; i < N; ++i)
    for (int j = 0; j < AIGIS2_N; ++j) bad |= centred_abs(freeze(v->vec[i].coeffs[j])) >= bound;
  return bad;
}

}  // namespace
}  // namespace qlx::pqkit

using namespace qlx::pqkit;

extern "C" {

// Both operands are reduced first, so the sum is at most 2q - 2 and one conditional subtraction is
// enough. Each coefficient is read before it is written, so w may be the same object as u or v.
void pqmagic_aigis_sig2_std_polyvecl_add(aigis_polyvecl *w, const aigis_polyvecl *u, const aigis_polyvecl *v) {
  for (int i = 0; i < AIGIS2_L; ++i)
    for (int j = 0; j < AIGIS2_N; ++j)
      w->vec[i].coeffs[j] = csubq(freeze(u->vec[i].coeffs[j]) + freeze(v->vec[i].coeffs[j]));
}

void pqmagic_aigis_sig2_std_polyveck_add(aigis_polyveck *w, const aigis_polyveck *u, const aigis_polyveck *v) {
  for (int i = 0; i < AIGIS2_K; ++i)
    for (int j = 0; j < AIGIS2_N; ++j)
      w->vec[i].coeffs[j] = csubq(freeze(u->vec[i].coeffs[j]) + freeze(v->vec[i].coeffs[j]));
}

// Adding q before subtracting keeps the unsigned value from wrapping: 0 - 5 becomes q - 5. The
// intermediate result stays in 1..2q - 1, as csubq needs.
void pqmagic_aigis_sig2_std_polyveck_sub(aigis_polyveck *w, const aigis_polyveck *u, const aigis_polyveck *v) {
  for (int i = 0; i < AIGIS2_K; ++i)
    for (int j = 0; j < AIGIS2_N; ++j)
      w->vec[i].coeffs[j] = csubq(freeze(u->vec[i].coeffs[j]) + kQ - freeze(v->vec[i].coeffs[j]));
}

void pqmagic_aigis_sig2_std_polyveck_neg(aigis_polyveck *v) {
  // csubq matters for zero, where q - 0 would otherwise be stored as the non-canonical q.
  for (int i = 0; i < AIGIS2_K; ++i)
    for (int j = 0; j < AIGIS2_N; ++j) v->vec[i].coeffs[j] = csubq(kQ - freeze(v->vec[i].coeffs[j]));
}

void pqmagic_aigis_sig2_std_polyveck_shiftl(aigis_polyveck *v, unsigned k) {
  for (int i = 0; i < AIGIS2_K; ++i)
    for (int j = 0; j < AIGIS2_N; ++j) {
      uint64_t a = freeze(v->vec[i].coeffs[j]);
      // Reducing after each doubling keeps a below q, so no k can overflow it; the cost grows with
      // k. For example, 3000000 doubled once gives 6000000 - q = 2129279.
      for (unsigned s = 0; s < k; ++s) a = (a << 1) % kQ;
      v->vec[i].coeffs[j] = static_cast<uint32_t>(a);
    }
}

void pqmagic_aigis_sig2_std_polyveck_freeze2q(aigis_polyveck *v) {
  for (int i = 0; i < AIGIS2_K; ++i)
    for (int j = 0; j < AIGIS2_N; ++j) v->vec[i].coeffs[j] = freeze(v->vec[i].coeffs[j]);
}

// The same full reduction serves both names, since freeze takes any 32-bit value and not just
// those below 2q or 4q.
void pqmagic_aigis_sig2_std_polyveck_freeze4q(aigis_polyveck *v) { pqmagic_aigis_sig2_std_polyveck_freeze2q(v); }

void pqmagic_aigis_sig2_std_polyvecl_freeze4q(aigis_polyvecl *v) {
  for (int i = 0; i < AIGIS2_L; ++i)
    for (int j = 0; j < AIGIS2_N; ++j) v->vec[i].coeffs[j] = freeze(v->vec[i].coeffs[j]);
}

int pqmagic_aigis_sig2_std_polyvecl_chknorm(const aigis_polyvecl *v, uint32_t bound) {
  return chknorm<AIGIS2_L>(v, bound);
}

int pqmagic_aigis_sig2_std_polyveck_chknorm(const aigis_polyveck *v, uint32_t bound) {
  return chknorm<AIGIS2_K>(v, bound);
}

void pqmagic_aigis_sig2_std_polyveck_power2round(aigis_polyveck *a1, aigis_polyveck *a0, const aigis_polyveck *a) {
  constexpr uint32_t half = 1u << (AIGIS2_D - 1);
  for (int i = 0; i < AIGIS2_K; ++i)
    for (int j = 0; j < AIGIS2_N; ++j) {
      const uint32_t x = freeze(a->vec[i].coeffs[j]);
      // half - 1 rounds the tie down: x = 8192 gives hi = 0, lo = 8192, and x = 8193 gives hi = 1,
      // lo = -8191, stored as 3862530. Unlike decompose, the top value is not folded: q - 1 gives
      // 236 and 4096.
      const uint32_t hi = (x + half - 1) >> AIGIS2_D;
      const int32_t lo = static_cast<int32_t>(x) - static_cast<int32_t>(hi << AIGIS2_D);
      a1->vec[i].coeffs[j] = hi;
      a0->vec[i].coeffs[j] = to_residue(lo);
    }
}

void pqmagic_aigis_sig2_std_polyveck_decompose(aigis_polyveck *a1, aigis_polyveck *a0, const aigis_polyveck *a) {
  for (int i = 0; i < AIGIS2_K; ++i)
    for (int j = 0; j < AIGIS2_N; ++j) {
      // The split is complete before either output is written, so a1 or a0 may be the same object
      // as a, but a1 and a0 must be distinct.
      const Split s = decompose(freeze(a->vec[i].coeffs[j]));
      a1->vec[i].coeffs[j] = s.a1;
      a0->vec[i].coeffs[j] = to_residue(s.a0);
    }
}

unsigned pqmagic_aigis_sig2_std_polyveck_make_hint(aigis_polyveck *h, const aigis_polyveck *a,
                                                   const aigis_polyveck *b) {
  unsigned n = 0;
  for (int i = 0; i < AIGIS2_K; ++i)
    for (int j = 0; j < AIGIS2_N; ++j) {
      const uint32_t x = freeze(a->vec[i].coeffs[j]);
      // The sum wraps modulo q before it is split, so b may hold a negative value as a residue.
      // With x = 322560 and b = 1 the high part goes from 0 to 1 and the bit is set.
      const uint32_t y = csubq(x + freeze(b->vec[i].coeffs[j]));
      const uint32_t bit = decompose(x).a1 != decompose(y).a1;
      h->vec[i].coeffs[j] = bit;
      n += bit;
    }
  // The count is not capped here, while pack_sig stores at most 96 ones, so the caller has to
  // compare it with omega before packing.
  return n;
}

void pqmagic_aigis_sig2_std_polyveck_use_hint(aigis_polyveck *w1, const aigis_polyveck *a, const aigis_polyveck *h) {
  constexpr uint32_t m = (kQ - 1) / kAlpha;  // 6 high values
  for (int i = 0; i < AIGIS2_K; ++i)
    for (int j = 0; j < AIGIS2_N; ++j) {
      const Split s = decompose(freeze(a->vec[i].coeffs[j]));
      uint32_t r = s.a1;
      // The sign of a0 tells which neighbouring interval was entered: up when positive, down
      // otherwise, cyclic over 0..5. Adding m - 1 instead of subtracting 1 turns 0 into 5 without
      // unsigned wrap. With hints from make_hint and |b| <= gamma2, this gives the high part of a
      // + b without knowing b.
      if (h->vec[i].coeffs[j] != 0) r = s.a0 > 0 ? (r + 1) % m : (r + m - 1) % m;
      w1->vec[i].coeffs[j] = r;
    }
}

}  // extern "C"
