/* qlx_sm4.h - software SM4 (GB/T 32907) and SM4-GCM.
 *
 * Key schedule and stream record sm4_key_t, the per-mode function row
 * sm4_op_funs_t, the software front end (qlx_sw_sm4_cipher_*), the
 * single-stream mode functions over vector kernels (qlx_avx_sm4_*) and over
 * the processor's SM4 instructions (qlx_cis_sm4_*), the multi-key functions
 * (*_ops), the burst, the vector block kernels and SM4-GCM.
 *
 * Results are 0 or a negative errno value (-22 bad argument, -12 no memory)
 * unless a function says otherwise. Lengths are bytes. Records are owned by
 * the caller unless stated. A record is used by one thread at a time. */
#ifndef QLX_SM4_H
#define QLX_SM4_H

#include <stddef.h>
#include <stdint.h>

#include "azn.h"
#include "qlx_export.h"

QLX_BEGIN_DECLS

struct sm4_key_t;

/* sm4_mode_fn: single-stream mode function (key, out, in, iv, len). */
typedef int (*sm4_mode_fn)(struct sm4_key_t *key, uint8_t *out, const uint8_t *in, uint8_t *iv,
                           uint32_t len);
/* sm4_ops_fn: multi-key function over nr_ops lanes of len bytes each. */
typedef int (*sm4_ops_fn)(struct sm4_key_t **key, uint8_t **out, const uint8_t **in, uint8_t **iv,
                          uint32_t len, uint16_t nr_ops);

/* sm4_op_funs_t: one row of the implementation table. avx512_parallel is 1
 * when the blocks of the mode are independent (ECB, CBC/CFB decryption,
 * CTR, XTS), 0 for chained modes. */
typedef struct sm4_op_funs_t {
  uintptr_t avx512_parallel;
  sm4_mode_fn avx;
  sm4_mode_fn cis;
  sm4_ops_fn avx_ops; /* NULL: none */
  sm4_ops_fn cis_ops; /* NULL: none */
} sm4_op_funs_t;

/* sm4_key_t: round keys (native u32, rk0 first; rkey_dec reversed), the
 * XTS tweak key, flags and the stream position rem (CTR: keystream bytes
 * used of the pending block; CFB/OFB: keystream bytes not yet used, kept in
 * the last rem bytes of the caller's iv). The front end allocates it with
 * room for exactly one op_funs row; records made elsewhere have none. */
typedef struct sm4_key_t {
  uint32_t rkey_enc[32];
  uint32_t rkey_dec[32];
  uint8_t key2[16];
  uint8_t qlx_cis_support;
  uint8_t alg;
  uint8_t rem;
  sm4_op_funs_t op_funs[];
} sm4_key_t;

/* ---- key schedule and single blocks ---- */
/* qlx_avx_sm4_set_key: key schedule into rkey_enc/rkey_dec; touches no
 * other field; 0. Table-free (AES-NI, else GFNI) wherever the processor has
 * either; the portable T-table code only where it has neither. */
QLX_EXPORT int qlx_avx_sm4_set_key(sm4_key_t *key, const uint8_t user_key[16]);
/* qlx_avx_sm4_encrypt: one block with the 32 round keys given (rkey_dec
 * decrypts); in may equal out. Table-free as qlx_avx_sm4_set_key. */
QLX_EXPORT void qlx_avx_sm4_encrypt(const uint8_t in[16], uint8_t out[16], const uint32_t rk[32]);
/* qlx_cis_sm4_set_key / qlx_cis_sm4_encrypt: the same with the processor's
 * SM4 instructions; only where those exist. */
QLX_EXPORT int qlx_cis_sm4_set_key(sm4_key_t *key, const uint8_t user_key[16]);
QLX_EXPORT void qlx_cis_sm4_encrypt(const uint8_t in[16], uint8_t out[16], const uint32_t rk[32]);
/* qlx_sw_sm4_encrypt: one block with key->rkey_enc, instruction or portable. */
QLX_EXPORT void qlx_sw_sm4_encrypt(const uint8_t in[16], uint8_t out[16], const sm4_key_t *key);

