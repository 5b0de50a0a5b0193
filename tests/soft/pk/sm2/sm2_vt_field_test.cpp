// Loose-form field arithmetic of the verification path (values anywhere
// below 2^256 standing for their residue mod p) against OpenSSL BIGNUM:
// Montgomery product and square, sum, difference, halving, canonical form
// and the zero test, at the edges (0, 1, p - 1, p, p + 1, values within
// 2^224 of 2^256 where the carry folds happen twice) and on random values.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qlx_sm2.h"
#include "soft/pk/sm2/sm2_field_vt.h"
#include "soft/pk/sm2/sm2_oracle.h"

using namespace sm2test;
namespace sm2 = qlx::sm2;

namespace {

class Sm2VtField : public ::testing::Test {
 protected:
  Oracle o;
  Bn rinv{BN_new()};  // 2^-256 mod p
  Bn two256{BN_new()};

  void SetUp() override {
    BN_set_bit(two256.get(), 256);
    BN_mod_inverse(rinv.get(), two256.get(), o.p, o.ctx);
  }

  // Edge values (all below 2^256) and random ones, some near 2^256.
  std::vector<Bn> Values() {
    std::vector<Bn> v;
    for (const char *h : {"0", "1", "2", "FFFFFFFFFFFFFFFF", "10000000000000000"}) v.push_back(Hex(h));
    Bn pm1(BN_dup(o.p)), pp1(BN_dup(o.p)), top(BN_dup(two256.get())), top2(BN_dup(two256.get()));
    BN_sub_word(pm1.get(), 1);
    BN_add_word(pp1.get(), 1);
    BN_sub_word(top.get(), 1);   // 2^256 - 1
    BN_sub_word(top2.get(), 2);  // 2^256 - 2
    v.emplace_back(BN_dup(o.p));
    v.push_back(std::move(pm1));
    v.push_back(std::move(pp1));
    v.push_back(std::move(top));
    v.push_back(std::move(top2));
    Bn half(BN_new());
    BN_set_bit(half.get(), 255);
    v.push_back(std::move(half));
    for (int i = 0; i < 12; ++i) {
      Bn r(BN_new());
      BN_rand(r.get(), 256, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
      if (i % 2 == 0) {
        // Above p: within 2^224 of 2^256.
        Bn hi(BN_new());
        BN_rand(hi.get(), 224, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
        BN_sub(r.get(), two256.get(), hi.get());
        BN_sub_word(r.get(), 1);
      }
      v.push_back(std::move(r));
    }
    return v;
  }

  // 1 when the loose limbs x stand for the residue e (mod p).
  bool Same(const uint64_t x[4], const BIGNUM *e) {
    Bn xb = FromLimbs(x, 4), a(BN_new()), b(BN_new());
    BN_nnmod(a.get(), xb.get(), o.p, o.ctx);
    BN_nnmod(b.get(), e, o.p, o.ctx);
    return BN_cmp(a.get(), b.get()) == 0;
  }
};

TEST_F(Sm2VtField, ProductsAndSquaresAgreeWithBignum) {
  auto v = Values();
  for (auto &x : v) {
    uint64_t a[4];
    ToLimbs(x.get(), a, 4);
    for (auto &y : v) {
      uint64_t b[4], r[4];
      ToLimbs(y.get(), b, 4);
      Bn e(BN_new());
      BN_mod_mul(e.get(), x.get(), y.get(), o.p, o.ctx);
      BN_mod_mul(e.get(), e.get(), rinv.get(), o.p, o.ctx);
      sm2::vt_mul(r, a, b);
      EXPECT_TRUE(Same(r, e.get())) << "mul " << HexOf(x.get()) << " " << HexOf(y.get());
      uint64_t c[4] = {a[0], a[1], a[2], a[3]};
      sm2::vt_mul(c, c, b);  // result over the first operand
      EXPECT_EQ(memcmp(c, r, 32), 0);
    }
    Bn e(BN_new());
    BN_mod_sqr(e.get(), x.get(), o.p, o.ctx);
    BN_mod_mul(e.get(), e.get(), rinv.get(), o.p, o.ctx);
    uint64_t r[4];
    sm2::vt_sqr(r, a);
    EXPECT_TRUE(Same(r, e.get())) << "sqr " << HexOf(x.get());
  }
}

TEST_F(Sm2VtField, SumsDifferencesAndHalvesAgreeWithBignum) {
  auto v = Values();
  for (auto &x : v) {
    uint64_t a[4];
    ToLimbs(x.get(), a, 4);
    for (auto &y : v) {
      uint64_t b[4], r[4];
      ToLimbs(y.get(), b, 4);
      std::string what = HexOf(x.get()) + " " + HexOf(y.get());
      Bn e(BN_new());
      BN_mod_add(e.get(), x.get(), y.get(), o.p, o.ctx);
      sm2::vt_add(r, a, b);
      EXPECT_TRUE(Same(r, e.get())) << "add " << what;
      BN_mod_sub(e.get(), x.get(), y.get(), o.p, o.ctx);
      sm2::vt_sub(r, a, b);
      EXPECT_TRUE(Same(r, e.get())) << "sub " << what;
      uint64_t c[4] = {b[0], b[1], b[2], b[3]};
      sm2::vt_sub(c, a, c);  // result over the second operand
      EXPECT_EQ(memcmp(c, r, 32), 0);
    }
    uint64_t h[4];
    sm2::vt_div2(h, a);
    Bn hb = FromLimbs(h, 4);
    BN_mod_lshift1(hb.get(), hb.get(), o.p, o.ctx);
    EXPECT_TRUE(Same(a, hb.get())) << "div2 " << HexOf(x.get());
  }
}

// The second folds: a + b >= 2^256 + p, and b - a > p.
TEST_F(Sm2VtField, DoubleFoldsAtTheTop) {
  const uint64_t top[4] = {~0ULL, ~0ULL, ~0ULL, ~0ULL};
  const uint64_t zero[4] = {0, 0, 0, 0}, one[4] = {1, 0, 0, 0};
  uint64_t r[4];
  Bn t = FromLimbs(top, 4), e(BN_new());
  sm2::vt_add(r, top, top);
  BN_mod_add(e.get(), t.get(), t.get(), o.p, o.ctx);
  EXPECT_TRUE(Same(r, e.get()));
  Bn z(BN_new());
  BN_zero(z.get());
  sm2::vt_sub(r, zero, top);
  BN_mod_sub(e.get(), z.get(), t.get(), o.p, o.ctx);
  EXPECT_TRUE(Same(r, e.get()));
  sm2::vt_sub(r, one, top);
  BN_mod_sub(e.get(), BN_value_one(), t.get(), o.p, o.ctx);
  EXPECT_TRUE(Same(r, e.get()));
}

TEST_F(Sm2VtField, CanonicalFormAndZeroTest) {
  auto v = Values();
  for (auto &x : v) {
    uint64_t a[4], c[4];
    ToLimbs(x.get(), a, 4);
    Bn e(BN_new());
    BN_nnmod(e.get(), x.get(), o.p, o.ctx);
    sm2::vt_canon(c, a);
    EXPECT_TRUE(LimbsEq(c, e.get())) << HexOf(x.get());
    EXPECT_EQ(sm2::vt_is_zero(a), BN_is_zero(e.get()) ? 1 : 0) << HexOf(x.get());
  }
}

}  // namespace
