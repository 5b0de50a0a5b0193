/* aes_gcm.h - what the AES-GCM interface's files (aes_gcm_*.cpp) share. */
#ifndef QLX_CCP_ALG_AES_AES_GCM_H
#define QLX_CCP_ALG_AES_AES_GCM_H

#include "ccp/alg/aes/ccp_aes.h"
#include "qlx_ccp_aes_gcm.h"

namespace qlx_ccp_aes {

/* The record's driver context when it is one of ours (type tag), else
 * NULL. */
inline __aes_ccp_cipher_ctx *GcmDriver(const QLX_AES_CIPHER_CTX *ctx) {
  auto *c = static_cast<__aes_ccp_cipher_ctx *>(ctx->ccp_ctx);
  return c != nullptr && c->magic == QLX_CCP_AES_CTX_MAGIC ? c : nullptr;
}

/* Makes a record that is not yet a GCM record one, with the reset state
 * (its old iv value is not a buffer and is left alone). */
void GcmReset(QLX_AES_CIPHER_CTX *ctx);

/* Gives |dst|, which holds a byte copy of |src|, a driver context and an IV
 * buffer of its own (gcm_iv pointing at it where src's points at src's),
 * so that it continues src's message. 0, or -12 with dst holding neither
 * (never src's). */
[[nodiscard]] int GcmCopyInto(const QLX_AES_CIPHER_CTX *src, QLX_AES_CIPHER_CTX *dst);

}  // namespace qlx_ccp_aes

#endif
