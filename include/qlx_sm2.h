/* qlx_sm2.h - software SM2 over the recommended 256-bit curve: the field and
 * point arithmetic, the fixed-base table, and the five operations (sign,
 * verify, encrypt, decrypt, key generation).
 *
 * Numbers are arrays of unsigned 64-bit limbs, least significant first. A
 * curve element or scalar has four limbs. A limb count ("len") is the number
 * of limbs up to and including the highest non-zero one, at least 1.
 *
 * Byte formats of the operations: every integer and coordinate is a fixed
 * 32-byte big-endian string (leading zeros written). Private key 32 bytes;
 * public key x || y (64); signature r || s (64); ciphertext
 * C1 (x1 || y1, 64) || C3 (32) || C2 (message length). No 0x04 prefix.
 *
 * Everything here is reentrant and keeps no state between calls apart from
 * the software record of a context (see init); the table and the constants
 * are read-only. Operations on private keys and nonces run in constant
 * time (no branch, loop bound or address depends on them); verification
 * works on public values and runs in variable time. The kernels (names beginning with an
 * underscore) check nothing and never fail; they need BMI2/ADX. */
#ifndef QLX_SM2_H
#define QLX_SM2_H

#include <stddef.h>
#include <stdint.h>

#include "azn.h"
#include "qlx_export.h"

QLX_BEGIN_DECLS

/* sm2_mp: one number; len is kept by the operations, ignored by the point
 * routines (which copy records whole). */
typedef struct sm2_mp {
  uint64_t limb[4];
  int32_t len;
} sm2_mp;

/* sm2_jpoint: Jacobian point (X/Z^2, Y/Z^3); Z == 0 is the point at
 * infinity. */
typedef struct sm2_jpoint {
  sm2_mp X, Y, Z;
} sm2_jpoint;

/* sm2_jpoint_cached: a Jacobian point with Z^2 and Z^3 kept beside it. */
typedef struct sm2_jpoint_cached {
  sm2_mp X, Y, Z, Z2, Z3;
} sm2_jpoint_cached;

/* Curve constants, four little-endian limbs each: p, n, b, R mod p
 * (R = 2^256), R^2 mod p, -p^-1 mod 2^256 and -n^-1 mod 2^256. */
QLX_EXPORT extern const uint64_t sm2p[4];
QLX_EXPORT extern const uint64_t sm2n[4];
QLX_EXPORT extern const uint64_t sm2b[4];
QLX_EXPORT extern const uint64_t sm2r[4];
QLX_EXPORT extern const uint64_t sm2r2[4];
QLX_EXPORT extern const uint64_t sm2pi[4];
QLX_EXPORT extern const uint64_t sm2ni[4];

/* Table: fixed-base multiples of G. 20 windows x 4096 entries x 8 limbs
 * (5,242,880 bytes). Entry d-1 of window w (d = 1..4096, w = 0..19), at limb
 * offset 8*(4096*w + d - 1), is the affine point (d * 2^(13w)) * G, x then
 * y, each in Montgomery form (v * 2^256 mod p). */
#define SM2_TABLE_WINDOWS 20
#define SM2_TABLE_ENTRIES 4096
QLX_EXPORT extern const uint64_t Table[SM2_TABLE_WINDOWS * SM2_TABLE_ENTRIES * 8];

/* ---- kernels: four-limb operands, p built in (except the almost-inverse);
 * the result may alias an operand (except in the almost-inverse). ---- */

/* _mont_mul_asm: r = a*b*2^-256 mod p, fully reduced, for a, b < p. */
QLX_EXPORT void _mont_mul_asm(uint64_t *r, const uint64_t *a, const uint64_t *b);
/* _mont_sqr_asm: r = a^2*2^-256 mod p, fully reduced. */
QLX_EXPORT void _mont_sqr_asm(uint64_t *r, const uint64_t *a);
/* _field_add_asm: r = (a + b) mod p for a, b < p. */
QLX_EXPORT void _field_add_asm(uint64_t *r, const uint64_t *a, const uint64_t *b);
/* _field_sub_asm: r = (a - b) mod p for a, b < p. */
QLX_EXPORT void _field_sub_asm(uint64_t *r, const uint64_t *a, const uint64_t *b);
/* _field_div2_asm: r = a/2 mod p for a < p. */
QLX_EXPORT void _field_div2_asm(uint64_t *r, const uint64_t *a);
/* _compute_len_asm: 4 if limb 3 != 0, else 3 if limb 2 != 0, else 2 if
 * limb 1 != 0, else 1 (limb 0 is not examined). */