/* ---- front end ---- */
/* qlx_sw_sm4_cipher_init: 16-byte key (32 for XTS), alg a
 * qlx_crypto_cipher_algorithm other than GCM, enc 1/0. 0, -22, -12.
 * The caller zero-fills the context before its first init: a non-NULL
 * sw_ctx is taken as this library's key record and reused (a second init
 * on one context keeps the record), so a context with stale bytes in
 * sw_ctx is written through a wild pointer. After cleanup the context is
 * zero-equivalent again and may be re-initialised. */
QLX_EXPORT int qlx_sw_sm4_cipher_init(QLX_SM4_CIPHER_CTX *ctx, const uint8_t *key, unsigned alg,
                                      unsigned enc);
/* qlx_sw_sm4_cipher_do_cipher: runs the mode over len bytes (1 to
 * UINT32_MAX; 0 and longer lengths are refused, -22); iv is the caller's 16-byte
 * IV/counter, updated in place (NULL allowed for ECB only). ECB and CBC
 * take whole 16-byte blocks only (len a multiple of 16, else -22); CTR, CFB
 * and OFB any length, continuing the stream at byte granularity; XTS at
 * least 16 bytes, each call one data unit. Returns 0 with len bytes
 * written to out (out may equal in), or a negative errno: -22 for a bad
 * argument, a context without init, or a stream position (rem) outside
 * 0..15; the key record, rem and iv are then as the mode function left
 * them (a refused argument changes nothing). */
QLX_EXPORT int qlx_sw_sm4_cipher_do_cipher(QLX_SM4_CIPHER_CTX *ctx, uint8_t *out, uint8_t *iv,
                                           const uint8_t *in, size_t len);
/* qlx_sw_sm4_cipher_cleanup: wipes and frees the key record; 0 or -22. */
QLX_EXPORT int qlx_sw_sm4_cipher_cleanup(QLX_SM4_CIPHER_CTX *ctx);

/* ---- single-stream modes (vector kernels) ----
 * Arguments (key, out, in, iv, len); 0 or -22. ECB and CBC: len a multiple
 * of 16 (0 returns 0). CTR, CFB, OFB: any len; key->rem must be 0..15
 * (else -22, nothing touched). XTS: len >= 16 and no NULL pointer. */
QLX_EXPORT int qlx_avx_sm4_ecb_encrypt(sm4_key_t *, uint8_t *, const uint8_t *, uint8_t *, uint32_t);
QLX_EXPORT int qlx_avx_sm4_ecb_decrypt(sm4_key_t *, uint8_t *, const uint8_t *, uint8_t *, uint32_t);
QLX_EXPORT int qlx_avx_sm4_cbc_encrypt(sm4_key_t *, uint8_t *, const uint8_t *, uint8_t *, uint32_t);
QLX_EXPORT int qlx_avx_sm4_cbc_decrypt(sm4_key_t *, uint8_t *, const uint8_t *, uint8_t *, uint32_t);
QLX_EXPORT int qlx_avx_sm4_ctr_crypt(sm4_key_t *, uint8_t *, const uint8_t *, uint8_t *, uint32_t);
QLX_EXPORT int qlx_avx_sm4_cfb_encrypt(sm4_key_t *, uint8_t *, const uint8_t *, uint8_t *, uint32_t);
QLX_EXPORT int qlx_avx_sm4_cfb_decrypt(sm4_key_t *, uint8_t *, const uint8_t *, uint8_t *, uint32_t);
QLX_EXPORT int qlx_avx_sm4_ofb_crypt(sm4_key_t *, uint8_t *, const uint8_t *, uint8_t *, uint32_t);
QLX_EXPORT int qlx_avx_sm4_xts_encrypt(sm4_key_t *, uint8_t *, const uint8_t *, uint8_t *, uint32_t);
QLX_EXPORT int qlx_avx_sm4_xts_decrypt(sm4_key_t *, uint8_t *, const uint8_t *, uint8_t *, uint32_t);

