// ccp_sm4_cipher.cpp - qlx_ccp_sm4_cipher_do_cipher: argument checks, the
// hand-over from software, the XTS tweak, the key stream carried over from
// the previous request, the device length of each mode, and the choice of
// the synchronous or the asynchronous path.
#include <openssl/crypto.h>

#include "ccp/alg/sm4/internal.h"
#include "ccp/ccp_lb_switch.h"
#include "ccp/ccp_queue_pool.h"
#include "foundation/dma_copy.h"
#include "foundation/log.h"
#include "qlx_stats.h"

namespace qlx::ccp::sm4 {

void DmaCopy(void *dst, const void *src, size_t n) { qlx_dma_memcpy(dst, src, n); }

void Wipe(void *p, size_t n) { OPENSSL_cleanse(p, n); }

uint32_t &CipherSeq() {
  static thread_local uint32_t seq = 0;
  return seq;
}

uint32_t StatIndex(uint32_t mode) {
  static constexpr uint32_t kIdx[] = {0, 1, 2, 3, 5, 4};
  return mode < 6 ? kIdx[mode] : 5;
}

}  // namespace qlx::ccp::sm4

namespace {

using qlx::ccp::sm4::kGcmMaxAad;
using qlx::ccp::sm4::Request;

// The XTS tweak: E(K2, IV) in software, into c->tweak.
int XtsTweak(__sm4_ccp_cipher_ctx *c, const uint8_t *iv) {
  QLX_SM4_CIPHER_CTX tmp{};
  int rc = qlx_sw_sm4_cipher_init(&tmp, c->key + 16, QLX_CRYPTO_CIPHER_SM4_ECB, 1);
  if (rc != 0) {
    SM4_LOG("qlx_sm4_ecb", QLX_LOG_ERR, "Failed to init\n");
    return rc;
  }
  rc = qlx_sw_sm4_cipher_do_cipher(&tmp, c->tweak, nullptr, iv, 16);
  if (rc != 0) SM4_LOG("qlx_sm4_ecb", QLX_LOG_ERR, "fail to sm4 cipher tweak\n");
  const int rc2 = qlx_sw_sm4_cipher_cleanup(&tmp);
  if (rc == 0 && rc2 != 0) {
    SM4_LOG("qlx_sm4_ecb", QLX_LOG_ERR, "fail to cleanup sm4\n");
    rc = rc2;
  }
  return rc;
}

// OFB/CFB: the last c->rem bytes of the IV buffer are key stream not yet used.
void CarryStream(Request &r) {
  __sm4_ccp_cipher_ctx *c = r.c;
  const size_t rem = static_cast<size_t>(c->rem);
  const size_t n = r.len < rem ? r.len : rem;
  uint8_t *ks = r.iv + 16 - rem;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t in = r.in[i];
    r.out[i] = static_cast<uint8_t>(ks[i] ^ in);
    if (c->mode == CCP_SM4_MODE_CFB) ks[i] = c->dir == CCP_CIPHER_DIR_ENCRYPT ? r.out[i] : in;
  }
  c->rem -= static_cast<int32_t>(n);
  r.len -= n;
  r.out += n;
  r.in += n;
}

// CTR: c->rem bytes of the last counter block are used; the IV buffer holds
// the next counter. 0, -22 or -1.
int CarryCounter(Request &r) {
  __sm4_ccp_cipher_ctx *c = r.c;
  if (c->rem > 15 || c->rem < 0) {
    SM4_LOG(qlx::ccp::sm4::kDoCipher, QLX_LOG_ERR, "ctx->rem = %d, invalid.\n", c->rem);
    return -22;
  }
  sm4_key_t ks{};
  if (qlx_avx_sm4_set_key(&ks, c->key) != 0) return -1;
  uint8_t blk[16];
  memcpy(blk, r.iv, 16);
  for (int i = 15; i >= 0; --i)
    if (blk[i]-- != 0) break;
  qlx_sw_sm4_encrypt(blk, blk, &ks);
  unsigned pos = static_cast<unsigned>(c->rem);
  while (r.len > 0) {
    *r.out++ = static_cast<uint8_t>(*r.in++ ^ blk[pos]);
    r.len--;
    pos = (pos + 1) & 15u;
    if (pos == 0) break;
  }
  c->rem = static_cast<int32_t>(pos);
  OPENSSL_cleanse(blk, sizeof(blk));
  OPENSSL_cleanse(&ks, sizeof(ks));
  return 0;
}

