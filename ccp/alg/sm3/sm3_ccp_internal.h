// sm3_ccp_internal.h - what the SM3 driver's files share: the asynchronous
// request record, the DMA region of a synchronous run, the command writers
// with their ring-wrap note, and the logging and statistics helpers.
#ifndef QLX_CCP_ALG_SM3_SM3_CCP_INTERNAL_H
#define QLX_CCP_ALG_SM3_SM3_CCP_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "azn.h"
#include "ccp/alg/sm3/sm3_ccp.h"
#include "ccp/alg/sm3/sm3_ccp_ctx.h"
#include "ccp/async/ccp_async.h"
#include "ccp/ccp_desc.h"
#include "ccp/ccp_dev.h"
#include "foundation/dma_copy.h"
#include "foundation/log.h"
#include "qlx_sm3.h"
#include "qlx_stats.h"

namespace qlx::ccp::sm3 {

inline constexpr int kEinval = -22, kEnomem = -12, kEagain = -11, kEbusy = -16,
                     kEtimedout = -110, kEnodev = -19;
inline constexpr uint32_t kStateBytes = 32;  // the chaining value
inline constexpr uint32_t kTrailer = 64;     // state area + unused 32 bytes
inline constexpr uint32_t kBlock = 64;
inline constexpr uint32_t kNoPos = 0xFFFFFFFFu;

// sm3_async_ctx: the SM3 request record, the first 48 bytes of the
// asynchronous context's algorithm record (release zeroes them). The
// scheduler samples input_len at byte 24. |more| is 1 on a piece of an
// update chain after which the finish queues the next piece (input and
// input_len then already name the bytes left).
struct sm3_async_ctx {
  uint32_t more;
  uint32_t pad;
  QLX_SM3_DIGEST_CTX *ctx;
  const uint8_t *input;
  uint64_t input_len;
  uint8_t *md;
  int32_t data_len;  // data-area length = offset of the state area
  int32_t pad2;
};
static_assert(sizeof(sm3_async_ctx) == CCP_ASYNC_SM_REC, "record size");
static_assert(offsetof(sm3_async_ctx, input_len) == CCP_ASYNC_SM3_LEN_OFF, "sampled length");

inline sm3_async_ctx *Record(ccp_async_ctx *a) { return static_cast<sm3_async_ctx *>(a->algo_ctx); }

// The driver context of |ctx| when it carries the SM3 tag, else nullptr.
inline __sm3_ccp_digest_ctx *Driver(const QLX_SM3_DIGEST_CTX *ctx) {
  auto *c = static_cast<__sm3_ccp_digest_ctx *>(ctx->ccp_ctx);
  return c != nullptr && c->magic == QLX_SM3_CCP_MAGIC ? c : nullptr;
}

// Copies into or out of DMA memory.
inline void DmaCopy(void *dst, const void *src, size_t n) {
  if (n != 0) (void)qlx_dma_memcpy(dst, src, n);
}

// The largest whole-block data area of an asynchronous request: its DMA
// bytes (data area + 64) must stay below the smallest vq slot, which the
// scheduler requires of every context. 0 when the slots are too small.
inline uint64_t AsyncCap() {
  const uint64_t slot = __atomic_load_n(&vq_dma_mem_min_slot_size, __ATOMIC_RELAXED);
  return slot < kTrailer + 1 ? 0 : (slot - kTrailer - 1) & ~uint64_t{kBlock - 1};
}

// The 64-byte padding block of a message of |bits| whole-block bits.
inline void PaddingBlock(uint8_t *p, uint64_t bits) {
  std::memset(p, 0, kBlock);
  p[0] = 0x80;
  for (int i = 0; i < 8; ++i) p[56 + i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
}

// Ring position (low 32 bits of the device address) of |q|'s next entry:
// the end of a submission after its last write.
inline uint32_t NextPos(const ccp_cmd_queue *q) {
  return static_cast<uint32_t>(q->ring_idx & CCP_RING_MASK) * CCP_DESC_SIZE +
         static_cast<uint32_t>(q->ring_iova);
}

// Commands: each notes in |*wrapped| when it left the ring index at 0.
uint32_t WriteLoad(ccp_cmd_queue *q, const uint8_t *state_area, bool *wrapped);
uint32_t WriteSave(ccp_cmd_queue *q, uint8_t *state_area, uint32_t interrupt, bool *wrapped);
uint32_t WriteSm3(ccp_cmd_queue *q, const uint8_t *src, uint32_t len, uint32_t init, uint32_t eom,
                  uint64_t bits, bool *wrapped);

// Logging under the exported function's name.
#define SM3_LOG(func, ...) qlx_log_site(&g_qlx_log_level, QLX_LOG_ERR, func, __LINE__, __VA_ARGS__)

inline bool MonitorOn() { return __atomic_load_n(&g_qlm_monitor, __ATOMIC_RELAXED) != 0; }
inline int Report(const char *func, int rc) {
  if (MonitorOn()) (void)qlm_add_failure_status_info(func, rc);
  return rc;
}

// Moves a stream that last ran in software (accel_meth 2 or 3) into the
// driver context; 0, or the switch's result ("Switch context failed"
// under |func|).
inline int TakeOverFromSoftware(QLX_SM3_DIGEST_CTX *ctx, const char *func) {
  if (ctx->accel_meth != QLX_ACCEL_SW && ctx->accel_meth != QLX_ACCEL_SW_FORCED) return 0;
  const int rc = qlx_sm3_switch_ctx(ctx, QLX_ACCEL_CCP);
  if (rc != 0) SM3_LOG(func, "Switch context failed\n");
  return rc;
}

// Asynchronous preparation of update and final (the enqueue half).
[[nodiscard]] int PrepareUpdate(QLX_SM3_DIGEST_CTX *ctx, __sm3_ccp_digest_ctx *c,
                                const uint8_t *data, size_t count);
[[nodiscard]] int PrepareFinal(QLX_SM3_DIGEST_CTX *ctx, __sm3_ccp_digest_ctx *c, uint8_t *md);

}  // namespace qlx::ccp::sm3

#endif
