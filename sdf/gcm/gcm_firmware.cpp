// gcm_firmware.cpp - GCM in the firmware with the key's firmware slot:
// the one-shot request and the stream kept in a session context (start,
// update and final requests carrying the firmware's sealed context).
#include <openssl/crypto.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "foundation/log.h"
#include "qlx_zor_gcm.h"
#include "sdf/gcm/gcm_internal.h"
#include "sdf/sym/sym_internal.h"

namespace {

// The request fields every GCM record shares: direction, key id and the
// authorisation field with the handle's code.
template <typename R>
int Head(R *r, const sdf_key_handle *key, uint32_t alg, int direction) {
  uint32_t id = 0;
  if (int rc = sdf_sym_key_id(key, alg, &id); rc != 0) return rc;
  r->status = 0;
  r->flags = direction == 0 ? 0u : ZOR_GCM_DECRYPT;
  r->key = id;
  if (int rc = fill_auth_info(&r->auth, key->auth_code); rc != 0) {
    QLX_LOG(QLX_LOG_ERR, "fill_auth_info failed %d\n", rc);
    return rc;
  }
  return 0;
}

// Result of a one-request batch call, its failure logged.
int Result(const char *fn, int rc, int status) {
  if (rc == 0 && status == 0) return 0;
  sdf_log_batch_failure(fn, rc, status);
  return sdf_batch_result(rc, status);
}

// The start request: IV, AAD and the first data (may be none).
int Start(const sdf_key_handle *key, const uint8_t *in, uint32_t len, uint8_t *out, uint32_t *out_len,
          sdf_auth_ctx *ctx, int direction) {
  zor_gcm_crypt_init_req r;
  std::memset(&r, 0, sizeof r);
  int rc = Head(&r, key, ctx->alg, direction);
  if (rc == 0) {
    r.iv_len = SDF_GCM_IV_LEN;
    r.iv = ctx->iv;
    r.aad_len = ctx->aad_len;
    r.aad = ctx->aad;
    r.src_len = len;
    r.src_data = in;
    r.dest_len = len;
    r.dest_data = out;
    rc = Result("zor_gcm_crypt_init_batch", zor_gcm_crypt_init_batch(&r, 1), r.status);
  }
  if (rc == 0) {
    std::memcpy(&ctx->stream, &r.ctx, sizeof ctx->stream);
    if (out_len != nullptr) *out_len = r.dest_len;
  }
  OPENSSL_cleanse(&r, sizeof r);
  return rc;
}

// One stream step of at most one piece: the start when |start|, else an
// update. The firmware's context is taken into |ctx| only on success.
int Step(const sdf_key_handle *key, const uint8_t *in, uint32_t len, uint8_t *out, uint32_t *out_len,
         sdf_auth_ctx *ctx, int direction, bool start) {
  if (start) return Start(key, in, len, out, out_len, ctx, direction);
  zor_gcm_crypt_update_req r;
  std::memset(&r, 0, sizeof r);
  std::memcpy(&r.ctx, &ctx->stream, sizeof r.ctx);
  int rc = Head(&r, key, ctx->alg, direction);
  if (rc == 0) {
    r.src_len = len;
    r.src_data = in;
    r.dest_len = static_cast<uint32_t>(
        std::min<uint64_t>(uint64_t{len} + ctx->stream.pending_len, UINT32_MAX));  // pending_len is 0..15
    r.dest_data = out;
    rc = Result("zor_gcm_crypt_update_batch", zor_gcm_crypt_update_batch(&r, 1), r.status);
  }
  if (rc == 0) {
    std::memcpy(&ctx->stream, &r.ctx, sizeof ctx->stream);
    if (out_len != nullptr) *out_len = r.dest_len;
  }
  OPENSSL_cleanse(&r, sizeof r);
  return rc;
}

// The final request of a started stream: the pending bytes into |out|
// (room for 16), the tag written or checked.
int End(const sdf_key_handle *key, uint8_t *out, uint32_t *out_len, uint8_t *tag, uint32_t tag_len,
        sdf_auth_ctx *ctx, int direction) {
  zor_gcm_crypt_final_req r;
  std::memset(&r, 0, sizeof r);
  std::memcpy(&r.ctx, &ctx->stream, sizeof r.ctx);
  int rc = Head(&r, key, ctx->alg, direction);
  if (rc == 0) {
    r.dest_data = out;
    r.dest_len = out != nullptr ? 16u : 0u;
    r.tag = tag;
    r.tag_len = direction == 0 ? SDF_GCM_TAG_LEN : tag_len;
    rc = Result("zor_gcm_crypt_final_batch", zor_gcm_crypt_final_batch(&r, 1), r.status);
  }
  if (rc == 0 && out_len != nullptr) *out_len = r.dest_len;
  OPENSSL_cleanse(&r, sizeof r);
  return rc;
}

// A one-shot request longer than one command carries: a stream of the
// call's own (start, updates of one piece each, final), with the one-shot
// contract: the output length only on success, and a failed decryption
// leaves its output wiped. Unmapped result.
int LongOneShot(const sdf_key_handle *key, uint32_t alg, const uint8_t *aad, uint32_t aad_len, const uint8_t *iv,
                const uint8_t *in, uint32_t len, uint8_t *out, uint32_t *out_len, uint8_t *tag, uint32_t tag_len,
                int direction) {
  auto *ctx = static_cast<sdf_auth_ctx *>(std::calloc(1, sizeof(sdf_auth_ctx)));
  if (ctx == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "malloc failed\n");
    return SDR_NOBUFFER;
  }
  int rc = zor_do_auth_crypt_init(const_cast<sdf_key_handle *>(key), alg, iv, aad, aad_len, len, ctx, direction);
  uint64_t written = 0;
  for (uint32_t done = 0; rc == 0 && done < len;) {
    const uint32_t n = len - done < SDF_SYM_PIECE ? len - done : SDF_SYM_PIECE;
    uint32_t got = 0;
    rc = Step(key, in + done, n, out + written, &got, ctx, direction, done == 0);
    if (rc == 0 && got > len - written) {
      QLX_LOG(QLX_LOG_ERR, "auth crypt step gave %u bytes with %llu left\n", got,
              static_cast<unsigned long long>(len - written));
      rc = SDR_UNKNOWERR;
    }
    if (rc == 0) written += got;
    ctx->steps = 2;
    done += n;
  }
  uint8_t last[16];
  uint32_t last_len = 0;
  if (rc == 0) rc = End(key, last, &last_len, tag, tag_len, ctx, direction);
  if (rc == 0 && written + last_len != len) {
    QLX_LOG(QLX_LOG_ERR, "auth crypt gave %llu bytes for %u\n", static_cast<unsigned long long>(written + last_len),
            len);
    rc = SDR_UNKNOWERR;
  }
  if (rc == 0) {
    std::memcpy(out + written, last, last_len);
    if (out_len != nullptr) *out_len = len;
  } else if (direction != 0) {
    OPENSSL_cleanse(out, len);
  }
  OPENSSL_cleanse(last, sizeof last);
  sdf_auth_ctx_clear(ctx);
  OPENSSL_cleanse(ctx, sizeof *ctx);
  std::free(ctx);
  return rc;
}

}  // namespace

