// Software SM2 points: Table samples, both scalar multipliers and the
// Jacobian routines, checked against OpenSSL's EC_POINT_mul on the SM2 curve.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "qlx_sm2.h"
#include "soft/pk/sm2/sm2_oracle.h"

using namespace sm2test;

namespace {

class Sm2Point : public ::testing::Test {
 protected:
  Oracle o;

  // Affine (x, y) of k*P (P NULL: G) by OpenSSL; false at infinity.
  bool Mul(const BIGNUM *k, const EC_POINT *P, BIGNUM *x, BIGNUM *y) {
    EC_POINT *r = EC_POINT_new(o.g);
    int ok = P ? EC_POINT_mul(o.g, r, nullptr, P, k, o.ctx) : EC_POINT_mul(o.g, r, k, nullptr, nullptr, o.ctx);
    bool fin = ok && !EC_POINT_is_at_infinity(o.g, r);
    if (fin) EC_POINT_get_affine_coordinates(o.g, r, x, y, o.ctx);
    EC_POINT_free(r);
    return fin;
  }
  // Affine coordinates of a plain-form Jacobian point, by BIGNUM.
  bool Affine(const sm2_jpoint &J, BIGNUM *x, BIGNUM *y) {
    return JacobianAffine(o, J.X.limb, J.Y.limb, J.Z.limb, x, y);
  }
  Bn Mont(const BIGNUM *v) {
    Bn r(BN_new());
    BN_mod_lshift(r.get(), v, 256, o.p, o.ctx);
    return r;
  }
  void ExpectBaseMul(const BIGNUM *k) {
    uint64_t kl[4];
    ToLimbs(k, kl, 4);
    sm2_jpoint J;
    ASSERT_EQ(sm2_point_mul_base(&J, kl, 4), 0);
    Bn x(BN_new()), y(BN_new()), ax(BN_new()), ay(BN_new());
    bool fin = Mul(k, nullptr, x.get(), y.get());
    ASSERT_EQ(Affine(J, ax.get(), ay.get()), fin) << HexOf(k);
    if (fin) {
      EXPECT_EQ(BN_cmp(x.get(), ax.get()), 0) << HexOf(k);
      EXPECT_EQ(BN_cmp(y.get(), ay.get()), 0) << HexOf(k);
    }
  }
};

TEST_F(Sm2Point, TableSamplesMatchOpenssl) {
  static_assert(sizeof(Table) == 5242880, "table size");
  struct {
    int w, d;
  } samples[] = {{0, 1}, {0, 2}, {0, 4096}, {1, 1}, {1, 4095}, {7, 1234}, {19, 1}, {19, 4096}};
  std::vector<std::pair<int, int>> all;
  for (auto s : samples) all.push_back({s.w, s.d});
  for (int i = 0; i < 24; ++i) {
    unsigned r;
    RAND_bytes(reinterpret_cast<unsigned char *>(&r), sizeof r);
    all.push_back({static_cast<int>(r % 20), static_cast<int>((r >> 8) % 4096) + 1});
  }
  for (auto [w, d] : all) {
    Bn k(BN_new()), x(BN_new()), y(BN_new());
    BN_set_word(k.get(), static_cast<BN_ULONG>(d));
    BN_lshift(k.get(), k.get(), 13 * w);
    ASSERT_TRUE(Mul(k.get(), nullptr, x.get(), y.get()));
    const uint64_t *e = Table + 8 * (4096 * w + d - 1);
    EXPECT_TRUE(LimbsEq(e, Mont(x.get()).get())) << w << "," << d;
    EXPECT_TRUE(LimbsEq(e + 4, Mont(y.get()).get())) << w << "," << d;
  }
}

TEST_F(Sm2Point, FixedBaseEdgesAndRandomScalars) {
  // Window borders and digit borrows, n - 1, n, 0, and values near 2^256.
  const char *edges[] = {"1",    "2",    "FFF",  "1000", "1001", "1FFF", "2000",
                         "2001", "3000", "FFFFFFFF", "10000000000000000"};
  for (const char *h : edges) ExpectBaseMul(Hex(h).get());
  Bn nm1(BN_dup(o.n)), top(BN_new());
  BN_sub_word(nm1.get(), 1);
  ExpectBaseMul(nm1.get());
  ExpectBaseMul(o.n);
  ExpectBaseMul(Hex("0").get());
  BN_set_bit(top.get(), 256);
  BN_sub_word(top.get(), 1);
  ExpectBaseMul(top.get());  // above n: still k*G
  for (int i = 0; i < 200; ++i) ExpectBaseMul(RandBelow(o.n).get());
  // k = 1 gives G with Z = 1; k = 0 gives Z = 0.
  uint64_t one[4] = {1, 0, 0, 0}, zero[4] = {};
  sm2_jpoint J;
  sm2_point_mul_base(&J, one, 1);
  EXPECT_EQ(J.Z.limb[0], 1u);
  EXPECT_EQ(J.Z.limb[1] | J.Z.limb[2] | J.Z.limb[3], 0u);
  sm2_point_mul_base(&J, zero, 1);
  EXPECT_EQ(J.Z.limb[0] | J.Z.limb[1] | J.Z.limb[2] | J.Z.limb[3], 0u);
}

TEST_F(Sm2Point, FixedBaseCandidateBordersMatchOpenssl) {
  // Window values at the candidate borders of the 7- and 6-bit digits
  // (1, 31..33, 63..65 with its carry, 127..129, and the 6-bit digit's
  // 32 and 33 at 4096 and 4224, 8191 with both carries), in the first, a
  // middle and the last window: the scan reads two candidates per round,
  // so each parity of each border is here.
  const unsigned long digits[] = {1, 2, 31, 32, 33, 63, 64, 65, 127, 128, 129, 4095, 4096, 4224, 8191};
  for (int w : {0, 7, 19}) {
    for (unsigned long d : digits) {
      Bn k(BN_new());
      BN_set_word(k.get(), d);
      BN_lshift(k.get(), k.get(), 13 * w);
      if (BN_num_bits(k.get()) > 256) continue;  // the top window holds 9 bits
      ExpectBaseMul(k.get());
    }
  }
}

TEST_F(Sm2Point, VariableBaseMatchesOpenssl) {
  for (int rep = 0; rep < 60; ++rep) {
    // A random curve point P = j*G.
    Bn j = RandBelow(o.n), px(BN_new()), py(BN_new());
    ASSERT_TRUE(Mul(j.get(), nullptr, px.get(), py.get()));
    EC_POINT *P = EC_POINT_new(o.g);
    EC_POINT_set_affine_coordinates(o.g, P, px.get(), py.get(), o.ctx);
    sm2_mp Pm[2];
    memset(Pm, 0, sizeof Pm);
    ToLimbs(px.get(), Pm[0].limb, 4);
    ToLimbs(py.get(), Pm[1].limb, 4);
    std::vector<Bn> ks;
    ks.push_back(RandBelow(o.n));
    if (rep < 8) {
      const char *fixed[] = {"1", "2", "10", "1F", "11", "FFFFFFFFFFFFFFFF", "3", "20"};
      ks.push_back(Hex(fixed[rep]));
    }
    if (rep == 0) {
      ks.push_back(Bn(BN_dup(o.n)));
      Bn nm1(BN_dup(o.n));
      BN_sub_word(nm1.get(), 1);
      ks.push_back(std::move(nm1));
      Bn top(BN_new());
      BN_set_bit(top.get(), 256);
      BN_sub_word(top.get(), 1);
      ks.push_back(std::move(top));
    }
    for (auto &k : ks) {
      uint64_t kl[4];
      ToLimbs(k.get(), kl, 4);
      sm2_jpoint J;
      ASSERT_EQ(sm2_point_mul(&J, kl, _compute_len_asm(kl), Pm), 0);
      Bn x(BN_new()), y(BN_new()), ax(BN_new()), ay(BN_new());
      bool fin = Mul(k.get(), P, x.get(), y.get());
      ASSERT_EQ(Affine(J, ax.get(), ay.get()), fin) << HexOf(k.get());
      if (fin) {
        EXPECT_EQ(BN_cmp(x.get(), ax.get()), 0) << HexOf(k.get());
        EXPECT_EQ(BN_cmp(y.get(), ay.get()), 0) << HexOf(k.get());
      }
    }
    EC_POINT_free(P);
  }
}

// Scalars at the edges of both regular recodings, for both multipliers
// (P = G and a random P for the variable base): 0, 1, n - 1, n - 2, n and
// above, 2^255 - 1, 2^256 - 1, low-weight values, digit and window
// borders, and the values whose last addition meets an equal or opposite
// point: 2m and n - 2m for odd m (n - 6 and 6 reach the doubling of the
// variable base, 0 and n its opposite case) and d 2^255 mod n for the top
// digit d of the fixed base.
TEST_F(Sm2Point, RegularRecodingEdgesMatchOpenssl) {
  std::vector<Bn> ks;
  auto add = [&](Bn v) { ks.push_back(std::move(v)); };
  auto n_minus = [&](unsigned long v) {
    Bn r(BN_dup(o.n));
    BN_sub_word(r.get(), v);
    return r;
  };
  auto pow2 = [&](int e) {
    Bn r(BN_new());
    BN_set_bit(r.get(), e);
    return r;
  };
  for (unsigned long v : {0ul, 1ul, 2ul, 3ul, 5ul, 31ul, 32ul, 33ul, 63ul, 64ul, 65ul, 127ul, 128ul}) {
    Bn r(BN_new());
    BN_set_word(r.get(), v);
    add(std::move(r));
  }
  for (unsigned long m = 1; m <= 31; m += 2) {
    Bn r(BN_new());
    BN_set_word(r.get(), 2 * m);
    add(std::move(r));
    add(n_minus(2 * m));
  }
  add(n_minus(1));
  add(n_minus(2));
  add(Bn(BN_dup(o.n)));
  for (unsigned long v : {1ul, 5ul, 6ul}) {
    Bn r(BN_dup(o.n));
    BN_add_word(r.get(), v);
    add(std::move(r));  // above n
  }
  for (int e : {0, 5, 7, 13, 63, 64, 128, 200, 247, 254, 255}) add(pow2(e));
  {
    Bn r = pow2(255);
    BN_sub_word(r.get(), 1);
    add(std::move(r));
    Bn t = pow2(256);
    BN_sub_word(t.get(), 1);
    add(std::move(t));
    Bn lw = pow2(200);
    BN_add_word(lw.get(), 1);
    add(std::move(lw));
  }
  for (unsigned long d = 1; d <= 4; ++d) {
    Bn r(BN_new()), t = pow2(255);
    BN_mul_word(t.get(), d);
    BN_nnmod(r.get(), t.get(), o.n, o.ctx);
    Bn neg(BN_new());
    BN_sub(neg.get(), o.n, r.get());
    add(std::move(r));
    add(std::move(neg));
  }
  // A random point for the variable base.
  Bn j = RandBelow(o.n), px(BN_new()), py(BN_new()), gx(BN_new()), gy(BN_new());
  ASSERT_TRUE(Mul(j.get(), nullptr, px.get(), py.get()));
  Bn one(BN_new());
  BN_one(one.get());
  ASSERT_TRUE(Mul(one.get(), nullptr, gx.get(), gy.get()));
  EC_POINT *P = EC_POINT_new(o.g);
  EC_POINT_set_affine_coordinates(o.g, P, px.get(), py.get(), o.ctx);
  for (auto &k : ks) {
    ExpectBaseMul(k.get());
    uint64_t kl[4];
    ToLimbs(k.get(), kl, 4);
    for (int which = 0; which < 2; ++which) {
      sm2_mp Pm[2];
      memset(Pm, 0, sizeof Pm);
      ToLimbs(which ? px.get() : gx.get(), Pm[0].limb, 4);
      ToLimbs(which ? py.get() : gy.get(), Pm[1].limb, 4);
      sm2_jpoint J;
      ASSERT_EQ(sm2_point_mul(&J, kl, 4, Pm), 0);
      Bn x(BN_new()), y(BN_new()), ax(BN_new()), ay(BN_new());
      bool fin = Mul(k.get(), which ? P : nullptr, x.get(), y.get());
      ASSERT_EQ(Affine(J, ax.get(), ay.get()), fin) << HexOf(k.get());
      if (fin) {
        EXPECT_EQ(BN_cmp(x.get(), ax.get()), 0) << HexOf(k.get()) << " P" << which;
        EXPECT_EQ(BN_cmp(y.get(), ay.get()), 0) << HexOf(k.get()) << " P" << which;
      } else {
        // The point at infinity is written as (1, 1, 0).
        EXPECT_EQ(J.X.limb[0], 1u);
        EXPECT_EQ(J.Y.limb[0], 1u);
      }
    }
  }
  EC_POINT_free(P);
}

TEST_F(Sm2Point, AddAndDoubleOnMontgomeryCoordinates) {
  // P = G in Montgomery form with Z = R; cached copy with Z^2 = Z^3 = R.
  sm2_jpoint P;
  memset(&P, 0, sizeof P);
  memcpy(P.X.limb, Table, 32);
  memcpy(P.Y.limb, Table + 4, 32);
  memcpy(P.Z.limb, sm2r, 32);
  sm2_jpoint_cached C;
  memset(&C, 0, sizeof C);
  memcpy(&C, &P, sizeof P);
  memcpy(C.Z2.limb, sm2r, 32);
  memcpy(C.Z3.limb, sm2r, 32);
  auto affine_of = [&](const sm2_jpoint &M, BIGNUM *x, BIGNUM *y) {
    sm2_jpoint plain;
    uint64_t one[4] = {1, 0, 0, 0};
    _mont_mul_asm(plain.X.limb, M.X.limb, one);
    _mont_mul_asm(plain.Y.limb, M.Y.limb, one);
    _mont_mul_asm(plain.Z.limb, M.Z.limb, one);
    return Affine(plain, x, y);
  };
  Bn two(BN_new()), x(BN_new()), y(BN_new()), ax(BN_new()), ay(BN_new());
  BN_set_word(two.get(), 2);
  ASSERT_TRUE(Mul(two.get(), nullptr, x.get(), y.get()));
  // G + G through the addition is the doubling.
  sm2_jpoint S;
  sm2_jpoint_add(&S, &P, &C);
  ASSERT_TRUE(affine_of(S, ax.get(), ay.get()));
  EXPECT_EQ(BN_cmp(x.get(), ax.get()), 0);
  EXPECT_EQ(BN_cmp(y.get(), ay.get()), 0);
  sm2_jpoint D = P;
  sm2_jpoint_double(&D, &D);  // in place
  ASSERT_TRUE(affine_of(D, ax.get(), ay.get()));
  EXPECT_EQ(BN_cmp(x.get(), ax.get()), 0);
  // 2G + G = 3G, in place.
  Bn three(BN_new());
  BN_set_word(three.get(), 3);
  ASSERT_TRUE(Mul(three.get(), nullptr, x.get(), y.get()));
  sm2_jpoint_add(&D, &D, &C);
  ASSERT_TRUE(affine_of(D, ax.get(), ay.get()));
  EXPECT_EQ(BN_cmp(x.get(), ax.get()), 0);
  EXPECT_EQ(BN_cmp(y.get(), ay.get()), 0);
  // G + (-G) is the point at infinity; doubling infinity stays there.
  sm2_jpoint_cached N = C;
  uint64_t zero[4] = {};
  _field_sub_asm(N.Y.limb, zero, C.Y.limb);
  sm2_jpoint_add(&S, &P, &N);
  EXPECT_EQ(S.Z.limb[0] | S.Z.limb[1] | S.Z.limb[2] | S.Z.limb[3], 0u);
  sm2_jpoint_double(&S, &S);
  EXPECT_EQ(S.Z.limb[0] | S.Z.limb[1] | S.Z.limb[2] | S.Z.limb[3], 0u);
}

}  // namespace
