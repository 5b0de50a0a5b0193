/* sm_basics.c - libqlx from plain C99, public headers only: SM3 of a
 * message, SM4-GCM encryption (checked against the RFC 8998 example), and
 * an SM2 signature over SM3(Z || M), verified.
 *
 * Build against an installed library:
 *   cc -std=c99 sm_basics.c $(pkg-config --cflags --libs qlx) -o sm_basics
 * or with CMake: find_package(qlx) and link qlx::qlx (see CMakeLists.txt).
 * Runs in software: no co-processor, no simulated machine needed. */
#include <stdio.h>
#include <string.h>

#include <qlx_sm2.h>
#include <qlx_sm3.h>
#include <qlx_sm4.h>

static void hex(const char *label, const uint8_t *p, size_t n) {
  printf("%s", label);
  for (size_t i = 0; i < n; ++i) printf("%02x", p[i]);
  printf("\n");
}

/* SM3 of data; 0 on success. Contexts start zero-filled. */
static int sm3_digest(const void *data, size_t len, uint8_t md[32]) {
  QLX_SM3_DIGEST_CTX ctx;
  memset(&ctx, 0, sizeof ctx);
  int rc = qlx_sw_sm3_digest_init(&ctx);
  if (rc == 0) rc = qlx_sw_sm3_digest_update(&ctx, data, len);
  if (rc == 0) rc = qlx_sw_sm3_digest_final(&ctx, md);
  qlx_sw_sm3_digest_cleanup(&ctx);
  return rc;
}

static int demo_sm3(void) {
  static const uint8_t want[32] = {0x66, 0xc7, 0xf0, 0xf4, 0x62, 0xee, 0xed, 0xd9, 0xd1, 0xf2, 0xd4,
                                   0x6b, 0xdc, 0x10, 0xe4, 0xe2, 0x41, 0x67, 0xc4, 0x87, 0x5c, 0xf2,
                                   0xf7, 0xa2, 0x29, 0x7d, 0xa0, 0x2b, 0x8f, 0x4b, 0xa8, 0xe0};
  uint8_t md[32];
  if (sm3_digest("abc", 3, md) != 0) return 1;
  hex("SM3(\"abc\")      = ", md, 32);
  return memcmp(md, want, 32) != 0;
}

/* RFC 8998, appendix A.1: SM4-GCM with a 12-byte IV (the default IV
 * length) and 20 bytes of additional data. */