// Entry steps 6 to 10. 0 and *done when nothing is left for the device.
int Prepare(Request &r, bool *done) {
  __sm4_ccp_cipher_ctx *c = r.c;
  const uint32_t mode = c->mode;
  if (mode >= CCP_SM4_MODE__LAST) return -22;
  if (mode == CCP_SM4_MODE_GCM) {
    // The 64-byte GCM block comes from the argument or the registered
    // block; the AAD held by the context goes ahead of the first piece.
    if (r.iv == nullptr) r.iv = c->gcm_iv;
    if (r.iv == nullptr || r.len % 16 != 0 || c->aad_len > kGcmMaxAad || (c->aad_len != 0 && c->aad == nullptr))
      return -22;
    r.dev_len = c->aad_len + r.len;
    r.eom = 0;
    return 0;
  }
  if (r.iv == nullptr && mode != CCP_SM4_MODE_ECB) return -22;
  if (mode == CCP_SM4_MODE_XTS) {
    if (r.len < 16) return -22;
    // The first request turns the caller's IV into the encrypted tweak;
    // later ones go on from the running tweak in the IV buffer.
    if (c->xts_tweak) {
      c->xts_tweak = 0;
      const int rc = XtsTweak(c, r.iv);
      if (rc != 0) return rc;
      memcpy(r.iv, c->tweak, 16);
    }
  }
  if ((mode == CCP_SM4_MODE_OFB || mode == CCP_SM4_MODE_CFB) && c->rem != 0) {
    if (c->rem < 0 || c->rem > 15) return -22;
    CarryStream(r);
    if (r.len == 0) return *done = true, 0;
  }
  r.dev_len = r.len;
  r.eom = 1;
  const size_t part = r.len % 16;
  switch (mode) {
    case CCP_SM4_MODE_ECB:
    case CCP_SM4_MODE_CBC:
      if (part != 0) return -22;
      break;
    case CCP_SM4_MODE_OFB:
    case CCP_SM4_MODE_CFB:
      if (part != 0) {
        r.dev_len = r.len + 16 - part;
        c->rem = static_cast<int32_t>(16 - part);
      }
      break;
    case CCP_SM4_MODE_XTS:
      if (part != 0) {
        r.dev_len = r.len - part - (c->dir == CCP_CIPHER_DIR_ENCRYPT ? 0 : 16);
        r.eom = 0;
      }
      break;
    default:
      break;
  }
  if (mode == CCP_SM4_MODE_CTR && c->rem != 0) {
    const int rc = CarryCounter(r);
    if (rc != 0) return rc;
    if (r.len == 0) return *done = true, 0;
    r.dev_len = r.len;
  }
  return 0;
}

// What a request changes before it has a queue: the carried stream
// position and key stream, the XTS tweak state, and (in place) the first
// bytes of the caller's data. A request that finds no free queue (-11) is
// rerun in software by the caller, which must find all of them as they
// were: Restore puts them back.
struct Before {
  int32_t rem = 0;
  int32_t xts_tweak = 0;
  uint8_t iv[16] = {};
  uint8_t head[16] = {};
  size_t head_len = 0;
  bool has_iv = false;

  // Only what the steps before the queue write is read (a refused request
  // may come with buffers shorter than its mode's).
  void Save(const __sm4_ccp_cipher_ctx *c, const uint8_t *iv_in, const uint8_t *in, const uint8_t *out, size_t len) {
    rem = c->rem;
    xts_tweak = c->xts_tweak;
    const bool carries = c->rem != 0 && (c->mode == CCP_SM4_MODE_CFB || c->mode == CCP_SM4_MODE_OFB ||
                                         c->mode == CCP_SM4_MODE_CTR);
    has_iv = iv_in != nullptr && ((carries && c->mode == CCP_SM4_MODE_CFB) ||
                                  (c->mode == CCP_SM4_MODE_XTS && c->xts_tweak != 0));
    if (has_iv) memcpy(iv, iv_in, 16);
    if (carries && in != nullptr && in == out) {
      head_len = len < 16 ? len : 16;
      memcpy(head, in, head_len);
    }
  }
  void Restore(__sm4_ccp_cipher_ctx *c, uint8_t *iv_out, uint8_t *out) const {
    c->rem = rem;
    c->xts_tweak = xts_tweak;
    if (has_iv) memcpy(iv_out, iv, 16);
    if (head_len != 0) memcpy(out, head, head_len);
  }
  ~Before() {
    OPENSSL_cleanse(iv, sizeof iv);
    OPENSSL_cleanse(head, sizeof head);
  }
};

