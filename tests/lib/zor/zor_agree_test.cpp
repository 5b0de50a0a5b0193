// labels: sim
// The SM2 key exchange batches (0x1112 keeps the agreed key, 0x1113 hands
// it back) with a firmware sponsor against a responder computed here with
// OpenSSL's EC arithmetic and SM3 (GM/T 0003.3), in offset mode, legacy
// mode and a guest in legacy mode. The kept key is checked through its
// export under a KEK (0x1107) unwrapped with OpenSSL.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <string>
#include <vector>

#include "qlx_zor_agree.h"
#include "tests/lib/zor/zor_key_oracle.h"

namespace {

using namespace qlx::test::zor;

constexpr uint32_t kLong = 0x0B000001, kTmp = 0x89000001, kKek = 0x02000001, kGen = 0x1112, kExp = 0x1113;
const Bytes kDefaultId = {'1', '2', '3', '4', '5', '6', '7', '8', '1', '2', '3', '4', '5', '6', '7', '8'};

Bytes Sm3(const std::vector<Bytes> &parts) {
  Bytes d(32);
  EVP_MD_CTX *x = EVP_MD_CTX_new();
  EVP_DigestInit_ex(x, EVP_sm3(), nullptr);
  for (const Bytes &p : parts) EVP_DigestUpdate(x, p.data(), p.size());
  EVP_DigestFinal_ex(x, d.data(), nullptr);
  EVP_MD_CTX_free(x);
  return d;
}
Bytes Cat(std::initializer_list<Bytes> l) {
  Bytes o;
  for (const Bytes &b : l) o.insert(o.end(), b.begin(), b.end());
  return o;
}

// One side's key pair on the SM2 curve.
struct Side {
  Bytes d, xy;  // scalar, affine x || y
};

struct Curve {
  EC_GROUP *g = EC_GROUP_new_by_curve_name(NID_sm2);
  BN_CTX *bn = BN_CTX_new();
  ~Curve() {
    BN_CTX_free(bn);
    EC_GROUP_free(g);
  }
  Bytes Xy(const EC_POINT *p) {
    uint8_t o[65];
    EC_POINT_point2oct(g, p, POINT_CONVERSION_UNCOMPRESSED, o, 65, bn);
    return Bytes(o + 1, o + 65);
  }
  EC_POINT *Point(const Bytes &xy) {
    Bytes o = Cat({{4}, xy});
    EC_POINT *p = EC_POINT_new(g);
    EC_POINT_oct2point(g, p, o.data(), o.size(), bn);
    return p;
  }
  Side Fresh() {
    BIGNUM *n = BN_new(), *d = BN_new();
    EC_GROUP_get_order(g, n, bn);
    do BN_rand_range(d, n);
    while (BN_is_zero(d));
    EC_POINT *p = EC_POINT_new(g);
    EC_POINT_mul(g, p, d, nullptr, nullptr, bn);
    Side s{Bytes(32), Xy(p)};
    BN_bn2binpad(d, s.d.data(), 32);
    EC_POINT_free(p);
    BN_free(n);
    BN_free(d);
    return s;
  }
  Bytes Z(const Bytes &id, const Bytes &xy) {
    BIGNUM *p = BN_new(), *a = BN_new(), *b = BN_new();
    EC_GROUP_get_curve(g, p, a, b, bn);
    Bytes ab(64);
    BN_bn2binpad(a, ab.data(), 32);
    BN_bn2binpad(b, ab.data() + 32, 32);
    BN_free(p), BN_free(a), BN_free(b);
    const Bytes gxy = Xy(EC_GROUP_get0_generator(g));
    const Bytes entl = {static_cast<uint8_t>(id.size() * 8 >> 8), static_cast<uint8_t>(id.size() * 8)};
    return Sm3({entl, id, ab, gxy, xy});
  }
};

// Exchange: the responder B's view (own long-term |b|, temporary |rb|)
// against sponsor A: the agreed key and B's SB and S2.
struct Result {
  Bytes key, sb, s2;
};
Result Responder(const Side &a, const Side &ra, const Side &b, const Side &rb, const Bytes &ida, const Bytes &idb,
                 size_t klen) {
  Curve c;
  auto xbar = [](const Bytes &xy) {
    BIGNUM *x = BN_bin2bn(xy.data(), 32, nullptr);
    BN_mask_bits(x, 127);
    BN_set_bit(x, 127);
    return x;
  };
  BIGNUM *n = BN_new(), *t = BN_new(), *db = BN_bin2bn(b.d.data(), 32, nullptr),
         *r = BN_bin2bn(rb.d.data(), 32, nullptr), *x2 = xbar(rb.xy), *x1 = xbar(ra.xy);
  EC_GROUP_get_order(c.g, n, c.bn);
  BN_mod_mul(t, x2, r, n, c.bn);
  BN_mod_add(t, t, db, n, c.bn);
  EC_POINT *pa = c.Point(a.xy), *raP = c.Point(ra.xy), *s = EC_POINT_new(c.g), *v = EC_POINT_new(c.g);
  EC_POINT_mul(c.g, s, nullptr, raP, x1, c.bn);
  EC_POINT_add(c.g, s, s, pa, c.bn);
  EC_POINT_mul(c.g, v, nullptr, s, t, c.bn);
  const Bytes vxy = c.Xy(v), za = c.Z(ida, a.xy), zb = c.Z(idb, b.xy);
  const Bytes xv(vxy.begin(), vxy.begin() + 32), yv(vxy.begin() + 32, vxy.end());
  Result res;
  const Bytes z = Cat({vxy, za, zb});
  for (uint32_t ct = 1; res.key.size() < klen; ++ct) {
    const Bytes h = Sm3({z, {static_cast<uint8_t>(ct >> 24), static_cast<uint8_t>(ct >> 16), static_cast<uint8_t>(ct >> 8),
                             static_cast<uint8_t>(ct)}});
    res.key.insert(res.key.end(), h.begin(), h.end());
  }
  res.key.resize(klen);
  const Bytes inner = Sm3({xv, za, zb, ra.xy, rb.xy});
  res.sb = Sm3({{2}, yv, inner});
  res.s2 = Sm3({{3}, yv, inner});
  EC_POINT_free(pa), EC_POINT_free(raP), EC_POINT_free(s), EC_POINT_free(v);
  BN_free(n), BN_free(t), BN_free(db), BN_free(r), BN_free(x2), BN_free(x1);
  return res;
}

zor_ecc_pubkey Pub(const Side &s) {
  zor_ecc_pubkey p{};
  p.bits = 256;
  memcpy(p.x, s.xy.data(), 32);
  memcpy(p.y, s.xy.data() + 32, 32);
  return p;
}

class ZorAgree : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    ASSERT_EQ(zm_.Start(GetParam()), "");
    Curve c;
    a_ = c.Fresh(), ra_ = c.Fresh(), b_ = c.Fresh(), rb_ = c.Fresh();
    Seed(zm_, kLong, a_.d);
    Seed(zm_, kTmp, ra_.d);
    Seed(zm_, kKek, kKekValue);
    pb_ = Pub(b_), prb_ = Pub(rb_);
    live_ = ZorMachine::Live();
  }
  void TearDown() override { EXPECT_EQ(ZorMachine::Live(), live_); }

  template <typename R>
  void Fill(R *r, uint32_t flags) {
    r->status = -9;
    r->flags = flags;
    r->role = ZOR_AGREE_SPONSOR;
    r->key = kLong;
    r->auth = OwnAuth();
    r->tmp_key = kTmp;
    r->tmp_auth = OwnAuth();
    r->ecc_pub1 = &pb_;
    r->ecc_pub2 = &prb_;
  }
  // Kept: the value of a kept key, exported under the KEK and unwrapped.
  Bytes Kept(uint32_t id) {
    zor_key_cipher blob{};
    zor_key_wrap_req w{};
    w.wrap_key = kKek;
    w.wrap_auth = OwnAuth();
    w.key = id;
    w.key_auth = OwnAuth(7);
    w.padding = ZOR_PADDING_PKCS7;
    w.enc_key = &blob;
    if (zor_symkey_encrypt_key_export_batch(&w, 1) != 0 || w.status != 0) return {};
    return SymCipher(0x02, kKekValue, ZOR_PADDING_PKCS7, BlobValue(blob), false);
  }

  const Bytes kKekValue = Unhex("00112233445566778899aabbccddeeff");
  ZorMachine zm_;
  Side a_, ra_, b_, rb_;
  zor_ecc_pubkey pb_{}, prb_{};
  uint64_t live_ = 0;
};