/* ---- single-stream modes (processor SM4 instructions) ---- */
QLX_EXPORT int qlx_cis_sm4_ecb_encrypt(sm4_key_t *, uint8_t *, const uint8_t *, uint8_t *, uint32_t);
QLX_EXPORT int qlx_cis_sm4_ecb_decrypt(sm4_key_t *, uint8_t *, const uint8_t *, uint8_t *, uint32_t);
QLX_EXPORT int qlx_cis_sm4_cbc_encrypt(sm4_key_t *, uint8_t *, const uint8_t *, uint8_t *, uint32_t);
QLX_EXPORT int qlx_cis_sm4_cbc_decrypt(sm4_key_t *, uint8_t *, const uint8_t *, uint8_t *, uint32_t);
QLX_EXPORT int qlx_cis_sm4_ctr_crypt(sm4_key_t *, uint8_t *, const uint8_t *, uint8_t *, uint32_t);
QLX_EXPORT int qlx_cis_sm4_cfb_encrypt(sm4_key_t *, uint8_t *, const uint8_t *, uint8_t *, uint32_t);
QLX_EXPORT int qlx_cis_sm4_cfb_decrypt(sm4_key_t *, uint8_t *, const uint8_t *, uint8_t *, uint32_t);
QLX_EXPORT int qlx_cis_sm4_ofb_crypt(sm4_key_t *, uint8_t *, const uint8_t *, uint8_t *, uint32_t);
QLX_EXPORT int qlx_cis_sm4_xts_encrypt(sm4_key_t *, uint8_t *, const uint8_t *, uint8_t *, uint32_t);
QLX_EXPORT int qlx_cis_sm4_xts_decrypt(sm4_key_t *, uint8_t *, const uint8_t *, uint8_t *, uint32_t);

/* ---- multi-key (lanes 1..8, 16, 32 vector; 2..3 instruction) ---- */
#define QLX_SM4_OPS_DECL(name)                                                                 \
  QLX_EXPORT int name(sm4_key_t **key, uint8_t **out, const uint8_t **in, uint8_t **iv, uint32_t len, \
                      uint16_t nr_ops)
QLX_SM4_OPS_DECL(qlx_avx_sm4_ecb_encrypt_ops);
QLX_SM4_OPS_DECL(qlx_avx_sm4_ecb_decrypt_ops);
QLX_SM4_OPS_DECL(qlx_avx_sm4_cbc_encrypt_ops);
QLX_SM4_OPS_DECL(qlx_avx_sm4_cbc_decrypt_ops);
QLX_SM4_OPS_DECL(qlx_avx_sm4_ctr_crypt_ops);
QLX_SM4_OPS_DECL(qlx_avx_sm4_cfb_encrypt_ops);
QLX_SM4_OPS_DECL(qlx_avx_sm4_cfb_decrypt_ops);
QLX_SM4_OPS_DECL(qlx_avx_sm4_ofb_crypt_ops);
QLX_SM4_OPS_DECL(qlx_cis_sm4_cbc_encrypt_ops);
QLX_SM4_OPS_DECL(qlx_cis_sm4_cfb_encrypt_ops);
QLX_SM4_OPS_DECL(qlx_cis_sm4_ofb_crypt_ops);

/* ---- bursts ---- */
/* sm4_burst_req: one request on a context set up by qlx_sw_sm4_cipher_init;
 * alg, enc and key are read by the co-processor burst only. */
typedef struct sm4_burst_req {
  QLX_SM4_CIPHER_CTX *ctx;
  int alg;
  int enc;
  const uint8_t *key;
  uint8_t *iv;
  uint8_t *out;
  const uint8_t *in;
  uint64_t len;
} sm4_burst_req;

