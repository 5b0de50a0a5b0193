/* ctru_ntt_enc.cpp - the modulus-q transform of one 128-value block.
 *
 * A block a(y) = sum a_i y^i (i < 128) is evaluated at the 128 roots of
 * y^128 - y^64 + 1, zeta_i = 55^e(i) mod q with
 * e(i) = 1 + 6 brv5(i mod 32) + 4 b5(i) + 192 b6(i); position i of the
 * output holds a(zeta_i). The first layer splits into y^64 - w and
 * y^64 - w^5 (w = 55^64, a sixth root of unity), six radix-2 layers follow
 * in each half. This portable form works on exact residues and returns
 * centred values, which are congruent to, and within the ranges of, what
 * the vector kernels may return. */
#include <cstring>

#include "soft/pk/ctru/ctru_internal.h"
#include "soft/pk/ctru/ctru_tree.h"

namespace qlx::ctru {
namespace {

constexpr uint32_t kQu = 3457;
constexpr uint32_t kOmega = modpow(55, 64, kQu);  /* 2735 */
constexpr uint32_t kOmega5 = modpow(kOmega, 5, kQu); /* 723 */

constexpr int exp_of_point(int i) {
  int r = 0;
  for (int b = 0; b < 5; ++b) r |= ((i >> b) & 1) << (4 - b);
  return 1 + 6 * r + 4 * ((i >> 5) & 1) + 192 * ((i >> 6) & 1);
}

constexpr Tree<6> kHalf0 = make_tree<6>(kQu, 55, 192, 64);
constexpr Tree<6> kHalf1 = make_tree<6>(kQu, 55, 192, 320);

/* kSrc[i]: work position (0..127) whose leaf is the point zeta_i. */
struct Src {
  uint8_t at[128] = {};
};
constexpr Src make_src() {
  Src s{};
  for (int i = 0; i < 128; ++i) {
    const uint32_t e = static_cast<uint32_t>(exp_of_point(i)) % 384;
    for (int j = 0; j < 64; ++j) {
      if (kHalf0.leaf[j] == e) s.at[i] = static_cast<uint8_t>(j);
      if (kHalf1.leaf[j] == e) s.at[i] = static_cast<uint8_t>(64 + j);
    }
  }
  return s;
}
constexpr Src kSrc = make_src();

/* 1 / (w - w^5) mod q, for undoing the first layer */
constexpr uint32_t kInvDiff = modpow((kOmega + kQu - kOmega5) % kQu, kQu - 2, kQu);

}  // namespace

void ntt_enc_ref(const int16_t *in, int16_t *out) {
  uint32_t w[128];
  for (int j = 0; j < 64; ++j) {
    const uint32_t a = modred(in[j], kQu);
    const uint32_t b = modred(in[j + 64], kQu);
    w[j] = (a + kOmega * b) % kQu;
    w[64 + j] = (a + kOmega5 * b) % kQu;
  }
  tree_forward<kQu>(kHalf0, w);
  tree_forward<kQu>(kHalf1, w + 64);
  for (int i = 0; i < 128; ++i) out[i] = centred(w[kSrc.at[i]], kQu);
}

void intt_enc_ref(const int16_t *in, int16_t *out) {
  uint32_t w[128];
  for (int i = 0; i < 128; ++i) w[kSrc.at[i]] = modred(in[i], kQu);
  tree_inverse<kQu>(kHalf0, w);
  tree_inverse<kQu>(kHalf1, w + 64);
  for (int j = 0; j < 64; ++j) {
    const uint32_t c0 = w[j];
    const uint32_t c1 = w[64 + j];
    /* c0 = a + w b, c1 = a + w^5 b */
    const uint32_t hi = (c0 + kQu - c1) % kQu * kInvDiff % kQu;
    const uint32_t lo = (kOmega * c1 % kQu + kQu - kOmega5 * c0 % kQu) % kQu * kInvDiff % kQu;
    out[j] = centred(lo, kQu);
    out[j + 64] = centred(hi, kQu);
  }
}

}  // namespace qlx::ctru

extern "C" {

void _ntt_enc_asm(const int16_t *in, int16_t *out) {
  if (qlx::ctru::use_avx2())
    qlx::ctru::ntt_enc_avx2(in, out);
  else
    qlx::ctru::ntt_enc_ref(in, out);
}

void _intt_enc_asm(const int16_t *in, int16_t *out) {
  if (qlx::ctru::use_avx2())
    qlx::ctru::intt_enc_avx2(in, out);
  else
    qlx::ctru::intt_enc_ref(in, out);
}

}
