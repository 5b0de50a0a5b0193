// gcm_soft.cpp - software SM4-GCM with the key value a key handle keeps:
// the one-shot call and the stream kept in a session context (whole
// blocks into the GCM state, the rest held back and joined with the next
// input in the thread's join buffer).
#include <openssl/crypto.h>

#include <cstring>

#include "foundation/log.h"
#include "qlx_sm4.h"
#include "sdf/gcm/gcm_internal.h"
#include "sdf/sym/sym_internal.h"
#include "sdf/sym/sym_join.h"

namespace {

int NoAes(uint32_t alg) {
  if (alg != SGD_AES_GCM) return SDR_OK;
  QLX_LOG(QLX_LOG_ERR, "not support SGD_AES_GCM\n");
  return SDR_ALGMODNOTSUPPORT;
}

int Cipher(QLX_SM4_GCM_CTX *g, uint8_t *out, const uint8_t *in, size_t len) {
  const int rc = qlx_sw_sm4_gcm_cipher(g, out, in, len);
  if (rc < 0) QLX_LOG(QLX_LOG_ERR, "qlx_sw_sm4_gcm_cipher failed %d\n", rc);
  return rc;
}

int Ctrl(QLX_SM4_GCM_CTX *g, int type, unsigned size, uint8_t *data) {
  const int rc = qlx_sw_sm4_gcm_ctrl(g, type, size, data);
  if (rc < 0) QLX_LOG(QLX_LOG_ERR, "qlx_sw_sm4_gcm_ctrl failed %d\n", rc);
  return rc;
}

// The end of a message: the tag out (encryption) or checked (decryption).
int Finish(QLX_SM4_GCM_CTX *g, uint8_t *tag, uint32_t tag_len, int enc) {
  if (enc != 0) {
    if (Cipher(g, nullptr, nullptr, 0) < 0) return SDR_SYMOPERR;
    return Ctrl(g, GCM_CTRL_AEAD_GET_TAG, SDF_GCM_TAG_LEN, tag) < 0 ? SDR_SYMOPERR : SDR_OK;
  }
  if (Ctrl(g, GCM_CTRL_AEAD_SET_TAG, tag_len, tag) < 0) return SDR_SYMOPERR;
  return Cipher(g, nullptr, nullptr, 0) < 0 ? SDR_SYMOPERR : SDR_OK;
}

// Key and IV into a zeroed context; the key value is copied off the handle
// first (the handle may go while the software runs).
int SetKey(QLX_SM4_GCM_CTX *g, const sdf_key_handle *key, const uint8_t *iv, int enc, const char *line) {
  if (key->cache_len != 16) {
    QLX_LOG(QLX_LOG_ERR, "key value of %u bytes is not an SM4 key\n", key->cache_len);
    return SDR_KEYERR;
  }
  uint8_t value[16];
  std::memcpy(value, key->cache, sizeof value);
  std::memset(g, 0, sizeof *g);
  const int rc = qlx_sw_sm4_gcm_init_key(g, value, iv, enc != 0 ? 1u : 0u);
  OPENSSL_cleanse(value, sizeof value);
  if (rc == 0) return SDR_OK;
  QLX_LOG(QLX_LOG_ERR, "%s failed %d\n", line, rc);
  (void)qlx_sw_sm4_gcm_cleanup(g);
  return SDR_KEYERR;
}

}  // namespace

int azn_do_auth_crypt(const sdf_key_handle *key, uint32_t alg, const uint8_t *aad, uint32_t aad_len,
                      const uint8_t *iv, const uint8_t *in, uint32_t len, uint8_t *out, uint32_t *out_len,
                      uint8_t *tag, uint32_t tag_len, int enc) {
  if (int rc = NoAes(alg); rc != SDR_OK) return rc;
  QLX_SM4_GCM_CTX g;
  if (int rc = SetKey(&g, key, iv, enc, "qlx_sw_sm4_gcm_init_key"); rc != SDR_OK) return rc;
  int rc = SDR_OK;
  if (aad != nullptr && aad_len > 0 && Cipher(&g, nullptr, aad, aad_len) < 0) rc = SDR_SYMOPERR;
  uint32_t done = 0;
  if (rc == SDR_OK && in != nullptr && out != nullptr && len > 0) {
    const int n = Cipher(&g, out, in, len);
    if (n < 0) rc = SDR_SYMOPERR;
    done = n < 0 ? 0 : static_cast<uint32_t>(n);
  }
  if (rc == SDR_OK) rc = Finish(&g, tag, enc != 0 ? SDF_GCM_TAG_LEN : tag_len, enc);
  (void)qlx_sw_sm4_gcm_cleanup(&g);
  OPENSSL_cleanse(&g, sizeof g);
  // A decryption that fails leaves no plaintext behind.
  if (rc != SDR_OK && enc == 0 && out != nullptr && len > 0) OPENSSL_cleanse(out, len);
  if (rc == SDR_OK && out_len != nullptr) *out_len = done;
  return rc;
}