static int demo_sm4_gcm(void) {
  static const uint8_t key[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                                  0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
  static const uint8_t iv[12] = {0x00, 0x00, 0x12, 0x34, 0x56, 0x78, 0x00, 0x00, 0x00, 0x00, 0xab, 0xcd};
  static const uint8_t aad[20] = {0xfe, 0xed, 0xfa, 0xce, 0xde, 0xad, 0xbe, 0xef, 0xfe, 0xed,
                                  0xfa, 0xce, 0xde, 0xad, 0xbe, 0xef, 0xab, 0xad, 0xda, 0xd2};
  static const uint8_t letters[8] = {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0xee, 0xaa};
  static const uint8_t want_ct[64] = {
      0x17, 0xf3, 0x99, 0xf0, 0x8c, 0x67, 0xd5, 0xee, 0x19, 0xd0, 0xdc, 0x99, 0x69, 0xc4, 0xbb, 0x7d,
      0x5f, 0xd4, 0x6f, 0xd3, 0x75, 0x64, 0x89, 0x06, 0x91, 0x57, 0xb2, 0x82, 0xbb, 0x20, 0x07, 0x35,
      0xd8, 0x27, 0x10, 0xca, 0x5c, 0x22, 0xf0, 0xcc, 0xfa, 0x7c, 0xbf, 0x93, 0xd4, 0x96, 0xac, 0x15,
      0xa5, 0x68, 0x34, 0xcb, 0xcf, 0x98, 0xc3, 0x97, 0xb4, 0x02, 0x4a, 0x26, 0x91, 0x23, 0x3b, 0x8d};
  static const uint8_t want_tag[16] = {0x83, 0xde, 0x35, 0x41, 0xe4, 0xc2, 0xb5, 0x81,
                                       0x77, 0xe0, 0x65, 0xa9, 0xbf, 0x7b, 0x62, 0xec};
  uint8_t pt[64], ct[64], back[64], tag[16];
  for (int i = 0; i < 64; ++i) pt[i] = letters[i / 8];

  /* Encrypt: key and IV, then AAD (out NULL), data, final (in NULL). */
  QLX_SM4_GCM_CTX ctx;
  memset(&ctx, 0, sizeof ctx); /* a GCM context starts zero-filled */
  int bad = qlx_sw_sm4_gcm_init_key(&ctx, key, iv, 1) != 0;
  bad |= qlx_sw_sm4_gcm_cipher(&ctx, NULL, aad, sizeof aad) != (int)sizeof aad;
  bad |= qlx_sw_sm4_gcm_cipher(&ctx, ct, pt, sizeof pt) != (int)sizeof pt;
  bad |= qlx_sw_sm4_gcm_cipher(&ctx, NULL, NULL, 0) != 0;
  bad |= qlx_sw_sm4_gcm_ctrl(&ctx, GCM_CTRL_AEAD_GET_TAG, 16, tag) != 0;
  qlx_sw_sm4_gcm_cleanup(&ctx);
  if (bad) return 1;
  hex("SM4-GCM tag      = ", tag, 16);
  if (memcmp(ct, want_ct, 64) != 0 || memcmp(tag, want_tag, 16) != 0) return 1;

  /* Decrypt: the expected tag is set before the final call, which checks it. */
  memset(&ctx, 0, sizeof ctx);
  bad = qlx_sw_sm4_gcm_init_key(&ctx, key, iv, 0) != 0;
  bad |= qlx_sw_sm4_gcm_cipher(&ctx, NULL, aad, sizeof aad) != (int)sizeof aad;
  bad |= qlx_sw_sm4_gcm_cipher(&ctx, back, ct, sizeof ct) != (int)sizeof ct;
  bad |= qlx_sw_sm4_gcm_ctrl(&ctx, GCM_CTRL_AEAD_SET_TAG, 16, tag) != 0;
  bad |= qlx_sw_sm4_gcm_cipher(&ctx, NULL, NULL, 0) != 0;
  qlx_sw_sm4_gcm_cleanup(&ctx);
  return bad || memcmp(back, pt, 64) != 0;
}

/* Z = SM3(ENTL || ID || a || b || xG || yG || xA || yA), GB/T 32918.2, with
 * the default identity "1234567812345678". */
static int sm2_z(const uint8_t pub[64], uint8_t z[32]) {
  static const uint8_t curve[128] = {
      /* a */ 0xff, 0xff, 0xff, 0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
      0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfc,
      /* b */ 0x28, 0xe9, 0xfa, 0x9e, 0x9d, 0x9f, 0x5e, 0x34, 0x4d, 0x5a, 0x9e, 0x4b, 0xcf, 0x65, 0x09, 0xa7,
      0xf3, 0x97, 0x89, 0xf5, 0x15, 0xab, 0x8f, 0x92, 0xdd, 0xbc, 0xbd, 0x41, 0x4d, 0x94, 0x0e, 0x93,
      /* xG */ 0x32, 0xc4, 0xae, 0x2c, 0x1f, 0x19, 0x81, 0x19, 0x5f, 0x99, 0x04, 0x46, 0x6a, 0x39, 0xc9, 0x94,
      0x8f, 0xe3, 0x0b, 0xbf, 0xf2, 0x66, 0x0b, 0xe1, 0x71, 0x5a, 0x45, 0x89, 0x33, 0x4c, 0x74, 0xc7,
      /* yG */ 0xbc, 0x37, 0x36, 0xa2, 0xf4, 0xf6, 0x77, 0x9c, 0x59, 0xbd, 0xce, 0xe3, 0x6b, 0x69, 0x21, 0x53,
      0xd0, 0xa9, 0x87, 0x7c, 0xc6, 0x2a, 0x47, 0x40, 0x02, 0xdf, 0x32, 0xe5, 0x21, 0x39, 0xf0, 0xa0};
  uint8_t buf[2 + 16 + 128 + 64];
  buf[0] = 0x00;
  buf[1] = 0x80; /* ENTL: the identity's length in bits */
  memcpy(buf + 2, "1234567812345678", 16);
  memcpy(buf + 18, curve, 128);
  memcpy(buf + 146, pub, 64);
  return sm3_digest(buf, sizeof buf, z);
}

/* SM2 signs e = SM3(Z || M), not M itself. */
static int sm2_message_digest(const uint8_t pub[64], const char *msg, uint8_t e[32]) {
  uint8_t z[32];
  QLX_SM3_DIGEST_CTX ctx;
  if (sm2_z(pub, z) != 0) return 1;
  memset(&ctx, 0, sizeof ctx);
  int rc = qlx_sw_sm3_digest_init(&ctx);
  if (rc == 0) rc = qlx_sw_sm3_digest_update(&ctx, z, sizeof z);
  if (rc == 0) rc = qlx_sw_sm3_digest_update(&ctx, msg, strlen(msg));
  if (rc == 0) rc = qlx_sw_sm3_digest_final(&ctx, e);
  qlx_sw_sm3_digest_cleanup(&ctx);
  return rc != 0;
}

static int demo_sm2(void) {
  const char *msg = "message digest";
  uint8_t e[32], sig[64];
  size_t siglen = sizeof sig;
  QLX_SM2_AKCIPHER_CTX ctx;
  memset(&ctx, 0, sizeof ctx); /* the context starts zero-filled */
  /* A fresh key pair straight into the context: d_key (32 bytes) and
   * e_key (x || y, 64 bytes), big-endian. */
  if (qlx_sw_sm2_gen_keypair(ctx.d_key, sizeof ctx.d_key, ctx.e_key, sizeof ctx.e_key) != 0) return 1;
  if (sm2_message_digest(ctx.e_key, msg, e) != 0) return 1;
  int bad = qlx_sw_sm2_akcipher_init(&ctx) != 0;
  bad |= qlx_sw_sm2_akcipher_sign(&ctx, e, sizeof e, sig, &siglen) != 0 || siglen != 64;
  if (!bad) hex("SM2 signature r  = ", sig, 32);
  bad |= qlx_sw_sm2_akcipher_verify(&ctx, e, sizeof e, sig, siglen) != 0;
  sig[63] ^= 1; /* a changed signature must fail */
  bad |= qlx_sw_sm2_akcipher_verify(&ctx, e, sizeof e, sig, siglen) != -1;
  qlx_sw_sm2_akcipher_cleanup(&ctx);
  memset(ctx.d_key, 0, sizeof ctx.d_key); /* the caller owns and wipes the key */
  return bad;
}

int main(void) {
  int bad = 0;
  if (demo_sm3() != 0) bad = 1, fprintf(stderr, "SM3 failed\n");
  if (demo_sm4_gcm() != 0) bad = 1, fprintf(stderr, "SM4-GCM failed\n");
  if (demo_sm2() != 0) bad = 1, fprintf(stderr, "SM2 failed\n");
  printf(bad ? "FAILED\n" : "all good\n");
  return bad;
}