// The entry: a stream (|copy|, CTR whole blocks, synchronous) or the
// caller's buffers.
int DoCipher(QLX_SM4_CIPHER_CTX *ctx, uint8_t *out, uint8_t *iv, const uint8_t *in, size_t len,
             qlx::ccp::sm4::StreamCopy *copy) {
  static const char kFn[] = "qlx_ccp_sm4_cipher_do_cipher";
  Request r{};
  r.vq = ccp_get_qidx_prefer();
  r.lb = qlx_load_balance_status();
  const bool bufs = copy != nullptr || (out != nullptr && in != nullptr);
  if (ctx == nullptr || ctx->ccp_ctx == nullptr || !bufs || len == 0) {
    if (g_qlm_monitor) (void)qlm_add_failure_status_info(kFn, -22);
    return -22;
  }
  r.ctx = ctx;
  r.c = static_cast<__sm4_ccp_cipher_ctx *>(ctx->ccp_ctx);
  r.out = out;
  r.iv = iv;
  r.in = in;
  r.len = len;
  r.copy = copy;
  int rc = 0;
  bool count = true, done = false;
  Before before;
  if (r.c->magic != QLX_CCP_SM4_CTX_MAGIC) {
    rc = -22;
  } else if (copy != nullptr && (r.c->mode != CCP_SM4_MODE_CTR || r.c->rem != 0 || len % 16 != 0)) {
    SM4_LOG(kFn, QLX_LOG_ERR, "stream of %zu bytes on mode %u, rem %d: invalid.\n", len,
            static_cast<unsigned>(r.c->mode), r.c->rem);
    rc = -22;
  } else if (r.vq == -1) {
    QLX_LOG(QLX_LOG_ERR, "No prefer vq\n");
    rc = -22;
  } else {
    if (ctx->accel_meth == QLX_ACCEL_SW || ctx->accel_meth == QLX_ACCEL_SW_FORCED) qlx_sm4_switch_ctx(ctx, QLX_ACCEL_CCP);
    before.Save(r.c, iv, in, out, len);
    rc = Prepare(r, &done);
    if (rc == 0 && !done) {
      if (ctx->async_init != nullptr && ctx->async_init(ctx, 3) == 0) return -22;
      // XTS with a partial last block needs the stealing steps: it runs
      // synchronously even on an asynchronous context (done on return).
      // GCM runs synchronously too: its block comes back before the return;
      // so do streams (their copies are the caller's steps).
      const bool steal = r.c->mode == CCP_SM4_MODE_XTS && r.len % 16 != 0;
      if (ctx->async != 0 && !steal && r.c->mode != CCP_SM4_MODE_GCM && copy == nullptr)
        rc = qlx::ccp::sm4::AsyncQueue(r);
      else rc = qlx::ccp::sm4::SyncRun(r, &count);
    }
  }
  if (rc == -11) before.Restore(r.c, iv, out);
  if (!count) return rc;  // no queue to be had: the front end runs it in software
  if (r.c->mode == CCP_SM4_MODE_GCM) return rc;  // GCM runs are not counted
  if (g_qlm_monitor) {
    (void)qlm_add_sym_status_info(2, 0, qlx::ccp::sm4::StatIndex(r.c->mode), r.len);
    (void)qlm_add_failure_status_info(kFn, rc);
  }
  return rc;
}

}  // namespace

int qlx::ccp::sm4::CtrStream(QLX_SM4_CIPHER_CTX *ctx, uint8_t *iv, size_t len, StreamCopy &copy) {
  return DoCipher(ctx, nullptr, iv, nullptr, len, &copy);
}

extern "C" int qlx_ccp_sm4_cipher_do_cipher(QLX_SM4_CIPHER_CTX *ctx, uint8_t *out, uint8_t *iv,
                                            const uint8_t *in, size_t len) {
  return DoCipher(ctx, out, iv, in, len, nullptr);
}
