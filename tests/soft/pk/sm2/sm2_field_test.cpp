// Software SM2 field kernels and integer routines, checked against
// OpenSSL's BIGNUM arithmetic at the edges (0, 1, p-1, n-1, values near
// 2^256 and 2^512) and on random values; and the exported names of the
// shared library.
#include <gtest/gtest.h>
#include <openssl/err.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "qlx_sm2.h"
#include "soft/pk/sm2/sm2_oracle.h"

using namespace sm2test;

namespace {

// Runs the field kernels and multi-limb integer routines on limb arrays and compares each result
// with a BIGNUM computation of the same value. Operands start as BIGNUMs from the fixture's edge
// list, pass through ToLimbs into arrays with the least significant limb first, and come back
// through LimbsEq. The fixture's Oracle supplies the curve constants and the BIGNUM context that
// the tests and helpers share. Montgomery kernels return a product times 2^-256, so their expected
// values carry that factor as well. The closing export test needs no fixture: it reads the symbol
// table of the built library.
class Sm2Field : public ::testing::Test {
 protected:
  Oracle o;
  // Edge values below the modulus m (plus a few random ones).
  std::vector<Bn> Edges(const BIGNUM *m, int nrand = 24) {
    std::vector<Bn> v;
    const char *fixed[] = {"0", "1", "2", "3", "FFFFFFFFFFFFFFFF", "10000000000000000",
                           "100000000000000000000000000000000"};
    for (const char *h : fixed) v.push_back(Hex(h));
    for (int d = 1; d <= 3; ++d) {
      Bn x(BN_dup(m));
      BN_sub_word(x.get(), d);
      v.push_back(std::move(x));
    }
    // m is odd, so the shift gives (m - 1) / 2, the largest value whose double still stays below
    // m.
    Bn half(BN_dup(m));
    BN_rshift1(half.get(), half.get());
    v.push_back(std::move(half));
    // Several tests pair every value with every other, so the cost grows with the square of the
    // list: nrand = 16 gives 7 + 3 + 1 + 16 = 27 values and 729 pairs.
    for (int i = 0; i < nrand; ++i) v.push_back(RandBelow(m));
    return v;
  }
  Bn ModMul(const BIGNUM *a, const BIGNUM *b, const BIGNUM *m) {
    Bn r(BN_new());
    BN_mod_mul(r.get(), a, b, m, o.ctx);
    return r;
  }
  // 2^-256 modulo p, the factor a Montgomery product leaves behind. It holds for p only; tests
  // modulo n cannot use it.
  Bn Rinv() {
    Bn r(BN_new()), R(BN_new());
    BN_set_bit(R.get(), 256);
    BN_mod_inverse(r.get(), R.get(), o.p, o.ctx);
    return r;
  }
};

TEST_F(Sm2Field, ConstantsMatchTheCurve) {
  EXPECT_TRUE(LimbsEq(sm2p, o.p));
  EXPECT_TRUE(LimbsEq(sm2n, o.n));
  Bn b(BN_new());
  // The null arguments skip p and a, so only b is fetched. It is compared as it stands, which
  // means sm2b is held in plain form, not Montgomery form.
  EC_GROUP_get_curve(o.g, nullptr, nullptr, b.get(), o.ctx);
  EXPECT_TRUE(LimbsEq(sm2b, b.get()));
  Bn R(BN_new()), t(BN_new());
  BN_set_bit(R.get(), 256);
  BN_mod(t.get(), R.get(), o.p, o.ctx);
  EXPECT_TRUE(LimbsEq(sm2r, t.get()));
  // t still holds 2^256 mod p from the check above, so squaring it in place gives 2^512 mod p, the
  // factor that takes a value into Montgomery form.
  BN_mod_sqr(t.get(), t.get(), o.p, o.ctx);
  EXPECT_TRUE(LimbsEq(sm2r2, t.get()));
  // Both constants are -m^-1 mod 2^256. The inverse exists because m is odd, and subtracting it
  // from 2^256 negates it.
  for (auto [c, m] : {std::pair{sm2pi, o.p}, std::pair{sm2ni, o.n}}) {
    BN_mod_inverse(t.get(), m, R.get(), o.ctx);
    BN_sub(t.get(), R.get(), t.get());
    EXPECT_TRUE(LimbsEq(c, t.get()));
  }
  // The low limb of p is all ones, that is -1 modulo 2^64, so -p^-1 is 1 there.
  EXPECT_EQ(sm2pi[0], 1u);
}

TEST_F(Sm2Field, KernelsAgreeWithBignum) {
  auto v = Edges(o.p, 16);
  Bn rinv = Rinv(), inv2(BN_new()), two(BN_new());
  BN_set_word(two.get(), 2);
  BN_mod_inverse(inv2.get(), two.get(), o.p, o.ctx);
  for (auto &a : v) {
    uint64_t al[4], r[4];
    ToLimbs(a.get(), al, 4);
    // The expected value is a * a * 2^-256 mod p; a itself goes in as a plain residue, since the
    // kernel's identity holds for any value below p.
    _mont_sqr_asm(r, al);
    EXPECT_TRUE(LimbsEq(r, ModMul(ModMul(a.get(), a.get(), o.p).get(), rinv.get(), o.p).get()))
        << HexOf(a.get());
    // Halving is checked as a product with the inverse of 2, which covers even and odd inputs by
    // one formula.
    _field_div2_asm(r, al);
    EXPECT_TRUE(LimbsEq(r, ModMul(a.get(), inv2.get(), o.p).get())) << HexOf(a.get());
    // Assertions in the pair loop are fatal, so one broken kernel stops at its first bad pair
    // instead of printing hundreds.
    for (auto &b : v) {
      uint64_t bl[4];
      ToLimbs(b.get(), bl, 4);
      Bn want(BN_new());
      _mont_mul_asm(r, al, bl);
      ASSERT_TRUE(LimbsEq(r, ModMul(ModMul(a.get(), b.get(), o.p).get(), rinv.get(), o.p).get()))
          << HexOf(a.get()) << " * " << HexOf(b.get());
      _field_add_asm(r, al, bl);
      BN_mod_add(want.get(), a.get(), b.get(), o.p, o.ctx);
      ASSERT_TRUE(LimbsEq(r, want.get())) << HexOf(a.get()) << " + " << HexOf(b.get());
      _field_sub_asm(r, al, bl);
      BN_mod_sub(want.get(), a.get(), b.get(), o.p, o.ctx);
      ASSERT_TRUE(LimbsEq(r, want.get())) << HexOf(a.get()) << " - " << HexOf(b.get());
      // Aliasing: the result over an operand.
      uint64_t t[4] = {al[0], al[1], al[2], al[3]};
      // t is a copy of a that serves as both operand and result. A kernel that stored result limbs
      // before it had finished reading its input would differ from the separate-output product
      // below.
      _mont_mul_asm(t, t, bl);
      _mont_mul_asm(r, al, bl);
      ASSERT_EQ(0, memcmp(t, r, 32));
    }
  }
}

TEST_F(Sm2Field, KernelEdgeCases) {
  uint64_t one[4] = {1, 0, 0, 0}, zero[4] = {}, r[4];
  uint64_t pm1[4] = {sm2p[0] - 1, sm2p[1], sm2p[2], sm2p[3]};
  // (p - 1) + 1 is exactly p, which must come out as 0: the sum has to be reduced when it equals
  // p, not only when it exceeds it.
  _field_add_asm(r, pm1, one);
  EXPECT_TRUE(LimbsEq(r, Hex("0").get()));
  // 0 - 1 borrows out of the top limb, and adding p back gives p - 1.
  _field_sub_asm(r, zero, one);
  EXPECT_EQ(0, memcmp(r, pm1, 32));
  // An odd input cannot simply be shifted: 1 becomes (1 + p) / 2, the value built with BIGNUM
  // below.
  _field_div2_asm(r, one);
  Bn h(BN_dup(o.p));
  BN_add_word(h.get(), 1);
  BN_rshift1(h.get(), h.get());
  EXPECT_TRUE(LimbsEq(r, h.get()));
  uint64_t x[4] = {0x0123456789abcdefULL, 2, 3, 0x7fffffffffffffffULL};
  // sm2r is 2^256 mod p, the Montgomery form of 1, so the product returns x unchanged. x is below
  // p because its top limb is, and so needs no reduction.
  _mont_mul_asm(r, sm2r, x);
  EXPECT_EQ(0, memcmp(r, x, 32));
  // Montgomery form of x by a product with R^2, and back by one with 1.
  uint64_t xm[4];
  _mont_mul_asm(xm, x, sm2r2);
  Bn xb = FromLimbs(x, 4), xr(BN_new());
  BN_mod_lshift(xr.get(), xb.get(), 256, o.p, o.ctx);
  EXPECT_TRUE(LimbsEq(xm, xr.get()));
  _mont_mul_asm(r, xm, one);
  EXPECT_EQ(0, memcmp(r, x, 32));
  // Limb counts run up to the highest nonzero limb: zero counts as 1, and zero limbs in the
  // middle, as in {7, 0, 1, 0}, still count.
  struct {
    uint64_t v[4];
    int len;
  } lens[] = {{{0, 0, 0, 0}, 1}, {{5, 0, 0, 0}, 1}, {{0, 1, 0, 0}, 2},
              {{7, 0, 1, 0}, 3},  {{0, 0, 0, 1}, 4}, {{1, 1, 1, 1}, 4}};
  for (auto &c : lens) EXPECT_EQ(_compute_len_asm(c.v), c.len);
}

// The Montgomery product's value before its one conditional subtraction,
// U = (T + Q p) / 2^256 with Q = -T p^-1 mod 2^256, lies in [0, 2p); the
// kernels subtract p exactly when U >= p, and U above 2^256 needs the carry
// word. Products are steered onto U = p - 1, p + 1, p + 2 and 2^256 - 1,
// 2^256, 2^256 + 1 (U = p itself would need a zero factor): b = U R a^-1
// mod p over a = 2, p - 2, 3, p - 3, ..., kept when the actual U is the
// border value. Squares cannot be steered that way, so every square
// root of a residue within 40 of p or of 2^256 - p is tried (their U lie at
// the borders or one p below). Each result is checked against BIGNUM.
TEST_F(Sm2Field, ProductAndSquareAtTheSubtractionBorder) {
  Bn R(BN_new()), pinv(BN_new()), rinv = Rinv();
  BN_set_bit(R.get(), 256);
  BN_mod_inverse(pinv.get(), o.p, R.get(), o.ctx);  // p^-1 mod 2^256
  // Before: U for the plain product T (any size below p^2).
  auto before = [&](const BIGNUM *T) {
    Bn q(BN_new()), u(BN_new());
    BN_mod_mul(q.get(), T, pinv.get(), R.get(), o.ctx);
    BN_sub(q.get(), R.get(), q.get());
    // When T p^-1 is 0 modulo 2^256 the subtraction above leaves 2^256 itself; this reduction
    // turns it into Q = 0.
    BN_mod(q.get(), q.get(), R.get(), o.ctx);  // Q = -T p^-1 mod R
    BN_mul(u.get(), q.get(), o.p, o.ctx);
    BN_add(u.get(), u.get(), T);
    // Q was chosen so that T + Q p is divisible by 2^256, so the shift drops only zero bits.
    BN_rshift(u.get(), u.get(), 256);
    return u;
  };
  Bn two256(BN_new());
  BN_set_bit(two256.get(), 256);
  std::vector<Bn> borders;
  for (const BIGNUM *base : {static_cast<const BIGNUM *>(o.p), static_cast<const BIGNUM *>(two256.get())}) {
    for (int d = -1; d <= 2; ++d) {
      if (d == 0 || (d == 2 && base != o.p)) continue;
      Bn v(BN_dup(base));
      if (d < 0) BN_sub_word(v.get(), 1);
      if (d > 0) BN_add_word(v.get(), static_cast<unsigned long>(d));
      borders.push_back(std::move(v));
    }
  }
  for (auto &target : borders) {
    Bn res(BN_new()), rr(BN_new());
    // The kernel must return U reduced below p. For U = p + 2 that is 2, for U = p - 1 it is p - 1
    // unchanged.
    BN_mod(res.get(), target.get(), o.p, o.ctx);
    BN_mod_lshift(rr.get(), res.get(), 256, o.p, o.ctx);  // res R
    int hits = 0;
    // w encodes a and its sign: 4 gives 2, 5 gives p - 2, 6 gives 3, 7 gives p - 3. The search
    // ends after four hits.
    for (unsigned long w = 4; w < 4000 && hits < 4; ++w) {
      Bn a(BN_new()), ai(BN_new()), b(BN_new()), T(BN_new());
      BN_set_word(a.get(), w / 2);
      if (w % 2) BN_sub(a.get(), o.p, a.get());
      BN_mod_inverse(ai.get(), a.get(), o.p, o.ctx);
      BN_mod_mul(b.get(), rr.get(), ai.get(), o.p, o.ctx);
      BN_mul(T.get(), a.get(), b.get(), o.ctx);
      // a * b is congruent to res * 2^256, so U is congruent to res modulo p, but may be res or
      // res + p. Only pairs whose U is the target itself are kept.
      if (BN_cmp(before(T.get()).get(), target.get()) != 0) continue;
      ++hits;
      uint64_t al[4], bl[4], r[4];
      ToLimbs(a.get(), al, 4);
      ToLimbs(b.get(), bl, 4);
      _mont_mul_asm(r, al, bl);
      EXPECT_TRUE(LimbsEq(r, res.get())) << HexOf(a.get()) << " * " << HexOf(b.get());
      // Swapping the operands leaves T and U the same, but sends the limbs through the kernel in
      // the other order.
      _mont_mul_asm(r, bl, al);
      EXPECT_TRUE(LimbsEq(r, res.get())) << HexOf(b.get()) << " * " << HexOf(a.get());
    }
    // Without this count a border that no pair reached would pass with nothing checked.
    EXPECT_EQ(hits, 4) << "no product reaches U = " << HexOf(target.get());
  }
  int square_hits = 0;
  Bn c(BN_new());
  BN_sub(c.get(), two256.get(), o.p);  // 2^256 - p
  for (const BIGNUM *base : {static_cast<const BIGNUM *>(o.p), static_cast<const BIGNUM *>(c.get())}) {
    for (int d = -40; d <= 40; ++d) {
      Bn res(BN_dup(base)), rr(BN_new()), a(BN_new());
      if (d < 0) BN_sub_word(res.get(), static_cast<unsigned long>(-d));
      if (d > 0) BN_add_word(res.get(), static_cast<unsigned long>(d));
      BN_mod(res.get(), res.get(), o.p, o.ctx);
      BN_mod_lshift(rr.get(), res.get(), 256, o.p, o.ctx);
      // Many residues have no square root, and BN_mod_sqrt then fails and queues an error. The
      // mark and pop discard it, so later OpenSSL calls start with a clean queue.
      ERR_set_mark();
      bool root = BN_mod_sqrt(a.get(), rr.get(), o.p, o.ctx) != nullptr;
      ERR_pop_to_mark();
      if (!root) continue;
      // a and p - a have the same square modulo p but different integer squares, so one may need
      // the final subtraction where the other does not.
      for (int neg = 0; neg < 2; ++neg) {
        if (neg) BN_mod_sub(a.get(), o.p, a.get(), o.p, o.ctx);
        Bn T(BN_new());
        BN_sqr(T.get(), a.get(), o.ctx);
        Bn u = before(T.get());
        if (BN_cmp(u.get(), res.get()) != 0) ++square_hits;  // U = res + p: subtracted
        uint64_t al[4], r[4];
        ToLimbs(a.get(), al, 4);
        _mont_sqr_asm(r, al);
        EXPECT_TRUE(LimbsEq(r, res.get())) << HexOf(a.get()) << "^2";
        _mont_mul_asm(r, al, al);
        EXPECT_TRUE(LimbsEq(r, res.get())) << HexOf(a.get()) << " * itself";
      }
    }
  }
  // Shows that at least one square took the subtracting path, so the loop did not test only the
  // easy case.
  EXPECT_GT(square_hits, 0);
}

TEST_F(Sm2Field, AlmostInverse) {
  for (const uint64_t *m : {sm2p, sm2n}) {
    Bn mb = FromLimbs(m, 4);
    auto v = Edges(mb.get(), 16);
    for (auto &a : v) {
      if (BN_is_zero(a.get()) || BN_is_one(a.get())) continue;
      uint64_t al[4], r[5] = {}, mm[4] = {m[0], m[1], m[2], m[3]};
      ToLimbs(a.get(), al, 4);
      int rlen = 0;
      // The result is a^-1 * 2^k mod m, not the plain inverse, with k returned to the caller. For
      // a = 2 that is 2^(k-1) mod m.
      int k = _field_inv_apx_asm(r, &rlen, al, mm);
      EXPECT_GE(k, 256);
      EXPECT_LE(k, 512);
      Bn want(BN_new()), pk(BN_new());
      BN_mod_inverse(want.get(), a.get(), mb.get(), o.ctx);
      BN_mod_lshift(want.get(), want.get(), k, mb.get(), o.ctx);
      EXPECT_TRUE(LimbsEq(r, want.get())) << HexOf(a.get());
      EXPECT_EQ(rlen, _compute_len_asm(r));
      // The routine uses up its input, leaving a at zero, so a caller who needs a afterwards must
      // keep a copy. The modulus must survive unchanged.
      EXPECT_EQ(al[0] | al[1] | al[2] | al[3], 0u);
      EXPECT_EQ(0, memcmp(mm, m, 32));
    }
  }
}

TEST_F(Sm2Field, Product) {
  struct {
    int alen, blen;
  } shapes[] = {{4, 4}, {1, 1}, {1, 4}, {4, 1}, {2, 3}, {3, 3}, {4, 2}};
  for (auto s : shapes) {
    for (int rep = 0; rep < 20; ++rep) {
      uint64_t a[4] = {}, b[4] = {}, r[8] = {};
      RAND_bytes(reinterpret_cast<unsigned char *>(a), 8 * s.alen);
      RAND_bytes(reinterpret_cast<unsigned char *>(b), 8 * s.blen);
      if (rep == 0) {
        // All four limbs are filled even for shorter shapes, so the routine must go by the lengths
        // passed and ignore the limbs above them.
        for (auto &w : a) w = ~0ULL;
        for (auto &w : b) w = ~0ULL;
      }
      int rlen = 0;
      sm2_mp_mul(r, &rlen, a, s.alen, b, s.blen);
      Bn want(BN_new());
      BN_mul(want.get(), FromLimbs(a, s.alen).get(), FromLimbs(b, s.blen).get(), o.ctx);
      int n = s.alen + s.blen;
      EXPECT_TRUE(LimbsEq(r, want.get(), rlen));
      // The count drops by at most one, looking only at the top limb. The next check says the same
      // from the product's size: 4 by 4 limbs with a product of 5 limbs still reports 7.
      EXPECT_EQ(rlen, r[n - 1] == 0 ? n - 1 : n);
      EXPECT_EQ(rlen, (BN_num_bits(want.get()) + 63) / 64 < n - 1 ? n - 1 : (BN_num_bits(want.get()) + 63) / 64);
    }
  }
  // A product below 2^448 reports 7 limbs.
  uint64_t a[4] = {1, 0, 0, 1ULL << 20}, b[4] = {3, 0, 0, 1ULL << 20}, r[8];
  int rlen;
  // Each operand is about 2^212 and the product about 2^424, so the eighth limb is zero.
  sm2_mp_mul(r, &rlen, a, 4, b, 4);
  EXPECT_EQ(rlen, 7);
}

TEST_F(Sm2Field, ReductionModN) {
  std::vector<Bn> in;
  for (const char *h : {"0", "1"}) in.push_back(Hex(h));
  Bn nm1(BN_dup(o.n)), np1(BN_dup(o.n)), sq(BN_new()), top(BN_new()), two256(BN_new());
  BN_sub_word(nm1.get(), 1);
  BN_add_word(np1.get(), 1);
  BN_sqr(sq.get(), nm1.get(), o.ctx);
  BN_set_bit(top.get(), 512);
  BN_sub_word(top.get(), 1);
  BN_set_bit(two256.get(), 256);
  in.push_back(Bn(BN_dup(o.n)));
  in.push_back(Bn(BN_dup(nm1.get())));
  in.push_back(Bn(BN_dup(np1.get())));
  in.push_back(Bn(BN_dup(sq.get())));
  in.push_back(Bn(BN_dup(top.get())));
  in.push_back(Bn(BN_dup(two256.get())));
  // Lengths on both sides of the 256-bit and 512-bit borders, and some between. BN_RAND_TOP_ONE
  // sets the top bit, so each value has exactly that many bits.
  for (int bits : {64, 200, 255, 256, 257, 300, 384, 448, 511, 512}) {
    for (int rep = 0; rep < 6; ++rep) {
      Bn r(BN_new());
      BN_rand(r.get(), bits, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY);
      in.push_back(std::move(r));
    }
  }
  for (auto &a : in) {
    uint64_t al[8] = {}, r[4] = {};
    ToLimbs(a.get(), al, 8);
    int alen = 8;
    while (alen > 1 && al[alen - 1] == 0) --alen;
    // The length passed in has no leading zero limbs but is at least 1: a 257-bit value goes in as
    // 5 limbs, zero as 1.
    int rlen = 0;
    sm2_mp_mod_n(r, &rlen, al, alen);
    Bn want(BN_new());
    BN_mod(want.get(), a.get(), o.n, o.ctx);
    EXPECT_TRUE(LimbsEq(r, want.get(), rlen)) << HexOf(a.get());
    int wl = (BN_num_bits(want.get()) + 63) / 64;
    // The remainder's count is minimal, and zero counts as one limb, the convention
    // _compute_len_asm follows too.
    EXPECT_EQ(rlen, wl == 0 ? 1 : wl) << HexOf(a.get());
  }
  // (n-1)^2 mod n = 1; n mod n = 0 with count 1.
  uint64_t al[8], r[4];
  int rlen;
  ToLimbs(sq.get(), al, 8);
  sm2_mp_mod_n(r, &rlen, al, 8);
  EXPECT_EQ(rlen, 1);
  EXPECT_EQ(r[0], 1u);
  sm2_mp_mod_n(r, &rlen, sm2n, 4);
  EXPECT_EQ(rlen, 1);
  EXPECT_EQ(r[0], 0u);
}

TEST_F(Sm2Field, SubtractionModN) {
  auto v = Edges(o.n, 8);
  for (auto &a : v) {
    for (auto &b : v) {
      uint64_t al[4], bl[4], r[4];
      ToLimbs(a.get(), al, 4);
      ToLimbs(b.get(), bl, 4);
      int rlen;
      // Both operands go in with their minimal lengths, so short and long values meet, and a below
      // b must wrap: 0 - 1 gives n - 1.
      sm2_mp_sub_mod_n(r, &rlen, al, _compute_len_asm(al), bl, _compute_len_asm(bl));
      Bn want(BN_new());
      BN_mod_sub(want.get(), a.get(), b.get(), o.n, o.ctx);
      ASSERT_TRUE(LimbsEq(r, want.get(), rlen)) << HexOf(a.get()) << " - " << HexOf(b.get());
      // r starts uninitialised and only rlen limbs are relied on, so the rest are cleared before
      // _compute_len_asm reads all four.
      for (int i = rlen; i < 4; ++i) r[i] = 0;
      EXPECT_EQ(rlen, _compute_len_asm(r));
    }
  }
}

TEST_F(Sm2Field, ReductionSquareAndProductModP) {
  std::vector<Bn> in;
  Bn pp1(BN_dup(o.p)), top(BN_new()), psq(BN_new());
  BN_add_word(pp1.get(), 1);
  BN_set_bit(top.get(), 512);
  BN_sub_word(top.get(), 1);
  BN_sqr(psq.get(), o.p, o.ctx);
  in.push_back(Hex("0"));
  in.push_back(Bn(BN_dup(o.p)));
  in.push_back(Bn(BN_dup(pp1.get())));
  in.push_back(Bn(BN_dup(top.get())));
  in.push_back(Bn(BN_dup(psq.get())));
  for (int rep = 0; rep < 40; ++rep) {
    Bn r(BN_new());
    BN_rand(r.get(), 512, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
    in.push_back(std::move(r));
  }
  for (auto &a : in) {
    uint64_t al[8], r[4];
    ToLimbs(a.get(), al, 8);
    int rlen = 0;
    // This reduction takes no input length: it reads eight limbs, so short values must be padded
    // with zeros. Its count is 4 even for a zero result, unlike the one modulo n.
    sm2_mp_mod_p(r, &rlen, al);
    Bn want(BN_new());
    BN_mod(want.get(), a.get(), o.p, o.ctx);
    EXPECT_TRUE(LimbsEq(r, want.get())) << HexOf(a.get());
    EXPECT_EQ(rlen, 4);
  }
  auto v = Edges(o.p, 8);
  Bn top256(BN_new());
  BN_set_bit(top256.get(), 256);
  BN_sub_word(top256.get(), 1);
  v.push_back(std::move(top256));  // values up to 2^256 - 1 are accepted
  for (auto &a : v) {
    uint64_t al[4], r[4];
    ToLimbs(a.get(), al, 4);
    int alen = _compute_len_asm(al), rlen;
    sm2_mp_sqr_mod_p(r, &rlen, al, alen);
    EXPECT_TRUE(LimbsEq(r, ModMul(a.get(), a.get(), o.p).get())) << HexOf(a.get());
    for (auto &b : v) {
      uint64_t bl[4];
      ToLimbs(b.get(), bl, 4);
      // a is passed as four limbs even when its top ones are zero, while b has its minimal length:
      // both ways of giving a length must work.
      sm2_mp_mul_mod_p(r, &rlen, al, 4, bl, _compute_len_asm(bl));
      ASSERT_TRUE(LimbsEq(r, ModMul(a.get(), b.get(), o.p).get()));
      EXPECT_EQ(rlen, 4);
    }
  }
}

TEST_F(Sm2Field, Inversion) {
  for (const uint64_t *m : {sm2p, sm2n}) {
    Bn mb = FromLimbs(m, 4);
    auto v = Edges(mb.get(), 24);
    for (auto &a : v) {
      if (BN_is_zero(a.get())) continue;
      uint64_t al[4], r[5];
      ToLimbs(a.get(), al, 4);
      int alen = _compute_len_asm(al), rlen = 0;
      ASSERT_EQ(sm2_mp_inv_mod(r, &rlen, al, alen, m), 0);
      Bn want(BN_new());
      BN_mod_inverse(want.get(), a.get(), mb.get(), o.ctx);
      EXPECT_TRUE(LimbsEq(r, want.get())) << HexOf(a.get());
      // 1 is its own inverse and reports one limb; the other inputs in these lists must report
      // four.
      EXPECT_EQ(rlen, BN_is_one(a.get()) ? 1 : 4);
      // The input is cleared here as well, so each call needs its own writable copy of a.
      EXPECT_EQ(al[0] | al[1] | al[2] | al[3], 0u);
    }
  }
  // 2 modulo p is (p + 1) / 2; n - 1 modulo n is itself.
  uint64_t two[4] = {2, 0, 0, 0}, r[5];
  int rlen;
  ASSERT_EQ(sm2_mp_inv_mod(r, &rlen, two, 1, sm2p), 0);
  Bn h(BN_dup(o.p));
  BN_add_word(h.get(), 1);
  // Twice (p + 1) / 2 is p + 1, which is 1 modulo p.
  BN_rshift1(h.get(), h.get());
  EXPECT_TRUE(LimbsEq(r, h.get()));
  uint64_t nm1[4] = {sm2n[0] - 1, sm2n[1], sm2n[2], sm2n[3]};
  ASSERT_EQ(sm2_mp_inv_mod(r, &rlen, nm1, 4, sm2n), 0);
  EXPECT_EQ(r[0], sm2n[0] - 1);
  // A low limb of zero loses all its trailing zeros at once.
  uint64_t t64[4] = {0, 1, 0, 0};
  ASSERT_EQ(sm2_mp_inv_mod(r, &rlen, t64, 2, sm2p), 0);
  Bn inv(BN_new());
  BN_mod_inverse(inv.get(), Hex("10000000000000000").get(), o.p, o.ctx);
  EXPECT_TRUE(LimbsEq(r, inv.get()));
  // Any other modulus is refused.
  uint64_t m[4] = {sm2p[0] - 2, sm2p[1], sm2p[2], sm2p[3]}, a[4] = {5, 0, 0, 0};
  EXPECT_EQ(sm2_mp_inv_mod(r, &rlen, a, 1, m), -1);
}

// The shared library exports the arithmetic, the constants and Table.
TEST(Sm2Exports, SharedLibraryExportsTheNames) {
  std::string lib = std::string(QLX_BUILD_DIR) + "/libqlx.so";
  // -D lists the dynamic symbols and --defined-only leaves out imported ones. Error output is
  // dropped, so a missing library shows up as an empty list.
  std::string cmd = "nm -D --defined-only " + lib + " 2>/dev/null";
  FILE *f = popen(cmd.c_str(), "r");
  ASSERT_NE(f, nullptr);
  std::set<std::string> names;
  char line[512];
  while (fgets(line, sizeof line, f)) {
    char addr[64], type[8], name[400];
    // Lines without an address, a type and a name are passed over. The field widths leave room for
    // the terminating null in each buffer.
    if (sscanf(line, "%63s %7s %399s", addr, type, name) == 3) names.insert(name);
  }
  pclose(f);
  // Without any names the test is skipped, not failed, so the suite can run in a build without the
  // shared library.
  if (names.empty()) GTEST_SKIP() << "libqlx.so not built at " << lib;
  const char *want[] = {
      "_mont_mul_asm",      "_mont_sqr_asm",       "_field_add_asm",
      "_field_sub_asm",     "_field_div2_asm",     "_compute_len_asm",
      "_field_inv_apx_asm", "sm2_mp_mul",          "sm2_mp_mod_n",
      "sm2_mp_sub_mod_n",   "sm2_mp_mod_p",        "sm2_mp_sqr_mod_p",
      "sm2_mp_mul_mod_p",   "sm2_mp_inv_mod",      "sm2_jpoint_double",
      "sm2_jpoint_add",     "sm2_point_mul",       "sm2_point_mul_base",
      "sm2p",               "sm2b",                "sm2n",
      "sm2pi",              "sm2ni",               "sm2r",
      "sm2r2",              "Table",               "qlx_sw_sm2_akcipher_init",
      "qlx_sw_sm2_akcipher_cleanup", "qlx_sw_sm2_akcipher_sign", "qlx_sw_sm2_akcipher_verify",
      "qlx_sw_sm2_akcipher_encrypt", "qlx_sw_sm2_akcipher_decrypt", "qlx_sw_sm2_gen_keypair"};
  // Only presence is checked; additional exported names do not fail the test.
  for (const char *w : want) EXPECT_TRUE(names.count(w)) << w;
}

}  // namespace
