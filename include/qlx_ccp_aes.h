/* qlx_ccp_aes.h - AES on the co-processor (ECB, CBC, XTS and the GCM data
 * path): the caller-owned context, the set-up, cipher, release and copy
 * calls of the driver.
 *
 * Everything runs synchronously on the caller's thread: a cipher call
 * claims a hardware queue (waiting while all are taken), stages key, IV and
 * data in the queue's DMA staging area, runs the engine, copies the result
 * back and releases the queue before it returns, also when it fails. A
 * context, with its driver context, is used by one thread at a time.
 *
 * Results are 0 (or a byte count where stated) or a negative errno value:
 * -22 bad argument or context, -12 no memory, -19 no co-processor, -1 the
 * library is not started (set-up) or the device did not finish within the
 * 5-second watchdog (cipher call). */
#ifndef QLX_CCP_AES_H
#define QLX_CCP_AES_H

#include <stddef.h>
#include <stdint.h>

#include "qlx_export.h"

QLX_BEGIN_DECLS

/* qlx_crypto_cipher_aes_algorithm: the alg argument of the set-up. */
typedef enum qlx_crypto_cipher_aes_algorithm {
  QLX_CRYPTO_CIPHER_AES_ECB = 0,
  QLX_CRYPTO_CIPHER_AES_CBC = 1,
  QLX_CRYPTO_CIPHER_AES_XTS = 2,
  QLX_CRYPTO_CIPHER_AES_GCM = 3,
  QLX_CRYPTO_CIPHER_AES_MAX = 4
} qlx_crypto_cipher_aes_algorithm;

/* ccp_aes_mode: the device AES mode of a driver context. */
typedef enum ccp_aes_mode {
  CCP_AES_MODE_ECB = 0,
  CCP_AES_MODE_CBC = 1,
  CCP_AES_MODE_XTS = 2,
  CCP_AES_MODE_GCM = 8
} ccp_aes_mode;

/* The control code that duplicates a driver context. */
#ifndef CCP_CTRL_COPY
#define CCP_CTRL_COPY 8
#endif

/* QLX_AES_CIPHER_CTX: the caller-owned AES context (plain AES and AES-GCM).
 * Zero it before the first set-up. The driver reads and writes ccp_ctx,
 * async and vq_idx; the AES-GCM calls own the fields from tag on; key and
 * key_len are the caller's. */
typedef struct QLX_AES_CIPHER_CTX {
  void *ccp_ctx;    /* driver context, NULL until the first set-up */
  uint32_t key_len; /* bytes of key (at most 32) */
  uint32_t async;   /* 0 after set-up; the driver always releases its queue */
  int32_t vq_idx;   /* -1 after set-up */
  uint8_t tag[16];  /* AES-GCM: computed or expected tag */
  uint8_t key[32];  /* AES-GCM: the raw key as the caller keeps it */
  uint8_t *iv;      /* AES-GCM: IV buffer owned by the record */
  uint32_t magic;   /* AES-GCM: 0x5F37E2A5 while a GCM record */
  int32_t ivlen;
  uint32_t key_set;
  uint32_t iv_set;
  uint32_t enc;
  int32_t taglen;
} QLX_AES_CIPHER_CTX;

/* qlx_ccp_aes_cipher_init: sets ctx up for |alg| with |key_len| bytes of
 * |key| (16, 24 or 32; XTS twice that, data key first) and the direction
 * (|enc| non-zero encrypts). Creates the driver context on the first call
 * and reuses it afterwards (key, mode and direction replaced; the GCM
 * fields kept); an XTS context starts a new data unit. The key length is
 * checked by the first cipher call, except that a length outside 0..64
 * never fits the context: -22 before anything is allocated or copied.
 * 0; -22 (unsupported alg, NULL ctx or key, length outside 0..64); -1 (the
 * library is not started and no migration runs); -12 (no memory). Takes no
 * queue. */
QLX_EXPORT int qlx_ccp_aes_cipher_init(QLX_AES_CIPHER_CTX *ctx, const uint8_t *key, int key_len,
                                       qlx_crypto_cipher_aes_algorithm alg, int enc);

