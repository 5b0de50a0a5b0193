// Software SM2 verification arithmetic: the combined s*G + t*P (with P as
// a point, and through a table of the key's multiples) and the
// inversion-free x check, against OpenSSL's EC_POINT_mul on the SM2 curve.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qlx_sm2.h"
#include "soft/pk/sm2/sm2_internal.h"
#include "soft/pk/sm2/sm2_oracle.h"

using namespace sm2test;

namespace {

class Sm2VerifyMul : public ::testing::Test {
 protected:
  Oracle o;

  struct Pt {
    uint64_t x[4], y[4];
    EC_POINT *p;
  };

  // A curve point k*G, as limbs and as an OpenSSL point.
  Pt PointOf(const BIGNUM *k) {
    Pt r;
    r.p = EC_POINT_new(o.g);
    EC_POINT_mul(o.g, r.p, k, nullptr, nullptr, o.ctx);
    Bn x(BN_new()), y(BN_new());
    EC_POINT_get_affine_coordinates(o.g, r.p, x.get(), y.get(), o.ctx);
    ToLimbs(x.get(), r.x, 4);
    ToLimbs(y.get(), r.y, 4);
    return r;
  }

  // OpenSSL's s*G + t*P; false at infinity, else its affine x, y.
  bool Expected(const BIGNUM *s, const BIGNUM *t, const EC_POINT *P, BIGNUM *x, BIGNUM *y) {
    EC_POINT *q = EC_POINT_new(o.g);
    EXPECT_EQ(EC_POINT_mul(o.g, q, s, P, t, o.ctx), 1);
    bool fin = !EC_POINT_is_at_infinity(o.g, q);
    if (fin) EC_POINT_get_affine_coordinates(o.g, q, x, y, o.ctx);
    EC_POINT_free(q);
    return fin;
  }

  // Our result's affine x, y through BIGNUM; false at infinity.
  bool Affine(const sm2_jpoint &J, BIGNUM *x, BIGNUM *y) {
    return JacobianAffine(o, J.X.limb, J.Y.limb, J.Z.limb, x, y);
  }

  // Both ways of computing s*G + t*P: from the point, and from a table of
  // its multiples.
  void Check(const BIGNUM *s, const BIGNUM *t, const Pt &P, const std::string &what) {
    uint64_t sl[4], tl[4];
    ToLimbs(s, sl, 4);
    ToLimbs(t, tl, 4);
    uint8_t key[64];
    StoreBE(P.x, key);
    StoreBE(P.y, key + 32);
    qlx::sm2::KeyTable *kt = qlx::sm2::KeyTableNew(key, P.x, P.y);
    ASSERT_NE(kt, nullptr);
    Bn ex(BN_new()), ey(BN_new());
    bool fin = Expected(s, t, P.p, ex.get(), ey.get());
    for (bool table : {false, true}) {
      std::string how = what + (table ? " (key table)" : " (point)");
      sm2_jpoint J;
      if (table) {
        qlx::sm2::DoubleMulKeyTable(&J, sl, tl, kt);
      } else {
        qlx::sm2::DoubleMulVartime(&J, sl, tl, P.x, P.y);
      }
      Bn ax(BN_new()), ay(BN_new());
      ASSERT_EQ(Affine(J, ax.get(), ay.get()), fin) << how;
      if (!fin) continue;
      EXPECT_EQ(BN_cmp(ex.get(), ax.get()), 0) << how;
      EXPECT_EQ(BN_cmp(ey.get(), ay.get()), 0) << how;
      // The x check accepts exactly x mod n (as w) and refuses its
      // neighbour.
      Bn w(BN_new());
      BN_nnmod(w.get(), ex.get(), o.n, o.ctx);
      for (int want : {1, 0}) {
        uint64_t wl[4];
        ToLimbs(w.get(), wl, 4);
        int got = table ? qlx::sm2::VerifyDoubleMulKeyTable(sl, tl, kt, wl)
                        : qlx::sm2::VerifyDoubleMul(sl, tl, P.x, P.y, wl);
        EXPECT_EQ(got, want) << how;
        BN_add_word(w.get(), 1);
        BN_nnmod(w.get(), w.get(), o.n, o.ctx);
      }
    }
    qlx::sm2::KeyTableFree(kt);
  }

