// The software SM3 front end: qlx_sw_sm3_digest_* keep an sm3_ctx_t in the
// caller's QLX_SM3_DIGEST_CTX (sw_ctx) and drive the row this process
// selected. Contracts are in include/qlx_sm3.h.
#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

#include "foundation/log.h"
#include "soft/sm3/sm3_internal.h"
#include "soft/sm3/sm3_monitor.h"

namespace {

using namespace qlx::sm3;

constexpr int kEinval = -22;
constexpr int kEnomem = -12;

sm3_ctx_t *State(QLX_SM3_DIGEST_CTX *ctx) { return static_cast<sm3_ctx_t *>(ctx->sw_ctx); }

bool StateOnCoprocessor(const QLX_SM3_DIGEST_CTX *ctx) {
  return ctx->accel_meth == QLX_ACCEL_CCP || ctx->accel_meth == QLX_ACCEL_CCP_FORCED;
}

int DigestInit(QLX_SM3_DIGEST_CTX *ctx) {
  if (ctx == nullptr) return kEinval;
  if (ctx->ccp_ctx == nullptr) ctx->accel_meth = QLX_ACCEL_NONE;
  if (ctx->sw_ctx == nullptr) {
    void *s = std::calloc(1, kStateAlloc);
    if (s == nullptr) return kEnomem;
    ctx->sw_ctx = s;
  }
  const PlainOps &ops = PlainSelection();
  return ops.init(State(ctx));
}

// Common head of update and final (logging under the caller's name |func|):
// implicit init, and the move of a stream whose state lies on the
// co-processor. 0 or the failure to return.
int Prepare(QLX_SM3_DIGEST_CTX *ctx, const char *func) {
  if (ctx->sw_ctx == nullptr) {
    int rc = qlx_sw_sm3_digest_init(ctx);
    if (rc != 0) {
      qlx_log_site(&g_qlx_log_level, QLX_LOG_ERR, func, __LINE__, "Init sm3 failed\n");
      return rc;
    }
  }
  if (StateOnCoprocessor(ctx) && qlx_sm3_switch_ctx(ctx, QLX_ACCEL_SW) != 0) {
    qlx_log_site(&g_qlx_log_level, QLX_LOG_ERR, func, __LINE__, "Switch context failed\n");
    return kEinval;
  }
  return 0;
}

void FreeState(void *p, size_t n) {
  OPENSSL_cleanse(p, n);
  std::free(p);
}

}  // namespace

extern "C" {

QLX_EXPORT int qlx_sw_sm3_digest_init(QLX_SM3_DIGEST_CTX *ctx) {
  int rc = DigestInit(ctx);
  MonitorResult("qlx_sw_sm3_digest_init", rc);
  return rc;
}

QLX_EXPORT int qlx_sw_sm3_digest_update(QLX_SM3_DIGEST_CTX *ctx, const void *data, size_t count) {
  MonitorHashBytes(count);
  if (ctx != nullptr && count == 0) {  // nothing to add: the stream stays where it is
    ctx->task_pause = 0;
    return 0;
  }
  int rc;
  if (ctx == nullptr || data == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "Invalid argument: sm3_ctx %p, data %p, count %zd\n", static_cast<void *>(ctx),
            data, static_cast<ssize_t>(count));
    rc = kEinval;
  } else {
    rc = Prepare(ctx, __func__);
    if (rc == 0 && !LengthFits(State(ctx), count)) {
      QLX_LOG(QLX_LOG_ERR, "count %zu, too long.\n", count);
      rc = kEinval;
    } else if (rc == 0) {
      ctx->accel_meth = QLX_ACCEL_SW;
      auto update = __atomic_load_n(&PlainSelection().update, __ATOMIC_RELAXED);
      rc = update(State(ctx), static_cast<const uint8_t *>(data), count);
    }
  }
  if (ctx != nullptr) ctx->task_pause = 0;
  MonitorResult("qlx_sw_sm3_digest_update", rc);
  return rc;
}

QLX_EXPORT int qlx_sw_sm3_digest_final(QLX_SM3_DIGEST_CTX *ctx, uint8_t *md) {
  int rc;
  if (ctx == nullptr || md == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "Invalid argument: sm3_ctx %p, md %p\n", static_cast<void *>(ctx),
            static_cast<void *>(md));
    rc = kEinval;
  } else {
    rc = Prepare(ctx, __func__);
    if (rc == 0) {
      ctx->accel_meth = QLX_ACCEL_SW;
      auto final = __atomic_load_n(&PlainSelection().final, __ATOMIC_RELAXED);
      rc = final(State(ctx), md);
    }
  }
  if (ctx != nullptr) ctx->task_pause = 0;
  MonitorResult("qlx_sw_sm3_digest_final", rc);
  return rc;
}

QLX_EXPORT int qlx_sw_sm3_digest_cleanup(QLX_SM3_DIGEST_CTX *ctx) {
  if (ctx == nullptr || ctx->sw_ctx == nullptr) {
    MonitorResult("qlx_sw_sm3_digest_cleanup", kEinval);
    return kEinval;
  }
  FreeState(ctx->sw_ctx, sizeof(sm3_ctx_t));  // the part a plain state uses
  ctx->sw_ctx = nullptr;
  return 0;
}

// The destination is a fresh context (often a byte copy of the source):
// its sw_ctx is overwritten, never freed, as freeing it would free the
// source's state.
QLX_EXPORT int qlx_sw_sm3_digest_dupctx(QLX_SM3_DIGEST_CTX *dst, QLX_SM3_DIGEST_CTX *src) {
  if (dst == nullptr || src == nullptr || src->sw_ctx == nullptr) return kEinval;
  void *s = std::calloc(1, kStateAlloc);
  if (s == nullptr) return kEnomem;
  std::memcpy(s, src->sw_ctx, sizeof(sm3_ctx_t));
  dst->sw_ctx = s;
  return 0;
}

}  // extern "C"
