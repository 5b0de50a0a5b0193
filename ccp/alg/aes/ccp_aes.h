/* ccp_aes.h - the co-processor AES driver context and the pieces its
 * cipher paths share (ccp_aes_*.cpp).
 *
 * One __aes_ccp_cipher_ctx per caller QLX_AES_CIPHER_CTX (its ccp_ctx): a
 * 256-byte zeroed block from mem_pool_alloc, made by the first set-up,
 * wiped and freed by qlx_ccp_aes_cipher_cleanup. The AES-GCM calls set
 * gcm_iv, aad/aad_len (a malloc'd copy) and read the tag (malloc'd by the
 * driver). Layout fixed and checked. */
#ifndef QLX_CCP_ALG_AES_CCP_AES_H
#define QLX_CCP_ALG_AES_CCP_AES_H

#include <stddef.h>
#include <stdint.h>

#include "ccp/ccp_dev.h"
#include "foundation/log.h"
#include "qlx_ccp_aes.h"

#define QLX_CCP_AES_CTX_MAGIC 0xf6284064a8b2d4a5ull
#define QLX_CCP_AES_CTX_BYTES 256u
#define QLX_CCP_AES_MAX_AAD 127u   /* the descriptor's 7-bit size field */
#define QLX_CCP_AES_MAX_LEN 0x7FFFFFFFull /* lengths travel as 32-bit counts */
#define QLX_CCP_AES_DIR_ENCRYPT 1u

/* Error lines of the cipher paths carry the entry point's name. */
#define QLX_AES_LOG_ERR(...) \
  qlx_log_site(&g_qlx_log_level, QLX_LOG_ERR, "qlx_ccp_aes_cipher_do_cipher", __LINE__, __VA_ARGS__)

struct ccp_async_ctx;

/* __aes_ccp_cipher_ctx: key (XTS: data key, then tweak key; key_len bytes
 * valid), device mode and direction, the asynchronous context (never set
 * by this driver), the GCM tag (a 16-byte buffer made by the first final
 * and kept; tag_len 16 while it holds the tag of the last final, 0 once
 * the AES-GCM set-up starts another operation), the AAD copy,
 * the GCM IV pointer (borrowed), init (1 while the next run starts a
 * message: XTS derives the tweak, GCM loads the IV and carries the AAD),
 * rem (GCM bytes held back in gcm_buf, 0..16), the 64-byte GCM engine
 * state between calls, and closed (1 once a GCM stream ended with its
 * final run or a failed run; cleared by the set-up and by the next first
 * run of an operation). */
typedef struct __aes_ccp_cipher_ctx {
  uint64_t magic;
  uint8_t key[64];
  uint32_t mode;
  uint32_t dir;
  struct ccp_async_ctx *actx;
  uint8_t *tag;
  uint64_t tag_len;
  uint8_t *aad;
  uint64_t aad_len;
  uint32_t key_len;
  uint8_t *gcm_iv;
  uint32_t init;
  int32_t rem;
  uint8_t gcm_ctx[64];
  uint8_t gcm_buf[16];
  uint32_t closed;
} __aes_ccp_cipher_ctx;

#ifdef __cplusplus
static_assert(offsetof(__aes_ccp_cipher_ctx, key) == 8, "__aes_ccp_cipher_ctx layout");
static_assert(offsetof(__aes_ccp_cipher_ctx, mode) == 72, "__aes_ccp_cipher_ctx layout");
static_assert(offsetof(__aes_ccp_cipher_ctx, actx) == 80, "__aes_ccp_cipher_ctx layout");
static_assert(offsetof(__aes_ccp_cipher_ctx, aad_len) == 112, "__aes_ccp_cipher_ctx layout");
static_assert(offsetof(__aes_ccp_cipher_ctx, key_len) == 120, "__aes_ccp_cipher_ctx layout");
static_assert(offsetof(__aes_ccp_cipher_ctx, gcm_iv) == 128, "__aes_ccp_cipher_ctx layout");
static_assert(offsetof(__aes_ccp_cipher_ctx, rem) == 140, "__aes_ccp_cipher_ctx layout");
static_assert(offsetof(__aes_ccp_cipher_ctx, gcm_ctx) == 144, "__aes_ccp_cipher_ctx layout");
static_assert(offsetof(__aes_ccp_cipher_ctx, gcm_buf) == 208, "__aes_ccp_cipher_ctx layout");
static_assert(sizeof(__aes_ccp_cipher_ctx) <= QLX_CCP_AES_CTX_BYTES, "__aes_ccp_cipher_ctx size");

