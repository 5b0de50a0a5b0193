/* sm2_burst.h - the batched SM2 calls: many independent requests, each with
 * its own operands, spread over up to 80 hardware queues at once (the batch
 * engine, ccp/batch/ccp_batch.h). No context is needed.
 *
 * Results: 0 every request succeeded; -1 library not ready, kG/lP with n
 * outside 1..256, or a request failed; -22 a NULL array or a bad request
 * (nothing of that pass was sent); -12 no burst DMA buffer or not one slot
 * fits. A request's `result` is 0 or negative; every request the call did
 * not compute (later passes, an early stop, a group that timed out) gets
 * -1. A failed kG or sign request is resubmitted once on its own queue; a
 * failed encryption (kG failure, or a key stream of zeros) is redone with a
 * new k up to 11 times, then fails with -11; a decryption whose C3 differs
 * fails with -11 and its output is wiped. Scalars, coordinates and
 * signature halves are 32-byte big-endian strings on the SM2 curve. */
#ifndef QLX_CCP_ALG_SM2_SM2_BURST_H
#define QLX_CCP_ALG_SM2_SM2_BURST_H

#include <stddef.h>
#include <stdint.h>

#include "qlx_export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct sm2_kg_burst_req {
  uint8_t *k;      /* 32 bytes: read when rand is 0, receives the drawn k when 1 */
  uint8_t *point;  /* receives k*G, x || y */
  uint32_t rand;   /* 1: the engine draws k */
} sm2_kg_burst_req;

typedef struct sm2_lp_burst_req {
  const uint8_t *l;  /* 32 bytes */
  const uint8_t *P;  /* x || y */
  uint8_t *out;      /* receives l*P */
} sm2_lp_burst_req;

typedef struct sm2_sign_burst_req {
  const uint8_t *e;  /* 32-byte digest, Z included */
  uint8_t *sig;      /* receives r || s */
  size_t *siglen;    /* set to 64 */
  const uint8_t *d;  /* private key */
  int result;
} sm2_sign_burst_req;

typedef struct sm2_verify_burst_req {
  const uint8_t *e;
  const uint8_t *sig;  /* r || s */
  const uint8_t *pub;  /* x || y */
  int result;          /* 0 valid, -1 invalid or failed */
} sm2_verify_burst_req;

/* Encryption: in = message (inlen >= 1), out gets C1 || C3 || C2 (inlen +
 * 96), key = public key. Decryption: in = ciphertext (inlen > 96), out gets
 * the message (inlen - 96), key = d. */
typedef struct sm2_enc_burst_req {
  const uint8_t *in;
  size_t inlen;
  uint8_t *out;
  size_t *outlen;
  const uint8_t *key;
  int result;
} sm2_enc_burst_req;

QLX_EXPORT int qlx_ccp_sm2_akcipher_kg_burst(sm2_kg_burst_req *reqs, uint32_t n);
QLX_EXPORT int qlx_ccp_sm2_akcipher_lp_burst(sm2_lp_burst_req *reqs, uint32_t n);
QLX_EXPORT int qlx_ccp_sm2_akcipher_sign_burst(sm2_sign_burst_req *reqs, uint32_t n);
QLX_EXPORT int qlx_ccp_sm2_akcipher_verify_burst(sm2_verify_burst_req *reqs, uint32_t n);
QLX_EXPORT int qlx_ccp_sm2_akcipher_encrypt_burst(sm2_enc_burst_req *reqs, uint32_t n);
QLX_EXPORT int qlx_ccp_sm2_akcipher_decrypt_burst(sm2_enc_burst_req *reqs, uint32_t n);

#ifdef __cplusplus
}
#endif

#endif
