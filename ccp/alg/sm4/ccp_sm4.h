/* ccp_sm4.h - the co-processor SM4 driver context record.
 *
 * One __sm4_ccp_cipher_ctx per caller QLX_SM4_CIPHER_CTX (its ccp_ctx),
 * created by the driver's init and freed by its cleanup. The record is read
 * by the SM4 front end's engine switch (rem). Layout is fixed and checked. */
#ifndef QLX_CCP_ALG_SM4_CCP_SM4_H
#define QLX_CCP_ALG_SM4_CCP_SM4_H

#include <stddef.h>
#include <stdint.h>

#include "qlx_export.h"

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

QLX_END_DECLS

#ifdef __cplusplus
static_assert(offsetof(__sm4_ccp_cipher_ctx, key) == 8, "__sm4_ccp_cipher_ctx layout");
static_assert(offsetof(__sm4_ccp_cipher_ctx, mode) == 56, "__sm4_ccp_cipher_ctx layout");
static_assert(offsetof(__sm4_ccp_cipher_ctx, actx) == 64, "__sm4_ccp_cipher_ctx layout");
static_assert(offsetof(__sm4_ccp_cipher_ctx, gcm_iv) == 104, "__sm4_ccp_cipher_ctx layout");
static_assert(offsetof(__sm4_ccp_cipher_ctx, rem) == 116, "__sm4_ccp_cipher_ctx layout");
static_assert(sizeof(__sm4_ccp_cipher_ctx) == 120, "__sm4_ccp_cipher_ctx size");
#endif

#endif
