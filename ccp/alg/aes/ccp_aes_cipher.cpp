// ccp_aes_cipher.cpp - qlx_ccp_aes_cipher_do_cipher: argument checks and
// the ECB/CBC path (XTS in ccp_aes_xts.cpp, GCM in ccp_aes_gcm.cpp).
#include "ccp/alg/aes/ccp_aes.h"
#include "foundation/dma_copy.h"
#include "foundation/log.h"

namespace qlx_ccp_aes {

// Returns len on success. A failed run returns before the IV is written back, so the caller's iv
// keeps its old value, though out may already hold earlier pieces.
int BlockCipher(__aes_ccp_cipher_ctx *c, uint32_t kt, uint8_t *out, uint8_t *iv, const uint8_t *in, uint32_t len) {
  AesRun run(c, kt);
  if (int rc = run.Claim(); rc < 0) return rc;
  if (c->mode == CCP_AES_MODE_CBC) {
    // The load is only queued here; it must precede the data descriptors of RunBlocks, whose Go()
    // starts both.
    qlx_dma_memcpy(run.iv_area(), iv, 16);
    run.Load(16);
  }
  if (int rc = RunBlocks(run, c, out, in, len); rc < 0) return rc;
  // RunBlocks has read the chaining value back into the IV area, so the next CBC call continues
  // from the caller's iv.
  if (c->mode == CCP_AES_MODE_CBC) qlx_dma_memcpy(iv, run.iv_area(), 16);
  return static_cast<int>(len);
}

}  // namespace qlx_ccp_aes

extern "C" int qlx_ccp_aes_cipher_do_cipher(QLX_AES_CIPHER_CTX *ctx, uint8_t *out, uint8_t *iv, const uint8_t *in,
                                            size_t len) {
  using namespace qlx_ccp_aes;
  if (ctx == nullptr || ctx->ccp_ctx == nullptr) return -22;
  auto *c = static_cast<__aes_ccp_cipher_ctx *>(ctx->ccp_ctx);
  const bool gcm = c->mode == CCP_AES_MODE_GCM;
  // Only GCM may pass no input: length 0 is its final.
  if (!gcm && (in == nullptr || len == 0)) return -22;
  if (c->magic != QLX_CCP_AES_CTX_MAGIC) return -22;
  if (iv == nullptr && c->mode != CCP_AES_MODE_ECB && !(gcm && c->gcm_iv != nullptr)) {
    QLX_LOG(QLX_LOG_ERR, "mode %d iv is %p, gcm_iv is %p.\n", static_cast<int>(c->mode), static_cast<void *>(iv),
            static_cast<void *>(c->gcm_iv));
    return -22;
  }
  if (out == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "out is null and mode %d is not ecb\n", static_cast<int>(c->mode));
    return -22;
  }
  // XTS and GCM take partial blocks: 20 bytes fail here for CBC, while XTS steals for the 4-byte
  // tail.
  if ((c->mode == CCP_AES_MODE_ECB || c->mode == CCP_AES_MODE_CBC) && len % 16 != 0) return -22;
  const int kt = get_aes_key_type(c->key_len, static_cast<int>(c->mode));
  if (kt < 0) return -22;
  // Lengths travel as 32-bit counts and the result is an int.
  if (len > QLX_CCP_AES_MAX_LEN) {
    QLX_LOG(QLX_LOG_ERR, "len %zu too long, at most %llu.\n", len, QLX_CCP_AES_MAX_LEN);
    return -22;
  }
  const auto n = static_cast<uint32_t>(len);
  switch (c->mode) {
    case CCP_AES_MODE_ECB:
    case CCP_AES_MODE_CBC:
      return BlockCipher(c, static_cast<uint32_t>(kt), out, iv, in, n);
    case CCP_AES_MODE_XTS:
      return XtsCipher(c, static_cast<uint32_t>(kt), out, iv, in, n);
    case CCP_AES_MODE_GCM:
      // The result can differ from len: with nothing held back, 20 bytes return 16 and 4 stay in
      // gcm_buf.
      return GcmCipher(c, static_cast<uint32_t>(kt), out, iv, in, n);
    default:
      return -22;
  }
}
