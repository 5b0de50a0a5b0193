// Multi-lane SM3 and SM3-HMAC operations over arrays of lane states, and
// the choice of compression kernel by lane count. Contracts in
// include/qlx_sm3.h; lanes must be in step (the first lane's counters
// stand for all).
#include <cstring>

#include "foundation/log.h"
#include "soft/sm3/sm3_internal.h"

namespace {

using namespace qlx::sm3;

constexpr int kEinval = -22;
// Sizes the per-lane pointer arrays on the stack below, so it must cover the largest count that
// LaneCountOk accepts.
constexpr uint16_t kMaxLanes = 16;

// Zero passes here, but QLX_SM3_CHECK_LANES returns before asking. Counts such as 5 or 12 are
// refused because no kernel or slicing exists for them.
bool LaneCountOk(uint16_t n) { return n <= 4 || n == 8 || n == 16; }

// The kernels for 8 and 16 lanes need AVX2 and AVX-512F/BW; where they are
// missing, the same lanes go through narrower kernels in slices.
void Compress8(uint32_t *const *d, const uint8_t *const *p, uint64_t blocks) {
  if (CpuHasAvx2()) {
    sm3_compress_blocks_8parl(d, p, blocks);
  } else {
    sm3_compress_blocks_4parl(d, p, blocks);
    sm3_compress_blocks_4parl(d + 4, p + 4, blocks);
  }
}

void Compress16(uint32_t *const *d, const uint8_t *const *p, uint64_t blocks) {
  if (CpuHasAvx512fBw()) {
    sm3_compress_blocks_16parl(d, p, blocks);
  } else {
    // Each half chooses its kernel again, so without AVX2 sixteen lanes end up as four 4-lane
    // passes.
    Compress8(d, p, blocks);
    Compress8(d + 8, p + 8, blocks);
  }
}

// 1 to 3 lanes: a 4-lane pass with scratch lanes that read the first real
// lane's input and write into scratch chaining values that are dropped.
void CompressFew(uint32_t *const *d, const uint8_t *const *p, uint64_t blocks, uint32_t lanes) {
  // With lanes = 2, rows 0 and 1 hold the real chaining values, while rows 2 and 3 start at zero
  // and their results are never copied back.
  uint32_t scratch[4][8] = {};
  uint32_t *dd[4];
  const uint8_t *pp[4];
  for (uint32_t i = 0; i < 4; ++i) {
    if (i < lanes) {
      std::memcpy(scratch[i], d[i], 32);
      pp[i] = p[i];
    } else {
      // The kernel reads through all four pointers, so a spare lane needs an address that is
      // readable for the full block count; lane 0's input is.
      pp[i] = p[0];
    }
    dd[i] = scratch[i];
  }
  sm3_compress_blocks_4parl(dd, pp, blocks);
  for (uint32_t i = 0; i < lanes; ++i) std::memcpy(d[i], scratch[i], 32);
}

// Pointers to each lane's chaining value.
void Digests(sm3_ctx_t *const *ctx, uint16_t n, uint32_t **out) {
  for (uint16_t i = 0; i < n; ++i) out[i] = ctx[i]->digest;
}

// Compresses the one buffered block of each lane. It leaves nblocks and num alone, so callers keep
// those counters themselves.
void CompressBlocksOfState(sm3_ctx_t *const *ctx, uint16_t n) {
  uint32_t *d[kMaxLanes];
  const uint8_t *p[kMaxLanes];
  Digests(ctx, n, d);
  for (uint16_t i = 0; i < n; ++i) p[i] = ctx[i]->block;
  qlx_sm3_compress_blocks(d, p, 1, n);
}

// Tops up a partly filled block, compresses whole blocks straight from the input, then buffers the
// tail. With 60 bytes pending and len = 100, 4 bytes complete the block, 64 go directly to the
// kernel and 32 stay buffered.
int UpdateOps(sm3_ctx_t **ctx, const uint8_t **data, size_t len, uint16_t n) {
  const uint8_t *p[kMaxLanes];
  // Advancing this copy past the fill bytes leaves the caller's pointer array unchanged.
  for (uint16_t i = 0; i < n; ++i) p[i] = data[i];
  const uint32_t pending = ctx[0]->num;
  if (pending != 0) {
    const size_t fill = 64 - pending;
    // The comparison is strict: input that exactly fills the block is compressed at once. That
    // keeps num within 0..63 between calls, which FinalOps needs for its 0x80 byte.
    if (len < fill) {
      for (uint16_t i = 0; i < n; ++i) {
        std::memcpy(ctx[i]->block + pending, p[i], len);
        ctx[i]->num = pending + static_cast<uint32_t>(len);
      }
      return 0;
    }
    for (uint16_t i = 0; i < n; ++i) {
      std::memcpy(ctx[i]->block + pending, p[i], fill);
      ctx[i]->nblocks++;
      p[i] += fill;
    }
    CompressBlocksOfState(ctx, n);
    len -= fill;
  }
  const uint64_t nb = len / 64;
  if (nb != 0) {
    uint32_t *d[kMaxLanes];
    Digests(ctx, n, d);
    qlx_sm3_compress_blocks(d, p, nb, n);
  }
  const size_t r = len % 64;
  for (uint16_t i = 0; i < n; ++i) {
    ctx[i]->nblocks += nb;
    // Stored even when r is 0, since this is what resets the pending count after a filled block
    // was compressed above.
    ctx[i]->num = static_cast<uint32_t>(r);
    if (r != 0) std::memcpy(ctx[i]->block, p[i] + nb * 64, r);
  }
  return 0;
}

// Pads, appends the message length and writes each digest in big-endian order. The context is left
// with its final chaining value and a changed num, so it needs InitOps before another message.
int FinalOps(sm3_ctx_t **ctx, uint8_t **md, uint16_t n) {
  const uint32_t pending = ctx[0]->num;
  // Taken before padding changes num: one block plus 36 pending bytes gives (64 + 36) * 8 = 800
  // bits.
  const uint64_t bits = (ctx[0]->nblocks * 64 + pending) * 8;
  for (uint16_t i = 0; i < n; ++i) {
    ctx[i]->block[pending] = 0x80;
    ctx[i]->num = pending + 1;
    std::memset(ctx[i]->block + pending + 1, 0, 63 - pending);
  }
  // The length occupies bytes 56..63. With 55 pending, 0x80 lands in byte 55 and the length still
  // fits; with 56 it does not, so this block goes out first and the length gets a block of its
  // own.
  if (pending >= 56) {
    CompressBlocksOfState(ctx, n);
    for (uint16_t i = 0; i < n; ++i) std::memset(ctx[i]->block, 0, 56);
  }
  for (uint16_t i = 0; i < n; ++i) StoreBe64(ctx[i]->block + 56, bits);
  CompressBlocksOfState(ctx, n);
  for (uint16_t i = 0; i < n; ++i)
    for (int k = 0; k < 8; ++k) StoreBe32(md[i] + 4 * k, ctx[i]->digest[k]);
  return 0;
}

int InitOps(sm3_ctx_t **ctx, uint16_t n) {
  for (uint16_t i = 0; i < n; ++i) {
    std::memcpy(ctx[i]->digest, kIv, sizeof kIv);
    ctx[i]->nblocks = 0;
    std::memset(ctx[i]->block, 0, sizeof ctx[i]->block);
    ctx[i]->num = 0;
  }
  return 0;
}

}  // namespace

