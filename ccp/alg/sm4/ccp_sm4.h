/* ccp_sm4.h - the co-processor SM4 driver context record.
 *
 * One __sm4_ccp_cipher_ctx per caller QLX_SM4_CIPHER_CTX (its ccp_ctx),
 * created by the driver's init and freed by its cleanup. The record is read
 * by the SM4 front end's engine switch (rem). Layout is fixed and checked. */
#ifndef QLX_CCP_ALG_SM4_CCP_SM4_H
#define QLX_CCP_ALG_SM4_CCP_SM4_H

#include <stddef.h>
#include <stdint.h>

#include "azn.h"
#include "qlx_export.h"
#include "qlx_sm4.h"

QLX_BEGIN_DECLS

#define QLX_CCP_SM4_CTX_MAGIC 0xf6284064a8b2d4a4ull

typedef enum ccp_sm4_mode {
  CCP_SM4_MODE_ECB = 0,
  CCP_SM4_MODE_CBC = 1,
  CCP_SM4_MODE_OFB = 2,
  CCP_SM4_MODE_CFB = 3,
  CCP_SM4_MODE_XTS = 4,
  CCP_SM4_MODE_CTR = 5,
  CCP_SM4_MODE_GCM = 6,
  CCP_SM4_MODE__LAST = 7
} ccp_sm4_mode;

typedef enum ccp_cipher_dir { CCP_CIPHER_DIR_DECRYPT = 0, CCP_CIPHER_DIR_ENCRYPT = 1 } ccp_cipher_dir;

struct ccp_async_ctx;

/* __sm4_ccp_cipher_ctx: key (bytes 16..31 the XTS tweak key), the
 * encrypted XTS tweak, mode and direction, the asynchronous context, GCM
 * tag and AAD copies (general heap, owned), the GCM counter area (borrowed),
 * xts_tweak (1 while the tweak is still to be computed) and rem, the
 * partial-block position (CTR: bytes used of the last counter block;
 * CFB/OFB: keystream bytes not yet used), 0..15. */
typedef struct __sm4_ccp_cipher_ctx {
  uint64_t magic;
  uint8_t key[32];
  uint8_t tweak[16];
  ccp_sm4_mode mode;
  ccp_cipher_dir dir;
  struct ccp_async_ctx *actx;
  uint8_t *tag;
  size_t tag_len;
  uint8_t *aad;
  size_t aad_len;
  uint8_t *gcm_iv;
  int32_t xts_tweak;
  int32_t rem;
} __sm4_ccp_cipher_ctx;

/* CCP_CTRL_COPY: the control type of qlx_ccp_sm4_ctrl that duplicates a
 * driver context after the caller copied its caller context byte for byte. */
#define CCP_CTRL_COPY 8

/* sm4_async_ctx: the algorithm record of an asynchronous SM4 context
 * (ccp_async_ctx algo 10). state 1 one piece, 2 cut into pieces; inl the
 * request length after the entry (sampled by the scheduler at byte 40);
 * piece_len the bytes of the current piece; offset the device bytes done
 * by earlier pieces; dev_len the bytes the device processes. Zeroed when
 * the context is released. */
typedef struct sm4_async_ctx {
  int32_t state;
  QLX_SM4_CIPHER_CTX *ctx;
  uint8_t *out;
  uint8_t *iv;
  const uint8_t *in;
  size_t inl;
  size_t piece_len;
  int32_t offset;
  uint32_t dev_len;
  uint64_t reserved; /* 0; keeps the record at the 72 bytes the engine clears */
} sm4_async_ctx;

/* qlx_ccp_sm4_cipher_init: creates the driver context of |ctx| (or
 * re-initialises the one it holds) for |alg| (qlx_crypto_cipher_algorithm)
 * with |key| (16 bytes, 32 for XTS), encrypting when |enc| is non-zero.
 * 0; -22 unknown algorithm, a GCM/XTS the co-processor lacks, NULL
 * argument; -1 library not ready (and no migration); -12 no memory. Not
 * thread-safe on one caller context. */