int zor_do_auth_crypt(const sdf_key_handle *key, uint32_t alg, const uint8_t *aad, uint32_t aad_len,
                      const uint8_t *iv, const uint8_t *in, uint32_t len, uint8_t *out, uint32_t *out_len,
                      uint8_t *tag, uint32_t tag_len, int direction) {
  if (len > SDF_SYM_PIECE)
    return static_cast<int>(
        convert_to_sdf_err(LongOneShot(key, alg, aad, aad_len, iv, in, len, out, out_len, tag, tag_len, direction)));
  zor_gcm_crypt_req r;
  std::memset(&r, 0, sizeof r);
  int rc = Head(&r, key, alg, direction);
  if (rc == 0) {
    r.iv = iv;
    r.iv_len = SDF_GCM_IV_LEN;
    r.aad = aad;
    r.aad_len = aad_len;
    r.src_data = in;
    r.src_len = len;
    r.dest_data = out;
    r.dest_len = len;
    r.tag = tag;
    r.tag_len = direction == 0 ? SDF_GCM_TAG_LEN : tag_len;
    rc = Result("zor_gcm_crypt_batch", zor_gcm_crypt_batch(&r, 1), r.status);
  }
  if (rc == 0 && out_len != nullptr) *out_len = r.dest_len;
  if (rc != 0 && direction != 0 && out != nullptr && len > 0) OPENSSL_cleanse(out, len);
  OPENSSL_cleanse(&r, sizeof r);
  return static_cast<int>(convert_to_sdf_err(rc));
}