// Gen: the kept key equals the responder's; the digests cross-match; a
// null identity with a length and an empty one are the default; a
// 16-byte room for the first digest is -5 on that request only, the
// request after it delivered.
TEST_P(ZorAgree, GenKeepsTheAgreedKey) {
  const Bytes bob = {'B', 'O', 'B'};
  uint8_t s1[3][32] = {}, sa[3][32] = {};
  zor_ecc_sharedkey_gen_req r[3] = {};
  for (int i = 0; i < 3; ++i) {
    Fill(&r[i], ZOR_AGREE_DIGESTS);
    r[i].new_key = 0x82000000;
    r[i].new_auth = OwnAuth(7);
    r[i].dgst_s1 = s1[i], r[i].dgst_s1_len = 32, r[i].dgst_sa = sa[i], r[i].dgst_sa_len = 32;
  }
  r[0].uid_self_len = 20;  // null pointer: the default
  r[2].uid_self = bob.data();
  r[2].uid_self_len = 0;  // empty: the default
  r[2].uid_other = bob.data();
  r[2].uid_other_len = 3;
  r[1].dgst_s1_len = 16;  // the request after it is still delivered
  EXPECT_EQ(zor_ecc_sharedkey_gen_batch(r, 3), -5);
  const Result want0 = Responder(a_, ra_, b_, rb_, kDefaultId, kDefaultId, 16);
  const Result want1 = Responder(a_, ra_, b_, rb_, kDefaultId, bob, 16);
  ASSERT_EQ(r[0].status, 0);
  ASSERT_EQ(r[2].status, 0);
  EXPECT_EQ(r[0].new_key >> 24, 0x82u);
  EXPECT_NE(r[0].new_key, r[2].new_key);
  EXPECT_EQ(Kept(r[0].new_key), want0.key);
  EXPECT_EQ(Kept(r[2].new_key), want1.key);
  EXPECT_EQ(Bytes(s1[0], s1[0] + 32), want0.sb);  // S1 must equal the responder's SB
  EXPECT_EQ(Bytes(sa[0], sa[0] + 32), want0.s2);  // SA is what the responder expects
  EXPECT_EQ(r[0].dgst_s1_len, 32u);
  EXPECT_EQ(Bytes(sa[2], sa[2] + 32), want1.s2);
  EXPECT_EQ(r[1].status, -5);
  EXPECT_EQ(Kept(r[1].new_key), want0.key);  // the kept key is not lost
  EXPECT_EQ(r[1].dgst_s1_len, 16u);
}