namespace qlx_ccp_aes {

/* AesRun: one cipher call's hold on a hardware queue and its staging area.
 * Staging (the queue's synchronous DMA half): key at 0, IV area (16 or 64
 * bytes) at key_len, data area from key_len + 96 to the end (cap bytes).
 * Claim() takes the queue and stages the key; the destructor wipes the
 * staged key and releases the queue (whatever the caller's async field
 * says). Not copyable. */
class AesRun {
 public:
  AesRun(__aes_ccp_cipher_ctx *c, uint32_t key_type) : c_(c), kt_(key_type) {}
  ~AesRun();
  AesRun(const AesRun &) = delete;
  AesRun &operator=(const AesRun &) = delete;

  /* 0, or -19 (no queue: logged) / -22 (staging area too small: logged). */
  [[nodiscard]] int Claim();
  uint8_t *key_area() const { return stage_; }
  uint8_t *iv_area() const { return stage_ + c_->key_len; }
  uint8_t *data() const { return stage_ + c_->key_len + 96; }
  uint64_t cap() const { return cap_; }
  ccp_cmd_queue *queue() const { return q_; }

  /* Descriptor writers; each notes a ring wrap. */
  void Load(uint32_t len);     /* IV area -> context slot */
  void ReadBack(uint32_t len); /* context slot -> IV area */
  void Aes(uint32_t dir, uint32_t mode, const uint8_t *key, uint8_t *buf, uint32_t len, uint32_t init,
           uint32_t eom, uint32_t size);
  /* The context's mode and direction on the data area. */
  void Data(uint32_t len, uint32_t init, uint32_t eom, uint32_t size = 0) {
    Aes(c_->dir, c_->mode, stage_, data(), len, init, eom, size);
  }
  /* Doorbell and drain wait; the lap counter after a wrap. 0 or the
   * wait's negative result. */
  [[nodiscard]] int Go();

 private:
  void NoteWrap();
  __aes_ccp_cipher_ctx *c_;
  uint32_t kt_;
  ccp_cmd_queue *q_ = nullptr;
  uint8_t *stage_ = nullptr;
  uint64_t cap_ = 0;
  uint64_t used_ = 0;  // bytes of the data area the engine wrote
  bool wrap_ = false;
};

/* The per-mode paths of qlx_ccp_aes_cipher_do_cipher, after the common
 * argument checks. Results as the public call. */
[[nodiscard]] int BlockCipher(__aes_ccp_cipher_ctx *c, uint32_t kt, uint8_t *out, uint8_t *iv, const uint8_t *in,
                              uint32_t len);
[[nodiscard]] int XtsCipher(__aes_ccp_cipher_ctx *c, uint32_t kt, uint8_t *out, uint8_t *iv, const uint8_t *in,
                            uint32_t len);
[[nodiscard]] int GcmCipher(__aes_ccp_cipher_ctx *c, uint32_t kt, uint8_t *out, const uint8_t *iv,
                            const uint8_t *in, uint32_t len);

/* Wipes |n| bytes of a malloc'd buffer that may hold secrets (AAD, tag)
 * and frees it; NULL is ignored. */
void WipeFree(uint8_t *p, uint64_t n);

/* The whole blocks of ECB, CBC and XTS through a claimed run whose IV (or
 * tweak) load is already written: one run when they fit the data area,
 * else pieces of the data area rounded down to 16; the read-back (not ECB)
 * behind the last descriptor. The first descriptor carries c->init, which
 * becomes 0. 0 or the wait's negative result. */
[[nodiscard]] int RunBlocks(AesRun &run, __aes_ccp_cipher_ctx *c, uint8_t *out, const uint8_t *in, uint32_t n);

}  // namespace qlx_ccp_aes
#endif

#endif
