// sm2_frontend.cpp - the balanced SM2 interface (include/qlx_sm_frontend.h):
// context set-up and release by policy, the four operations through the
// balanced dispatch on columns 0..3, and key-pair generation into a context.
#include "ccp/alg/sm2/ccp_sm2.h"
#include "foundation/log.h"
#include "foundation/out_room.h"
#include "frontend/dispatch/dispatch.h"
#include "frontend/dispatch/policy.h"
#include "frontend/lb/lb_balance.h"
#include "qlx_config.h"
#include "qlx_sm2.h"
#include "qlx_sm_frontend.h"

namespace {

using qlx::fe::MemberId;

// The five arguments every SM2 operation passes through unchanged; the
// output length is a pointer for sign, encrypt and decrypt and a value
// for verify.
struct Sm2Args {
  QLX_SM2_AKCIPHER_CTX *ctx;
  const uint8_t *in;
  size_t in_len;
  uint8_t *out;
  size_t *out_len;
  size_t sig_len;
};

// Engine calls over the shared record: sign, encrypt and decrypt write an
// output and its length, verify reads a signature of a given length.
template <int (*F)(QLX_SM2_AKCIPHER_CTX *, const uint8_t *, size_t, uint8_t *, size_t *)>
int WithOutput(void *a) {
  auto *r = static_cast<Sm2Args *>(a);
  return F(r->ctx, r->in, r->in_len, r->out, r->out_len);
}
template <int (*F)(QLX_SM2_AKCIPHER_CTX *, const uint8_t *, size_t, const uint8_t *, size_t)>
int WithSignature(void *a) {
  auto *r = static_cast<Sm2Args *>(a);
  return F(r->ctx, r->in, r->in_len, r->out, r->sig_len);
}

// One operation as data: its member, column and engine functions.
struct Sm2Op {
  MemberId member;
  int column;
  int (*sw)(void *);
  int (*ccp)(void *);
  int (*finish)(int);
};
constexpr Sm2Op kSign{MemberId::kSm2Sign, CCP_SM2_SIGN, WithOutput<qlx_sw_sm2_akcipher_sign>,
                      WithOutput<qlx_ccp_sm2_akcipher_sign>, qlx_ccp_sm2_akcipher_sign_finish};
constexpr Sm2Op kVerify{MemberId::kSm2Verify, CCP_SM2_VRF, WithSignature<qlx_sw_sm2_akcipher_verify>,
                        WithSignature<qlx_ccp_sm2_akcipher_verify>, qlx_ccp_sm2_akcipher_verify_finish};
constexpr Sm2Op kEncrypt{MemberId::kSm2Encrypt, CCP_SM2_ENC, WithOutput<qlx_sw_sm2_akcipher_encrypt>,
                         WithOutput<qlx_ccp_sm2_akcipher_encrypt>, qlx_ccp_sm2_akcipher_encrypt_finish};
constexpr Sm2Op kDecrypt{MemberId::kSm2Decrypt, CCP_SM2_DEC, WithOutput<qlx_sw_sm2_akcipher_decrypt>,
                         WithOutput<qlx_ccp_sm2_akcipher_decrypt>, qlx_ccp_sm2_akcipher_decrypt_finish};

// A NULL context: logged under the interface function's name.
bool Null(const QLX_SM2_AKCIPHER_CTX *ctx, const char *api) {
  if (ctx != nullptr) return false;
  qlx_log_site(&g_qlx_log_level, QLX_LOG_ERR, api, __LINE__, "Invalid sm2_ctx\n");
  return true;
}

int Run(const Sm2Op &op, Sm2Args &args) {
  QLX_SM2_AKCIPHER_CTX *ctx = args.ctx;
  return qlx::fe::Dispatch(qlx::fe::Member(op.member),
                           qlx::fe::CallOn(ctx, op.column, args.in_len, &args, op.sw, op.ccp, op.finish));
}

}  // namespace

