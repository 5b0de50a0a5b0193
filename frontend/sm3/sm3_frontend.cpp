// sm3_frontend.cpp - the balanced SM3 interface (include/qlx_sm_frontend.h):
// init, cleanup and copy of the engine parts a context has, and update and
// final through the balanced dispatch on column CCP_SM3.
#include "ccp/alg/sm3/sm3_ccp.h"
#include "foundation/log.h"
#include "frontend/dispatch/dispatch.h"
#include "frontend/dispatch/policy.h"
#include "frontend/lb/lb_balance.h"
#include "qlx_sm3.h"
#include "qlx_sm_frontend.h"

namespace {

struct Sm3Args {
  QLX_SM3_DIGEST_CTX *ctx;
  const void *data;
  size_t len;
  uint8_t *md;
};

int SwUpdate(void *a) {
  auto *r = static_cast<Sm3Args *>(a);
  return qlx_sw_sm3_digest_update(r->ctx, r->data, r->len);
}
int CcpUpdate(void *a) {
  auto *r = static_cast<Sm3Args *>(a);
  return qlx_ccp_sm3_digest_update(r->ctx, r->data, r->len);
}
int SwFinal(void *a) {
  auto *r = static_cast<Sm3Args *>(a);
  return qlx_sw_sm3_digest_final(r->ctx, r->md);
}
int CcpFinal(void *a) {
  auto *r = static_cast<Sm3Args *>(a);
  return qlx_ccp_sm3_digest_final(r->ctx, r->md);
}

// A NULL context: logged under the interface function's name.
bool Null(const QLX_SM3_DIGEST_CTX *ctx, const char *api) {
  if (ctx != nullptr) return false;
  qlx_log_site(&g_qlx_log_level, QLX_LOG_ERR, api, __LINE__, "Invalid sm3_ctx\n");
  return true;
}

}  // namespace

extern "C" {

int qlx_sm3_digest_init(QLX_SM3_DIGEST_CTX *ctx) {
  if (Null(ctx, __func__)) return -22;
  (void)qlx_lb_install_params(QLX_LB_FAMILY_SM3);
  // Only the parts the context has; the engines create them on first use.
  const int r = qlx::fe::RunParts(
      __func__, ctx->ccp_ctx != nullptr, [ctx] { return qlx_ccp_sm3_digest_init(ctx); },
      "CCP sm3 digest init failed\n", ctx->sw_ctx != nullptr, [ctx] { return qlx_sw_sm3_digest_init(ctx); },
      "Software sm3 digest init failed\n");
  if (r != 0) return r;
  ctx->accel_meth = QLX_ACCEL_NONE;
  ctx->task_pause = 0;
  return 0;
}

int qlx_sm3_digest_update(QLX_SM3_DIGEST_CTX *ctx, const void *data, size_t len) {
  if (Null(ctx, __func__)) return -22;
  // Nothing to add: a no-op that leaves the stream on its engine (the
  // balancer would send a zero length to software and mark the stream so).
  // An outstanding asynchronous request is still collected.
  if (len == 0 && ctx->task_pause == 0) return 0;
  Sm3Args args{ctx, data, len, nullptr};
  return qlx::fe::Dispatch(qlx::fe::Member(qlx::fe::MemberId::kSm3Update),
                           qlx::fe::CallOn(ctx, CCP_SM3, len, &args, SwUpdate, CcpUpdate, qlx_ccp_sm3_digest_update_finish));
}

int qlx_sm3_digest_final(QLX_SM3_DIGEST_CTX *ctx, uint8_t *md) {
  if (Null(ctx, __func__)) return -22;
  Sm3Args args{ctx, nullptr, 0, md};
  return qlx::fe::Dispatch(qlx::fe::Member(qlx::fe::MemberId::kSm3Final),
                           qlx::fe::CallOn(ctx, CCP_SM3, 0, &args, SwFinal, CcpFinal, qlx_ccp_sm3_digest_final_finish));
}

int qlx_sm3_digest_cleanup(QLX_SM3_DIGEST_CTX *ctx) {
  if (Null(ctx, __func__)) return -22;
  ctx->accel_meth = QLX_ACCEL_NONE;
  return qlx::fe::RunParts(
      __func__, ctx->ccp_ctx != nullptr, [ctx] { return qlx_ccp_sm3_digest_cleanup(ctx); },
      "CCP sm3 digest cleanup failed\n", ctx->sw_ctx != nullptr, [ctx] { return qlx_sw_sm3_digest_cleanup(ctx); },
      "Software sm3 digest cleanup failed\n");
}

int qlx_sm3_digest_dupctx(QLX_SM3_DIGEST_CTX *dst, QLX_SM3_DIGEST_CTX *src) {
  if (src == nullptr) return 0;
  if (Null(dst, __func__)) return -22;
  return qlx::fe::RunParts(
      __func__, src->sw_ctx != nullptr, [&] { return qlx_sw_sm3_digest_dupctx(dst, src); },
      "Dup sw sm3 digest error with %d\n", src->ccp_ctx != nullptr,
      [&] { return qlx_ccp_sm3_digest_dupctx(dst, src); }, "Dup ccp sm3 digest error with %d\n");
}

}  // extern "C"
