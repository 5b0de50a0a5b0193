/* ctru_transform.cpp - split/merge wrappers around the block transforms and
 * the exact product of decryption.
 *
 * Modulus q (dec 0): coefficient 6i + j goes to slot j position i; each of
 * the six slots of 128 is transformed. Decryption (dec 1, prime p):
 * coefficient 3i + j goes to block j position i (i < 256, the rest zero);
 * each block of 512 is transformed; the inverse merges block j position i
 * into coefficient 3i + j of the 1536-value product. Working storage is on
 * the stack, so these never fail for valid k and count. */
#include <openssl/crypto.h>

#include <cstring>

#include "soft/pk/ctru/ctru_internal.h"

namespace qlx::ctru {

int ctru_poly_ntt(int dec, int k, int count, int p, const int16_t *in, int16_t *out) {
  if (k != 3 || count != kN) return -22;
  if (dec == 0) {
    alignas(32) int16_t buf[6][128];
    for (int i = 0; i < 128; ++i)
      for (int j = 0; j < 6; ++j) buf[j][i] = in[6 * i + j];
    for (int j = 0; j < 6; ++j) _ntt_enc_asm(buf[j], out + 128 * j);
    OPENSSL_cleanse(buf, sizeof buf);
    return 0;
  }
  alignas(32) int16_t buf[3][512] = {};
  for (int i = 0; i < 256; ++i)
    for (int j = 0; j < 3; ++j) buf[j][i] = in[3 * i + j];
  for (int j = 0; j < 3; ++j) _ntt_dec_asm(p, buf[j], out + 512 * j);
  OPENSSL_cleanse(buf, sizeof buf);
  return 0;
}

int ctru_poly_invntt(int dec, int k, int count, int p, const int16_t *in, int16_t *out) {
  if (k != 3 || count != kN) return -22;
  if (dec == 0) {
    alignas(32) int16_t buf[6][128];
    for (int j = 0; j < 6; ++j) _intt_enc_asm(in + 128 * j, buf[j]);
    for (int i = 0; i < 128; ++i)
      for (int j = 0; j < 6; ++j) out[6 * i + j] = buf[j][i];
    OPENSSL_cleanse(buf, sizeof buf);
    return 0;
  }
  alignas(32) int16_t buf[3][512];
  for (int j = 0; j < 3; ++j) _intt_dec_asm(p, in + 512 * j, buf[j]);
  for (int i = 0; i < 512; ++i)
    for (int j = 0; j < 3; ++j) out[3 * i + j] = buf[j][i];
  OPENSSL_cleanse(buf, sizeof buf);
  return 0;
}

void ctru_dec_product(const int16_t *s, const int16_t *t, int16_t *v) {
  alignas(32) int16_t S[1536], T[1536], S2[1536], T2[1536], P[1536];
  alignas(32) int16_t Z[2][1536];
  const int primes[2] = {kP1, kP2};
  for (int i = 0; i < 2; ++i) {
    const int p = primes[i];
    (void)ctru_poly_ntt(1, 3, kN, p, s, S);
    (void)ctru_poly_ntt(1, 3, kN, p, t, T);
    _ntt_transpose_768_asm(S, S2);
    _ntt_transpose_768_asm(T, T2);
    _point_wise_mul_768_dec_asm(p, S2, T2, P);
    _intt_transpose_768_asm(P, S);
    (void)ctru_poly_invntt(1, 3, kN, p, S, Z[i]);
  }
  int16_t p1v[16], p2v[16];
  for (int j = 0; j < 16; ++j) {
    p1v[j] = static_cast<int16_t>(kP1);
    p2v[j] = static_cast<int16_t>(kP2);
  }
  _ctru_crt_asm(Z[0], Z[1], p1v, p2v, Z[0]);
  _poly_mod_asm(Z[0], v);
  OPENSSL_cleanse(S, sizeof S);
  OPENSSL_cleanse(T, sizeof T);
  OPENSSL_cleanse(S2, sizeof S2);
  OPENSSL_cleanse(T2, sizeof T2);
  OPENSSL_cleanse(P, sizeof P);
  OPENSSL_cleanse(Z, sizeof Z);
}

}  // namespace qlx::ctru
