/* sdf_agree_wire.h - what the key-agreement client programs send each
 * other through a pipe, one text line a party: its identity, public key
 * and temporary public key (the last 32 bytes of each coordinate field) in
 * hex, separated by spaces; and the line each writes with its session
 * key's value. C99, the library's SDF header alone. */
#ifndef QLX_TESTS_LINK_SDF_AGREE_WIRE_H
#define QLX_TESTS_LINK_SDF_AGREE_WIRE_H

#include <stdio.h>
#include <string.h>

#include "qlx_sdf.h"

#define WIRE_ID_MAX 32

struct wire_hello {
  unsigned char id[WIRE_ID_MAX];
  unsigned int id_len;
  ECCrefPublicKey pub, tmp;
};

static void wire_hex(FILE *f, const unsigned char *b, size_t n) {
  size_t i;
  for (i = 0; i < n; ++i) fprintf(f, "%02x", b[i]);
}

static int wire_unhex(const char *s, unsigned char *b, size_t n) {
  size_t i;
  for (i = 0; i < n; ++i) {
    unsigned int v;
    if (sscanf(s + 2 * i, "%2x", &v) != 1) return 0;
    b[i] = (unsigned char)v;
  }
  return 1;
}

static void wire_put(FILE *f, const struct wire_hello *h) {
  wire_hex(f, h->id, h->id_len);
  fputc(' ', f);
  wire_hex(f, h->pub.x + 32, 32);
  wire_hex(f, h->pub.y + 32, 32);
  fputc(' ', f);
  wire_hex(f, h->tmp.x + 32, 32);
  wire_hex(f, h->tmp.y + 32, 32);
  fputc('\n', f);
  fflush(f);
}

/* wire_get: 1 with |h| filled from one line of |f|, else 0. */
static int wire_get(FILE *f, struct wire_hello *h) {
  char id[2 * WIRE_ID_MAX + 1], pub[129], tmp[129];
  size_t n;
  memset(h, 0, sizeof *h);
  if (fscanf(f, "%64s %128s %128s", id, pub, tmp) != 3) return 0;
  n = strlen(id);
  if (n % 2 != 0 || strlen(pub) != 128 || strlen(tmp) != 128) return 0;
  h->id_len = (unsigned int)(n / 2);
  h->pub.bits = h->tmp.bits = 256;
  return wire_unhex(id, h->id, h->id_len) && wire_unhex(pub, h->pub.x + 32, 32) &&
         wire_unhex(pub + 64, h->pub.y + 32, 32) && wire_unhex(tmp, h->tmp.x + 32, 32) &&
         wire_unhex(tmp + 64, h->tmp.y + 32, 32);
}

/* wire_key: the session key's value into the file |path| as one hex line;
 * 1 on success. */
static int wire_key(void *ses, void *key, const char *path) {
  unsigned char v[32];
  unsigned int n = 0;
  FILE *f;
  if (VQSDF_ExportKey(ses, key, v, &n) != SDR_OK) return 0;
  f = fopen(path, "w");
  if (f == NULL) return 0;
  wire_hex(f, v, n);
  fputc('\n', f);
  return fclose(f) == 0;
}

static int wire_fail(const char *prog, int code, const char *what, int rc) {
  fprintf(stderr, "%s: %s (0x%x)\n", prog, what, (unsigned)rc);
  return code;
}

#endif
