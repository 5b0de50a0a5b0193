// sm4_switch.cpp - qlx_sm4_switch_ctx: hands the partial-block position of
// a running SM4 stream between the co-processor driver context and the
// software key record when the context changes engine. Everything else a
// mode carries (IV, counter) is passed in by the caller on every call.
#include "ccp/alg/sm4/ccp_sm4.h"
#include "foundation/log.h"
#include "qlx_sm4.h"

extern "C" void qlx_sm4_switch_ctx(QLX_SM4_CIPHER_CTX *ctx, int target) {
  if (ctx == nullptr) return;
  if (ctx->accel_meth == QLX_ACCEL_NONE || ctx->accel_meth == target) return;
  if (target != QLX_ACCEL_CCP && target != QLX_ACCEL_SW) return;
  auto *ccp = static_cast<__sm4_ccp_cipher_ctx *>(ctx->ccp_ctx);
  auto *sw = static_cast<sm4_key_t *>(ctx->sw_ctx);
  if (ccp == nullptr || sw == nullptr) {
    // Both engines call this only when both parts exist; a direct call
    // without one has nothing to move.
    QLX_LOG(QLX_LOG_ERR, "Invalid sm4_ctx %p ccp_ctx %p sw_ctx %p\n", static_cast<void *>(ctx),
            static_cast<void *>(ccp), static_cast<void *>(sw));
    return;
  }
  // A position is 0..15; anything else would index outside the IV. The
  // software side then keeps an out-of-range rem, which its CTR, CFB and
  // OFB functions refuse (-22), so the broken stream stops there instead
  // of continuing from a wrong keystream byte.
  const unsigned from = target == QLX_ACCEL_SW ? static_cast<unsigned>(ccp->rem) : sw->rem;
  if (from > 15) {
    QLX_LOG(QLX_LOG_ERR, "Invalid rem %u\n", from);
    if (target == QLX_ACCEL_SW) sw->rem = UINT8_MAX;
    return;
  }
  if (target == QLX_ACCEL_SW)
    sw->rem = static_cast<uint8_t>(from);
  else
    ccp->rem = sw->rem;
}
