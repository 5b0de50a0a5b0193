// ccp_sm2_math.cpp - SM2/ECC engine arithmetic on OpenSSL BN/EC (choices
// in ccp_sm2_math.h).
#include "sim/ccp/ccp_sm2_math.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <memory>

namespace qlx::sim::ccp {
namespace {

// Does SM2 and ECDSA point multiplication, signing and verification on OpenSSL big numbers, for
// one of two curves whose parameters are built once and shared. The Ecc functions other than
// EccOrder each open a Scope, which owns the BN_CTX frame their temporaries come from, load the
// big-endian inputs, refuse out-of-range scalars before any curve multiplication and turn failures
// into a status word. Output buffers are written only after the last check, so a failing call
// leaves them untouched.
struct Group {
  EC_GROUP *g = nullptr;
  BIGNUM *n = nullptr;
  BIGNUM *p = nullptr;
};

// get0_order returns a number the group still owns, so n is duplicated; the curve call instead
// fills p, which must exist beforehand.
Group MakeGroup(int nid) {
  Group r;
  r.g = EC_GROUP_new_by_curve_name(nid);
  r.n = BN_dup(EC_GROUP_get0_order(r.g));
  r.p = BN_new();
  EC_GROUP_get_curve(r.g, r.p, nullptr, nullptr, nullptr);
  return r;
}

const Group &GroupOf(int curve) {
  // A function-local static is initialised once even when several threads arrive first, so later
  // calls need no lock. Any curve value other than 1 selects SM2.
  static const Group groups[2] = {MakeGroup(NID_sm2), MakeGroup(NID_X9_62_prime256v1)};
  return groups[curve == kCurveP256 ? 1 : 0];
}

struct CtxFree {
  void operator()(BN_CTX *c) const { BN_CTX_free(c); }
};
struct PointFree {
  void operator()(EC_POINT *p) const { EC_POINT_free(p); }
};
using Ctx = std::unique_ptr<BN_CTX, CtxFree>;
using Point = std::unique_ptr<EC_POINT, PointFree>;

// Scope: a BN_CTX frame of big numbers for one call.
class Scope {
 public:
  explicit Scope(int curve) : gr(GroupOf(curve)), ctx(BN_CTX_new()) { BN_CTX_start(ctx.get()); }
  // The frame has to end before its context is freed; this body runs first and the ctx member is
  // destroyed after it.
  ~Scope() { BN_CTX_end(ctx.get()); }
  // The returned number belongs to the frame: callers must not free it or keep it beyond the
  // Scope.
  BIGNUM *Num() { return BN_CTX_get(ctx.get()); }
  BIGNUM *Num(const uint8_t b[32]) {
    BIGNUM *x = Num();
    BN_bin2bn(b, 32, x);
    return x;
  }
  Point NewPoint() { return Point(EC_POINT_new(gr.g)); }
  // Loads x || y into |pt|; false when a coordinate is not below p or the
  // point is not on the curve.
  bool Load(const uint8_t xy[64], EC_POINT *pt) {
    BIGNUM *x = Num(xy), *y = Num(xy + 32);
    // Without this check, x and x + p could both encode the same point.
    if (BN_cmp(x, gr.p) >= 0 || BN_cmp(y, gr.p) >= 0) return false;
    return EC_POINT_set_affine_coordinates(gr.g, pt, x, y, ctx.get()) == 1 &&
           EC_POINT_is_on_curve(gr.g, pt, ctx.get()) == 1;
  }
  // Stores |pt| as x || y; false at infinity.
  bool Store(const EC_POINT *pt, uint8_t xy[64]) {
    if (EC_POINT_is_at_infinity(gr.g, pt)) return false;
    BIGNUM *x = Num(), *y = Num();
    if (EC_POINT_get_affine_coordinates(gr.g, pt, x, y, ctx.get()) != 1) return false;
    // Padding keeps the width fixed: a coordinate with 31 significant bytes is written with a
    // leading 00.
    return BN_bn2binpad(x, xy, 32) == 32 && BN_bn2binpad(y, xy + 32, 32) == 32;
  }
  bool InRange(const BIGNUM *v) const { return !BN_is_zero(v) && BN_cmp(v, gr.n) < 0; }

