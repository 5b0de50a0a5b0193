// sm2_sign.cpp - software SM2 context init and cleanup, signing of a
// prepared digest, verification and key-pair generation. Contracts in
// qlx_sm2.h.
#include <initializer_list>
#include <immintrin.h>
#include <stdlib.h>
#include <string.h>

#include "foundation/log.h"
#include "foundation/out_room.h"
#include "qlx_sm2.h"
#include "soft/pk/sm2/sm2_ct.h"
#include "soft/pk/sm2/sm2_internal.h"
#include "soft/pk/sm2/sm2_monitor.h"

using namespace qlx::sm2;

namespace {

constexpr uint64_t kOne[4] = {1, 0, 0, 0};

// KeyInverse: (1 + d)^-1 * 2^256 mod n for d in [1, n-2], kept in the
// software record: the kept value is checked against d (one product) and
// computed afresh, in constant time, when it does not fit.
void KeyInverse(SwCtx *sw, const uint64_t d[4]) {
  uint64_t d1[4], chk[4];
  ScAdd(d1, d, kOne);
  ScMul(chk, sw->dinv, d1);
  // Whether the record fits the key is no secret of the key.
  if (MaskEq4(chk, kOne) == 0) ScInvMont(sw->dinv, d1);
  Wipe(d1, sizeof d1);
  Wipe(chk, sizeof chk);
}

// The signing steps after the argument checks; ctx is valid. Every step
// on d, k and the values made from them runs in constant time; the tests
// of r and s for zero and of r + k = n branch on public outcomes (a
// rejected nonce is discarded).
int SignWithKey(QLX_SM2_AKCIPHER_CTX *ctx, const uint8_t *digest, uint8_t *sig, size_t *siglen) {
  uint64_t d[4], e[4];
  LoadBE32(d, ctx->d_key);
  LoadBE32(e, digest);
  if (!PrivateKeyInRange(d)) {
    Wipe(d, sizeof d);
    QLX_LOG(QLX_LOG_ERR, "private key out of range\n");
    return -1;
  }
  auto *sw = static_cast<SwCtx *>(ctx->sw_ctx);
  KeyInverse(sw, d);
  uint64_t dm[4];
  ScToMont(dm, d);
  ScReduce(e, e);

  int rc = -5;
  uint64_t k[4], x1[4], r[4], s[4], u[4], v[4], t[4];
  sm2_jpoint R;
  for (uint32_t attempt = 0; attempt < 64; ++attempt) {
    if (NonceScalar(k, ctx->d_key, digest, attempt) != 0) {
      rc = -5;
      break;
    }
    sm2_point_mul_base(&R, k, 4);
    if (ToAffine(&R, x1, nullptr) != 0) continue;
    ScReduce(x1, x1);
    ScAdd(r, e, x1);  // r = (e + x1) mod n
    if (IsZero4(r)) continue;
    ScAdd(t, r, k);
    if (IsZero4(t)) continue;  // r + k = n
    ScMul(u, r, dm);           // r d
    ScSub(v, k, u);            // k - r d
    ScMul(s, sw->dinv, v);     // (1 + d)^-1 (k - r d)
    if (IsZero4(s)) continue;
    StoreBE32(sig, r);
    StoreBE32(sig + 32, s);
    *siglen = 64;
    rc = 0;
    break;
  }
  for (uint64_t *p : {d, dm, k, x1, u, v, t}) Wipe(p, 32);
  Wipe(&R, sizeof R);
  return rc;
}

int SignChecked(QLX_SM2_AKCIPHER_CTX *ctx, const uint8_t *digest, size_t digest_len, uint8_t *sig,
                size_t *siglen) {
  if (ctx->sw_ctx == nullptr || digest == nullptr || sig == nullptr || siglen == nullptr) {
    return -22;
  }
  ctx->accel_meth = QLX_ACCEL_SW;
  if (!HasSwCtx(ctx) || digest_len != 32) return -22;
  if (!qlx_out_room(siglen, 64, "qlx_sw_sm2_akcipher_sign")) return -22;
  return SignWithKey(ctx, digest, sig, siglen);
}

int VerifyChecked(QLX_SM2_AKCIPHER_CTX *ctx, const uint8_t *digest, size_t digest_len,
                  const uint8_t *sig, size_t sig_len) {
  if (ctx->sw_ctx == nullptr || digest == nullptr || sig == nullptr || digest_len == 0 ||
      sig_len == 0) {
    return -22;
  }
  ctx->accel_meth = QLX_ACCEL_SW;
  if (digest_len != 32 || sig_len != 64 || !HasSwCtx(ctx)) return -22;
  uint64_t r[4], s[4], e[4];
  sm2_mp P[2];
  memset(P, 0, sizeof P);
  LoadBE32(r, sig);
  LoadBE32(s, sig + 32);
  LoadBE32(e, digest);
  if (!ValidPublicKey(ctx->e_key, P[0].limb, P[1].limb)) {
    QLX_LOG(QLX_LOG_ERR, "public key is not a point of the curve\n");
    return -1;
  }
  P[0].len = _compute_len_asm(P[0].limb);
  P[1].len = _compute_len_asm(P[1].limb);
  if (IsZero4(r) || Cmp4(r, sm2n) >= 0 || IsZero4(s) || Cmp4(s, sm2n) >= 0) return -1;
  // t = (r + s) mod n by one subtraction.
  uint64_t t[4];
  {
    uint64_t sum[5];
    unsigned char c = 0;
    for (int i = 0; i < 4; ++i) {
      unsigned long long w;
      c = _addcarry_u64(c, r[i], s[i], &w);
      sum[i] = w;
    }
    sum[4] = c;
    if (sum[4] != 0 || Cmp4(sum, sm2n) >= 0) {
      unsigned char b = 0;
      for (int i = 0; i < 4; ++i) {
        unsigned long long w;
        b = _subborrow_u64(b, sum[i], sm2n[i], &w);
        sum[i] = w;
      }
    }
    memcpy(t, sum, 32);
  }
  if (IsZero4(t)) return -1;
  // w = (r - (e mod n)) mod n; valid when the affine x of s*G + t*P is w,
  // or w + n below p.
  uint64_t em[4] = {0, 0, 0, 0}, w[4] = {0, 0, 0, 0};
  int l;
  sm2_mp_mod_n(em, &l, e, _compute_len_asm(e));
  for (int i = l; i < 4; ++i) em[i] = 0;
  sm2_mp_sub_mod_n(w, &l, r, 4, em, 4);
  for (int i = l; i < 4; ++i) w[i] = 0;
  const KeyTable *kt = KeyTableFor(ctx->e_key, P[0].limb, P[1].limb);
  int ok = kt != nullptr ? VerifyDoubleMulKeyTable(s, t, kt, w)
                         : VerifyDoubleMul(s, t, P[0].limb, P[1].limb, w);
  return ok ? 0 : -1;
}

}  // namespace