int zor_do_auth_crypt_init(sdf_key_handle *key, uint32_t alg, const uint8_t *iv, const uint8_t *aad,
                           uint32_t aad_len, uint32_t total_len, sdf_auth_ctx *ctx, int direction) {
  (void)direction;  // the direction travels with each request
  if (ctx->steps != 0) {
    QLX_LOG(QLX_LOG_ERR, "unfinished auth encrypt operations\n");
    return SDR_STEPERR;
  }
  sdf_auth_ctx_clear(ctx);
  if (aad != nullptr && aad_len > 0) {
    ctx->aad = static_cast<uint8_t *>(std::malloc(aad_len));
    if (ctx->aad == nullptr) {
      QLX_LOG(QLX_LOG_ERR, "malloc failed\n");
      return SDR_NOBUFFER;
    }
    std::memcpy(ctx->aad, aad, aad_len);
    ctx->aad_len = aad_len;
  }
  if (iv != nullptr) std::memcpy(ctx->iv, iv, SDF_GCM_IV_LEN);
  ctx->key = key;
  ctx->alg = alg;
  ctx->total_len = total_len;
  ctx->steps = 1;
  return SDR_OK;
}

int zor_do_auth_crypt_update(const sdf_key_handle *key, const uint8_t *in, uint32_t len, uint8_t *out,
                             uint32_t *out_len, sdf_auth_ctx *ctx, int direction) {
  if (len <= SDF_SYM_PIECE) return Step(key, in, len, out, out_len, ctx, direction, ctx->steps == 1);
  // Pieces, the firmware's context carried from one to the next. Once a
  // piece went through, the stream has moved on: a later failure ends it
  // (every further step is refused) rather than leave a context that
  // matches no message.
  uint64_t written = 0;
  int rc = 0;
  for (uint32_t done = 0; done < len && rc == 0;) {
    const uint32_t n = len - done < SDF_SYM_PIECE ? len - done : SDF_SYM_PIECE;
    uint32_t got = 0;
    rc = Step(key, in + done, n, out + written, &got, ctx, direction, ctx->steps == 1 && done == 0);
    if (rc != 0 && done > 0) {
      QLX_LOG(QLX_LOG_ERR, "auth crypt stream ended after %u of %u bytes\n", done, len);
      sdf_auth_ctx_clear(ctx);
    }
    written += got;
    done += n;
  }
  if (rc == 0 && out_len != nullptr) *out_len = static_cast<uint32_t>(written);
  return rc;
}

int zor_do_auth_crypt_final(const sdf_key_handle *key, uint8_t *out, uint32_t *out_len, uint8_t *tag,
                            uint32_t tag_len, sdf_auth_ctx *ctx, int direction) {
  int rc = 0;
  if (ctx->steps == 1) rc = Start(key, nullptr, 0, nullptr, nullptr, ctx, direction);
  if (rc == 0) rc = End(key, out, out_len, tag, tag_len, ctx, direction);
  if (rc != 0 && out_len != nullptr) *out_len = 0;  // a refused end hands out nothing
  sdf_auth_ctx_clear(ctx);  // the stream ends whatever the firmware said
  return rc;
}