/* qlx_sw_sm4_cipher_burst: count 1..65535 requests; 0, -22, -12, or the
 * first failure of a mode function. Requests below 4 GiB each. */
QLX_EXPORT int qlx_sw_sm4_cipher_burst(sm4_burst_req *reqs, uint32_t count);

/* ---- vector block kernels (no checks; callers check) ---- */
QLX_EXPORT void sm4_aesni_avx_crypt4(const uint32_t *rk, uint8_t *out, const uint8_t *in, uint64_t n);
QLX_EXPORT void sm4_aesni_avx_crypt8(const uint32_t *rk, uint8_t *out, const uint8_t *in, uint64_t n);
QLX_EXPORT void sm4_aesni_avx_cbc_dec_blk8(const uint32_t *rk, uint8_t *out, const uint8_t *in, uint8_t *iv);
QLX_EXPORT void sm4_aesni_avx_ctr_enc_blk8(const uint32_t *rk, uint8_t *out, const uint8_t *in, uint8_t *ctr);
QLX_EXPORT void sm4_aesni_avx_cfb_dec_blk8(const uint32_t *rk, uint8_t *out, const uint8_t *in, uint8_t *iv);
QLX_EXPORT void sm4_aesni_avx_xts_blk8(const uint32_t *rk, uint8_t *out, const uint8_t *in, uint8_t *tweak);
QLX_EXPORT void sm4_aesni_avx_crypt4_ops(const uint32_t *rk, uint8_t *out, const uint8_t *in, uint64_t n);
QLX_EXPORT void sm4_aesni_avx_crypt8_ops(const uint32_t *rk, uint8_t *out, const uint8_t *in, uint64_t n);
QLX_EXPORT void sm4_aesni_avx2_crypt16(const uint32_t *rk, uint8_t *out, const uint8_t *in);
QLX_EXPORT void sm4_aesni_avx2_cbc_dec_blk16(const uint32_t *rk, uint8_t *out, const uint8_t *in, uint8_t *iv);
QLX_EXPORT void sm4_aesni_avx2_ctr_enc_blk16(const uint32_t *rk, uint8_t *out, const uint8_t *in, uint8_t *ctr);
QLX_EXPORT void sm4_aesni_avx2_cfb_dec_blk16(const uint32_t *rk, uint8_t *out, const uint8_t *in, uint8_t *iv);
QLX_EXPORT void sm4_aesni_avx2_xts_blk16(const uint32_t *rk, uint8_t *out, const uint8_t *in, uint8_t *tweak);
QLX_EXPORT void sm4_aesni_avx2_crypt16_ops(const uint32_t *rk, uint8_t *out, const uint8_t *in);
QLX_EXPORT int sm4_gfni_avx512_crypt_blk32(const uint32_t *rk, uint8_t *out, const uint8_t *in);
QLX_EXPORT void sm4_gfni_avx512_cbc_dec_blk32(const uint32_t *rk, uint8_t *out, const uint8_t *in, uint8_t *iv);
QLX_EXPORT void sm4_gfni_avx512_ctr_enc_blk32(const uint32_t *rk, uint8_t *out, const uint8_t *in, uint8_t *ctr);
QLX_EXPORT void sm4_gfni_avx512_cfb_dec_blk32(const uint32_t *rk, uint8_t *out, const uint8_t *in, uint8_t *iv);
QLX_EXPORT void sm4_aesni_avx512_xts_blk32(const uint32_t *rk, uint8_t *out, const uint8_t *in, uint8_t *tweak);
QLX_EXPORT int sm4_gfni_avx512_crypt_blk32_ops(const uint32_t *rk, uint8_t *out, const uint8_t *in);

/* _gf128_mul_by_2: XTS tweak times x (GB/T 17964 bit order: right shift,
 * 0xE1 into byte 0 on a carry out), in place. */
