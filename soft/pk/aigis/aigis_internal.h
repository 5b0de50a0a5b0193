// aigis_internal.h - helpers shared by the software Aigis-sig wrappers.
#ifndef QLX_SOFT_PK_AIGIS_INTERNAL_H
#define QLX_SOFT_PK_AIGIS_INTERNAL_H

#include <openssl/crypto.h>

#include "pqkit/aigis2.h"
#include "qlx_aigis.h"

namespace qlx::aigis {

// The only level with a parameter set.
inline constexpr int kLevel = 2;

// ctx_ready: the context is initialised for level 2 and holds its buffers.
inline bool ctx_ready(const AIGIS_PKEY_CTX *ctx) {
  return ctx != nullptr && ctx->magic == QLX_AIGIS_MAGIC && ctx->type == kLevel && ctx->pk != nullptr &&
         ctx->sk != nullptr;
}

// Wipes a block of stack or heap memory that held secrets.
template <typename T>
inline void wipe(T *p) {
  OPENSSL_cleanse(p, sizeof *p);
}

// challenge_blocks: challenge() with the stream read in blocks of |block|
// bytes (1..136; challenge() uses 136), so tests can reach the regeneration
// with the next counter byte. The sign word is always the first 8 bytes of
// the counter-0 stream.
void challenge_blocks(aigis_poly *c, const uint8_t mu[48], const aigis_polyveck *w1, size_t block);

// sign_limited: qlx_sw_aigis_akcipher_sign with at most max_attempts
// attempts (the public function passes kMaxSignAttempts); -1 when none
// succeeds.
int sign_limited(AIGIS_PKEY_CTX *ctx, const uint8_t *msg, uint64_t msglen, uint8_t *sig, uint64_t *siglen,
                 unsigned max_attempts);

// Every 16-bit mask nonce (stepping by 4) once; past this the attempts would
// repeat, so a key that never succeeds is refused instead of looping.
inline constexpr unsigned kMaxSignAttempts = 65536 / AIGIS2_L;

}  // namespace qlx::aigis

#endif
