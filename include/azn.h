/* azn.h - the algorithm interface: algorithm ids, engine codes and the
 * caller-owned front-end contexts.
 *
 * These records are read and written by code outside the library (OpenSSL
 * engine and provider modules), so names, numbering, field order and widths
 * are part of the interface and are checked with static assertions.
 *
 * Contexts belong to the caller: allocate, zero before the first init, keep
 * for the life of the key or stream, and use from one thread at a time. The
 * library frees only the engine contexts that ccp_ctx and sw_ctx point to. */
#ifndef QLX_AZN_H
#define QLX_AZN_H

#include <stdint.h>

#include "qlx_export.h"

QLX_BEGIN_DECLS

/* crypto_alg_type: one numbering of all algorithms. 0..23 are co-processor
 * algorithms and the load balancer's columns; 1024.. are software ids. */
typedef enum crypto_alg_type {
  CCP_SM2_ENC = 0,
  CCP_SM2_DEC = 1,
  CCP_SM2_SIGN = 2,
  CCP_SM2_VRF = 3,
  CCP_SM3 = 4,
  CCP_SM3_HMAC = 5,
  CCP_SM4_ECB = 6,
  CCP_SM4_CBC = 7,
  CCP_SM4_OFB = 8,
  CCP_SM4_CFB = 9,
  CCP_SM4_CTR = 10,
  CCP_SM4_GCM = 11,
  CCP_SM4_XTS = 12,
  CCP_ECC = 13,
  CCP_AES_ECB = 14,
  CCP_AES_CBC = 15,
  CCP_AES_OFB = 16,
  CCP_AES_CFB = 17,
  CCP_AES_CTR = 18,
  CCP_AES_GCM = 19,
  CCP_AES_XTS = 20,
  CCP_SHA2_256 = 21,
  CCP_SHA2_512 = 22,
  CCP_TRNG = 23,
  CCP_ALG_LAST = 24,
  CCP_SM2 = 25,

  SW_SM2_ENC = 1024,
  SW_SM2_SIGN = 1025,
  SW_SM3 = 1026,
  SW_SM3_HMAC = 1027,
  SW_SM4_ECB = 1028,
  SW_SM4_CBC = 1029,
  SW_SM4_OFB = 1030,
  SW_SM4_CFB = 1031,
  SW_SM4_CTR = 1032,
  SW_SM4_GCM = 1033,
  SW_SM4_XTS = 1034,
  SW_ECC = 1035,
  SW_AES_128_ECB = 1036,
  SW_AES_192_ECB = 1037,
  SW_AES_256_ECB = 1038,
  SW_AES_128_CBC = 1039,
  SW_AES_192_CBC = 1040,
  SW_AES_256_CBC = 1041,
  SW_AES_128_OFB = 1042,
  SW_AES_192_OFB = 1043,
  SW_AES_256_OFB = 1044,
  SW_AES_128_CFB = 1045,
  SW_AES_192_CFB = 1046,
  SW_AES_256_CFB = 1047,
  SW_AES_128_CTR = 1048,
  SW_AES_192_CTR = 1049,
  SW_AES_256_CTR = 1050,
  SW_AES_128_GCM = 1051,
  SW_AES_192_GCM = 1052,
  SW_AES_256_GCM = 1053,
  SW_AES_128_XTS = 1054,
  SW_AES_192_XTS = 1055,
  SW_AES_256_XTS = 1056,
  SW_SHA2_256 = 1057,
  SW_SHA2_512 = 1058,
  SW_TRNG = 1059,
  SW_ALG_LAST = 1060
} crypto_alg_type;

/* qlx_crypto_cipher_algorithm: SM4 modes of the front end and of the
 * software engine (the order differs from crypto_alg_type's SM4 ids). */