QLX_EXPORT void _gf128_mul_by_2(uint8_t tweak[16]);

/* ---- SM4-GCM ---- */
#define QLX_SM4_GCM_MAGIC 0x5F37E2A4u
#define GCM_CTRL_INIT 0
#define GCM_CTRL_AEAD_SET_IVLEN 9
#define GCM_CTRL_AEAD_SET_TAG 10
#define GCM_CTRL_AEAD_GET_TAG 11

typedef void (*sm4_block_fn)(const uint8_t in[16], uint8_t out[16], const sm4_key_t *key);

/* sm4_gcm128_t: GCM state shared by the software and co-processor GCM.
 * aad_len/msg_len are the co-processor code's alen/mlen; ghash_by_device
 * is its dev_ghash. Xi is in GCM block byte order; H is E(K,0) with each
 * 64-bit half read big-endian into a native u64; Htable holds H^1..H^16. */
typedef struct sm4_gcm128_t {
  uint8_t Yi[16];
  uint8_t EKi[16];
  uint8_t EK0[16];
  uint64_t aad_len;
  uint64_t msg_len;
  uint8_t Xi[16];
  uint64_t H[2];
  sm4_block_fn block;
  QLX_SM4_CIPHER_CTX sm4;
  uint64_t Htable[16][2];
  uint8_t Xn[48];
  uint32_t mres;
  uint32_t ares;
  uint32_t ghash_by_device;
} sm4_gcm128_t;

/* QLX_SM4_GCM_CTX: caller-held GCM context. The caller zero-fills it before
 * first use (or after cleanup it is fresh again); stale bytes would be
 * taken for a state and an IV buffer of ours. IV lengths: 12 bytes by
 * default; any other length (1 to INT_MAX bytes, hashed as NIST SP 800-38D
 * says) is set with ctrl GCM_CTRL_AEAD_SET_IVLEN before the IV is given. */
typedef struct QLX_SM4_GCM_CTX {
  sm4_gcm128_t *gcm;
  QLX_SM4_CIPHER_CTX sm4;
  uint8_t tag[16];
  uint8_t key[16];
  uint8_t *iv;
  uint32_t magic;
  int ivlen;
  int taglen;
  int key_set;
  int iv_set;
  int enc;
  uint32_t ccp_gcm;
} QLX_SM4_GCM_CTX;

/* qlx_sw_sm4_gcm_init_key: key (16 bytes) and/or iv (ivlen bytes), enc 1
 * encrypt, 0 decrypt. 0, -22, -12. Orders accepted: key and IV together;
 * key, then IV alone; or GCM_CTRL_AEAD_SET_IVLEN, IV alone, then the key
 * (the IV waits in the context's buffer until the key arrives). An IV
 * alone with neither a key nor that control is refused (-22). A new IV on
 * a keyed context starts a new message. */
QLX_EXPORT int qlx_sw_sm4_gcm_init_key(QLX_SM4_GCM_CTX *ctx, const uint8_t *key, const uint8_t *iv,
                                       unsigned enc);
/* qlx_sw_sm4_gcm_cipher: out NULL: AAD; out and in: data; in NULL: final.
 * Returns len (AAD/data; len above INT_MAX is refused with -1 before
 * anything is read), 0 for a good final, -1 for GCM limits, order or tag
 * failure, -22 for an unusable context (no key or no IV yet). After the
 * final call the message is finished: data, AAD and a second final are
 * refused (-1) until a new IV starts the next message. */
QLX_EXPORT int qlx_sw_sm4_gcm_cipher(QLX_SM4_GCM_CTX *ctx, uint8_t *out, const uint8_t *in, size_t len);
/* qlx_sw_sm4_gcm_ctrl: GCM_CTRL_*; 0, -1, or -22 for a NULL context.
 * GCM_CTRL_AEAD_GET_TAG (encryption): only after the final call.
 * GCM_CTRL_AEAD_SET_TAG (decryption): a tag of 12 to 16 bytes; with data
 * NULL it declares the tag length instead (4, 8 or 12 to 16), and a 4- or
 * 8-byte tag is taken only once that length was declared. */
