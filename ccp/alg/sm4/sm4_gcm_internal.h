// sm4_gcm_internal.h - helpers shared by the files of the co-processor
// SM4-GCM context layer.
#ifndef QLX_CCP_ALG_SM4_SM4_GCM_INTERNAL_H
#define QLX_CCP_ALG_SM4_SM4_GCM_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include "ccp/alg/sm4/ccp_sm4_gcm.h"

namespace qlx::ccp::sm4gcm {

// The IV buffer always has room for the 64-byte device GCM block, so a
// context may take either path whatever IV length it was given.
inline size_t IvBufSize(int ivlen) { return ivlen > 64 ? static_cast<size_t>(ivlen) : 64u; }
// The driver context of the embedded SM4 context (NULL when none).
inline __sm4_ccp_cipher_ctx *Driver(QLX_SM4_GCM_CTX *g) {
  return static_cast<__sm4_ccp_cipher_ctx *>(g->sm4.ccp_ctx);
}
// AAD held by the driver context for the first device run (0: none).
inline size_t HeldAad(QLX_SM4_GCM_CTX *g) {
  const __sm4_ccp_cipher_ctx *c = Driver(g);
  return c != nullptr && c->aad != nullptr ? c->aad_len : 0;
}
// Drops the AAD the driver context holds (wiped).
void DropAad(QLX_SM4_GCM_CTX *g);
// Wipes and frees a state and its key schedule.
void FreeState(sm4_gcm128_t *s);
// Wipes and frees the IV buffer.
void FreeIv(QLX_SM4_GCM_CTX *g);
// Moves a device-path context to the host path (held AAD hashed on the
// host). 0, -1 (AAD refused) or the driver's set-up code.
[[nodiscard]] int Fallback(QLX_SM4_GCM_CTX *g);

}  // namespace qlx::ccp::sm4gcm

#endif