typedef enum qlx_crypto_cipher_algorithm {
  QLX_CRYPTO_CIPHER_SM4_CBC = 0,
  QLX_CRYPTO_CIPHER_SM4_CTR = 1,
  QLX_CRYPTO_CIPHER_SM4_ECB = 2,
  QLX_CRYPTO_CIPHER_SM4_OFB = 3,
  QLX_CRYPTO_CIPHER_SM4_CFB = 4,
  QLX_CRYPTO_CIPHER_SM4_XTS = 5,
  QLX_CRYPTO_CIPHER_SM4_GCM = 6,
  QLX_CRYPTO_CIPHER_SM4_MAX = 7
} qlx_crypto_cipher_algorithm;

/* qlx_alg_type: the crypto_alg_type of SM4 mode |alg|
 * (qlx_crypto_cipher_algorithm): CBC 7, CTR 10, ECB 6, OFB 8, CFB 9, XTS 12,
 * GCM 11; any other value is logged ("Unknown alg %d") and gives -1. */
QLX_EXPORT int qlx_alg_type(uint32_t alg);

/* qlx_balance_policy: value of get_qlx_balance_policy(). */
typedef enum qlx_balance_policy {
  QLX_BALANCE_AUTO = 0,
  QLX_BALANCE_CCP = 1,
  QLX_BALANCE_CIS = 2
} qlx_balance_policy;

/* qlx_accel_method: a context's accel_meth and the balancer's answer. */
typedef enum qlx_accel_method {
  QLX_ACCEL_NONE = 0,
  QLX_ACCEL_CCP = 1,
  QLX_ACCEL_SW = 2,
  QLX_ACCEL_SW_FORCED = 3,
  QLX_ACCEL_CCP_FORCED = 4
} qlx_accel_method;

/* async_init: optional hook the co-processor engines call before an
 * operation (context pointer, int) -> int. NULL means none. */
typedef int (*async_init)(void *ctx, int arg);

#ifdef __cplusplus
#define QLX_ASYNC_INIT_FIELD ::async_init async_init
#else
#define QLX_ASYNC_INIT_FIELD async_init async_init
#endif

/* ECC_CCP_PKEY_CTX: public-key context (co-processor ECC engine). */
typedef struct ECC_CCP_PKEY_CTX {
  uint8_t e_key[64];  /* public key x || y, 32-byte big-endian each */
  uint8_t d_key[32];  /* private key, big-endian */
  uint8_t p_data[64]; /* input point x || y of l*P */
  uint8_t sign[64];   /* signature area r || s (unused here) */
  void *ctx;          /* co-processor engine context */
  int async;
  int vq_idx;
  int qlx_async_ctx_idx;
  int ccp_async_ctx_idx;
} ECC_CCP_PKEY_CTX;

/* QLX_SM2_AKCIPHER_CTX: SM2 front-end context. */
typedef struct QLX_SM2_AKCIPHER_CTX {
  uint8_t e_key[64];
  uint8_t d_key[32];
  uint8_t p_data[64];
  uint8_t sign[64];
  void *ccp_ctx; /* co-processor SM2 engine context */
  void *sw_ctx;  /* software SM2 engine context */
  QLX_ASYNC_INIT_FIELD;
  int async;             /* non-zero: run through the asynchronous engine */
  int vq_idx;            /* virtual queue; -1 after the engine's init */
  int qlx_async_ctx_idx; /* caller's index copied into queued contexts */
  int ccp_async_ctx_idx; /* pool index of the outstanding request */
  int accel_meth;        /* qlx_accel_method */
  int task_pause;        /* non-zero while an async request is outstanding */
} QLX_SM2_AKCIPHER_CTX;

/* QLX_SM3_DIGEST_CTX: SM3 front-end context. sw_ctx holds an sm3_ctx_t or
 * an sm3_hmac_ctx_t; both engine contexts are created on first use. An
 * all-zero record is a valid fresh context. */
typedef struct QLX_SM3_DIGEST_CTX {
  void *ccp_ctx;
  void *sw_ctx;
  QLX_ASYNC_INIT_FIELD;
  int async;
  int vq_idx;
  int qlx_async_ctx_idx;
  int ccp_async_ctx_idx;
  int accel_meth;
  int task_pause;
} QLX_SM3_DIGEST_CTX;

