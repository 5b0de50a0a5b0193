// sha2_ccp.cpp - the co-processor SHA-2 driver (contract in sha2_ccp.h).
//
// One run, on a queue held for the whole call: [state load] SHA commands
// [state save], the chaining value staying in the queue's hash LSB slot
// (and the next one, for SHA-512's 64 bytes) between chunks. The data area
// is the start of the queue's own DMA area, the staging area its last 64
// bytes.
#include <openssl/crypto.h>

#include <cstring>

#include "ccp/alg/sha2/sha2_ccp.h"
#include "ccp/async/ccp_async.h"
#include "ccp/ccp_desc.h"
#include "ccp/ccp_doorbell.h"
#include "ccp/ccp_queue_pool.h"
#include "foundation/dma_copy.h"
#include "foundation/log.h"
#include "foundation/mig_state.h"
#include "foundation/obj_pool.h"
#include "qlx_ccp.h"

namespace {

constexpr int kEinval = -22, kEnomem = -12, kEnodev = -19;
constexpr uint64_t kUnit = 512;  // a run's data are whole units (64- and 128-byte blocks)
constexpr uint64_t kMaxBytes = (uint64_t{1} << 45) - 1;  // 2^48 - 1 bits

// Init's error lines carry the exported function's name.
#define INIT_LOG(...) \
  qlx_log_site(&g_qlx_log_level, QLX_LOG_ERR, "qlx_ccp_sha2_digest_init", __LINE__, __VA_ARGS__)

__sha2_ccp_digest_ctx *Driver(const QLX_SHA2_DIGEST_CTX *ctx) {
  if (ctx == nullptr) return nullptr;
  auto *c = static_cast<__sha2_ccp_digest_ctx *>(ctx->ctx);
  return c != nullptr && c->magic == QLX_SHA2_CCP_MAGIC && c->buffer != nullptr ? c : nullptr;
}

uint32_t StateBytes(const __sha2_ccp_digest_ctx *c) { return c->type == CCP_SHA2_TYPE_512 ? 64u : 32u; }

void DmaCopy(void *dst, const void *src, size_t n) {
  if (n != 0) (void)qlx_dma_memcpy(dst, src, n);
}

// The run on one held queue: its areas, and the ring-wrap note of the lap
// step.
struct Run {
  ccp_cmd_queue *q;
  uint8_t *data;
  uint8_t *staging;
  uint64_t half;
  bool wrapped = false;

  explicit Run(ccp_cmd_queue *queue)
      : q(queue), data(reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(queue->usr_va))),
        staging(data + queue->usr_half_size - 64), half(queue->usr_half_size) {}
  // Whole units a SHA command of an update may carry; 0 below 64 + 512.
  uint64_t Capacity() const { return half < 64 + kUnit ? 0 : (half - 64) & ~(kUnit - 1); }
  void Note() {
    if (q->ring_idx == 0) wrapped = true;
  }
  void Pass(uint32_t to_lsb, uint32_t len) {
    ccp_passthru_param p = {};
    const uint64_t lsb = static_cast<uint64_t>(static_cast<uint32_t>(q->lsb_hash_slot)) * 32u;
    p.src = to_lsb ? reinterpret_cast<uintptr_t>(staging) : lsb;
    p.dst = to_lsb ? lsb : reinterpret_cast<uintptr_t>(staging);
    p.len = len;
    p.to_lsb = to_lsb;
    (void)q->ccp->actions->passthru(&p, q, 0, 0);
    Note();
  }
  void Sha(const uint8_t *src, uint64_t len, uint32_t init, uint32_t eom, uint64_t bits, uint32_t type) {
    (void)q->ccp->actions->sha(q, src, static_cast<uint32_t>(len), init, eom, bits, type);
    Note();
  }
  // Doorbell, drain wait and lap step; 0 or the wait's -1.
  int Ring() {
    (void)ccp_crypto_run(q);
    const int rc = ccp_check_queue_busy_simple(q);
    if (rc != 0) return rc;
    if (wrapped) ccp_vq_lap_bump(q->vq_idx);
    wrapped = false;
    return 0;
  }
};

