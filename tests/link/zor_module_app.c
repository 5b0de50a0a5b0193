/* zor_module_app.c - a C99 program linked with key-management module
 * objects, libqlx.so and libcrypto by the C compiler: it brings the PSP
 * layer up (zor_dev_init, from the library) and runs one command through
 * each module it was built with (QLX_TEST_ZOR_KEY, QLX_TEST_UKEY,
 * QLX_TEST_ZOR_ASYM, QLX_TEST_ZOR_SYMSTREAM, QLX_TEST_ZOR_HMAC) against the
 * machine QLX_SIM_ROOT names. test_link_zor_modules starts that machine,
 * seeds the keys named below and checks the firmware's trace. Results are
 * checked with OpenSSL. Exit 0 on success. */
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/obj_mac.h>
#include <stdio.h>
#include <string.h>

#include "qlx_ukey.h"
#include "qlx_zor.h"
#include "qlx_zor_batch.h"
#include "qlx_zor_dev.h"
#include "qlx_zor_hmac.h"
#include "qlx_zor_sym.h"

int zor_dev_init(void);

#define FAIL(...) (fprintf(stderr, __VA_ARGS__), 1)

/* Keys the test seeds (own authorisation code 1): a KEK and an SM4 key. */
#define KEK_ID 0x02000001u
#define SM4_ID 0x82000001u
__attribute__((unused)) static const uint8_t kSm4Key[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

__attribute__((unused)) static zor_auth_info own_auth(uint32_t code) {
  zor_auth_info a;
  memset(&a, 0, sizeof a);
  a.type = ZOR_AUTH_OWN;
  memcpy(a.code, &code, 4);
  return a;
}

#ifdef QLX_TEST_ZOR_KEY
/* An SM4 key generated into slot 3, then the slot's information. */
static int run_key(void) {
  zor_key_gen_req g;
  memset(&g, 0, sizeof g);
  g.key_id = ZOR_KEY_ID(ZOR_KT_APP_SM4, 3);
  g.auth = own_auth(0x11223344);
  int r = zor_key_gen(&g, 1);
  if (r != 0 || g.status != 0) return FAIL("zor_key_gen: %d, status %d\n", r, g.status);
  zor_key_info_req q = {0, 0, ZOR_KEY_ID(ZOR_KT_APP_SM4, 3), 0};
  r = zor_key_info_get(&q, 1);
  if (r != 0 || q.status != 0 || (q.state & 1) == 0) return FAIL("zor_key_info_get: %d, state %u\n", r, q.state);
  return 0;
}
#endif

#ifdef QLX_TEST_ZOR_BACKUP
/* The root-key image fetched from the firmware and saved to its file (the
 * test reads the file). */
static int run_backup(void) {
  const int r = zor_save_rootkey_image();
  return r == 0 ? 0 : FAIL("zor_save_rootkey_image: %d\n", r);
}
#endif

#ifdef QLX_TEST_UKEY
static int run_ukey(void) {
  uint8_t nonce[16] = {0}, zero[16] = {0};
  const int r = uk_get_auth_nonce(nonce, sizeof nonce);
  if (r != 0) return FAIL("uk_get_auth_nonce: %d\n", r);
  if (memcmp(nonce, zero, sizeof nonce) == 0) return FAIL("uk_get_auth_nonce: an empty nonce\n");
  return 0;
}
#endif

#ifdef QLX_TEST_ZOR_ASYM
/* An SM2 key pair, the private key wrapped by the KEK; OpenSSL checks that
 * the public key lies on the curve. */
static int run_asym(void) {
  static zor_key_cipher priv;
  static zor_ecc_pubkey pub;
  zor_asym_keygen_req q;
  memset(&q, 0, sizeof q);
  q.flags = 0x10000;
  q.wrap_key = KEK_ID;
  q.alg = ZOR_ASYM_ALG_SM2;
  q.alg_param = 1;
  q.wrap_auth = own_auth(1);
  q.key_auth = own_auth(5);
  q.priv_key = &priv;
  q.pub_key = &pub;
  const int r = zor_asym_keygen_sym_encrypt_batch(&q, 1);
  if (r != 0 || q.status != 0) return FAIL("zor_asym_keygen_sym_encrypt_batch: %d, status %d\n", r, q.status);
  if (pub.bits != 256 || priv.length != 32) return FAIL("SM2 pair: %u bits, %u private bytes\n", pub.bits, priv.length);
  EC_GROUP *g = EC_GROUP_new_by_curve_name(NID_sm2);
  EC_POINT *p = EC_POINT_new(g);
  BIGNUM *x = BN_bin2bn(pub.x, 32, NULL), *y = BN_bin2bn(pub.y, 32, NULL);
  const int on = EC_POINT_set_affine_coordinates(g, p, x, y, NULL) && EC_POINT_is_on_curve(g, p, NULL) == 1;
  BN_free(x), BN_free(y), EC_POINT_free(p), EC_GROUP_free(g);
  return on ? 0 : FAIL("SM2 public key is not on the curve\n");
}
#endif

#ifdef QLX_TEST_ZOR_SYMSTREAM
/* 32 bytes streamed through SM4-ECB (start, end) equal OpenSSL's. */
static int run_symstream(void) {
  uint8_t src[32], out[64], want[32];
  for (int i = 0; i < 32; ++i) src[i] = (uint8_t)(3 * i + 1);
  int n = 0;
  EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, EVP_sm4_ecb(), NULL, kSm4Key, NULL);
  EVP_CIPHER_CTX_set_padding(c, 0);
  const int ok = EVP_EncryptUpdate(c, want, &n, src, sizeof src) && n == 32;
  EVP_CIPHER_CTX_free(c);
  if (!ok) return FAIL("OpenSSL SM4-ECB failed\n");
  zor_sym_crypt_init_req i;
  memset(&i, 0, sizeof i);
  i.key_id = SM4_ID;
  i.auth = own_auth(1);
  i.padding = ZOR_PADDING_NONE;
  i.crypt_mode = ZOR_CRYPT_MODE_ECB;
  i.src_len = 16;
  i.src_data = src;
  i.dest_len = sizeof out;
  i.dest_data = out;
  int r = zor_sym_crypt_init_batch(&i, 1);
  if (r != 0 || i.status != 0) return FAIL("zor_sym_crypt_init_batch: %d, status %d\n", r, i.status);
  const uint32_t first = i.dest_len;
  zor_sym_crypt_update_req f;
  memset(&f, 0, sizeof f);
  f.ctx = i.ctx;
  f.key_id = SM4_ID;
  f.auth = own_auth(1);
  f.src_len = 16;
  f.src_data = src + 16;
  f.dest_len = (uint32_t)sizeof out - first;
  f.dest_data = out + first;
  r = zor_sym_crypt_final_batch(&f, 1);
  if (r != 0 || f.status != 0) return FAIL("zor_sym_crypt_final_batch: %d, status %d\n", r, f.status);
  if (first + f.dest_len != 32 || memcmp(out, want, 32) != 0) return FAIL("SM4-ECB stream differs from OpenSSL\n");
  return 0;
}
#endif