int azn_do_auth_crypt_init(sdf_key_handle *key, uint32_t alg, const uint8_t *iv, const uint8_t *aad,
                           uint32_t aad_len, uint32_t total_len, sdf_auth_ctx *ctx, int enc) {
  if (int rc = NoAes(alg); rc != SDR_OK) return rc;
  if (ctx->steps != 0) {
    QLX_LOG(QLX_LOG_ERR, "unfinished auth encrypt operations\n");
    return SDR_STEPERR;
  }
  sdf_auth_ctx_clear(ctx);
  if (int rc = SetKey(&ctx->gcm, key, iv, enc, "qlx_gcm_init_key"); rc != SDR_OK) return rc;
  if (aad != nullptr && aad_len > 0) {
    const int rc = qlx_sw_sm4_gcm_cipher(&ctx->gcm, nullptr, aad, aad_len);
    if (rc < 0) {
      QLX_LOG(QLX_LOG_ERR, "qlx_gcm_cipher failed %d\n", rc);
      sdf_auth_ctx_clear(ctx);
      return SDR_SYMOPERR;
    }
  }
  if (iv != nullptr) std::memcpy(ctx->iv, iv, SDF_GCM_IV_LEN);
  ctx->key = key;
  ctx->alg = alg;
  ctx->total_len = total_len;
  ctx->steps = 1;
  return SDR_OK;
}

int azn_do_auth_crypt_update(const uint8_t *in, uint32_t len, uint8_t *out, uint32_t *out_len, sdf_auth_ctx *ctx) {
  const bool flush = in == nullptr && len == 0;
  const uint32_t held = ctx->held_len;
  const uint64_t total = uint64_t{held} + len;
  const uint64_t send = flush ? total : total - total % 16;
  if (send == 0) {  // nothing to process: the input joins what is held
    if (len > 0) std::memcpy(ctx->held + held, in, len);
    ctx->held_len = static_cast<uint32_t>(total);
    if (out_len != nullptr) *out_len = 0;
    return SDR_OK;
  }
  const uint32_t rest = static_cast<uint32_t>(total - send);
  const uint8_t *data = in;
  sdf::Joined joined(held > 0 ? send : 0);
  if (held > 0) {
    if (joined.data() == nullptr) {
      QLX_LOG(QLX_LOG_ERR, "malloc failed\n");
      return SDR_NOBUFFER;
    }
    std::memcpy(joined.data(), ctx->held, held);
    if (!flush && send > held) std::memcpy(joined.data() + held, in, static_cast<size_t>(send - held));
    data = joined.data();
  }
  // The bytes held back come from the input's end (held ones all go once
  // anything is processed).
  uint8_t keep[16];
  if (!flush && rest > 0) std::memcpy(keep, in + (len - rest), rest);
  const int n = Cipher(&ctx->gcm, out, data, static_cast<size_t>(send));
  if (n < 0) {  // the GCM state may have moved on: the stream ends here
    OPENSSL_cleanse(keep, sizeof keep);
    sdf_auth_ctx_clear(ctx);
    return SDR_SYMOPERR;
  }
  OPENSSL_cleanse(ctx->held, sizeof ctx->held);
  if (rest > 0) std::memcpy(ctx->held, keep, rest);
  ctx->held_len = rest;
  OPENSSL_cleanse(keep, sizeof keep);
  if (out_len != nullptr) *out_len = static_cast<uint32_t>(n);
  return SDR_OK;
}

// The held-back bytes (at most 15) are flushed into a local block first:
// a decryption hands out its last plaintext only once the tag matched, as
// the firmware stream does; on any failure nothing is written.
int azn_do_auth_crypt_final(uint8_t *out, uint32_t *out_len, uint8_t *tag, sdf_auth_ctx *ctx, int enc) {
  uint8_t last[16];
  uint32_t n = 0;
  int rc = azn_do_auth_crypt_update(nullptr, 0, last, &n, ctx);
  if (rc == SDR_OK) rc = Finish(&ctx->gcm, enc != 0 ? tag : ctx->tag, enc != 0 ? SDF_GCM_TAG_LEN : ctx->tag_len, enc);
  if (rc == SDR_OK) {
    if (n > 0) std::memcpy(out, last, n);
    if (out_len != nullptr) *out_len = n;
  } else if (out_len != nullptr) {
    *out_len = 0;
  }
  OPENSSL_cleanse(last, sizeof last);
  sdf_auth_ctx_clear(ctx);
  return rc;
}
