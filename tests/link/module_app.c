/* module_app.c - a C program linked with a module object and libcrypto
 * only (no libqlx.so, no C++ run-time library): avx_sm3_mod.o and
 * avx_sm4_mod.o are delivered on their own, so each must link and run like
 * this. Built three times: with QLX_TEST_SM3, with QLX_TEST_SM4, and with
 * both (the two modules in one program must not clash). Exit 0 when every
 * known answer matches. */
#include <stdio.h>
#include <string.h>

#include "qlx_sm3.h"
#include "qlx_sm4.h"

static int check(const char *what, const uint8_t *got, const uint8_t *want, size_t n) {
  if (memcmp(got, want, n) == 0) return 0;
  fprintf(stderr, "%s: wrong result\n", what);
  return 1;
}

#ifdef QLX_TEST_SM3
/* GB/T 32905 example 1: SM3("abc"). */
static const uint8_t kAbcDigest[32] = {0x66, 0xc7, 0xf0, 0xf4, 0x62, 0xee, 0xed, 0xd9, 0xd1, 0xf2, 0xd4,
                                       0x6b, 0xdc, 0x10, 0xe4, 0xe2, 0x41, 0x67, 0xc4, 0x87, 0x5c, 0xf2,
                                       0xf7, 0xa2, 0x29, 0x7d, 0xa0, 0x2b, 0x8f, 0x4b, 0xa8, 0xe0};

static int run_sm3(void) {
  int bad = 0;
  uint8_t md[32];
  sm3_ctx_t s;
  memset(&s, 0, sizeof s);
  if (qlx_avx_sm3_init(&s) != 0 || qlx_avx_sm3_update(&s, (const uint8_t *)"abc", 3) != 0 ||
      qlx_avx_sm3_final(&s, md) != 0)
    return 1;
  bad |= check("qlx_avx_sm3", md, kAbcDigest, 32);
  /* The software front end (its row choice runs the module's CPU probe). */
  QLX_SM3_DIGEST_CTX ctx;
  memset(&ctx, 0, sizeof ctx);
  memset(md, 0, sizeof md);
  if (qlx_sw_sm3_digest_init(&ctx) != 0 || qlx_sw_sm3_digest_update(&ctx, "abc", 3) != 0 ||
      qlx_sw_sm3_digest_final(&ctx, md) != 0)
    return 1;
  qlx_sw_sm3_digest_cleanup(&ctx);
  bad |= check("qlx_sw_sm3_digest", md, kAbcDigest, 32);
  return bad;
}
#endif

#ifdef QLX_TEST_SM4
/* GB/T 32907 example 1: one block, key = plaintext. */
static const uint8_t kKey[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                                 0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
static const uint8_t kCipher[16] = {0x68, 0x1e, 0xdf, 0x34, 0xd2, 0x06, 0x96, 0x5e,
                                    0x86, 0xb3, 0xe9, 0x4f, 0x53, 0x6e, 0x42, 0x46};

static int run_sm4(void) {
  int bad = 0;
  sm4_key_t k;
  uint8_t in[64], out[64], iv[16] = {0};
  memset(&k, 0, sizeof k);
  if (qlx_avx_sm4_set_key(&k, kKey) != 0) return 1;
  for (int i = 0; i < 4; ++i) memcpy(in + 16 * i, kKey, 16);
  if (qlx_avx_sm4_ecb_encrypt(&k, out, in, iv, sizeof in) != 0) return 1;
  for (int i = 0; i < 4; ++i) bad |= check("qlx_avx_sm4_ecb_encrypt", out + 16 * i, kCipher, 16);
  /* The software front end with the mode table and the module's probe. */
  QLX_SM4_CIPHER_CTX ctx;
  memset(&ctx, 0, sizeof ctx);
  memset(out, 0, sizeof out);
  if (qlx_sw_sm4_cipher_init(&ctx, kKey, QLX_CRYPTO_CIPHER_SM4_ECB, 1) != 0) return 1;
  if (qlx_sw_sm4_cipher_do_cipher(&ctx, out, iv, in, sizeof in) < 0) return 1;
  qlx_sw_sm4_cipher_cleanup(&ctx);
  for (int i = 0; i < 4; ++i) bad |= check("qlx_sw_sm4_cipher", out + 16 * i, kCipher, 16);
  return bad;
}
#endif

int main(void) {
  int bad = 0;
#ifdef QLX_TEST_SM3
  bad |= run_sm3();
#endif
#ifdef QLX_TEST_SM4
  bad |= run_sm4();
#endif
  if (!bad) printf("module objects: known answers match\n");
  return bad;
}
