// sm2_sign.cpp - software SM2 context init and cleanup, signing of a
// prepared digest, verification and key-pair generation. Contracts in
// qlx_sm2.h.
#include <immintrin.h>
#include <stdlib.h>
#include <string.h>

#include "foundation/log.h"
#include "qlx_sm2.h"
#include "soft/pk/sm2/sm2_internal.h"
#include "soft/pk/sm2/sm2_monitor.h"

using namespace qlx::sm2;

namespace {

// r = (a + b) mod n for a, b below 2^256 (e is not reduced first).
void AddModN(uint64_t r[4], int *rlen, const uint64_t a[4], const uint64_t b[4]) {
  uint64_t s[5];
  unsigned char c = 0;
  for (int i = 0; i < 4; ++i) {
    unsigned long long t;
    c = _addcarry_u64(c, a[i], b[i], &t);
    s[i] = t;
  }
  s[4] = c;
  int sl = s[4] ? 5 : _compute_len_asm(s);
  sm2_mp_mod_n(r, rlen, s, sl);
  for (int i = *rlen; i < 4; ++i) r[i] = 0;
}

// The signing steps after the argument checks; ctx is valid.
int SignWithKey(const QLX_SM2_AKCIPHER_CTX *ctx, const uint8_t *digest, uint8_t *sig,
                size_t *siglen) {
  uint64_t d[4], e[4];
  LoadBE32(d, ctx->d_key);
  LoadBE32(e, digest);
  if (!PrivateKeyInRange(d)) {
    Wipe(d, sizeof d);
    QLX_LOG(QLX_LOG_ERR, "private key out of range\n");
    return -1;
  }
  // (1 + d)^-1 mod n, once per signature.
  uint64_t d1[5], dinv[5];
  int len;
  for (int i = 0; i < 4; ++i) d1[i] = d[i];
  d1[4] = 0;
  {
    unsigned long long t;
    unsigned char c = _addcarry_u64(0, d1[0], 1, &t);
    d1[0] = t;
    for (int i = 1; i < 4; ++i) {
      c = _addcarry_u64(c, d1[i], 0, &t);
      d1[i] = t;
    }
  }
  (void)sm2_mp_inv_mod(dinv, &len, d1, _compute_len_asm(d1) == 1 && d1[0] == 1 ? 1 : 4, sm2n);
  for (int i = len; i < 4; ++i) dinv[i] = 0;

  int rc = -5;
  uint64_t k[4], x1[4], r[4], s[4], t[8], u[4], v[4];
  for (int attempt = 0; attempt < 64; ++attempt) {
    if (DrawScalar(k, 0) != 0) {
      rc = -5;
      break;
    }
    sm2_jpoint R;
    sm2_point_mul_base(&R, k, 4);
    if (ToAffine(&R, x1, nullptr) != 0) continue;
    int rl;
    AddModN(r, &rl, e, x1);
    if (IsZero4(r)) continue;
    // r + k = n?
    {
      uint64_t sum[4];
      unsigned char c = 0;
      for (int i = 0; i < 4; ++i) {
        unsigned long long w;
        c = _addcarry_u64(c, r[i], k[i], &w);
        sum[i] = w;
      }
      if (c == 0 && Cmp4(sum, sm2n) == 0) continue;
    }
    // s = (1 + d)^-1 (k - r d) mod n
    int tl, ul, vl, sl;
    sm2_mp_mul(t, &tl, r, 4, d, 4);
    sm2_mp_mod_n(u, &ul, t, tl);
    for (int i = ul; i < 4; ++i) u[i] = 0;
    sm2_mp_sub_mod_n(v, &vl, k, 4, u, 4);
    for (int i = vl; i < 4; ++i) v[i] = 0;
    sm2_mp_mul(t, &tl, dinv, 4, v, 4);
    sm2_mp_mod_n(s, &sl, t, tl);
    for (int i = sl; i < 4; ++i) s[i] = 0;
    if (IsZero4(s)) continue;
    StoreBE32(sig, r);
    StoreBE32(sig + 32, s);
    *siglen = 64;
    rc = 0;
    break;
  }
  Wipe(d, sizeof d);
  Wipe(d1, sizeof d1);
  Wipe(dinv, sizeof dinv);
  Wipe(k, sizeof k);
  Wipe(t, sizeof t);
  Wipe(u, sizeof u);
  Wipe(v, sizeof v);
  return rc;
}

int SignChecked(QLX_SM2_AKCIPHER_CTX *ctx, const uint8_t *digest, size_t digest_len, uint8_t *sig,
                size_t *siglen) {
  if (ctx->sw_ctx == nullptr || digest == nullptr || sig == nullptr || siglen == nullptr) {
    return -22;
  }
  ctx->accel_meth = QLX_ACCEL_SW;
  if (!HasSwCtx(ctx) || digest_len != 32) return -22;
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
