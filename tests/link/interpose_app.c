/* interpose_app.c - an application that defines challenge, Table and
 * mem_init itself (interpose_defs.c) and uses libqlx.so's Aigis and SM2:
 * the library must keep using its own functions and tables. SM2 results are
 * checked against OpenSSL (public key = d*G, and the verification equation
 * of GB/T 32918 computed with OpenSSL's EC arithmetic); Aigis by sign,
 * verify and a rejected forgery, and by the application's challenge never
 * being called. Exit 0 on success. */
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <stdio.h>
#include <string.h>

#include "qlx_aigis.h"
#include "qlx_sm2.h"

extern int app_challenge_calls;
extern int app_mem_init_calls;

#define FAIL(...) (fprintf(stderr, __VA_ARGS__), 1)

/* (r, s) of e under public key pub (x || y): R = (e + x1) mod n with
 * (x1, y1) = s*G + (r + s)*P, computed with OpenSSL. 1 when R == r. */
static int openssl_sm2_verify(const uint8_t pub[64], const uint8_t e[32], const uint8_t sig[64]) {
  EC_GROUP *g = EC_GROUP_new_by_curve_name(NID_sm2);
  BN_CTX *bc = BN_CTX_new();
  EC_POINT *p = EC_POINT_new(g), *q = EC_POINT_new(g);
  BIGNUM *x = BN_bin2bn(pub, 32, NULL), *y = BN_bin2bn(pub + 32, 32, NULL);
  BIGNUM *r = BN_bin2bn(sig, 32, NULL), *s = BN_bin2bn(sig + 32, 32, NULL);
  BIGNUM *ebn = BN_bin2bn(e, 32, NULL), *t = BN_new(), *x1 = BN_new(), *v = BN_new();
  const BIGNUM *n = EC_GROUP_get0_order(g);
  int ok = EC_POINT_set_affine_coordinates(g, p, x, y, bc) && BN_mod_add(t, r, s, n, bc) &&
           EC_POINT_mul(g, q, s, p, t, bc) && EC_POINT_get_affine_coordinates(g, q, x1, NULL, bc) &&
           BN_mod_add(v, ebn, x1, n, bc) && BN_cmp(v, r) == 0;
  BN_free(x), BN_free(y), BN_free(r), BN_free(s), BN_free(ebn), BN_free(t), BN_free(x1), BN_free(v);
  EC_POINT_free(p), EC_POINT_free(q), BN_CTX_free(bc), EC_GROUP_free(g);
  return ok;
}

/* 1 when pub == d*G by OpenSSL. */
static int openssl_pub_matches(const uint8_t d[32], const uint8_t pub[64]) {
  EC_GROUP *g = EC_GROUP_new_by_curve_name(NID_sm2);
  EC_POINT *p = EC_POINT_new(g);
  BIGNUM *dbn = BN_bin2bn(d, 32, NULL);
  uint8_t oct[65];
  int ok = EC_POINT_mul(g, p, dbn, NULL, NULL, NULL) &&
           EC_POINT_point2oct(g, p, POINT_CONVERSION_UNCOMPRESSED, oct, sizeof oct, NULL) == 65 &&
           memcmp(oct + 1, pub, 64) == 0;
  BN_free(dbn), EC_POINT_free(p), EC_GROUP_free(g);
  return ok;
}

static int run_sm2(void) {
  QLX_SM2_AKCIPHER_CTX ctx;
  uint8_t e[32], sig[64];
  size_t siglen = sizeof sig;
  memset(&ctx, 0, sizeof ctx);
  for (int i = 0; i < 32; ++i) e[i] = (uint8_t)(7 * i + 1);
  if (qlx_sw_sm2_gen_keypair(ctx.d_key, 32, ctx.e_key, 64) != 0) return FAIL("sm2 keygen failed\n");
  if (!openssl_pub_matches(ctx.d_key, ctx.e_key)) return FAIL("sm2 public key is not d*G\n");
  if (qlx_sw_sm2_akcipher_init(&ctx) != 0) return FAIL("sm2 init failed\n");
  int rc = qlx_sw_sm2_akcipher_sign(&ctx, e, 32, sig, &siglen);
  if (rc != 0 || siglen != 64) return FAIL("sm2 sign failed: %d\n", rc);
  if (!openssl_sm2_verify(ctx.e_key, e, sig)) return FAIL("sm2 signature rejected by OpenSSL\n");
  if (qlx_sw_sm2_akcipher_verify(&ctx, e, 32, sig, 64) != 0) return FAIL("sm2 verify failed\n");
  sig[40] ^= 1;
  if (qlx_sw_sm2_akcipher_verify(&ctx, e, 32, sig, 64) != -1) return FAIL("sm2 forgery accepted\n");
  qlx_sw_sm2_akcipher_cleanup(&ctx);
  memset(ctx.d_key, 0, sizeof ctx.d_key);
  return 0;
}

static int run_aigis(void) {
  static uint8_t sk[QLX_AIGIS2_SK_BYTES], pk[QLX_AIGIS2_PK_BYTES], sig[QLX_AIGIS2_SIG_BYTES];
  uint64_t sklen = 0, pklen = 0, siglen = 0;
  const uint8_t msg[] = "interposition";
  AIGIS_PKEY_CTX ctx;
  memset(&ctx, 0, sizeof ctx);
  if (qlx_sw_aigis_akcipher_gen_keypair(0, 2, sk, &sklen, pk, &pklen) != 0) return FAIL("aigis keygen failed\n");
  if (qlx_sw_aigis_akcipher_init(&ctx, 0, 2) != 0 || qlx_sw_aigis_akcipher_set_key(&ctx, sk, sklen, pk, pklen) != 0)
    return FAIL("aigis context failed\n");
  if (qlx_sw_aigis_akcipher_sign(&ctx, msg, sizeof msg, sig, &siglen) != 0) return FAIL("aigis sign failed\n");
  if (qlx_sw_aigis_akcipher_verify(&ctx, msg, sizeof msg, sig, siglen) != 0) return FAIL("aigis verify failed\n");
  sig[100] ^= 1;
  if (qlx_sw_aigis_akcipher_verify(&ctx, msg, sizeof msg, sig, siglen) == 0) return FAIL("aigis forgery accepted\n");
  qlx_sw_aigis_akcipher_cleanup(&ctx);
  return 0;
}

int main(void) {
  int bad = run_sm2() | run_aigis();
  if (app_challenge_calls != 0) bad |= FAIL("the library called the application's challenge()\n");
  if (app_mem_init_calls != 0) bad |= FAIL("the library called the application's mem_init()\n");
  if (!bad) printf("interposition: the library kept its own challenge, Table and mem_init\n");
  return bad;
}