QLX_EXPORT int qlx_ccp_sm4_cipher_init(QLX_SM4_CIPHER_CTX *ctx, const uint8_t *key, int alg, int enc);
/* qlx_ccp_sm4_cipher_cleanup: frees the driver context (key wiped), its
 * AAD and tag copies and its asynchronous context. 0; -22 no or foreign
 * context; -16 while an asynchronous request is outstanding (task_pause:
 * nothing is released). */
QLX_EXPORT int qlx_ccp_sm4_cipher_cleanup(QLX_SM4_CIPHER_CTX *ctx);
/* qlx_ccp_sm4_ctrl: CCP_CTRL_COPY gives a caller context that was copied
 * byte for byte its own driver context (with its own AAD and tag copies,
 * no asynchronous context) and its own software context. 0; -22 NULL
 * context or another type; -12 an allocation failed (nothing written). */
QLX_EXPORT int qlx_ccp_sm4_ctrl(QLX_SM4_CIPHER_CTX *ctx, int type);
/* qlx_ccp_sm4_cipher_do_cipher: one SM4 request of |len| bytes from |in|
 * to |out| (may be equal) with the chaining value in |iv| (16 bytes; NULL
 * for ECB), on the co-processor. Synchronous: done on return. With
 * ctx->async set the request is queued (task_pause 1) and completed by
 * qlx_ccp_sm4_cipher_do_cipher_finish. 0; -22 bad argument; -11 no free
 * queue with load balancing on; -110 a completion wait timed out; -12 no
 * asynchronous context; -1 key schedule failure. */
QLX_EXPORT int qlx_ccp_sm4_cipher_do_cipher(QLX_SM4_CIPHER_CTX *ctx, uint8_t *out, uint8_t *iv,
                                            const uint8_t *in, size_t len);
/* qlx_ccp_sm4_cipher_do_cipher_finish: completes the piece of asynchronous
 * context |idx| that the poller returned: 0 done, 1 the next piece is
 * queued (call again after it completed), negative on failure. */
QLX_EXPORT int qlx_ccp_sm4_cipher_do_cipher_finish(int idx);
/* ccp_submit_sm4_cmd: the scheduler's submit routine for algo 10: stages
 * the piece at |off| of the vq's DMA area and writes its descriptors. 0 or
 * -22 (the core marks the context failed). */
QLX_EXPORT int ccp_submit_sm4_cmd(struct ccp_async_ctx *actx, int off);
/* qlx_ccp_sm4_cipher_burst: runs |num| independent requests (each with its
 * own mode, key and IV) on the co-processor and returns when all are done.
 * 0; -1 not ready; -22 bad request; -12 no burst buffer or a request too
 * large for one; -110 a queue did not drain within 5 s. */
QLX_EXPORT int qlx_ccp_sm4_cipher_burst(sm4_burst_req *reqs, uint32_t num);

QLX_END_DECLS

#ifdef __cplusplus
static_assert(offsetof(__sm4_ccp_cipher_ctx, key) == 8, "__sm4_ccp_cipher_ctx layout");
static_assert(offsetof(__sm4_ccp_cipher_ctx, mode) == 56, "__sm4_ccp_cipher_ctx layout");
static_assert(offsetof(__sm4_ccp_cipher_ctx, actx) == 64, "__sm4_ccp_cipher_ctx layout");
static_assert(offsetof(__sm4_ccp_cipher_ctx, gcm_iv) == 104, "__sm4_ccp_cipher_ctx layout");
static_assert(offsetof(__sm4_ccp_cipher_ctx, rem) == 116, "__sm4_ccp_cipher_ctx layout");
static_assert(sizeof(__sm4_ccp_cipher_ctx) == 120, "__sm4_ccp_cipher_ctx size");
static_assert(offsetof(sm4_async_ctx, inl) == 40, "sm4_async_ctx layout");
static_assert(sizeof(sm4_async_ctx) == 72, "sm4_async_ctx size");
#endif

#endif