#ifdef QLX_TEST_ZOR_HMAC
/* HMAC-SM3 of 100 bytes under the seeded key equals OpenSSL's. */
static int run_hmac(void) {
  uint8_t msg[100], mac[32], want[32];
  unsigned wn = 0;
  for (int i = 0; i < 100; ++i) msg[i] = (uint8_t)(7 * i);
  if (HMAC(EVP_sm3(), kSm4Key, sizeof kSm4Key, msg, sizeof msg, want, &wn) == NULL || wn != 32)
    return FAIL("OpenSSL HMAC-SM3 failed\n");
  zor_hmac_req q;
  memset(&q, 0, sizeof q);
  q.key_id = SM4_ID;
  q.alg = ZOR_HMAC_SM3;
  q.auth = own_auth(1);
  q.src_data = msg;
  q.src_len = sizeof msg;
  q.dest_data = mac;
  q.dest_len = sizeof mac;
  const int r = zor_hmac_batch(&q, 1);
  if (r != 0 || q.status != 0) return FAIL("zor_hmac_batch: %d, status %d\n", r, q.status);
  if (q.dest_len != 32 || memcmp(mac, want, 32) != 0) return FAIL("HMAC-SM3 differs from OpenSSL\n");
  return 0;
}
#endif

int main(void) {
  const int up = zor_dev_init();
  if (up != 0) return FAIL("zor_dev_init: %d\n", up);
  int bad = 0;
#ifdef QLX_TEST_ZOR_KEY
  bad |= run_key();
#endif
#ifdef QLX_TEST_ZOR_BACKUP
  bad |= run_backup();
#endif
#ifdef QLX_TEST_UKEY
  bad |= run_ukey();
#endif
#ifdef QLX_TEST_ZOR_ASYM
  bad |= run_asym();
#endif
#ifdef QLX_TEST_ZOR_SYMSTREAM
  bad |= run_symstream();
#endif
#ifdef QLX_TEST_ZOR_HMAC
  bad |= run_hmac();
#endif
  if (!bad) printf("key-management modules: commands answered\n");
  return bad;
}