QLX_EXPORT int _compute_len_asm(const uint64_t *a);
/* _field_inv_apx_asm: almost-inverse for an odd modulus m and 0 < a < m.
 * r (five limbs, zero on entry) becomes a^-1 * 2^k mod m; *rlen its limb
 * count; returns k (256 <= k <= 512 for a >= 2). a is consumed (left zero);
 * m is read only. r must not alias a or m. */
QLX_EXPORT int _field_inv_apx_asm(uint64_t *r, int *rlen, uint64_t *a, const uint64_t *m);

/* ---- integer routines on plain values; r never aliases an input; limbs of
 * r above the returned count are unspecified. ---- */

/* sm2_mp_mul: r = a*b (alen + blen limbs, alen, blen in 1..4);
 * *rlen = alen + blen, or one less when the top limb is zero. */
QLX_EXPORT void sm2_mp_mul(uint64_t *r, int *rlen, const uint64_t *a, int alen, const uint64_t *b,
                           int blen);
/* sm2_mp_mod_n: r (four limbs) = a mod n for alen <= 8; *rlen its count. */
QLX_EXPORT void sm2_mp_mod_n(uint64_t *r, int *rlen, const uint64_t *a, int alen);
/* sm2_mp_sub_mod_n: r = (a - b) mod n for a, b < n; *rlen its count. */
QLX_EXPORT void sm2_mp_sub_mod_n(uint64_t *r, int *rlen, const uint64_t *a, int alen,
                                 const uint64_t *b, int blen);
/* sm2_mp_mod_p: r = a mod p for an eight-limb a; *rlen = 4. */
QLX_EXPORT void sm2_mp_mod_p(uint64_t *r, int *rlen, const uint64_t *a);
/* sm2_mp_sqr_mod_p: r = a^2 mod p (alen <= 4); *rlen = 4. */
QLX_EXPORT void sm2_mp_sqr_mod_p(uint64_t *r, int *rlen, const uint64_t *a, int alen);
/* sm2_mp_mul_mod_p: r = a*b mod p (alen + blen <= 8); *rlen = 4. */
QLX_EXPORT void sm2_mp_mul_mod_p(uint64_t *r, int *rlen, const uint64_t *a, int alen,
                                 const uint64_t *b, int blen);
/* sm2_mp_inv_mod: r (room for five limbs) = a^-1 mod m in plain form, fully
 * reduced, *rlen = 4 (1 for a = 1); m must be sm2p or sm2n and 0 < a < m.
 * Returns 0, or -1 for another modulus. a is consumed (left zero). */
QLX_EXPORT int sm2_mp_inv_mod(uint64_t *r, int *rlen, uint64_t *a, int alen, const uint64_t *m);

/* ---- point routines (Montgomery-form coordinates) ---- */

/* sm2_jpoint_double: r = 2a (a = -3 formulas); r may be a. */
QLX_EXPORT void sm2_jpoint_double(sm2_jpoint *r, const sm2_jpoint *a);
/* sm2_jpoint_add: r = a + b; r may be a. */
QLX_EXPORT void sm2_jpoint_add(sm2_jpoint *r, const sm2_jpoint *a, const sm2_jpoint_cached *b);
/* sm2_point_mul: r = k*P (k of klen <= 4 limbs; P = affine x then y, plain
 * form, coordinates below p); r is Jacobian in plain form, (1, 1, 0) at
 * infinity. Constant time in k: k is reduced modulo n, recoded into 52
 * regular signed width-5 digits (all added), and each of the 16 odd
 * multiples is read by a masked scan of the whole table. P is public.
 * Returns 0, or -1 when its table memory cannot be allocated (r
 * untouched). */
QLX_EXPORT int sm2_point_mul(sm2_jpoint *r, const uint64_t *k, int klen, const sm2_mp *P);
/* sm2_point_mul_base: r = k*G over Table (no doublings); Jacobian, plain
 * form, (1, 1, 0) at infinity; returns 0. Constant time in k: k is reduced
 * modulo n and cut into 40 signed digits, a 7-bit one at bit 13w and a
 * 6-bit one at bit 13w + 7 of each window w, read by masked scans of
 * entries 1..64 and 128, 256, .., 4096 of the window. */