/* QLX_SM4_CIPHER_CTX: SM4 front-end context. sw_ctx holds the software key
 * record sm4_key_t. A zero-filled record is a valid starting state. */
typedef struct QLX_SM4_CIPHER_CTX {
  void *ccp_ctx;
  void *sw_ctx;
  QLX_ASYNC_INIT_FIELD;
  int async;
  int vq_idx;
  int qlx_async_ctx_idx;
  int ccp_async_ctx_idx;
  int algo; /* crypto_alg_type of the mode, 6..12 */
  int accel_meth;
  int task_pause;
} QLX_SM4_CIPHER_CTX;

/* ccp_sha2_type: the SHA-2 variants of the co-processor SHA-2 driver; the
 * value is also the SHA engine's type in its commands. */
typedef enum ccp_sha2_type {
  CCP_SHA2_TYPE_256 = 2,
  CCP_SHA2_TYPE_512 = 4,
  CCP_SHA2_TYPE__LAST = 5
} ccp_sha2_type;

/* QLX_SHA2_DIGEST_CTX: SHA-2 front-end context (co-processor only), zeroed
 * by the caller before its first init. ctx holds the driver context. */
typedef struct QLX_SHA2_DIGEST_CTX {
  void *ctx;
  int async; /* 0; the driver has no asynchronous path */
  int vq_idx;
  uint64_t reserved;
} QLX_SHA2_DIGEST_CTX;

/* qlx_find_crypto_alg: 1 when the algorithm |type| is available, 0 when it
 * is not (never another answer). Co-processor ids (0..23) answer the
 * system's capability block: 0 without a usable co-processor (logged "No
 * available CCP for qlx") or without the block (logged "Load CCP alg
 * information failed"), and always 0 for CCP_SM2_DEC, CCP_SM2_VRF,
 * CCP_SM3_HMAC and CCP_AES_OFB/CFB/CTR. SW_SM2_ENC..SW_SM4_GCM answer 1;
 * CCP_SM2 (25) to 1023 and SW_SM4_XTS..SW_TRNG answer 0 silently; any other
 * value is logged "Unknown algo type %d" and answers 0. Thread-safe, no
 * lock; the block is read as the last start-up left it. */
QLX_EXPORT int qlx_find_crypto_alg(crypto_alg_type type);

QLX_END_DECLS

#ifdef __cplusplus
#include <cstddef>
static_assert(offsetof(ECC_CCP_PKEY_CTX, ctx) == 224, "ECC_CCP_PKEY_CTX layout");
static_assert(sizeof(ECC_CCP_PKEY_CTX) == 248, "ECC_CCP_PKEY_CTX size");
static_assert(offsetof(QLX_SM2_AKCIPHER_CTX, ccp_ctx) == 224, "QLX_SM2_AKCIPHER_CTX layout");
static_assert(offsetof(QLX_SM2_AKCIPHER_CTX, async) == 248, "QLX_SM2_AKCIPHER_CTX layout");
static_assert(offsetof(QLX_SM2_AKCIPHER_CTX, task_pause) == 268, "QLX_SM2_AKCIPHER_CTX layout");
static_assert(sizeof(QLX_SM2_AKCIPHER_CTX) == 272, "QLX_SM2_AKCIPHER_CTX size");
static_assert(offsetof(QLX_SM3_DIGEST_CTX, async) == 24, "QLX_SM3_DIGEST_CTX layout");
static_assert(sizeof(QLX_SM3_DIGEST_CTX) == 48, "QLX_SM3_DIGEST_CTX size");
static_assert(offsetof(QLX_SM4_CIPHER_CTX, algo) == 40, "QLX_SM4_CIPHER_CTX layout");
static_assert(sizeof(QLX_SM4_CIPHER_CTX) == 56, "QLX_SM4_CIPHER_CTX size");
static_assert(offsetof(QLX_SHA2_DIGEST_CTX, reserved) == 16, "QLX_SHA2_DIGEST_CTX layout");
static_assert(sizeof(QLX_SHA2_DIGEST_CTX) == 24, "QLX_SHA2_DIGEST_CTX size");
#endif

#endif