int Init(QLX_SHA2_DIGEST_CTX *ctx, ccp_sha2_type type) {
  if (type == CCP_SHA2_TYPE_256) {
    if (qlx_find_crypto_alg(CCP_SHA2_256) == 0) {
      INIT_LOG("SHA2-256 is not supported\n");
      return kEinval;
    }
  } else if (type == CCP_SHA2_TYPE_512) {
    if (qlx_find_crypto_alg(CCP_SHA2_512) == 0) {
      INIT_LOG("SHA2-512 is not supported\n");
      return kEinval;
    }
  } else {
    INIT_LOG("Unknown sha2 type %d\n", static_cast<int>(type));
    return kEinval;
  }
  if (qlx_migrate_in_progress() == 0 && (__atomic_load_n(&qlx_ccp_state, __ATOMIC_ACQUIRE) & 0xFF) != 2)
    return -1;
  if (ctx == nullptr) return kEinval;
  auto *c = static_cast<__sha2_ccp_digest_ctx *>(ctx->ctx);
  if (c == nullptr) {
    c = static_cast<__sha2_ccp_digest_ctx *>(mem_pool_alloc(sizeof(__sha2_ccp_digest_ctx)));
    if (c == nullptr) return kEnomem;
    for (auto &a : c->actx) a = nullptr;
    c->buffer = static_cast<uint8_t *>(mem_pool_alloc(QLX_SHA2_CCP_BUFFER_SIZE));
    if (c->buffer == nullptr) {
      mem_pool_free(c);
      return kEnomem;
    }
    ctx->ctx = c;
  }
  c->first_block = 1;
  c->buffered = 0;
  c->magic = QLX_SHA2_CCP_MAGIC;
  c->total_bits = 0;
  c->type = static_cast<uint32_t>(type);
  ctx->async = 0;
  ctx->vq_idx = -1;
  ctx->reserved = 0;
  return 0;
}

// The device part of update: B buffered and |len| new bytes, of which the
// whole units T go to the engine and the tail R stays buffered.
// A queue for one run; NULL (logged) when none can be taken at all.
ccp_cmd_queue *TakeQueue(const char *who) {
  ccp_cmd_queue *q = ccp_get_queue();
  if (q == nullptr) QLX_LOG(QLX_LOG_ERR, "%s: no co-processor queue can be taken\n", who);
  return q;
}

int UpdateRun(__sha2_ccp_digest_ctx *c, const uint8_t *data, size_t len) {
  ccp_cmd_queue *q = TakeQueue("sha2 update");
  if (q == nullptr) return kEnodev;
  Run r(q);
  const uint64_t cap = r.Capacity(), b = c->buffered, rest = (b + len) % kUnit, t = b + len - rest;
  const uint32_t s = StateBytes(c);
  if (cap < QLX_SHA2_CCP_BUFFER_SIZE) {
    ccp_put_queue(r.q);
    return kEnomem;
  }
  if (c->total_bits != 0) {
    DmaCopy(r.staging, c->state, s);
    r.Pass(1, s);
  }
  DmaCopy(r.data, c->buffer, b);
  if (rest != 0) std::memcpy(c->buffer, data + len - rest, rest);
  c->buffered = static_cast<uint32_t>(rest);
  c->total_bits += 8 * t;
  // The input's share of the units: its first len - R bytes (the R tail
  // bytes are in the buffer now), the first chunk behind the buffered ones.
  const uint64_t input = len - rest;
  uint64_t first = t < cap ? t : cap;
  DmaCopy(r.data + b, data, first - b);
  r.Sha(r.data, first, c->first_block, 0, 0, c->type);
  int rc = 0;
  for (uint64_t done = first - b; done < input;) {
    rc = r.Ring();
    if (rc != 0) break;
    const uint64_t n = input - done < cap ? input - done : cap;
    DmaCopy(r.data, data + done, n);
    r.Sha(r.data, n, 0, 0, 0, c->type);
    done += n;
  }
  if (rc == 0) {
    r.Pass(0, s);
    rc = r.Ring();
  }
  if (rc == 0) {
    DmaCopy(c->state, r.staging, s);
    c->first_block = 0;
  }
  ccp_put_queue(r.q);
  return rc;
}

