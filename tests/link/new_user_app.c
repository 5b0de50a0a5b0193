/* new_user_app.c - an application written from the README and the public
 * headers alone, as a new user would: its own globals with common names
 * (num_nodes, distance), the configuration file's policy 2 ("cis") with no
 * explicit parse and no co-processor, the balanced SM2 and SM4 front-ends,
 * SM4-GCM misuse that must be refused, SM2 signing into a short buffer,
 * and a co-processor start-up that fails on a machine without one. It runs
 * with QLX_SIM_ROOT naming a fresh machine root (etc/qlx_config written
 * here) and checks that its globals keep their values, that expected
 * failures print nothing on standard error, and that the failed start-up
 * leaves nothing in the root's dev/shm. Exit 0 on success. */
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "qlx_ccp.h"
#include "qlx_sm4.h"
#include "qlx_sm_frontend.h"

int num_nodes = 7;
double distance = 2.5;

#define FAIL(...) (fprintf(stdout, __VA_ARGS__), 1)

static char g_root[4096];

static int write_config(const char *text) {
  char path[4200];
  snprintf(path, sizeof path, "%s/etc/qlx_config", g_root);
  FILE *f = fopen(path, "w");
  if (f == NULL) return -1;
  fputs(text, f);
  return fclose(f);
}

/* Entries of the root's dev/shm. */
static int shm_entries(void) {
  char path[4200];
  snprintf(path, sizeof path, "%s/dev/shm", g_root);
  DIR *d = opendir(path);
  if (d == NULL) return -1;
  int n = 0;
  struct dirent *e;
  while ((e = readdir(d)) != NULL)
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) ++n;
  closedir(d);
  return n;
}

/* Size of standard error so far: expected failures add nothing to it. */
static long stderr_size(void) {
  fflush(stderr);
  return lseek(STDERR_FILENO, 0, SEEK_END);
}

static int front_ends(void) {
  static const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  uint8_t iv[16] = {0}, in[32], out[32], back[32], iv2[16] = {0};
  for (int i = 0; i < 32; ++i) in[i] = (uint8_t)i;
  QLX_SM4_CIPHER_CTX e, d;
  memset(&e, 0, sizeof e);
  memset(&d, 0, sizeof d);
  if (qlx_sm4_cipher_init(&e, key, QLX_CRYPTO_CIPHER_SM4_CBC, 1) != 0) return FAIL("sm4 init (policy 2)\n");
  if (qlx_sm4_cipher_init(&d, key, QLX_CRYPTO_CIPHER_SM4_CBC, 0) != 0) return FAIL("sm4 init decrypt\n");
  if (qlx_sm4_cipher_do_cipher(&e, out, iv, in, 32) != 0) return FAIL("sm4 encrypt\n");
  if (qlx_sm4_cipher_do_cipher(&d, back, iv2, out, 32) != 0) return FAIL("sm4 decrypt\n");
  if (memcmp(back, in, 32) != 0) return FAIL("sm4 round trip\n");
  qlx_sm4_cipher_cleanup(&e);
  qlx_sm4_cipher_cleanup(&d);

  QLX_SM2_AKCIPHER_CTX c;
  memset(&c, 0, sizeof c);
  if (qlx_sm2_akcipher_init(&c) != 0) return FAIL("sm2 init (policy 2)\n");
  if (qlx_sm2_gen_keypair(&c) != 0) return FAIL("sm2 key pair\n");
  uint8_t digest[32] = {5}, sig[80];
  memset(sig, 0xA5, sizeof sig);
  size_t siglen = 10;
  if (qlx_sm2_akcipher_sign(&c, digest, 32, sig, &siglen) != -22 || siglen != 64 || sig[10] != 0xA5)
    return FAIL("sm2 sign into a 10-byte buffer: not refused with the needed size\n");
  if (qlx_sm2_akcipher_sign(&c, digest, 32, sig, &siglen) != 0) return FAIL("sm2 sign\n");
  long before = stderr_size();
  if (qlx_sm2_akcipher_verify(&c, digest, 32, sig, 64) != 0) return FAIL("sm2 verify\n");
  sig[3] ^= 1;
  if (qlx_sm2_akcipher_verify(&c, digest, 32, sig, 64) == 0) return FAIL("sm2 forged signature accepted\n");
  if (stderr_size() != before) return FAIL("a rejected signature printed on standard error\n");
  qlx_sm2_akcipher_cleanup(&c);
  return 0;
}

static int gcm_misuse(void) {
  static const uint8_t key[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
  static const uint8_t iv[12] = {1};
  uint8_t pt[20] = {3}, ct[20], tag[16], back[20];
  QLX_SM4_GCM_CTX g;
  memset(&g, 0, sizeof g);
  int bad = qlx_sw_sm4_gcm_init_key(&g, key, iv, 1) != 0;
  bad |= qlx_sw_sm4_gcm_cipher(&g, ct, pt, sizeof pt) != (int)sizeof pt;
  if (qlx_sw_sm4_gcm_ctrl(&g, GCM_CTRL_AEAD_GET_TAG, 16, tag) == 0) return FAIL("gcm tag before final\n");
  bad |= qlx_sw_sm4_gcm_cipher(&g, NULL, NULL, 0) != 0;
  if (qlx_sw_sm4_gcm_cipher(&g, ct, pt, sizeof pt) >= 0) return FAIL("gcm data after final accepted\n");
  bad |= qlx_sw_sm4_gcm_ctrl(&g, GCM_CTRL_AEAD_GET_TAG, 16, tag) != 0;
  qlx_sw_sm4_gcm_cleanup(&g);
  if (bad) return FAIL("gcm encrypt\n");

  memset(&g, 0, sizeof g);
  bad = qlx_sw_sm4_gcm_init_key(&g, key, iv, 0) != 0;
  bad |= qlx_sw_sm4_gcm_cipher(&g, back, ct, sizeof ct) != (int)sizeof ct;
  if (qlx_sw_sm4_gcm_ctrl(&g, GCM_CTRL_AEAD_SET_TAG, 4, tag) == 0) return FAIL("gcm 4-byte tag taken undeclared\n");
  tag[0] ^= 1;
  bad |= qlx_sw_sm4_gcm_ctrl(&g, GCM_CTRL_AEAD_SET_TAG, 16, tag) != 0;
  long before = stderr_size();
  if (qlx_sw_sm4_gcm_cipher(&g, NULL, NULL, 0) == 0) return FAIL("gcm wrong tag accepted\n");
  if (stderr_size() != before) return FAIL("a rejected tag printed on standard error\n");
  qlx_sw_sm4_gcm_cleanup(&g);
  return bad ? FAIL("gcm decrypt\n") : 0;
}

int main(void) {
  const char *root = getenv("QLX_SIM_ROOT");
  if (root == NULL || strlen(root) >= 4000) return FAIL("QLX_SIM_ROOT not set\n");
  strcpy(g_root, root);
  if (write_config("{\"balance_policy\": \"cis\"}\n") != 0) return FAIL("cannot write the configuration\n");
  if (front_ends() != 0 || gcm_misuse() != 0) return 1;
  if (qlx_ccp_init(0) == 0) return FAIL("co-processor start-up succeeded on a machine without one\n");
  if (num_nodes != 7 || distance != 2.5) return FAIL("the application's globals were overwritten\n");
  int left = shm_entries();
  if (left != 0) return FAIL("the failed start-up left %d objects in dev/shm\n", left);
  printf("ok\n");
  return 0;
}
