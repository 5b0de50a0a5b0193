// ntt.cpp - the kit's negacyclic number-theoretic transform modulo q.
//
// Forward: Cooley-Tukey over 8 levels with twiddles zeta^brv8(k), k = 1..255,
// held in Montgomery form so that montmul by them multiplies exactly. The
// output at index i is the input polynomial evaluated at zeta^(2 brv8(i) + 1).
// Inverse: Gentleman-Sande with the inverse twiddles, then a final Montgomery
// multiplication by R^2 / 256, so the result is the inverse transform times R.
#include <cstring>

#include "pqkit/aigis2.h"
#include "pqkit/reduce.h"

namespace qlx::pqkit {
namespace {

constexpr uint32_t kZeta = 3221416;  // 41^((q-1)/512) mod q
constexpr uint64_t kR = (uint64_t{1} << 32) % kQ;

constexpr unsigned brv8(unsigned x) {
  unsigned r = 0;
  for (int i = 0; i < 8; ++i) r |= ((x >> i) & 1u) << (7 - i);
  return r;
}

struct Tables {
  uint32_t zetas[256];      // zeta^brv8(k) * R mod q
  uint32_t zetas_inv[256];  // zeta^-brv8(k) * R mod q
  uint32_t f;               // R^2 / 256 mod q
};

constexpr Tables make_tables() {
  Tables t{};
  const uint64_t zinv = powmod(kZeta, kQ - 2);
  for (unsigned k = 0; k < 256; ++k) {
    t.zetas[k] = static_cast<uint32_t>(powmod(kZeta, brv8(k)) * kR % kQ);
    t.zetas_inv[k] = static_cast<uint32_t>(powmod(zinv, brv8(k)) * kR % kQ);
  }
  const uint64_t inv256 = powmod(256, kQ - 2);
  t.f = static_cast<uint32_t>(kR * kR % kQ * inv256 % kQ);
  return t;
}

constexpr Tables kT = make_tables();
static_assert(powmod(kZeta, 256) == kQ - 1, "zeta is a primitive 512th root of unity");

}  // namespace
}  // namespace qlx::pqkit

using namespace qlx::pqkit;

extern "C" {

void pqmagic_aigis_sig2_std_poly_ntt(aigis_poly *a) {
  uint32_t *c = a->coeffs;
  for (int i = 0; i < AIGIS2_N; ++i) c[i] = freeze(c[i]);
  // Invariant: after each level every coefficient is below (2 * level + 1) q,
  // at most 17q < 2^27; montmul inputs stay below q * 2^32.
  unsigned k = 0;
  for (unsigned len = 128; len > 0; len >>= 1) {
    for (unsigned start = 0; start < AIGIS2_N; start += 2 * len) {
      const uint32_t zeta = kT.zetas[++k];
      for (unsigned j = start; j < start + len; ++j) {
        const uint32_t t = montmul(zeta, c[j + len]);  // < 2q
        c[j + len] = c[j] + 2 * kQ - t;
        c[j] = c[j] + t;
      }
    }
  }
  for (int i = 0; i < AIGIS2_N; ++i) c[i] = freeze(c[i]);
}

void pqmagic_aigis_sig2_std_poly_invntt_montgomery(aigis_poly *a) {
  uint32_t *c = a->coeffs;
  for (int i = 0; i < AIGIS2_N; ++i) c[i] = freeze(c[i]);
  // Invariant: coefficients below 2q at the start of each level; montmul
  // arguments stay below 4q * q < q * 2^32.
  for (unsigned len = 1; len < AIGIS2_N; len <<= 1) {
    unsigned k = 128 / len;  // twiddle index the forward level used
    for (unsigned start = 0; start < AIGIS2_N; start += 2 * len, ++k) {
      const uint32_t zinv = kT.zetas_inv[k];
      for (unsigned j = start; j < start + len; ++j) {
        const uint32_t x = c[j];
        const uint32_t y = c[j + len];
        const uint32_t s = x + y;  // < 4q
        c[j] = s >= 2 * kQ ? s - 2 * kQ : s;
        c[j + len] = montmul(zinv, x + 2 * kQ - y);  // < 2q
      }
    }
  }
  for (int i = 0; i < AIGIS2_N; ++i) c[i] = csubq(montmul(kT.f, c[i]));
}

void pqmagic_aigis_sig2_std_poly_pointwise_invmontgomery(aigis_poly *c, const aigis_poly *a, const aigis_poly *b) {
  for (int i = 0; i < AIGIS2_N; ++i)
    c->coeffs[i] = csubq(montmul(freeze(a->coeffs[i]), freeze(b->coeffs[i])));
}

void pqmagic_aigis_sig2_std_polyvecl_pointwise_acc_invmontgomery(aigis_poly *w, const aigis_polyvecl *u,
                                                                 const aigis_polyvecl *v) {
  for (int i = 0; i < AIGIS2_N; ++i) {
    uint32_t acc = 0;  // four terms below 2q each: < 8q
    for (int j = 0; j < AIGIS2_L; ++j)
      acc += montmul(freeze(u->vec[j].coeffs[i]), freeze(v->vec[j].coeffs[i]));
    w->coeffs[i] = freeze(acc);
  }
}

void pqmagic_aigis_sig2_std_polyvecl_ntt(aigis_polyvecl *v) {
  for (int i = 0; i < AIGIS2_L; ++i) pqmagic_aigis_sig2_std_poly_ntt(&v->vec[i]);
}

void pqmagic_aigis_sig2_std_polyveck_ntt(aigis_polyveck *v) {
  for (int i = 0; i < AIGIS2_K; ++i) pqmagic_aigis_sig2_std_poly_ntt(&v->vec[i]);
}

void pqmagic_aigis_sig2_std_polyveck_invntt_montgomery(aigis_polyveck *v) {
  for (int i = 0; i < AIGIS2_K; ++i) pqmagic_aigis_sig2_std_poly_invntt_montgomery(&v->vec[i]);
}

}  // extern "C"