extern "C" {

int qlx_sm2_akcipher_init(QLX_SM2_AKCIPHER_CTX *ctx) {
  if (Null(ctx, __func__)) return -22;
  const int policy = get_qlx_balance_policy();
  (void)qlx_lb_install_params(QLX_LB_FAMILY_SM2);
  const auto ccp = [ctx] { return qlx_ccp_sm2_akcipher_init(ctx); };
  const int r = qlx::fe::RunParts(
      __func__, qlx::fe::PolicyHasCcp(policy), [&] { return qlx::fe::CcpPart("qlx_sm2_akcipher_init", ccp); },
      "CCP sm2 akcipher init failed\n", qlx::fe::PolicyHasSw(policy), [ctx] { return qlx_sw_sm2_akcipher_init(ctx); },
      "Software sm2 akcipher init failed\n");
  if (r != 0) return r;
  ctx->accel_meth = QLX_ACCEL_NONE;
  ctx->task_pause = 0;
  return 0;
}

int qlx_sm2_akcipher_cleanup(QLX_SM2_AKCIPHER_CTX *ctx) {
  if (Null(ctx, __func__)) return -22;
  const int policy = get_qlx_balance_policy();
  return qlx::fe::RunParts(
      __func__, qlx::fe::PolicyHasCcp(policy), [ctx] { return qlx_ccp_sm2_akcipher_cleanup(ctx); },
      "CCP sm2 akcipher cleanup failed\n", qlx::fe::PolicyHasSw(policy),
      [ctx] { return qlx_sw_sm2_akcipher_cleanup(ctx); }, "Software sm2 akcipher cleanup failed\n",
      qlx::fe::UnstartedPart(ctx));
}

int qlx_sm2_akcipher_sign(QLX_SM2_AKCIPHER_CTX *ctx, const uint8_t *digest, size_t digest_len, uint8_t *sig,
                          size_t *siglen) {
  if (Null(ctx, __func__)) return -22;
  // A queued request's result comes first, whatever this call's arguments.
  if (ctx->task_pause == 0 && siglen != nullptr && !qlx_out_room(siglen, 64, __func__)) return -22;
  Sm2Args args{ctx, digest, digest_len, sig, siglen, 0};
  return Run(kSign, args);
}

int qlx_sm2_akcipher_verify(QLX_SM2_AKCIPHER_CTX *ctx, const uint8_t *digest, size_t digest_len,
                            const uint8_t *sig, size_t siglen) {
  if (Null(ctx, __func__)) return -22;
  // The engines read the signature only; the shared record keeps it as
  // their output pointer.
  Sm2Args args{ctx, digest, digest_len, const_cast<uint8_t *>(sig), nullptr, siglen};
  return Run(kVerify, args);
}

int qlx_sm2_akcipher_encrypt(QLX_SM2_AKCIPHER_CTX *ctx, const uint8_t *msg, size_t msg_len, uint8_t *out,
                             size_t *out_len) {
  if (Null(ctx, __func__)) return -22;
  Sm2Args args{ctx, msg, msg_len, out, out_len, 0};
  return Run(kEncrypt, args);
}

int qlx_sm2_akcipher_decrypt(QLX_SM2_AKCIPHER_CTX *ctx, const uint8_t *ct, size_t ct_len, uint8_t *out,
                             size_t *out_len) {
  if (Null(ctx, __func__)) return -22;
  Sm2Args args{ctx, ct, ct_len, out, out_len, 0};
  return Run(kDecrypt, args);
}

int qlx_sm2_gen_keypair(QLX_SM2_AKCIPHER_CTX *ctx) {
  if (Null(ctx, __func__)) return -22;
  const int r = qlx_sw_sm2_gen_keypair(ctx->d_key, sizeof ctx->d_key, ctx->e_key, sizeof ctx->e_key);
  if (r != 0) QLX_LOG(QLX_LOG_ERR, "qlx_sw_sm2_gen_keypair failed with %d\n", r);
  return r;
}

}  // extern "C"
