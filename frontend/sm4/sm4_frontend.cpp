// sm4_frontend.cpp - the balanced SM4 interface (include/qlx_sm_frontend.h):
// context set-up and release by policy, and do_cipher through the balanced
// dispatch on the context's mode column.
#include "ccp/alg/sm4/ccp_sm4.h"
#include "foundation/log.h"
#include "frontend/dispatch/dispatch.h"
#include "frontend/dispatch/policy.h"
#include "frontend/lb/lb_balance.h"
#include "qlx_config.h"
#include "qlx_sm4.h"
#include "qlx_sm_frontend.h"

namespace {

// Packs one do_cipher call behind a single void pointer, so that Sw and Ccp share one signature
// and either engine can be started from the same record.
struct Sm4Args {
  QLX_SM4_CIPHER_CTX *ctx;
  uint8_t *out;
  uint8_t *iv;
  const uint8_t *in;
  size_t len;
};

int Sw(void *a) {
  auto *r = static_cast<Sm4Args *>(a);
  return qlx_sw_sm4_cipher_do_cipher(r->ctx, r->out, r->iv, r->in, r->len);
}
int Ccp(void *a) {
  auto *r = static_cast<Sm4Args *>(a);
  return qlx_ccp_sm4_cipher_do_cipher(r->ctx, r->out, r->iv, r->in, r->len);
}

}  // namespace

extern "C" {

// Both engines receive mode in the front-end numbering; only ctx->algo holds the translated id.
int qlx_sm4_cipher_init(QLX_SM4_CIPHER_CTX *ctx, const uint8_t *key, int mode, int enc) {
  if (ctx == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "Invalid sm4_ctx\n");
    return -22;
  }
  const int policy = get_qlx_balance_policy();
  (void)qlx_lb_install_params(QLX_LB_FAMILY_SM4);
  const auto ccp = [&] { return qlx_ccp_sm4_cipher_init(ctx, key, mode, enc); };
  const int r = qlx::fe::RunParts(
      __func__, qlx::fe::PolicyHasCcp(policy), [&] { return qlx::fe::CcpPart("qlx_sm4_cipher_init", ccp); },
      "CCP sm4 cipher init failed\n", qlx::fe::PolicyHasSw(policy),
      [&] { return qlx_sw_sm4_cipher_init(ctx, key, static_cast<unsigned>(mode), static_cast<unsigned>(enc)); },
      "Software sm4 cipher init failed\n");
  // A failed set-up leaves algo, accel_meth and task_pause as they were, so a context zeroed
  // beforehand keeps algo 0 and do_cipher refuses it with -22.
  if (r != 0) return r;
  // For example, CTR is mode 1 and becomes id 10. An unknown mode stores -1, which do_cipher
  // rejects later.
  ctx->algo = qlx_alg_type(static_cast<uint32_t>(mode));
  // With no engine recorded, qlx_sm4_switch_ctx returns early, so no partial-block position from
  // an earlier stream is carried over.
  ctx->accel_meth = QLX_ACCEL_NONE;
  ctx->task_pause = 0;
  return 0;
}

int qlx_sm4_cipher_do_cipher(QLX_SM4_CIPHER_CTX *ctx, uint8_t *out, uint8_t *iv, const uint8_t *in, size_t len) {
  if (ctx == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "Invalid sm4_ctx\n");
    return -22;
  }
  // The SM4 ids are contiguous from ECB 6 to XTS 12, so two comparisons cover all seven modes, GCM
  // 11 included.
  if (ctx->algo < CCP_SM4_ECB || ctx->algo > CCP_SM4_XTS) {
    QLX_LOG(QLX_LOG_ERR, "Invalid algo %d\n", ctx->algo);
    return -22;
  }
  Sm4Args args{ctx, out, iv, in, len};
  return qlx::fe::Dispatch(qlx::fe::Member(qlx::fe::MemberId::kSm4),
                           qlx::fe::CallOn(ctx, ctx->algo, len, &args, Sw, Ccp, qlx_ccp_sm4_cipher_do_cipher_finish,
                                           ctx->algo == CCP_SM4_XTS));
}

int qlx_sm4_cipher_cleanup(QLX_SM4_CIPHER_CTX *ctx) {
  if (ctx == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "Invalid sm4_ctx\n");
    return -22;
  }
  // The context does not store the policy used at init, so the parts to release follow the value
  // returned now.
  const int policy = get_qlx_balance_policy();
  return qlx::fe::RunParts(
      __func__, qlx::fe::PolicyHasCcp(policy), [ctx] { return qlx_ccp_sm4_cipher_cleanup(ctx); },
      "CCP sm4 cipher cleanup failed\n", qlx::fe::PolicyHasSw(policy), [ctx] { return qlx_sw_sm4_cipher_cleanup(ctx); },
      "Software sm4 cipher cleanup failed\n", qlx::fe::UnstartedPart(ctx));
}

}  // extern "C"