extern "C" {

QLX_EXPORT int qlx_sw_sm2_akcipher_init(QLX_SM2_AKCIPHER_CTX *ctx) {
  int rc = 0;
  if (ctx == nullptr) {
    rc = -22;
  } else if (ctx->sw_ctx != nullptr) {
    static_cast<SwCtx *>(ctx->sw_ctx)->magic = kSwCtxMagic;
  } else {
    auto *sw = static_cast<SwCtx *>(calloc(1, sizeof(SwCtx)));
    if (sw == nullptr) {
      QLX_LOG(QLX_LOG_ERR, "out of memory\n");
      rc = -12;
    } else {
      sw->magic = kSwCtxMagic;
      ctx->sw_ctx = sw;
    }
  }
  MonitorResult("qlx_sw_sm2_akcipher_init", rc);
  return rc;
}

QLX_EXPORT int qlx_sw_sm2_akcipher_cleanup(QLX_SM2_AKCIPHER_CTX *ctx) {
  int rc = 0;
  if (ctx == nullptr || !HasSwCtx(ctx)) {
    rc = -22;
  } else {
    Wipe(ctx->sw_ctx, sizeof(SwCtx));
    free(ctx->sw_ctx);
    ctx->sw_ctx = nullptr;
  }
  MonitorResult("qlx_sw_sm2_akcipher_cleanup", rc);
  return rc;
}

QLX_EXPORT int qlx_sw_sm2_akcipher_sign(QLX_SM2_AKCIPHER_CTX *ctx, const uint8_t *digest,
                                        size_t digest_len, uint8_t *sig, size_t *siglen) {
  if (ctx == nullptr) return -22;
  int rc = SignChecked(ctx, digest, digest_len, sig, siglen);
  ctx->task_pause = 0;
  MonitorCount(kOpSign);
  MonitorResult("qlx_sw_sm2_akcipher_sign", rc);
  return rc;
}

QLX_EXPORT int qlx_sw_sm2_akcipher_verify(QLX_SM2_AKCIPHER_CTX *ctx, const uint8_t *digest,
                                          size_t digest_len, const uint8_t *sig, size_t sig_len) {
  if (ctx == nullptr) return -22;
  int rc = VerifyChecked(ctx, digest, digest_len, sig, sig_len);
  ctx->task_pause = 0;
  MonitorCount(kOpVerify);
  MonitorResult("qlx_sw_sm2_akcipher_verify", rc);
  return rc;
}

QLX_EXPORT int qlx_sw_sm2_gen_keypair(uint8_t *priv, size_t priv_len, uint8_t *pub,
                                      size_t pub_len) {
  if (priv == nullptr || pub == nullptr || priv_len < 32 || pub_len < 64) return -1;
  uint64_t d[4], x[4], y[4];
  if (DrawScalar(d, 1) != 0) return -1;
  sm2_jpoint P;
  sm2_point_mul_base(&P, d, 4);
  int rc = ToAffine(&P, x, y) == 0 ? 0 : -1;
  if (rc == 0) {
    StoreBE32(priv, d);
    StoreBE32(pub, x);
    StoreBE32(pub + 32, y);
  }
  Wipe(d, sizeof d);
  Wipe(&P, sizeof P);
  return rc;
}

}  // extern "C"