QLX_EXPORT int sm2_point_mul_base(sm2_jpoint *r, const uint64_t *k, int klen);

/* ---- operations on the front-end context (results: 0 success, -22 bad
 * argument or state, -12 out of memory, -1 cryptographic rejection, -5 no
 * random number available) ---- */

/* qlx_sw_sm2_akcipher_init: attaches (or re-stamps) the software context in
 * ctx->sw_ctx. 0, -22 (ctx NULL), -12. The record holds, besides its
 * magic, (1 + d)^-1 mod n for the key of the last signature made with the
 * context (checked against d_key on every signature). */
QLX_EXPORT int qlx_sw_sm2_akcipher_init(QLX_SM2_AKCIPHER_CTX *ctx);
/* qlx_sw_sm2_akcipher_cleanup: wipes and frees the software record and
 * clears sw_ctx. 0, or -22 (no context, or not one of ours; nothing
 * changes). The front-end context's d_key (and e_key) are the caller's:
 * cleanup leaves them in place, and the caller, who owns the key, wipes
 * d_key when it is done with it. */
QLX_EXPORT int qlx_sw_sm2_akcipher_cleanup(QLX_SM2_AKCIPHER_CTX *ctx);
/* qlx_sw_sm2_akcipher_sign: signs the 32-byte digest e with d_key into
 * sig (64 bytes), *siglen = 64; *siglen holds the size of sig on entry:
 * below 64 gives -22 with 64 stored in it and nothing written. -1 when d
 * is outside [1, n-2], -5 when no
 * random number could be drawn. The nonce k is RFC 6979 over HMAC-SM3 of
 * d and e with four fresh RDRAND words and the attempt number as
 * additional data, so a failing random source cannot repeat k for two
 * digests. Constant time in d and k. */
QLX_EXPORT int qlx_sw_sm2_akcipher_sign(QLX_SM2_AKCIPHER_CTX *ctx, const uint8_t *digest,
                                        size_t digest_len, uint8_t *sig, size_t *siglen);
/* qlx_sw_sm2_akcipher_verify: 0 valid, -1 invalid (or e_key not a valid
 * public key), -22 bad arguments. */
QLX_EXPORT int qlx_sw_sm2_akcipher_verify(QLX_SM2_AKCIPHER_CTX *ctx, const uint8_t *digest,
                                          size_t digest_len, const uint8_t *sig, size_t sig_len);
/* qlx_sw_sm2_akcipher_encrypt: C1 || C3 || C2 of msg to e_key into out;
 * k as for signing with SM3(msg) in place of d and x of e_key in place of
 * e; constant time in k. *out_len is the capacity on entry and the length on return. out NULL (and
 * msg_len > 0) asks for the length only. -1 invalid public key, -5 no
 * random number, -12 out of memory, -22 also for overlapping msg and out
 * and for messages of 2^31 bytes or more. */
QLX_EXPORT int qlx_sw_sm2_akcipher_encrypt(QLX_SM2_AKCIPHER_CTX *ctx, const uint8_t *msg,
                                           size_t msg_len, uint8_t *out, size_t *out_len);
/* qlx_sw_sm2_akcipher_decrypt: the message of C1 || C3 || C2 with d_key
 * (constant time in d).
 * out NULL (and ct_len > 96) asks for the length only. -1 on any rejection
 * (C1 off the curve, d out of range, C3 mismatch, zero key stream); then
 * the output is wiped and *out_len is 0. -22 also for overlapping ct and
 * out and for a C2 of 2^31 bytes or more. */
QLX_EXPORT int qlx_sw_sm2_akcipher_decrypt(QLX_SM2_AKCIPHER_CTX *ctx, const uint8_t *ct,
                                           size_t ct_len, uint8_t *out, size_t *out_len);
/* qlx_sw_sm2_gen_keypair: d in [1, n-2] into priv (>= 32 bytes) and d*G into
 * pub (>= 64 bytes). 0, or -1 (bad buffer, or no random number). */
QLX_EXPORT int qlx_sw_sm2_gen_keypair(uint8_t *priv, size_t priv_len, uint8_t *pub,
                                      size_t pub_len);

QLX_END_DECLS

#endif