/* get_aes_key_type: 0, 1 or 2 for 16, 24 or 32 bytes (XTS: of half of
 * |key_len|, rounded down); -22 with a log line otherwise. */
QLX_EXPORT int get_aes_key_type(uint32_t key_len, int mode);

/* qlx_ccp_aes_cipher_do_cipher: one step of the context's mode. |in| and
 * |out| may be the same buffer but must not overlap otherwise; lengths of
 * 2^31 bytes and more are refused (-22) before a queue is claimed.
 *  ECB, CBC: |len| a non-zero multiple of 16; |iv| (CBC) holds the IV and
 *    receives the chaining value; returns len.
 *  XTS: |len| >= 16; |iv| holds the data unit's IV on the first call after
 *    set-up and the running tweak afterwards (as the previous call left
 *    it); every call but the last of a data unit has a multiple of 16.
 *    A call with a tail of 1 to 15 bytes steals ciphertext, closes the
 *    data unit and zeroes |iv|. Returns len: all len bytes are written.
 *  GCM: the data stream in pieces; |iv| NULL uses the context's gcm_iv
 *    (given: its 12 bytes start the operation in gcm_iv's place). A piece
 *    (len > 0, |in| required) returns the bytes written to |out| (0 to
 *    len + 15: 1 to 16 input bytes are always held back); len 0 is the
 *    final call, which writes the held-back bytes (returns 0 to 16) and
 *    leaves the 16-byte tag in the driver context. The AAD (at most 127
 *    bytes, else -22) is the one stored when the operation's first device
 *    run is made. After the final call, and after any failed call, the
 *    stream is closed: further calls give -22 until the next set-up (a new
 *    IV or key). |out| must have room for len + 15 bytes (16 on the final).
 * Negative: -22 bad argument or context (no queue taken, nothing changed),
 * -12 no memory for the tag (GCM final; no queue taken, nothing changed),
 * -19 no co-processor, -1 device timeout (out may hold earlier pieces;
 * iv not updated). Blocks while waiting for a queue and for the device. */
QLX_EXPORT int qlx_ccp_aes_cipher_do_cipher(QLX_AES_CIPHER_CTX *ctx, uint8_t *out, uint8_t *iv,
                                            const uint8_t *in, size_t len);

/* qlx_ccp_aes_cipher_cleanup: wipes and frees the driver context with its
 * AAD copy and tag buffer (both malloc'd; the driver frees them with free)
 * and its asynchronous context; ccp_ctx becomes NULL. 0, or -22 for a NULL
 * ctx, no driver context or one that is not an AES driver context. */
QLX_EXPORT int qlx_ccp_aes_cipher_cleanup(QLX_AES_CIPHER_CTX *ctx);

/* qlx_ccp_aes_ctrl: with |type| CCP_CTRL_COPY gives |out| (which holds a
 * byte copy of ctx) a driver context of its own: a copy of ctx's with its
 * own AAD and tag copies and no asynchronous context. |arg| is not used.
 * 0 (also when ctx has no driver context or out is NULL: nothing done);
 * -22 NULL ctx or another type; -12 no memory, and then out's ccp_ctx is
 * NULL (never ctx's). */
QLX_EXPORT int qlx_ccp_aes_ctrl(QLX_AES_CIPHER_CTX *ctx, int type, int arg, QLX_AES_CIPHER_CTX *out);

QLX_END_DECLS

#ifdef __cplusplus
#include <cstddef>
static_assert(offsetof(QLX_AES_CIPHER_CTX, async) == 12, "QLX_AES_CIPHER_CTX layout");
static_assert(offsetof(QLX_AES_CIPHER_CTX, tag) == 20, "QLX_AES_CIPHER_CTX layout");
static_assert(offsetof(QLX_AES_CIPHER_CTX, iv) == 72, "QLX_AES_CIPHER_CTX layout");
static_assert(offsetof(QLX_AES_CIPHER_CTX, taglen) == 100, "QLX_AES_CIPHER_CTX layout");
static_assert(sizeof(QLX_AES_CIPHER_CTX) == 104, "QLX_AES_CIPHER_CTX size");
#endif

#endif