QLX_EXPORT int qlx_sw_sm4_gcm_ctrl(QLX_SM4_GCM_CTX *ctx, int type, unsigned size, uint8_t *data);
/* qlx_sw_sm4_gcm_cleanup: wipes and frees state, key schedule, IV buffer. */
QLX_EXPORT int qlx_sw_sm4_gcm_cleanup(QLX_SM4_GCM_CTX *ctx);
/* qlx_sw_sm4_gcm_cipher_dupctx: deep copy of src into dst. 0, -22, -12. */
QLX_EXPORT int qlx_sw_sm4_gcm_cipher_dupctx(QLX_SM4_GCM_CTX *dst, const QLX_SM4_GCM_CTX *src);

/* ---- front-end switch ---- */
/* qlx_sm4_switch_ctx: moves the partial-block position between the
 * co-processor context and sw_ctx (target 1 co-processor, 2 software). */
QLX_EXPORT void qlx_sm4_switch_ctx(QLX_SM4_CIPHER_CTX *ctx, int target);

QLX_END_DECLS

#ifdef __cplusplus
#include <cstddef>
static_assert(sizeof(sm4_op_funs_t) == 40, "sm4_op_funs_t size");
static_assert(offsetof(sm4_key_t, key2) == 256, "sm4_key_t layout");
static_assert(offsetof(sm4_key_t, qlx_cis_support) == 272, "sm4_key_t layout");
static_assert(offsetof(sm4_key_t, rem) == 274, "sm4_key_t layout");
static_assert(offsetof(sm4_key_t, op_funs) == 280, "sm4_key_t layout");
static_assert(sizeof(sm4_key_t) == 280, "sm4_key_t without its row");
static_assert(sizeof(sm4_burst_req) == 56, "sm4_burst_req size");
static_assert(offsetof(sm4_gcm128_t, aad_len) == 48, "sm4_gcm128_t layout");
static_assert(offsetof(sm4_gcm128_t, Xi) == 64, "sm4_gcm128_t layout");
static_assert(offsetof(sm4_gcm128_t, H) == 80, "sm4_gcm128_t layout");
static_assert(offsetof(sm4_gcm128_t, block) == 96, "sm4_gcm128_t layout");
static_assert(offsetof(sm4_gcm128_t, sm4) == 104, "sm4_gcm128_t layout");
static_assert(offsetof(sm4_gcm128_t, Htable) == 160, "sm4_gcm128_t layout");
static_assert(offsetof(sm4_gcm128_t, Xn) == 416, "sm4_gcm128_t layout");
static_assert(offsetof(sm4_gcm128_t, mres) == 464, "sm4_gcm128_t layout");
static_assert(offsetof(sm4_gcm128_t, ghash_by_device) == 472, "sm4_gcm128_t layout");
static_assert(sizeof(sm4_gcm128_t) == 480, "sm4_gcm128_t size");
static_assert(offsetof(QLX_SM4_GCM_CTX, sm4) == 8, "QLX_SM4_GCM_CTX layout");
static_assert(offsetof(QLX_SM4_GCM_CTX, tag) == 64, "QLX_SM4_GCM_CTX layout");
static_assert(offsetof(QLX_SM4_GCM_CTX, iv) == 96, "QLX_SM4_GCM_CTX layout");
static_assert(offsetof(QLX_SM4_GCM_CTX, magic) == 104, "QLX_SM4_GCM_CTX layout");
static_assert(offsetof(QLX_SM4_GCM_CTX, ccp_gcm) == 128, "QLX_SM4_GCM_CTX layout");
static_assert(sizeof(QLX_SM4_GCM_CTX) == 136, "QLX_SM4_GCM_CTX size");
#endif

#endif
