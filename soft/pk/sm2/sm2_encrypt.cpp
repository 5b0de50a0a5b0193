// sm2_encrypt.cpp - software SM2 public-key encryption and decryption in
// the C1 || C3 || C2 layout, with the SM3 key-derivation function. The SM3
// steps run through the software SM3 front end. Contracts in qlx_sm2.h.
#include <immintrin.h>
#include <limits.h>
#include <openssl/crypto.h>
#include <string.h>

#include "foundation/log.h"
#include "qlx_sm2.h"
#include "qlx_sm3.h"
#include "soft/pk/sm2/sm2_internal.h"
#include "soft/pk/sm2/sm2_monitor.h"

using namespace qlx::sm2;

namespace {

constexpr size_t kC1C3 = 96;
// Messages and C2 parts are bounded by the signed 32-bit key-stream count.
constexpr size_t kMaxMsg = INT_MAX;

// Overlap: true when [a, a + an) and [b, b + bn) share a byte. The key
// stream is written into the output before the input is read, so such
// buffers would give a wrong result.
bool Overlap(const uint8_t *a, size_t an, const uint8_t *b, size_t bn) {
  uintptr_t x = reinterpret_cast<uintptr_t>(a), y = reinterpret_cast<uintptr_t>(b);
  return x < y + bn && y < x + an;
}

// Kdf: klen bytes of SM3(x2 || y2 || ct), ct = 1, 2, ... (32-bit
// big-endian), into out. *all_zero reports an all-zero key stream.
// Returns 0, or -12 when an SM3 step fails.
int Kdf(const uint8_t x2[32], const uint8_t y2[32], uint8_t *out, size_t klen, bool *all_zero) {
  QLX_SM3_DIGEST_CTX h;
  memset(&h, 0, sizeof h);
  uint8_t md[32];
  uint8_t acc = 0;
  uint32_t ct = 1;
  int rc = 0;
  for (size_t off = 0; off < klen; off += 32, ++ct) {
    uint8_t cb[4] = {static_cast<uint8_t>(ct >> 24), static_cast<uint8_t>(ct >> 16),
                     static_cast<uint8_t>(ct >> 8), static_cast<uint8_t>(ct)};
    int r1 = qlx_sw_sm3_digest_init(&h);
    int r2 = r1 == 0 ? qlx_sw_sm3_digest_update(&h, x2, 32) : r1;
    int r3 = r2 == 0 ? qlx_sw_sm3_digest_update(&h, y2, 32) : r2;
    int r4 = r3 == 0 ? qlx_sw_sm3_digest_update(&h, cb, 4) : r3;
    int r5 = r4 == 0 ? qlx_sw_sm3_digest_final(&h, md) : r4;
    if (h.sw_ctx != nullptr) (void)qlx_sw_sm3_digest_cleanup(&h);
    if (r5 != 0) {
      rc = -12;
      break;
    }
    size_t n = klen - off < 32 ? klen - off : 32;
    memcpy(out + off, md, n);
    for (size_t i = 0; i < n; ++i) acc |= md[i];
  }
  Wipe(md, sizeof md);
  *all_zero = acc == 0;
  return rc;
}

// Hash3: SM3(a || m || b) into md, a and b each skipped when NULL.
// Returns 0 or -12.
int Hash3(const uint8_t a[32], const uint8_t *m, size_t mlen, const uint8_t b[32], uint8_t md[32]) {
  QLX_SM3_DIGEST_CTX h;
  memset(&h, 0, sizeof h);
  int r = qlx_sw_sm3_digest_init(&h);
  if (r == 0 && a != nullptr) r = qlx_sw_sm3_digest_update(&h, a, 32);
  if (r == 0) r = qlx_sw_sm3_digest_update(&h, m, mlen);
  if (r == 0 && b != nullptr) r = qlx_sw_sm3_digest_update(&h, b, 32);
  if (r == 0) r = qlx_sw_sm3_digest_final(&h, md);
  if (h.sw_ctx != nullptr) (void)qlx_sw_sm3_digest_cleanup(&h);
  return r == 0 ? 0 : -12;
}

int EncryptChecked(QLX_SM2_AKCIPHER_CTX *ctx, const uint8_t *msg, size_t msg_len, uint8_t *out,
                   size_t *out_len) {
  if (ctx->sw_ctx == nullptr || msg == nullptr || msg_len == 0 || out_len == nullptr) return -22;
  ctx->accel_meth = QLX_ACCEL_SW;
  if (msg_len > kMaxMsg || *out_len < msg_len + kC1C3 || !HasSwCtx(ctx)) return -22;
  if (Overlap(msg, msg_len, out, msg_len + kC1C3)) {
    QLX_LOG(QLX_LOG_ERR, "message and output overlap\n");
    return -22;
  }
  sm2_mp P[2];
  memset(P, 0, sizeof P);
  if (!ValidPublicKey(ctx->e_key, P[0].limb, P[1].limb)) {
    QLX_LOG(QLX_LOG_ERR, "public key is not a point of the curve\n");
    return -1;
  }
  P[0].len = _compute_len_asm(P[0].limb);
  P[1].len = _compute_len_asm(P[1].limb);
  uint64_t k[4], x1[4], y1[4], x2[4], y2[4];
  uint8_t bx2[32], by2[32], hm[32];
  sm2_jpoint C1, S;
  memset(&S, 0, sizeof S);
  // The nonce's secret input is SM3(M), its message input x of P_B.
  int rc = Hash3(nullptr, msg, msg_len, nullptr, hm);
  if (rc != 0) return rc;
  rc = -5;
  for (uint32_t attempt = 0; attempt < 64; ++attempt) {
    if (NonceScalar(k, hm, ctx->e_key, attempt) != 0) {
      rc = -5;
      break;
    }
    sm2_point_mul_base(&C1, k, 4);
    if (sm2_point_mul(&S, k, 4, P) != 0) {
      QLX_LOG(QLX_LOG_ERR, "out of memory\n");
      rc = -12;
      break;
    }
    if (ToAffine2(&C1, x1, y1, &S, x2, y2) != 0) {
      rc = -1;  // impossible for a validated key and k in [1, n-1]
      break;
    }
    StoreBE32(bx2, x2);
    StoreBE32(by2, y2);
    bool zero = false;
    rc = Kdf(bx2, by2, out + kC1C3, msg_len, &zero);
    if (rc != 0) break;
    if (zero) {
      rc = -5;
      continue;
    }
    for (size_t i = 0; i < msg_len; ++i) out[kC1C3 + i] ^= msg[i];
    StoreBE32(out, x1);
    StoreBE32(out + 32, y1);
    rc = Hash3(bx2, msg, msg_len, by2, out + 64);
    if (rc == 0) *out_len = msg_len + kC1C3;
    break;
  }
  if (rc != 0) OPENSSL_cleanse(out, msg_len + kC1C3);
  Wipe(k, sizeof k);
  Wipe(hm, sizeof hm);
  Wipe(&S, sizeof S);
  Wipe(&C1, sizeof C1);
  Wipe(x2, sizeof x2);
  Wipe(y2, sizeof y2);
  Wipe(bx2, sizeof bx2);
  Wipe(by2, sizeof by2);
  return rc;
}

// The decryption steps after the argument checks; on failure the output
// holds neither plaintext nor key stream.
int DecryptBody(QLX_SM2_AKCIPHER_CTX *ctx, const uint8_t *ct, size_t mlen, uint8_t *out) {
  sm2_mp C1[2];
  memset(C1, 0, sizeof C1);
  LoadBE32(C1[0].limb, ct);
  LoadBE32(C1[1].limb, ct + 32);
  if (!OnCurve(C1[0].limb, C1[1].limb)) return -1;
  C1[0].len = _compute_len_asm(C1[0].limb);
  C1[1].len = _compute_len_asm(C1[1].limb);
  uint64_t d[4], x2[4], y2[4];
  LoadBE32(d, ctx->d_key);
  if (!PrivateKeyInRange(d)) {
    Wipe(d, sizeof d);
    QLX_LOG(QLX_LOG_ERR, "private key out of range\n");
    return -1;
  }
  sm2_jpoint S;
  int prc = sm2_point_mul(&S, d, 4, C1);
  Wipe(d, sizeof d);
  if (prc != 0) {
    QLX_LOG(QLX_LOG_ERR, "out of memory\n");
    return -1;
  }
  if (ToAffine(&S, x2, y2) != 0) return -1;
  Wipe(&S, sizeof S);
  uint8_t bx2[32], by2[32], u[32];
  StoreBE32(bx2, x2);
  StoreBE32(by2, y2);
  Wipe(x2, sizeof x2);
  Wipe(y2, sizeof y2);
  bool zero = false;
  int rc = Kdf(bx2, by2, out, mlen, &zero);
  if (rc == 0 && zero) rc = -1;
  if (rc == 0) {
    for (size_t i = 0; i < mlen; ++i) out[i] ^= ct[kC1C3 + i];
    rc = Hash3(bx2, out, mlen, by2, u);
    if (rc == 0 && CRYPTO_memcmp(u, ct + 64, 32) != 0) rc = -1;
  }
  Wipe(bx2, sizeof bx2);
  Wipe(by2, sizeof by2);
  Wipe(u, sizeof u);
  return rc;
}

int DecryptChecked(QLX_SM2_AKCIPHER_CTX *ctx, const uint8_t *ct, size_t ct_len, uint8_t *out,
                   size_t *out_len) {
  if (ct == nullptr || ct_len == 0 || ctx->sw_ctx == nullptr || out_len == nullptr) return -22;
  ctx->accel_meth = QLX_ACCEL_SW;
  if (ct_len < kC1C3 + 1 || ct_len - kC1C3 > kMaxMsg || *out_len < ct_len - kC1C3 ||
      !HasSwCtx(ctx)) {
    return -22;
  }
  size_t mlen = ct_len - kC1C3;
  if (Overlap(ct, ct_len, out, mlen)) {
    QLX_LOG(QLX_LOG_ERR, "ciphertext and output overlap\n");
    return -22;
  }
  int rc = DecryptBody(ctx, ct, mlen, out);
  if (rc == 0) {
    *out_len = mlen;
  } else {
    // Never hand out unauthenticated plaintext or key stream.
    OPENSSL_cleanse(out, mlen);
    *out_len = 0;
  }
  return rc;
}

// The front both directions share. A size query (no output buffer and an
// input that asks for one) answers |need| when the input |fits|; otherwise
// run() does the checked operation. The pause flag is cleared and the
// monitor told either way.
template <class Run>
int Front(QLX_SM2_AKCIPHER_CTX *ctx, MonitorOp op, const char *func, bool query, bool fits, size_t need,
          size_t *out_len, Run run) {
  int rc;
  if (query) {
    if (out_len == nullptr || !fits) {
      rc = -22;
    } else {
      *out_len = need;
      rc = 0;
    }
  } else if (ctx == nullptr) {
    rc = -22;
  } else {
    rc = run();
  }
  if (ctx != nullptr) ctx->task_pause = 0;
  MonitorCount(op);
  MonitorResult(func, rc);
  return rc;
}

}  // namespace

extern "C" {

QLX_EXPORT int qlx_sw_sm2_akcipher_encrypt(QLX_SM2_AKCIPHER_CTX *ctx, const uint8_t *msg,
                                           size_t msg_len, uint8_t *out, size_t *out_len) {
  return Front(ctx, kOpEncrypt, "qlx_sw_sm2_akcipher_encrypt", out == nullptr && msg_len != 0,
               msg_len <= kMaxMsg, msg_len + kC1C3, out_len,
               [&] { return EncryptChecked(ctx, msg, msg_len, out, out_len); });
}

QLX_EXPORT int qlx_sw_sm2_akcipher_decrypt(QLX_SM2_AKCIPHER_CTX *ctx, const uint8_t *ct,
                                           size_t ct_len, uint8_t *out, size_t *out_len) {
  return Front(ctx, kOpDecrypt, "qlx_sw_sm2_akcipher_decrypt", out == nullptr && ct_len > kC1C3,
               ct_len - kC1C3 <= kMaxMsg, ct_len - kC1C3, out_len,
               [&] { return DecryptChecked(ctx, ct, ct_len, out, out_len); });
}

}  // extern "C"
