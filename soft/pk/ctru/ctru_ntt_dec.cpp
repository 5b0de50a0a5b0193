/* ctru_ntt_dec.cpp - the exact product of decryption modulo the primes
 * p1 = 26113 and p2 = 32257 (portable forms of the transforms and of the
 * degree-12 point-wise product), the layout permutations and the
 * recombination modulo 1024.
 *
 * A block of 512 values is split at the 128 roots of unity:
 * y^512 - 1 = prod_k (y^4 - z_k), z_k = psi^brv7(k xor 63) (psi = 9370 for
 * p1, 3937 for p2); position 4k + t holds coefficient t of the residue
 * modulo y^4 - z_k. Outputs are exact centred residues. */
#include "soft/pk/ctru/ctru_internal.h"
#include "soft/pk/ctru/ctru_tree.h"

namespace qlx::ctru {
namespace {

constexpr Tree<7> kTreeP1 = make_tree<7>(kP1, 9370, 64, 0);
constexpr Tree<7> kTreeP2 = make_tree<7>(kP2, 3937, 64, 0);

constexpr int brv7(int x) {
  int r = 0;
  for (int b = 0; b < 7; ++b) r |= ((x >> b) & 1) << (6 - b);
  return r;
}

/* kLeafOf[k]: the leaf of root z_k; kZeta*[k]: z_k as a residue */
struct Points {
  uint8_t leaf[128] = {};
  uint32_t z1[128] = {};
  uint32_t z2[128] = {};
};
constexpr Points make_points() {
  Points p{};
  for (int k = 0; k < 128; ++k) {
    const uint32_t e = static_cast<uint32_t>(brv7(k ^ 63));
    for (int j = 0; j < 128; ++j)
      if (kTreeP1.leaf[j] == e) p.leaf[k] = static_cast<uint8_t>(j);
    p.z1[k] = modpow(9370, e, kP1);
    p.z2[k] = modpow(3937, e, kP2);
  }
  return p;
}
constexpr Points kPoints = make_points();
static_assert(kPoints.z1[0] == 12314 && kPoints.z2[0] == 30478, "block points");
static_assert(kPoints.z1[63] == 1 && kPoints.z1[62] == kP1 - 1, "block points");

template <uint32_t M>
void ntt_dec_m(const Tree<7> &t, const int16_t *in, int16_t *out) {
  for (int c = 0; c < 4; ++c) {
    uint32_t w[128];
    for (int m = 0; m < 128; ++m) w[m] = modred(in[4 * m + c], M);
    tree_forward<M>(t, w);
    for (int k = 0; k < 128; ++k) out[4 * k + c] = centred(w[kPoints.leaf[k]], M);
  }
}

template <uint32_t M>
void intt_dec_m(const Tree<7> &t, const int16_t *in, int16_t *out) {
  for (int c = 0; c < 4; ++c) {
    uint32_t w[128];
    for (int k = 0; k < 128; ++k) w[kPoints.leaf[k]] = modred(in[4 * k + c], M);
    tree_inverse<M>(t, w);
    for (int m = 0; m < 128; ++m) out[4 * m + c] = centred(w[m], M);
  }
}

template <uint32_t M>
void point_wise_mul_dec_m(const uint32_t *z, const int16_t *a, const int16_t *b, int16_t *out) {
  for (int k = 0; k < 128; ++k) {
    uint64_t bv[12];
    for (int v = 0; v < 12; ++v) bv[v] = modred(b[128 * v + k], M);
    uint64_t acc[23] = {};
    for (int u = 0; u < 12; ++u) {
      const uint64_t au = modred(a[128 * u + k], M);
      for (int v = 0; v < 12; ++v) acc[u + v] += au * bv[v];
    }
    for (int j = 0; j < 12; ++j) {
      const uint64_t r = (acc[j] % M + (j + 12 < 23 ? acc[j + 12] % M * z[k] : 0)) % M;
      out[128 * j + k] = centred(static_cast<uint32_t>(r), M);
    }
  }
}

}  // namespace

/* the prime argument: exactly 26113 selects p1, anything else p2 */
void ntt_dec_ref(int p, const int16_t *in, int16_t *out) {
  if (p == kP1)
    ntt_dec_m<kP1>(kTreeP1, in, out);
  else
    ntt_dec_m<kP2>(kTreeP2, in, out);
}

void intt_dec_ref(int p, const int16_t *in, int16_t *out) {
  if (p == kP1)
    intt_dec_m<kP1>(kTreeP1, in, out);
  else
    intt_dec_m<kP2>(kTreeP2, in, out);
}

void point_wise_mul_768_dec_ref(int p, const int16_t *a, const int16_t *b, int16_t *out) {
  if (p == kP1)
    point_wise_mul_dec_m<kP1>(kPoints.z1, a, b, out);
  else
    point_wise_mul_dec_m<kP2>(kPoints.z2, a, b, out);
}

/* a = x1 (+ p1 when negative), b likewise; w = (b - a) p1^-1 mod p2 by two
 * Montgomery products (24198 = p1^-1 mod p2, 12260 = 2^32 mod p2); the
 * result is a + p1 w modulo 2^16, masked to ten bits */
void ctru_crt_ref(const int16_t *x1, const int16_t *x2, const int16_t *p1vec, const int16_t *p2vec,
                   int16_t *out) {
  for (int i = 0; i < 1536; ++i) {
    const int16_t p1 = p1vec[i & 15];
    const int16_t p2 = p2vec[i & 15];
    const int16_t a = x1[i] < 0 ? add16(x1[i], p1) : x1[i];
    const int16_t b = x2[i] < 0 ? add16(x2[i], p2) : x2[i];
    const int16_t d = sub16(b, a);
    const int16_t w = mont(mont(d, 24198, p2, kP2inv), 12260, p2, kP2inv);
    out[i] = static_cast<int16_t>(add16(a, mullo16(p1, w)) & 1023);
  }
}

}  // namespace qlx::ctru

using namespace qlx::ctru;

extern "C" {

void _ntt_dec_asm(int p, const int16_t *in, int16_t *out) {
  if (use_avx2())
    ntt_dec_avx2(p, in, out);
  else
    ntt_dec_ref(p, in, out);
}

void _intt_dec_asm(int p, const int16_t *in, int16_t *out) {
  if (use_avx2())
    intt_dec_avx2(p, in, out);
  else
    intt_dec_ref(p, in, out);
}

void _point_wise_mul_768_dec_asm(int p, const int16_t *a, const int16_t *b, int16_t *out) {
  if (use_avx2())
    point_wise_mul_768_dec_avx2(p, a, b, out);
  else
    point_wise_mul_768_dec_ref(p, a, b, out);
}

void _ntt_transpose_768_asm(const int16_t *in, int16_t *out) {
  for (int s = 0; s < 3; ++s)
    for (int k = 0; k < 128; ++k)
      for (int t = 0; t < 4; ++t) out[128 * (3 * t + s) + k] = in[512 * s + 4 * k + t];
}

void _intt_transpose_768_asm(const int16_t *in, int16_t *out) {
  for (int s = 0; s < 3; ++s)
    for (int k = 0; k < 128; ++k)
      for (int t = 0; t < 4; ++t) out[512 * s + 4 * k + t] = in[128 * (3 * t + s) + k];
}

void _ctru_crt_asm(const int16_t *x1, const int16_t *x2, const int16_t *p1vec, const int16_t *p2vec,
                   int16_t *out) {
  if (use_avx2())
    ctru_crt_avx2(x1, x2, p1vec, p2vec, out);
  else
    ctru_crt_ref(x1, x2, p1vec, p2vec, out);
}

}
