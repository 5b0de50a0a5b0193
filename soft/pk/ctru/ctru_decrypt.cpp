/* ctru_decrypt.cpp - CTRU-768 decryption (no re-encryption check).
 *
 * v = s t modulo x^768 - x^384 + 1 and 1024, with s = -f from the context
 * taken as centred residues (so every coefficient of the integer product
 * stays far inside the exact range of the recombination); each block of
 * eight is decoded against the E8 code and its coset shifted by 512 on the
 * odd positions, the nearer one giving four message bits. */
#include <openssl/crypto.h>

#include <cstring>

#include "foundation/log.h"
#include "soft/pk/ctru/ctru_internal.h"

namespace qlx::ctru {

void ctru_e8_decode_block(const int16_t *blk, uint8_t *bits) {
  int16_t shifted[8];
  for (int k = 0; k < 8; ++k)
    shifted[k] = (k & 1) ? static_cast<int16_t>(blk[k] < 0 ? blk[k] + 512 : blk[k] - 512) : blk[k];
  uint8_t a[4], b[4];
  int32_t da = 0, db = 0;
  ctru_e8_decode_coset(512, blk, a, &da);
  ctru_e8_decode_coset(512, shifted, b, &db);
  const bool coset = da >= db; /* ties choose the shifted coset */
  const uint8_t *c = coset ? b : a;
  bits[0] = c[0];
  bits[1] = static_cast<uint8_t>(c[0] ^ c[1]);
  bits[2] = c[3];
  bits[3] = coset ? 1 : 0;
  OPENSSL_cleanse(a, sizeof a);
  OPENSSL_cleanse(b, sizeof b);
  OPENSSL_cleanse(shifted, sizeof shifted);
}

namespace {

struct DecWork {
  alignas(32) int16_t t[768];
  alignas(32) int16_t s[768];
  alignas(32) int16_t v[768];
  alignas(32) uint8_t bits[384];
};

void decode_message(const int16_t *v, uint8_t *bits) {
  for (int i = 0; i < 96; ++i) ctru_e8_decode_block(v + 8 * i, bits + 4 * i);
}

}  // namespace
}  // namespace qlx::ctru

using namespace qlx::ctru;

extern "C" int qlx_sw_ctru_akcipher_decrypt(CTRU_PKEY_CTX *ctx, const uint8_t *ct, size_t ct_len, uint8_t *msg,
                                            size_t *msg_len) {
  if (ctx == nullptr || ct == nullptr || msg == nullptr || msg_len == nullptr || ctx->sk == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "invalid argument\n");
    return -22;
  }
  /* floor(8 L / 10) must equal sk_n (= 768): 960 or 961 bytes */
  const uint64_t coeffs = ct_len / 10 * 8 + (ct_len % 10) * 8 / 10;
  if (coeffs != ctx->sk_n || ctx->sk_n != kN || ctx->sk_n > ctru_array_capacity(ctx->sk)) {
    QLX_LOG(QLX_LOG_ERR, "ciphertext length %zu or secret key size %llu invalid\n", ct_len,
            static_cast<unsigned long long>(ctx->sk_n));
    return -22;
  }
  auto *w = static_cast<DecWork *>(OPENSSL_zalloc(sizeof(DecWork)));
  if (w == nullptr) return -12;
  ctru_decode_ciphertext(ct, w->t);
  std::memcpy(w->s, ctx->sk, sizeof w->s);
  int16_t mask[16], mod[16];
  for (int j = 0; j < 16; ++j) {
    mask[j] = 1023;
    mod[j] = 1024;
  }
  _poly_768_coefficient_mod_pm_asm(w->s, mask, mod);
  ctru_dec_product(w->s, w->t, w->v);
  decode_message(w->v, w->bits);
  for (int i = 0; i < 48; ++i) {
    uint8_t byte = 0;
    for (int j = 0; j < 8; ++j) byte = static_cast<uint8_t>(byte | (w->bits[8 * i + j] << j));
    msg[i] = byte;
  }
  *msg_len = CTRU_MSG_BYTES;
  OPENSSL_clear_free(w, sizeof(DecWork));
  return 0;
}