extern "C" {

void qlx_sm3_compress_blocks(uint32_t *const *digests, const uint8_t *const *data, uint64_t blocks,
                             uint32_t lanes) {
  // The kernel loop tests --blocks after its first pass, so a zero count would wrap around instead
  // of stopping.
  if (blocks == 0) return;  // the kernels compress at least one block
  switch (lanes) {
    case 16: Compress16(digests, data, blocks); break;
    case 8: Compress8(digests, data, blocks); break;
    case 4: sm3_compress_blocks_4parl(digests, data, blocks); break;
    case 1: case 2: case 3: CompressFew(digests, data, blocks, lanes); break;
    default: QLX_LOG(QLX_LOG_ERR, "nops = %u, invalid\n", lanes); break;
  }
}

// Returns from the function that uses it: zero lanes count as success with nothing done, an
// unsupported count gives kEinval.
#define QLX_SM3_CHECK_LANES(n)                                                              \
  do {                                                                                      \
    if ((n) == 0) return 0;                                                                 \
    if (!LaneCountOk(n)) {                                                                  \
      QLX_LOG(QLX_LOG_ERR, "nr_ops = %u, should be 16, 8, 4, or less than 4.\n", unsigned{n}); \
      return kEinval;                                                                       \
    }                                                                                       \
  } while (0)

QLX_EXPORT int qlx_avx_sm3_init_ops(sm3_ctx_t **ctx, uint16_t nr_ops) {
  QLX_SM3_CHECK_LANES(nr_ops);
  return InitOps(ctx, nr_ops);
}

QLX_EXPORT int qlx_avx_sm3_update_ops(sm3_ctx_t **ctx, const uint8_t **data, size_t len, uint16_t nr_ops) {
  // Tested ahead of the lane count, so an empty update returns 0 whatever nr_ops is.
  if (len == 0) return 0;
  QLX_SM3_CHECK_LANES(nr_ops);
  return UpdateOps(ctx, data, len, nr_ops);
}

QLX_EXPORT int qlx_avx_sm3_final_ops(sm3_ctx_t **ctx, uint8_t **md, uint16_t nr_ops) {
  QLX_SM3_CHECK_LANES(nr_ops);
  return FinalOps(ctx, md, nr_ops);
}

// Only the inner hash advances here; it must already have absorbed the key ^ 0x36 block.
QLX_EXPORT int qlx_avx_sm3_hmac_update_ops(sm3_hmac_ctx_t **ctx, const uint8_t **data, size_t len,
                                           uint16_t nr_ops) {
  if (len == 0) return 0;
  QLX_SM3_CHECK_LANES(nr_ops);
  sm3_ctx_t *inner[kMaxLanes];
  for (uint16_t i = 0; i < nr_ops; ++i) inner[i] = &ctx[i]->ctx;
  return UpdateOps(inner, data, len, nr_ops);
}

// Finishes the inner hash, then reuses the same contexts for the outer one over key ^ 0x5C and the
// inner digest. The key block stays in its 0x5C form afterwards, so a second call would flip it
// back to 0x36.
QLX_EXPORT int qlx_avx_sm3_hmac_final_ops(sm3_hmac_ctx_t **ctx, uint8_t **md, uint16_t nr_ops) {
  QLX_SM3_CHECK_LANES(nr_ops);
  sm3_ctx_t *s[kMaxLanes];
  const uint8_t *keys[kMaxLanes];
  const uint8_t *inner[kMaxLanes];
  for (uint16_t i = 0; i < nr_ops; ++i) {
    s[i] = &ctx[i]->ctx;
    for (uint8_t &b : ctx[i]->key_block) b ^= 0x6A;  // key ^ 0x36 -> key ^ 0x5C
    keys[i] = ctx[i]->key_block;
    inner[i] = md[i];
  }
  FinalOps(s, md, nr_ops);  // inner digests, md as scratch
  InitOps(s, nr_ops);
  UpdateOps(s, keys, 64, nr_ops);
  // Copies the 32 inner digest bytes into the block buffers, so the last FinalOps can overwrite
  // md. The outer message is 64 + 32 = 96 bytes.
  UpdateOps(s, inner, 32, nr_ops);
  return FinalOps(s, md, nr_ops);
}

}  // extern "C"
