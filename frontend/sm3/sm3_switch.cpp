// qlx_sm3_switch_ctx: hands a running SM3 stream between the co-processor
// driver context (ccp_ctx, __sm3_ccp_digest_ctx) and the software state
// (sw_ctx, sm3_ctx_t). Contract in include/qlx_sm3.h.
#include <cstring>

#include "ccp/alg/sm3/sm3_ccp_ctx.h"
#include "foundation/log.h"
#include "qlx_sm3.h"

namespace {

constexpr int kEinval = -22;
// The helpers log under this name too; __func__ inside them would give the helper's name instead.
constexpr char kFunc[] = "qlx_sm3_switch_ctx";

// Error lines carry the exported function's name.
#define SWITCH_LOG(...) qlx_log_site(&g_qlx_log_level, QLX_LOG_ERR, kFunc, __LINE__, __VA_ARGS__)

// The software state holds the digest as integers, the driver state as the same words with their
// bytes reversed: 0x7380166f becomes 0x6f168073. The swap undoes itself, so both directions use
// it.
uint32_t Bswap(uint32_t v) { return __builtin_bswap32(v); }

int ToCoprocessor(__sm3_ccp_digest_ctx *ccp, const sm3_ctx_t *sw) {
  if (sw->num > 64) {
    SWITCH_LOG("Invalid sw_ctx num %u\n", sw->num);
    return kEinval;
  }
  for (int i = 0; i < 8; ++i) {
    uint32_t w = Bswap(sw->digest[i]);
    std::memcpy(ccp->state + 4 * i, &w, 4);
  }
  if (sw->num > 0) {
    if (ccp->buffer == nullptr) {
      SWITCH_LOG("Invalid sw_ctx num %u\n", sw->num);
      return kEinval;
    }
    std::memcpy(ccp->buffer, sw->block, sw->num);
  }
  // The two counts stay separate: total_bits covers whole hashed blocks only. With nblocks 3 and
  // num 10, total_bits becomes 1536 and the 10 pending bytes show only in buffered.
  ccp->buffered = sw->num;
  ccp->total_bits = sw->nblocks * 512;
  // Once a block has been hashed, the copied state must be continued, so the stream is no longer
  // at its first block.
  if (ccp->total_bits != 0) ccp->first_block = 0;
  return 0;
}

int ToSoftware(QLX_SM3_DIGEST_CTX *ctx, __sm3_ccp_digest_ctx *ccp, sm3_ctx_t *sw) {
  if (ccp->buffered > QLX_SM3_CCP_BUFFER_SIZE) {
    // A damaged record would make the feed below read past the buffer.
    SWITCH_LOG("Invalid sm3_ctx %p ccp_ctx %p sw_ctx %p\n", static_cast<void *>(ctx),
            static_cast<void *>(ccp), static_cast<void *>(sw));
    return kEinval;
  }
  // With no block hashed yet, the driver state is not taken over and the software digest keeps the
  // value it has.
  if (ccp->total_bits != 0) {
    for (int i = 0; i < 8; ++i) {
      uint32_t w;
      std::memcpy(&w, ccp->state + 4 * i, 4);
      sw->digest[i] = Bswap(w);
    }
  }
  sw->nblocks = ccp->total_bits / 512;
  // The digest, block count and empty block must be in place before the feed below, which
  // continues from them. Pending bytes go through the software update, not a plain copy, so that a
  // whole block among them is hashed and counted.
  sw->num = 0;
  if (ccp->buffered == 0) return 0;
  ctx->accel_meth = QLX_ACCEL_SW;  // so the software update does not switch again
  if (qlx_sw_sm3_digest_update(ctx, ccp->buffer, ccp->buffered) != 0) {
    SWITCH_LOG("Invalid sm3_ctx %p ccp_ctx %p sw_ctx %p\n", static_cast<void *>(ctx),
            static_cast<void *>(ccp), static_cast<void *>(sw));
    return kEinval;
  }
  // Cleared only after the software side has taken the bytes, so they are not held as pending by
  // both sides.
  ccp->buffered = 0;
  return 0;
}

}  // namespace

extern "C" QLX_EXPORT int qlx_sm3_switch_ctx(QLX_SM3_DIGEST_CTX *ctx, int target) {
  if (ctx == nullptr || ctx->ccp_ctx == nullptr || ctx->sw_ctx == nullptr) {
    SWITCH_LOG("Invalid sm3_ctx %p ccp_ctx %p sw_ctx %p\n", static_cast<void *>(ctx),
            ctx ? ctx->ccp_ctx : nullptr, ctx ? ctx->sw_ctx : nullptr);
    return kEinval;
  }
  // Either the stream is already on the target or no engine has been chosen yet, so there is no
  // state to move.
  if (ctx->accel_meth == target || ctx->accel_meth == QLX_ACCEL_NONE) return 0;
  auto *ccp = static_cast<__sm3_ccp_digest_ctx *>(ctx->ccp_ctx);
  auto *sw = static_cast<sm3_ctx_t *>(ctx->sw_ctx);
  // This path leaves accel_meth as it was; recording the new engine is left to the caller.
  if (target == QLX_ACCEL_CCP) return ToCoprocessor(ccp, sw);
  if (target == QLX_ACCEL_SW) {
    // A forced software stream already has its state in sw_ctx; copying the driver's state over it
    // would lose data.
    if (ctx->accel_meth == QLX_ACCEL_SW_FORCED) return 0;
    return ToSoftware(ctx, ccp, sw);
  }
  SWITCH_LOG("Invalid method %d\n", target);
  return kEinval;
}