  static void StoreBE(const uint64_t l[4], uint8_t out[32]) {
    for (int i = 0; i < 32; ++i) out[31 - i] = static_cast<uint8_t>(l[i / 8] >> (8 * (i % 8)));
  }
};

TEST_F(Sm2VerifyMul, RandomScalarsMatchOpenssl) {
  for (int i = 0; i < 200; ++i) {
    Bn s = RandBelow(o.n), t = RandBelow(o.n), d = RandBelow(o.n);
    if (BN_is_zero(d.get())) continue;
    Pt P = PointOf(d.get());
    Check(s.get(), t.get(), P, HexOf(s.get()) + " " + HexOf(t.get()) + " " + HexOf(d.get()));
    EC_POINT_free(P.p);
  }
}

// Scalars at the edges, including sums that meet the accumulator (equal
// points inside the additions) and a total at infinity.
TEST_F(Sm2VerifyMul, EdgeScalarsMatchOpenssl) {
  Bn nm1(BN_dup(o.n)), nm2(BN_dup(o.n)), half(BN_new()), top(BN_new()), ones(BN_new());
  BN_sub_word(nm1.get(), 1);
  BN_sub_word(nm2.get(), 2);
  BN_rshift1(half.get(), o.n);
  BN_set_bit(top.get(), 255);
  BN_set_bit(ones.get(), 255);
  BN_sub_word(ones.get(), 1);  // 2^255 - 1: long runs of one bits
  // Also values whose 64-bit parts end in long NAFs or meet each other.
  const char *small[] = {"0",    "1",     "2",    "3",  "F",
                         "10",   "11",    "1F",   "20", "21",
                         "FFFF", "10001", "FFFFFFFFFFFFFFFF", "10000000000000001",
                         "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"};
  std::vector<Bn> scalars;
  for (const char *h : small) scalars.push_back(Hex(h));
  scalars.emplace_back(BN_dup(nm1.get()));
  scalars.emplace_back(BN_dup(nm2.get()));
  scalars.emplace_back(BN_dup(half.get()));
  scalars.emplace_back(BN_dup(top.get()));
  scalars.emplace_back(BN_dup(ones.get()));
  Bn one = Hex("1"), three = Hex("3"), d = RandBelow(o.n);
  Pt G = PointOf(one.get()), P3 = PointOf(three.get()), P = PointOf(d.get());
  for (const Pt *pt : {&G, &P3, &P}) {
    for (auto &s : scalars) {
      for (auto &t : scalars) {
        if (BN_is_zero(t.get()) && BN_is_zero(s.get())) continue;
        Check(s.get(), t.get(), *pt, HexOf(s.get()) + " " + HexOf(t.get()));
      }
    }
  }
  // s + 3t = n with P = 3G: the total is the point at infinity.
  Bn t = Hex("12345"), s(BN_new()), t3(BN_new());
  BN_copy(t3.get(), t.get());
  BN_mul_word(t3.get(), 3);
  BN_sub(s.get(), o.n, t3.get());
  Check(s.get(), t.get(), P3, "infinity");
  uint64_t sl[4], tl[4], wl[4] = {0, 0, 0, 0};
  ToLimbs(s.get(), sl, 4);
  ToLimbs(t.get(), tl, 4);
  EXPECT_EQ(qlx::sm2::VerifyDoubleMul(sl, tl, P3.x, P3.y, wl), 0);
  EC_POINT_free(G.p);
  EC_POINT_free(P3.p);
  EC_POINT_free(P.p);
}

// Scalars from n up to 2^256 - 1 (the contract allows any value below
// 2^256), and random 256-bit ones, on a random point.
TEST_F(Sm2VerifyMul, ScalarsAboveTheOrder) {
  Bn top(BN_new()), np1(BN_dup(o.n)), tn(BN_new());
  BN_set_bit(top.get(), 256);
  BN_sub(tn.get(), top.get(), o.n);  // 2^256 - n
  BN_sub_word(top.get(), 1);         // 2^256 - 1
  BN_add_word(np1.get(), 1);
  std::vector<Bn> scalars;
  scalars.emplace_back(BN_dup(o.n));
  scalars.emplace_back(BN_dup(np1.get()));
  scalars.emplace_back(BN_dup(top.get()));
  scalars.emplace_back(BN_dup(tn.get()));
  for (int i = 0; i < 4; ++i) {
    Bn r(BN_new());
    BN_rand(r.get(), 256, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY);
    scalars.push_back(std::move(r));
  }
  Bn d = RandBelow(o.n);
  Pt P = PointOf(d.get());
  for (auto &s : scalars) {
    for (auto &t : scalars) Check(s.get(), t.get(), P, HexOf(s.get()) + " " + HexOf(t.get()));
  }
  EC_POINT_free(P.p);
}

}  // namespace
