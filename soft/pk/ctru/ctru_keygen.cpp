/* ctru_keygen.cpp - CTRU-768 key pairs.
 *
 * f = 2 f' + 1 with f' ternary, g ternary; f must be invertible at every
 * transform point (its 6x6 multiplication matrix non-singular modulo q),
 * else it is drawn again (a bounded number of times). f^-1 is found point
 * by point with Cramer's rule on the multiplication matrices, h = g f^-1 is
 * stored in transform form. Secret key: f, two coefficients per byte as
 * 5 - f; public key: h, two 12-bit values per three bytes. */
#include <openssl/crypto.h>

#include <cstring>

#include "foundation/log.h"
#include "soft/pk/ctru/ctru_internal.h"

namespace qlx::ctru {
namespace {

constexpr int kMaxKeyAttempts = 64;

struct Vec {
  alignas(32) int16_t v[16];
  explicit Vec(int16_t x) {
    for (auto &e : v) e = x;
  }
};

struct KeygenWork {
  alignas(32) int16_t f[768];
  alignas(32) int16_t F[768];
  alignas(32) int16_t g[768];
  alignas(32) int16_t Finv[768];
  alignas(32) int16_t H[768];
  alignas(32) int16_t M[36 * 16];
  alignas(32) int16_t Mk[36 * 16];
  alignas(32) int16_t work[50 * 16];
  alignas(32) int16_t Dinv[16];
};

/* true when every point of F is invertible modulo q */
bool all_points_invertible(KeygenWork &k) {
  const Vec q(kQ), qinv(kQinv);
  for (int w = 0; w < 8; ++w) {
    _construct_denominator_matrix_6_asm(q.v, k.F, w, ctru_point_roots + 16 * w, ctru_point_roots_qinv + 16 * w,
                                        k.M);
    (void)_determinant_order_6_asm(k.M, q.v, qinv.v, k.work);
    /* the determinant is congruent, not reduced: test it modulo q */
    if (ctru_det_zero_mod_q(k.work) != 0) return false;
  }
  return true;
}

/* Finv = f^-1 at every point, Montgomery form; -22 for a singular point */
int invert_points(KeygenWork &k) {
  const Vec q(kQ), qinv(kQinv);
  for (int w = 0; w < 8; ++w) {
    _construct_denominator_matrix_6_asm(q.v, k.F, w, ctru_point_roots + 16 * w, ctru_point_roots_qinv + 16 * w,
                                        k.M);
    (void)_determinant_order_6_asm(k.M, q.v, qinv.v, k.work);
    if (ctru_det_zero_mod_q(k.work) != 0) return -22;
    _det_inv_asm(k.work, q.v, qinv.v, k.Dinv);
    for (int c = 0; c < 6; ++c) {
      std::memcpy(k.Mk, k.M, sizeof k.M);
      for (int r = 0; r < 6; ++r)
        for (int j = 0; j < 16; ++j) k.Mk[16 * (6 * r + c) + j] = r == 0 ? kMontOne : 0;
      (void)_determinant_order_6_asm(k.Mk, q.v, qinv.v, k.work);
      _ctru_mul_asm(k.Dinv, k.work, q.v, qinv.v, k.Finv + 128 * c + 16 * w);
    }
  }
  return 0;
}

void pack_secret(const int16_t *f, uint8_t *sk) {
  for (int i = 0; i < 384; ++i)
    sk[i] = static_cast<uint8_t>(((5 - f[2 * i]) & 0x0F) | (((5 - f[2 * i + 1]) & 0x0F) << 4));
}

void pack_public(const int16_t *h, uint8_t *pk) {
  for (int k = 0; k < 384; ++k) {
    const uint16_t a = static_cast<uint16_t>(h[2 * k]);
    const uint16_t b = static_cast<uint16_t>(h[2 * k + 1]);
    pk[3 * k] = static_cast<uint8_t>(a & 0xFF);
    pk[3 * k + 1] = static_cast<uint8_t>(((a >> 8) & 0x0F) | ((b & 0x0F) << 4));
    pk[3 * k + 2] = static_cast<uint8_t>((b >> 4) & 0xFF);
  }
}

int keygen(KeygenWork &k, uint8_t *sk, uint8_t *pk) {
  bool found = false;
  for (int attempt = 0; attempt < kMaxKeyAttempts && !found; ++attempt) {
    const int rc = ctru_sample_poly(kN, k.f, nullptr);
    if (rc != 0) return rc;
    for (int i = 0; i < kN; ++i) k.f[i] = static_cast<int16_t>(2 * k.f[i]);
    k.f[0] = static_cast<int16_t>(k.f[0] + 1);
    if (ctru_poly_ntt(0, 3, kN, 0, k.f, k.F) != 0) return -22;
    found = all_points_invertible(k);
  }
  if (!found) {
    QLX_LOG(QLX_LOG_ERR, "no invertible secret polynomial after %d draws\n", kMaxKeyAttempts);
    return 1;
  }
  int rc = ctru_sample_poly(kN, k.g, nullptr);
  if (rc != 0) return rc;
  const Vec one(kMontOne);
  _coefficient_reduce_768_asm(k.F, one.v);
  rc = invert_points(k);
  if (rc != 0) {
    QLX_LOG(QLX_LOG_ERR, "secret polynomial not invertible\n");
    return rc;
  }
  if (ctru_poly_ntt(0, 3, kN, 0, k.g, k.g) != 0) return -22;
  _coefficient_reduce_768_asm(k.g, one.v);
  _point_wise_mul_768_enc_asm(k.g, k.Finv, ctru_point_roots, ctru_point_roots_qinv, k.H);
  _coefficient_reduce_768_asm(k.H, one.v);
  pack_secret(k.f, sk);
  pack_public(k.H, pk);
  return 0;
}

}  // namespace
}  // namespace qlx::ctru

using namespace qlx::ctru;

extern "C" int qlx_sw_ctru_gen_keypair(uint16_t n, uint8_t *sk, size_t *sk_len, uint8_t *pk, size_t *pk_len) {
  if (sk == nullptr || sk_len == nullptr || pk == nullptr || pk_len == nullptr || n != kN) {
    QLX_LOG(QLX_LOG_ERR, "invalid output pointer or n %u (only 768 is implemented)\n", n);
    return -22;
  }
  auto *k = static_cast<KeygenWork *>(OPENSSL_zalloc(sizeof(KeygenWork)));
  if (k == nullptr) return -12;
  const int rc = keygen(*k, sk, pk);
  OPENSSL_clear_free(k, sizeof(KeygenWork));
  if (rc == 0) {
    *sk_len = CTRU_SK_BYTES;
    *pk_len = CTRU_PK_BYTES;
  }
  return rc;
}
