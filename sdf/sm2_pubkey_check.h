/* sm2_pubkey_check.h - the arithmetic behind ccp_sm2_is_pubkey_valid
 * (qlx_sdf.h): 512-bit big-endian numbers (eight 64-bit words, the most
 * significant first, each word's bytes big-endian), sums and negations
 * modulo 2^512, and the fast reduction modulo the SM2 prime
 * p = 2^256 - 2^224 - 2^96 + 2^64 - 1. No allocation, no table; reentrant.
 *
 * ccp_sm2_bn_neg: v = 2^512 - v.
 * ccp_sm2_bn_add: acc = (acc + v) mod 2^512.
 * ccp_sm2_bn_mul: acc = a * b (the full 512-bit product; |tmp| scratch).
 * ccp_sm2_bn_mod_p: v = v mod p in the low 32 bytes, the high 32 zero
 *   (|tmp1|, |tmp2| scratch).
 * ccp_sm2_bn_cmp_p: 1 when x > p, 0 when equal, -1 when x < p. */
#ifndef QLX_SDF_SM2_PUBKEY_CHECK_H
#define QLX_SDF_SM2_PUBKEY_CHECK_H

#include <stdint.h>

void ccp_sm2_bn_neg(uint8_t v[64]);
void ccp_sm2_bn_add(uint8_t acc[64], const uint8_t v[64]);
void ccp_sm2_bn_mul(uint8_t acc[64], const uint8_t a[32], const uint8_t b[32], uint8_t tmp[64]);
void ccp_sm2_bn_mod_p(uint8_t v[64], uint8_t tmp1[64], uint8_t tmp2[64]);
int ccp_sm2_bn_cmp_p(const uint8_t x[32]);

#endif