// Export: two keys of 16 and 32 bytes (the second at offset 16 of a
// 48-byte area) equal the responder's, digests not asked for and never
// written.
TEST_P(ZorAgree, ExportHandsBackTheKeys) {
  const Bytes alice = {'A', 'L', 'I', 'C', 'E'};
  Bytes k16(16), k32(32);
  zor_ecc_sharedkey_export_req r[2] = {};
  Fill(&r[0], 0);
  Fill(&r[1], 0);
  r[0].shared_key = k16.data(), r[0].shared_key_len = 16;
  r[1].shared_key = k32.data(), r[1].shared_key_len = 32;
  r[1].uid_self = alice.data(), r[1].uid_self_len = 5;
  ASSERT_EQ(zor_ecc_sharedkey_export_batch(r, 2), 0);
  ASSERT_EQ(r[0].status, 0);
  ASSERT_EQ(r[1].status, 0);
  EXPECT_EQ(k16, Responder(a_, ra_, b_, rb_, kDefaultId, kDefaultId, 16).key);
  EXPECT_EQ(k32, Responder(a_, ra_, b_, rb_, alice, kDefaultId, 32).key);
  EXPECT_EQ(zm_.CountSub(kExp), 1u);
}

// Refusals: role 2 before any memory, an identity of 33 bytes after the
// buffer (freed, nothing sent); a peer point off the curve is the
// firmware's 44.
TEST_P(ZorAgree, Refusals) {
  Bytes k(16);
  zor_ecc_sharedkey_export_req r[2] = {};
  Fill(&r[0], 0);
  Fill(&r[1], 0);
  for (auto &q : r) q.shared_key = k.data(), q.shared_key_len = 16;
  r[1].role = 2;
  EXPECT_EQ(zor_ecc_sharedkey_export_batch(r, 2), -ZOR_ERR_ROLE);
  EXPECT_EQ(r[0].status, 0);
  r[1].role = 1;
  const Bytes long_id(33, 'x');
  r[1].uid_other = long_id.data(), r[1].uid_other_len = 33;
  EXPECT_EQ(zor_ecc_sharedkey_export_batch(r, 2), -6);
  EXPECT_EQ(zm_.CountSub(kExp), 0u);

  zor_ecc_sharedkey_gen_req g{};
  Fill(&g, 0);
  g.new_key = 0x82000000;
  g.new_auth = OwnAuth(7);
  zor_ecc_pubkey off = prb_;
  off.y[31] ^= 1;
  g.ecc_pub2 = &off;
  EXPECT_EQ(zor_ecc_sharedkey_gen_batch(&g, 1), 0);
  EXPECT_EQ(g.status, 44);
  EXPECT_EQ(zm_.CountSub(kGen), 1u);
}

// Digests the firmware reports beyond their 64-byte areas: status 60,
// nothing copied, the call goes on.
TEST_P(ZorAgree, OverlongDigests) {
  uint8_t s1[64], sa[64];
  memset(s1, 0xEE, sizeof s1);
  zor_ecc_sharedkey_gen_req g{};
  Fill(&g, ZOR_AGREE_DIGESTS);
  g.new_key = 0x82000000;
  g.new_auth = OwnAuth(7);
  g.dgst_s1 = s1, g.dgst_s1_len = 64, g.dgst_sa = sa, g.dgst_sa_len = 64;
  zm_.Ctl("psp km overlong 0x1112 on");
  EXPECT_EQ(zor_ecc_sharedkey_gen_batch(&g, 1), 0);
  EXPECT_EQ(g.status, ZOR_ERR_BEYOND_BOUNDARY);
  EXPECT_EQ(g.dgst_s1_len, 64u);
  EXPECT_EQ(s1[0], 0xEE);
}

INSTANTIATE_TEST_SUITE_P(Modes, ZorAgree, ::testing::Values(Mode::kOffset, Mode::kLegacy, Mode::kGuest),
                         [](const auto &i) { return std::string(ModeName(i.param)); });

}  // namespace
