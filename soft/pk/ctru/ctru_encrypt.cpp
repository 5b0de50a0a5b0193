/* ctru_encrypt.cpp - CTRU-768 encryption of a 48-byte message.
 *
 * sigma = h r + e + E(m) modulo q (r, e ternary; E the E8 encoding of the
 * message, a 1 being 1729), then t = trunc(0.2962 sigma + 0.5) modulo 1024
 * in single precision, packed into 960 bytes. r comes from keystream bytes
 * 0..383 and e from bytes 384..767 of one sampler key, so with a seed the
 * two are independent and the ciphertext is a function of the whole seed. */
#include <openssl/crypto.h>

#include <bit>
#include <cstring>

#include "foundation/log.h"
#include "soft/pk/ctru/ctru_internal.h"

namespace qlx::ctru {
namespace {

constexpr float kScale = 0.2962f;
static_assert(std::bit_cast<uint32_t>(kScale) == 0x3E97A787u, "compression scale");

struct EncWork {
  alignas(32) uint8_t bits[384];
  alignas(32) int16_t E[768];
  alignas(32) int16_t r[768];
  alignas(32) int16_t e[768];
  alignas(32) int16_t U[768];
};

template <typename T>
struct Lanes16 {
  alignas(32) T v[16];
  explicit Lanes16(T x) {
    for (auto &e : v) e = x;
  }
};

int encrypt(const CTRU_PKEY_CTX *ctx, const uint8_t *msg, size_t msg_len, uint8_t *ct, size_t *ct_len,
            const ctru_seed_t *seed, EncWork &w) {
  size_t nbits = 0, ncoef = 0;
  ctru_bytes_to_bits(msg, msg_len, w.bits, &nbits);
  ctru_e8_encode(w.bits, nbits, w.E, &ncoef);
  int rc = ctru_sample_poly_at(static_cast<uint16_t>(ctx->pk_n), w.r, seed, 0);
  if (rc != 0) return rc;
  rc = ctru_sample_poly_at(kN, w.e, seed, 24);
  if (rc != 0) return rc;
  if (ctru_poly_ntt(0, 3, kN, 0, w.r, w.r) != 0) return -22;
  _point_wise_mul_768_enc_asm(ctx->pk, w.r, ctru_point_roots, ctru_point_roots_qinv, w.U);
  const Lanes16<int16_t> r2(kMontR2), one(kMontOne), mask(1023), mod(1024);
  _coefficient_reduce_768_asm(w.U, r2.v);
  if (ctru_poly_invntt(0, 3, kN, 0, w.U, w.U) != 0) return -22;
  _poly_768_add_asm(w.U, w.e, w.U);
  _poly_768_add_asm(w.U, w.E, w.U);
  _coefficient_reduce_768_asm(w.U, one.v);
  const Lanes16<float> scale(kScale), bias(0.5f);
  _scalar_mul_768_asm(w.U, scale.v, bias.v, w.U);
  _poly_768_coefficient_mod_asm(w.U, mask.v, mod.v);
  ctru_encode_ciphertext(w.U, kN, ct, ct_len);
  return 0;
}

}  // namespace
}  // namespace qlx::ctru

using namespace qlx::ctru;

extern "C" {

int qlx_sw_ctru_akcipher_encrypt_with_seed(CTRU_PKEY_CTX *ctx, const uint8_t *msg, size_t msg_len, uint8_t *ct,
                                           size_t *ct_len, const ctru_seed_t *seed) {
  if (ctx == nullptr || msg == nullptr || ct == nullptr || ct_len == nullptr || ctx->pk == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "invalid argument\n");
    return -22;
  }
  if (msg_len != ctx->pk_n / 16 || ctx->pk_n % 16 != 0 || ctx->pk_n != kN ||
      ctx->pk_n > ctru_array_capacity(ctx->pk)) {
    QLX_LOG(QLX_LOG_ERR, "message length %zu or public key size %llu invalid\n", msg_len,
            static_cast<unsigned long long>(ctx->pk_n));
    return -22;
  }
  auto *w = static_cast<EncWork *>(OPENSSL_zalloc(sizeof(EncWork)));
  if (w == nullptr) return -12;
  const int rc = encrypt(ctx, msg, msg_len, ct, ct_len, seed, *w);
  OPENSSL_clear_free(w, sizeof(EncWork));
  return rc;
}

int qlx_sw_ctru_akcipher_encrypt(CTRU_PKEY_CTX *ctx, const uint8_t *msg, size_t msg_len, uint8_t *ct,
                                 size_t *ct_len) {
  return qlx_sw_ctru_akcipher_encrypt_with_seed(ctx, msg, msg_len, ct, ct_len, nullptr);
}

}
