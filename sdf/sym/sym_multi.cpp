// sym_multi.cpp - the multi-part symmetric context of a session: Init's
// fields, and the step that sends whole blocks and holds back the rest.
#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

#include "foundation/log.h"
#include "sdf/sdf_frame.h"
#include "sdf/sym/sym_internal.h"
#include "sdf/sym/sym_join.h"
#include "sdf/sym/sym_thread_buffer.h"

namespace {

constexpr size_t kJoinSize = SDF_SYM_JOIN_SIZE;  // update_crypt_buffer: 2 MiB

// The thread's buffer for joining held-back bytes with new input.
thread_local SdfThreadBuffer<kJoinSize> update_crypt_buffer;

// The operation ends because its key is gone.
int KeyGone(sdf_sym_ctx *ctx) {
  QLX_LOG(QLX_LOG_ERR, "hKeyHandle is not exist\n");
  sdf_sym_ctx_clear(ctx);
  return SDR_INARGERR;
}

}  // namespace

uint8_t *sdf_sym_join_buffer() { return update_crypt_buffer.Get(); }

void sdf_sym_ctx_clear(sdf_sym_ctx *ctx) {
  ctx->alg = 0;
  ctx->key = nullptr;
  OPENSSL_cleanse(ctx->iv, sizeof ctx->iv);
  OPENSSL_cleanse(ctx->held, sizeof ctx->held);
  ctx->held_len = 0;
  ctx->owns_key = 0;
}

void sdf_sym_end_owned_key(void *session, sdf_sym_ctx *ctx) {
  if (ctx->owns_key == 0) return;
  ctx->owns_key = 0;
  if (SDF_DestroyKey(session, ctx->key) != SDR_OK) QLX_LOG(QLX_LOG_ERR, "SDF_DestroyKey failed\n");
}

int zor_do_crypt_init(void *key, uint32_t alg, const uint8_t *iv, uint32_t iv_len, sdf_sym_ctx *ctx) {
  if (iv != nullptr && iv_len != 16) {
    QLX_LOG(QLX_LOG_ERR, "uiIVLength must equal to %d\n", 16);
    return SDR_INARGERR;
  }
  if (iv == nullptr && sdf_sym_alg_known(alg) && sdf_sym_mode(alg) != SDF_SYM_MODE_ECB) {
    QLX_LOG(QLX_LOG_ERR, "pucIV is NULL\n");
    return SDR_INARGERR;
  }
  if (!sdf_sym_alg_known(alg)) {
    QLX_LOG(QLX_LOG_ERR, "uiAlgID 0x%x is invalid\n", alg);
    return SDR_ALGMODNOTSUPPORT;
  }
  sdf_sym_ctx_clear(ctx);
  ctx->alg = alg;
  ctx->key = static_cast<sdf_key_handle *>(key);
  if (iv != nullptr) std::memcpy(ctx->iv, iv, 16);
  return SDR_OK;
}

int zor_do_crypt_update(void *session, const uint8_t *in, uint32_t len, uint8_t *out, uint32_t *out_len,
                        sdf_sym_ctx *ctx, int direction) {
  const uint32_t held = ctx->held_len;
  const uint64_t total = uint64_t{held} + len;
  const bool flush = in == nullptr && len == 0;
  const uint64_t send = flush ? total : total - total % 16;
  if (send == 0) {  // nothing to send: the input joins what is held
    if (len > 0) std::memcpy(ctx->held + held, in, len);
    ctx->held_len = static_cast<uint32_t>(total);
    *out_len = 0;
    return SDR_OK;
  }
  if (send > UINT32_MAX) {
    QLX_LOG(QLX_LOG_ERR, "uiDataLength %u too long with %u bytes held\n", len, held);
    return SDR_INARGERR;
  }
  if (get_SessionKey(session, ctx->key) == nullptr) return KeyGone(ctx);
  const uint32_t rest = static_cast<uint32_t>(total - send);
  const uint8_t *data = in;
  sdf::Joined joined(held > 0 ? send : 0);
  if (held > 0) {
    if (joined.data() == nullptr) {
      QLX_LOG(QLX_LOG_ERR, "malloc failed\n");
      return SDR_NOBUFFER;
    }
    std::memcpy(joined.data(), ctx->held, held);
    if (send > held) std::memcpy(joined.data() + held, in, static_cast<size_t>(send - held));
    data = joined.data();
  }
  // The bytes that stay behind come from the input's end (held ones are
  // all sent once anything is). The chaining value goes to the firmware
  // as a copy: a refused step leaves the context as it was (chaining
  // value, held bytes), so the caller may give the step again.
  uint8_t keep[16], iv[16];
  if (rest > 0) std::memcpy(keep, in + (len - rest), rest);
  std::memcpy(iv, ctx->iv, sizeof iv);
  const int rc =
      zor_do_crypt(session, ctx->key, ctx->alg, iv, data, static_cast<uint32_t>(send), out, out_len, direction);
  if (rc == SDR_OK) {
    std::memcpy(ctx->iv, iv, sizeof iv);
    OPENSSL_cleanse(ctx->held, sizeof ctx->held);
    if (rest > 0) std::memcpy(ctx->held, keep, rest);
    ctx->held_len = rest;
  }
  OPENSSL_cleanse(keep, sizeof keep);
  OPENSSL_cleanse(iv, sizeof iv);
  return rc;
}
