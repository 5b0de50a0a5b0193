// The SM2 public-key check and its reduction against OpenSSL: the edge
// cases as a table (0, p, 2p, G and -G with and without the extra check,
// (Gx, Gy + 1), y replaced by p - y), 100,000 random points (half of them
// on the curve) against EC_POINT_is_on_curve, and the reduction of p, 2p,
// p - 1, (p - 1)^2, words of all ones and random 512-bit values against
// BN_mod.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "qlx_sdf.h"
#include "sdf/sm2_pubkey_check.h"

namespace {

using Key = std::array<uint8_t, 64>;

struct Curve {
  EC_GROUP *g = EC_GROUP_new_by_curve_name(NID_sm2);
  BN_CTX *ctx = BN_CTX_new();
  BIGNUM *p = BN_new(), *a = BN_new(), *b = BN_new();
  Curve() { EC_GROUP_get_curve(g, p, a, b, ctx); }
  ~Curve() {
    BN_free(p);
    BN_free(a);
    BN_free(b);
    BN_CTX_free(ctx);
    EC_GROUP_free(g);
  }
  void Put(const BIGNUM *v, uint8_t *out) const { ASSERT_EQ(BN_bn2binpad(v, out, 32), 32); }
  Key Generator() const {
    Key k;
    BIGNUM *x = BN_new(), *y = BN_new();
    EC_POINT_get_affine_coordinates(g, EC_GROUP_get0_generator(g), x, y, ctx);
    Put(x, k.data());
    Put(y, k.data() + 32);
    BN_free(x);
    BN_free(y);
    return k;
  }
  // p - y of a key's y.
  Key Negated(const Key &k) const {
    Key r = k;
    BIGNUM *y = BN_bin2bn(k.data() + 32, 32, nullptr);
    BN_sub(y, p, y);
    Put(y, r.data() + 32);
    BN_free(y);
    return r;
  }
  // OpenSSL's answer for coordinates below p.
  bool OnCurve(const Key &k) const {
    BIGNUM *x = BN_bin2bn(k.data(), 32, nullptr), *y = BN_bin2bn(k.data() + 32, 32, nullptr);
    BIGNUM *one = BN_new();
    BN_one(one);
    EC_POINT *pt = EC_POINT_new(g);
    const bool ok = EC_POINT_set_Jprojective_coordinates_GFp(g, pt, x, y, one, ctx) == 1 &&
                    EC_POINT_is_on_curve(g, pt, ctx) == 1;
    EC_POINT_free(pt);
    BN_free(one);
    BN_free(x);
    BN_free(y);
    return ok;
  }
  // A random key: half of them with y a square root of x^3 + ax + b.
  Key Random(bool on_curve) const {
    Key k;
    BIGNUM *x = BN_new(), *r = BN_new(), *y = BN_new();
    for (;;) {
      BN_rand_range(x, p);
      BN_rand_range(y, p);
      if (on_curve) {
        BN_mod_sqr(r, x, p, ctx);
        BN_mod_add(r, r, a, p, ctx);
        BN_mod_mul(r, r, x, p, ctx);
        BN_mod_add(r, r, b, p, ctx);
        if (BN_mod_sqrt(y, r, p, ctx) == nullptr) {
          ERR_clear_error();
          continue;
        }
      }
      break;
    }
    Put(x, k.data());
    Put(y, k.data() + 32);
    BN_free(x);
    BN_free(r);
    BN_free(y);
    return k;
  }
};

TEST(Sm2PubkeyCheck, EdgeCases) {
  Curve c;
  Key zero{}, g = c.Generator(), neg_g = c.Negated(g), g_plus = g, x_is_p = g, y_is_p = g;
  BIGNUM *t = BN_bin2bn(g.data() + 32, 32, nullptr);
  BN_add_word(t, 1);
  c.Put(t, g_plus.data() + 32);
  BN_free(t);
  c.Put(c.p, x_is_p.data());
  c.Put(c.p, y_is_p.data() + 32);
  const Key some = c.Random(true);
  struct Case {
    const char *what;
    Key key;
    bool extra;
    int want;
  };
  const Case cases[] = {
      {"zero", zero, false, -22},          {"zero, extra", zero, true, -22},
      {"x = p", x_is_p, false, -22},       {"y = p", y_is_p, false, -22},
      {"G", g, false, 0},                  {"G, extra", g, true, -22},
      {"-G", neg_g, false, 0},             {"-G, extra", neg_g, true, -22},
      {"(Gx, Gy + 1)", g_plus, false, -22}, {"(Gx, Gy + 1), extra", g_plus, true, -22},
      {"a point", some, true, 0},          {"its y as p - y", c.Negated(some), true, 0},
  };
  for (const Case &k : cases) EXPECT_EQ(ccp_sm2_is_pubkey_valid(k.key.data(), k.extra), k.want) << k.what;
}

TEST(Sm2PubkeyCheck, AgreesWithOpenSslOnRandomPoints) {
  Curve c;
  size_t on = 0;
  for (int i = 0; i < 100000; ++i) {
    const Key k = c.Random(i % 2 == 0);
    const bool want = c.OnCurve(k);
    on += want;
    ASSERT_EQ(ccp_sm2_is_pubkey_valid(k.data(), false) == 0, want) << i;
  }
  EXPECT_GE(on, 50000u);
}

TEST(Sm2PubkeyCheck, ReductionAgreesWithBnMod) {
  Curve c;
  std::vector<std::array<uint8_t, 64>> values;
  BIGNUM *v = BN_new(), *r = BN_new();
  auto add = [&](const BIGNUM *x) {
    std::array<uint8_t, 64> b;
    ASSERT_EQ(BN_bn2binpad(x, b.data(), 64), 64);
    values.push_back(b);
  };
  add(c.p);
  BN_lshift1(v, c.p);
  add(v);
  BN_sub(v, c.p, BN_value_one());
  add(v);
  // The largest sums the check reduces: (p - 1)^2 plus p - 1.
  BN_sub(v, c.p, BN_value_one());
  BN_sqr(r, v, c.ctx);
  add(r);
  BN_add(r, r, v);
  add(r);
  // Every value whose 64-bit words are each zero or all ones: carries
  // through whole words in each folding pass and in the final subtraction.
  for (int mask = 0; mask < 256; ++mask) {
    std::array<uint8_t, 64> b{};
    for (int word = 0; word < 8; ++word)
      if ((mask >> word) & 1) std::memset(b.data() + 8 * word, 0xFF, 8);
    values.push_back(b);
  }
  for (int i = 0; i < 2000; ++i) {
    std::array<uint8_t, 64> b;
    ASSERT_EQ(RAND_bytes(b.data(), 64), 1);
    if (i == 0) b.fill(0xFF);
    values.push_back(b);
  }
  for (const auto &val : values) {
    uint8_t w[64], t1[64], t2[64], want[64];
    std::memcpy(w, val.data(), 64);
    BN_bin2bn(val.data(), 64, v);
    BN_mod(r, v, c.p, c.ctx);
    ASSERT_EQ(BN_bn2binpad(r, want, 64), 64);
    ccp_sm2_bn_mod_p(w, t1, t2);
    ASSERT_EQ(std::memcmp(w, want, 64), 0);
  }
  BN_free(v);
  BN_free(r);
}

TEST(Sm2PubkeyCheck, ProductAgreesWithBnMul) {
  Curve c;
  BIGNUM *a = BN_new(), *b = BN_new(), *r = BN_new();
  for (int i = 0; i < 1000; ++i) {
    uint8_t x[32], y[32], acc[64], tmp[64], want[64];
    ASSERT_EQ(RAND_bytes(x, 32), 1);
    ASSERT_EQ(RAND_bytes(y, 32), 1);
    if (i == 0) std::memset(x, 0xFF, 32), std::memset(y, 0xFF, 32);
    BN_bin2bn(x, 32, a);
    BN_bin2bn(y, 32, b);
    BN_mul(r, a, b, c.ctx);
    ASSERT_EQ(BN_bn2binpad(r, want, 64), 64);
    ccp_sm2_bn_mul(acc, x, y, tmp);
    ASSERT_EQ(std::memcmp(acc, want, 64), 0);
  }
  BN_free(a);
  BN_free(b);
  BN_free(r);
}

}  // namespace