int Update(QLX_SHA2_DIGEST_CTX *ctx, const uint8_t *data, size_t len) {
  if (ctx == nullptr || ctx->ctx == nullptr || data == nullptr || len == 0) return kEinval;
  __sha2_ccp_digest_ctx *c = Driver(ctx);
  if (c == nullptr || c->buffered > QLX_SHA2_CCP_BUFFER_SIZE) return kEinval;
  if (c->buffered + static_cast<uint64_t>(len) <= QLX_SHA2_CCP_BUFFER_SIZE) {
    std::memcpy(c->buffer + c->buffered, data, len);
    c->buffered += static_cast<uint32_t>(len);
    return 0;
  }
  const uint64_t used = c->total_bits / 8 + c->buffered;
  if (used > kMaxBytes || len > kMaxBytes - used) return kEinval;
  return UpdateRun(c, data, len);
}

int Final(QLX_SHA2_DIGEST_CTX *ctx, uint8_t *md) {
  __sha2_ccp_digest_ctx *c = Driver(ctx);
  if (c == nullptr || md == nullptr || c->buffered > QLX_SHA2_CCP_BUFFER_SIZE) return kEinval;
  ccp_cmd_queue *q = TakeQueue("sha2 final");
  if (q == nullptr) return kEnodev;
  Run r(q);
  const uint32_t s = StateBytes(c);
  if (r.half < 64 || c->buffered > r.half - 64) {
    ccp_put_queue(r.q);
    return kEnomem;
  }
  if (c->total_bits != 0) {
    DmaCopy(r.staging, c->state, s);
    r.Pass(1, s);
  }
  DmaCopy(r.data, c->buffer, c->buffered);
  c->total_bits += 8ull * c->buffered;
  r.Sha(r.data, c->buffered, c->first_block, 1, c->total_bits, c->type);
  r.Pass(0, s);
  const int rc = r.Ring();
  if (rc == 0) {
    DmaCopy(md, r.staging, s);
    c->total_bits = 0;
    c->buffered = 0;
    c->first_block = 1;
  }
  ccp_put_queue(r.q);
  return rc;
}

int Dup(QLX_SHA2_DIGEST_CTX *dst, const QLX_SHA2_DIGEST_CTX *src) {
  if (dst == nullptr) return kEinval;
  const __sha2_ccp_digest_ctx *s = Driver(src);
  if (s == nullptr || s->buffered > QLX_SHA2_CCP_BUFFER_SIZE) return kEinval;
  auto *d = static_cast<__sha2_ccp_digest_ctx *>(mem_pool_alloc(sizeof(__sha2_ccp_digest_ctx)));
  if (d == nullptr) return kEnomem;
  auto *buf = static_cast<uint8_t *>(mem_pool_alloc(QLX_SHA2_CCP_BUFFER_SIZE));
  if (buf == nullptr) {
    mem_pool_free(d);
    return kEnomem;
  }
  *d = *s;
  for (auto &a : d->actx) a = nullptr;
  std::memcpy(buf, s->buffer, s->buffered);
  d->buffer = buf;
  dst->ctx = d;
  return 0;
}

int Cleanup(QLX_SHA2_DIGEST_CTX *ctx) {
  __sha2_ccp_digest_ctx *c = Driver(ctx);
  if (c == nullptr) return kEinval;
  for (auto &a : c->actx) {
    if (a != nullptr) (void)ccp_release_async_ctx(a);
    a = nullptr;
  }
  ctx->reserved = 0;
  OPENSSL_cleanse(c->buffer, QLX_SHA2_CCP_BUFFER_SIZE);
  mem_pool_free(c->buffer);
  c->buffer = nullptr;
  OPENSSL_cleanse(c, sizeof *c);
  mem_pool_free(c);
  ctx->ctx = nullptr;
  return 0;
}

}  // namespace

extern "C" int qlx_ccp_sha2_digest_init(QLX_SHA2_DIGEST_CTX *ctx, ccp_sha2_type type) { return Init(ctx, type); }

extern "C" int qlx_ccp_sha2_digest_update(QLX_SHA2_DIGEST_CTX *ctx, const uint8_t *data, size_t len) {
  return Update(ctx, data, len);
}

extern "C" int qlx_ccp_sha2_digest_final(QLX_SHA2_DIGEST_CTX *ctx, uint8_t *md) { return Final(ctx, md); }

extern "C" int qlx_ccp_sha2_digest_dupctx(QLX_SHA2_DIGEST_CTX *dst, const QLX_SHA2_DIGEST_CTX *src) {
  return Dup(dst, src);
}

extern "C" int qlx_ccp_sha2_digest_cleanup(QLX_SHA2_DIGEST_CTX *ctx) { return Cleanup(ctx); }