  const Group &gr;
  Ctx ctx;
};

}  // namespace

void EccOrder(int curve, uint8_t n[32]) { BN_bn2binpad(GroupOf(curve).n, n, 32); }

uint32_t EccKg(int curve, const uint8_t k[32], uint8_t out[64]) {
  Scope s(curve);
  BIGNUM *kk = s.Num(k);
  if (!s.InRange(kk)) return kSm2KInvalid;
  Point r = s.NewPoint();
  // Store may have written x before it fails on y, so the point is built here and copied to the
  // caller only when complete.
  uint8_t xy[64];
  if (EC_POINT_mul(s.gr.g, r.get(), kk, nullptr, nullptr, s.ctx.get()) != 1 || !s.Store(r.get(), xy))
    return kSm2InfPoint;
  for (int i = 0; i < 64; ++i) out[i] = xy[i];
  return 0;
}

uint32_t EccLp(int curve, const uint8_t l[32], const uint8_t p[64], uint8_t out[64]) {
  Scope s(curve);
  BIGNUM *ll = s.Num(l);
  // The scalar is tested before the point, so when both are bad the caller sees K_INVALID.
  if (!s.InRange(ll)) return kSm2KInvalid;
  Point pt = s.NewPoint(), r = s.NewPoint();
  if (!s.Load(p, pt.get())) return kSm2InfPoint;
  uint8_t xy[64];
  // EC_POINT_mul adds a multiple of G to a multiple of the given point; the null first scalar
  // drops the G term and leaves l * P.
  if (EC_POINT_mul(s.gr.g, r.get(), nullptr, pt.get(), ll, s.ctx.get()) != 1 || !s.Store(r.get(), xy))
    return kSm2InfPoint;
  for (int i = 0; i < 64; ++i) out[i] = xy[i];
  return 0;
}

uint32_t EccSign(int curve, const uint8_t e[32], const uint8_t d[32], const uint8_t k[32],
                 uint8_t rs[64]) {
  Scope s(curve);
  BN_CTX *c = s.ctx.get();
  const BIGNUM *n = s.gr.n;
  BIGNUM *kk = s.Num(k), *dd = s.Num(d), *ee = s.Num(e);
  if (!s.InRange(kk)) return kSm2KInvalid;
  // The limit is exclusive. For SM2 it is n - 1, because d = n - 1 makes 1 + d equal n, which is 0
  // modulo n and has no inverse; ECDSA keeps n and so accepts n - 1.
  BIGNUM *limit = s.Num();
  BN_copy(limit, n);
  if (curve == kCurveSm2) BN_sub_word(limit, 1);  // d <= n - 2
  if (BN_is_zero(dd) || BN_cmp(dd, limit) >= 0) return kSm2SInvalid;
  Point pt = s.NewPoint();
  uint8_t xy[64];
  if (EC_POINT_mul(s.gr.g, pt.get(), kk, nullptr, nullptr, c) != 1 || !s.Store(pt.get(), xy))
    return kSm2InfPoint;
  BIGNUM *x1 = s.Num(xy), *r = s.Num(), *sv = s.Num(), *t = s.Num(), *u = s.Num();
  BN_nnmod(ee, ee, n, c);
  if (curve == kCurveSm2) {
    BN_mod_add(r, ee, x1, n, c);
    if (BN_is_zero(r)) return kSm2SignR0;
    // The sum is left unreduced: r and k both lie in [1, n - 1], so it is at most 2n - 2 and is a
    // multiple of n only when it equals n. In that case s would come out as k itself and give the
    // private key away.
    BN_add(t, r, kk);
    if (BN_cmp(t, n) == 0) return kSm2RAddK0;
    BN_copy(t, dd);
    BN_add_word(t, 1);
    if (BN_mod_inverse(u, t, n, c) == nullptr) return kSm2SInvalid;  // (1 + d)^-1
    BN_mod_mul(t, r, dd, n, c);
    BN_mod_sub(t, kk, t, n, c);  // k - r d
    BN_mod_mul(sv, u, t, n, c);
  } else {
    BN_nnmod(r, x1, n, c);
    if (BN_is_zero(r)) return kSm2SignR0;
    if (BN_mod_inverse(u, kk, n, c) == nullptr) return kSm2KInvalid;
    BN_mod_mul(t, r, dd, n, c);
    BN_mod_add(t, ee, t, n, c);  // e + r d
    BN_mod_mul(sv, u, t, n, c);
  }
  if (BN_is_zero(sv)) return kSm2SignS0;
  BN_bn2binpad(r, rs, 32);
  BN_bn2binpad(sv, rs + 32, 32);
  return 0;
}

uint32_t EccVerify(int curve, const uint8_t e[32], const uint8_t rs[64], const uint8_t pub[64]) {
  Scope s(curve);
  BN_CTX *c = s.ctx.get();
  const BIGNUM *n = s.gr.n;
  BIGNUM *r = s.Num(rs), *sv = s.Num(rs + 32), *ee = s.Num(e);
  if (!s.InRange(r) || !s.InRange(sv)) return kSm2VerifyFail;
  Point q = s.NewPoint(), x = s.NewPoint();
  if (!s.Load(pub, q.get())) return kSm2VerifyFail;
  BIGNUM *u1 = s.Num(), *u2 = s.Num(), *v = s.Num();
  BN_nnmod(ee, ee, n, c);
  if (curve == kCurveSm2) {
    // SM2 checks s * G + t * Q with t = r + s; t = 0 would drop the public key from the equation.
    BN_mod_add(u2, r, sv, n, c);  // t
    if (BN_is_zero(u2)) return kSm2VerifyFail;
    BN_copy(u1, sv);
  } else {
    BIGNUM *w = s.Num();
    if (BN_mod_inverse(w, sv, n, c) == nullptr) return kSm2VerifyFail;
    BN_mod_mul(u1, ee, w, n, c);
    BN_mod_mul(u2, r, w, n, c);
  }
  uint8_t xy[64];
  if (EC_POINT_mul(s.gr.g, x.get(), u1, q.get(), u2, c) != 1 || !s.Store(x.get(), xy))
    return kSm2VerifyFail;
  BIGNUM *x1 = s.Num(xy);
  // In SM2 the digest enters here, as r was formed from e + x1; in ECDSA it is already inside u1,
  // so only x1 modulo n is compared with r.
  if (curve == kCurveSm2) BN_mod_add(v, ee, x1, n, c);
  else BN_nnmod(v, x1, n, c);
  return BN_cmp(v, r) == 0 ? 0 : kSm2VerifyFail;
}

}  // namespace qlx::sim::ccp
