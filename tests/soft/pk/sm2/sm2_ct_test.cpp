// Constant-time SM2 helpers against OpenSSL's BIGNUM: the divstep
// inversion modulo p, arithmetic and inversion modulo n, the affine conversion, and
// the hedged nonce derivation against an RFC 6979 construction written
// here over OpenSSL's HMAC with SM3.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "qlx_sm2.h"
#include "soft/pk/sm2/sm2_ct.h"
#include "soft/pk/sm2/sm2_internal.h"
#include "soft/pk/sm2/sm2_oracle.h"

using namespace sm2test;
namespace s2 = qlx::sm2;

namespace {

class Sm2Ct : public ::testing::Test {
 protected:
  Oracle o;
  // Edge values below m and a few random ones.
  std::vector<Bn> Values(const BIGNUM *m) {
    std::vector<Bn> v;
    for (const char *h : {"0", "1", "2", "3", "FFFFFFFFFFFFFFFF", "10000000000000000"}) v.push_back(Hex(h));
    for (int d : {1, 2}) {
      Bn x(BN_dup(m));
      BN_sub_word(x.get(), d);
      v.push_back(std::move(x));
    }
    for (int i = 0; i < 20; ++i) v.push_back(RandBelow(m));
    return v;
  }
  Bn Shift256(const BIGNUM *v, const BIGNUM *m, int sign) {
    Bn r(BN_new()), t(BN_new());
    BN_set_bit(t.get(), 256);
    if (sign < 0) BN_mod_inverse(t.get(), t.get(), m, o.ctx);
    BN_mod_mul(r.get(), v, t.get(), m, o.ctx);
    return r;
  }
};

TEST_F(Sm2Ct, InversionModP) {
  auto vals = Values(o.p);
  // Inputs whose divstep runs are long or short: powers of two, 2^256 - p
  // and p - 2^k.
  for (int e : {1, 63, 64, 128, 200, 255}) {
    Bn v(BN_new());
    BN_set_bit(v.get(), e);
    BN_nnmod(v.get(), v.get(), o.p, o.ctx);
    vals.push_back(std::move(v));
    Bn w(BN_dup(o.p));
    Bn t(BN_new());
    BN_set_bit(t.get(), e);
    BN_sub(w.get(), w.get(), t.get());
    vals.push_back(std::move(w));
  }
  for (int i = 0; i < 300; ++i) vals.push_back(RandBelow(o.p));
  for (auto &a : vals) {
    uint64_t am[4], r[4];
    ToLimbs(Shift256(a.get(), o.p, 1).get(), am, 4);
    Bn want(BN_new());
    if (BN_is_zero(a.get())) {
      BN_zero(want.get());  // 0 maps to 0
    } else {
      BN_mod_inverse(want.get(), a.get(), o.p, o.ctx);
    }
    s2::FeInvCt(r, am);
    EXPECT_TRUE(LimbsEq(r, Shift256(want.get(), o.p, 1).get())) << HexOf(a.get());
  }
}

TEST_F(Sm2Ct, ArithmeticModN) {
  auto vals = Values(o.n);
  for (size_t i = 0; i < vals.size(); ++i) {
    const BIGNUM *a = vals[i].get(), *b = vals[(i * 7 + 3) % vals.size()].get();
    uint64_t al[4], bl[4], r[4];
    ToLimbs(a, al, 4);
    ToLimbs(b, bl, 4);
    Bn want(BN_new());
    s2::ScAdd(r, al, bl);
    BN_mod_add(want.get(), a, b, o.n, o.ctx);
    EXPECT_TRUE(LimbsEq(r, want.get())) << "add " << HexOf(a);
    s2::ScSub(r, al, bl);
    BN_mod_sub(want.get(), a, b, o.n, o.ctx);
    EXPECT_TRUE(LimbsEq(r, want.get())) << "sub " << HexOf(a);
    s2::ScMul(r, al, bl);  // a b 2^-256
    BN_mod_mul(want.get(), a, b, o.n, o.ctx);
    EXPECT_TRUE(LimbsEq(r, Shift256(want.get(), o.n, -1).get())) << "mul " << HexOf(a);
    s2::ScToMont(r, al);
    EXPECT_TRUE(LimbsEq(r, Shift256(a, o.n, 1).get())) << "mont " << HexOf(a);
    s2::ScInvMont(r, al);
    if (BN_is_zero(a)) {
      BN_zero(want.get());
    } else {
      BN_mod_inverse(want.get(), a, o.n, o.ctx);
    }
    EXPECT_TRUE(LimbsEq(r, Shift256(want.get(), o.n, 1).get())) << "inv " << HexOf(a);
    // Masks: a < b and range tests agree with BN_cmp.
    EXPECT_EQ(s2::MaskLess4(al, bl) != 0, BN_cmp(a, b) < 0) << HexOf(a);
  }
  // Reduction of any four-limb value: n, n + 1, 2^256 - 1.
  for (const char *h : {"0", "1"}) {
    Bn v(BN_dup(o.n));
    BN_add(v.get(), v.get(), Hex(h).get());
    uint64_t l[4], r[4];
    ToLimbs(v.get(), l, 4);
    s2::ScReduce(r, l);
    EXPECT_TRUE(LimbsEq(r, Hex(h).get()));
  }
  uint64_t ones[4] = {~0ULL, ~0ULL, ~0ULL, ~0ULL}, r[4];
  s2::ScReduce(r, ones);
  Bn want(BN_new());
  BN_set_bit(want.get(), 256);
  BN_sub_word(want.get(), 1);
  BN_sub(want.get(), want.get(), o.n);
  EXPECT_TRUE(LimbsEq(r, want.get()));
}

// Private keys in range: 1 .. n - 2 accepted, 0, n - 1, n and 2^256 - 1
// refused (the check has no branch on the value, so every border counts).
TEST_F(Sm2Ct, PrivateKeyRangeBorders) {
  struct {
    int delta;  // n + delta, or an absolute value when the flag is set
    bool absolute;
    int want;
  } cases[] = {{0, true, 0}, {1, true, 1}, {-2, false, 1}, {-1, false, 0}, {0, false, 0}};
  for (auto c : cases) {
    Bn v(c.absolute ? BN_new() : BN_dup(o.n));
    if (c.absolute) {
      BN_set_word(v.get(), static_cast<BN_ULONG>(c.delta));
    } else if (c.delta < 0) {
      BN_sub_word(v.get(), static_cast<BN_ULONG>(-c.delta));
    }
    uint64_t l[4];
    ToLimbs(v.get(), l, 4);
    EXPECT_EQ(s2::PrivateKeyInRange(l), c.want) << HexOf(v.get());
  }
  uint64_t ones[4] = {~0ULL, ~0ULL, ~0ULL, ~0ULL};
  EXPECT_EQ(s2::PrivateKeyInRange(ones), 0);
}

// The affine conversion of Jacobian points with assorted Z (plain form),
// one at a time and in pairs sharing one inversion.
TEST_F(Sm2Ct, AffineConversion) {
  std::vector<sm2_jpoint> pts;
  std::vector<std::pair<Bn, Bn>> want;
  for (int i = 0; i < 20; ++i) {
    Bn k = RandBelow(o.n), z = RandBelow(o.p), x(BN_new()), y(BN_new());
    if (i == 0) BN_one(z.get());
    if (BN_is_zero(z.get())) continue;
    EC_POINT *P = EC_POINT_new(o.g);
    EC_POINT_mul(o.g, P, k.get(), nullptr, nullptr, o.ctx);
    EC_POINT_get_affine_coordinates(o.g, P, x.get(), y.get(), o.ctx);
    EC_POINT_free(P);
    Bn z2(BN_new()), z3(BN_new()), X(BN_new()), Y(BN_new());
    BN_mod_sqr(z2.get(), z.get(), o.p, o.ctx);
    BN_mod_mul(z3.get(), z2.get(), z.get(), o.p, o.ctx);
    BN_mod_mul(X.get(), x.get(), z2.get(), o.p, o.ctx);
    BN_mod_mul(Y.get(), y.get(), z3.get(), o.p, o.ctx);
    sm2_jpoint J;
    memset(&J, 0, sizeof J);
    ToLimbs(X.get(), J.X.limb, 4);
    ToLimbs(Y.get(), J.Y.limb, 4);
    ToLimbs(z.get(), J.Z.limb, 4);
    uint64_t ax[4], ay[4];
    ASSERT_EQ(s2::ToAffine(&J, ax, ay), 0);
    EXPECT_TRUE(LimbsEq(ax, x.get()));
    EXPECT_TRUE(LimbsEq(ay, y.get()));
    pts.push_back(J);
    want.emplace_back(std::move(x), std::move(y));
  }
  for (size_t i = 0; i + 1 < pts.size(); ++i) {
    uint64_t ax[4], ay[4], bx[4], by[4];
    ASSERT_EQ(s2::ToAffine2(&pts[i], ax, ay, &pts[i + 1], bx, by), 0);
    EXPECT_TRUE(LimbsEq(ax, want[i].first.get())) << i;
    EXPECT_TRUE(LimbsEq(ay, want[i].second.get())) << i;
    EXPECT_TRUE(LimbsEq(bx, want[i + 1].first.get())) << i;
    EXPECT_TRUE(LimbsEq(by, want[i + 1].second.get())) << i;
  }
  sm2_jpoint inf;
  memset(&inf, 0, sizeof inf);
  uint64_t ax[4] = {7}, ay[4] = {7}, bx[4] = {7}, by[4] = {7};
  EXPECT_EQ(s2::ToAffine(&inf, ax, ay), -1);
  EXPECT_EQ(ax[0], 7u);  // nothing written
  ASSERT_FALSE(pts.empty());
  EXPECT_EQ(s2::ToAffine2(&pts[0], ax, ay, &inf, bx, by), -1);
  EXPECT_EQ(s2::ToAffine2(&inf, ax, ay, &pts[0], bx, by), -1);
  EXPECT_EQ(ax[0] | bx[0], 7u);
}

// The hedged nonce equals RFC 6979 over OpenSSL's HMAC-SM3 for assorted
// secrets, messages (including values of n and above, reduced as h1),
// random words and counters.
TEST_F(Sm2Ct, HedgedNonceMatchesRfc6979Oracle) {
  for (int i = 0; i < 24; ++i) {
    uint8_t x[32], msg[32];
    uint64_t rnd[4];
    RAND_bytes(x, 32);
    RAND_bytes(msg, 32);
    RAND_bytes(reinterpret_cast<unsigned char *>(rnd), sizeof rnd);
    if (i == 1) memset(rnd, 0, sizeof rnd);  // a stuck source
    if (i == 2) memset(msg, 0xff, 32);       // msg above n
    if (i == 3) BN_bn2binpad(o.n, msg, 32);  // msg = n: h1 = 0
    uint32_t counter = i < 8 ? static_cast<uint32_t>(i) : 0x01020304u * static_cast<uint32_t>(i);
    uint64_t k[4];
    s2::HedgedScalarFrom(k, x, msg, rnd, counter);
    Bn want = Rfc6979Sm3(o, x, msg, rnd, counter);
    EXPECT_TRUE(LimbsEq(k, want.get())) << i;
  }
}

}  // namespace
