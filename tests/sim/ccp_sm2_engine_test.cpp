// The simulator's SM2/ECC engine (engine 8) on its own, against OpenSSL:
// both descriptor forms (legacy and key information, chosen by the
// registers), both curves, the status word and result places, the k list,
// the published SM2 signature example with its fixed k, and the edge
// statuses of each mode.
#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>

#include <cstring>
#include <string>
#include <vector>

#include "sim/ccp/ccp_hw.h"
#include "sim/ccp/ccp_sm2.h"
#include "sim/ccp/ccp_sm2_math.h"
#include "soft/pk/sm2/sm2_oracle.h"
#include "tests/sim/sm2_ossl.h"

namespace {

using namespace qlx::sim::ccp;

// A non-zero base keeps offset 0 of the buffer apart from address 0, which Rig::Run uses for "no
// key", and makes an offset passed as an address fail.
constexpr uint64_t kBase = 0x10000;

// Device memory as one 4096-byte buffer seen at kBase. An access that does not fit entirely is
// refused and copies nothing.
class FlatDma : public qlx::sim::DmaSpace {
 public:
  std::vector<uint8_t> mem = std::vector<uint8_t>(4096, 0);
  bool Read(uint64_t a, void *d, size_t n) override {
    // The lower bound is tested first so that the subtraction cannot wrap. At 0x10FF0 a length of
    // 16 just fits and 17 is refused.
    if (a < kBase || a - kBase + n > mem.size()) return false;
    std::memcpy(d, mem.data() + (a - kBase), n);
    return true;
  }
  bool Write(uint64_t a, const void *s, size_t n) override {
    if (a < kBase || a - kBase + n > mem.size()) return false;
    std::memcpy(mem.data() + (a - kBase), s, n);
    return true;
  }
  // Takes an offset, not a device address, and does no range check.
  uint8_t *At(uint64_t off) { return mem.data() + off; }
};

std::vector<uint8_t> Hex(const char *h) { return sm2test::HexBytes(h); }

std::string HexStr(const uint8_t *p, size_t n) {
  std::string s;
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", p[i]);
    s += b;
  }
  return s;
}

// One engine on a fake register window in legacy or key-information form.
struct Rig {
  // The engine is given the address of the register bytes before they are filled in, so |regs|
  // must never be resized afterwards. The two words written here select the descriptor form, and
  // |ki| records the same choice for Run.
  explicit Rig(bool key_info, int version = 5) : regs(kBar2Size, 0), eng(regs.data()) {
    uint32_t ver = static_cast<uint32_t>(version), f2 = key_info ? (2u << 21) : 0u;
    std::memcpy(regs.data() + kRegVersion, &ver, 4);
    std::memcpy(regs.data() + kRegFeature2, &f2, 4);
    ki = key_info;
  }
  // Runs mode |mode| on the command area at |area| (offset in dma), result
  // at |dst|; the library's argument conventions for each form.
  EngineStatus Run(uint32_t mode, uint32_t random, uint32_t curve, uint64_t area, uint64_t dst,
                   uint32_t legacy_len = 0, uint32_t extra_fn = 0) {
    // Modes are 0 verify, 1 point multiplication, 2 generator multiplication and 3 sign. With
    // curve 0, a drawn-k signature has function 0x1801 in key-information form and 0x3001 in
    // legacy form, as the mode starts at bit 11 or bit 12.
    Descriptor d;
    d.engine = kEngSm2;
    d.src = kBase + area;
    d.dst = kBase + dst;
    if (ki) {
      static const uint32_t len[4] = {96, 32, 32, 64};
      // Offset of the key inside the command area. Verify has its public key after e, r and s at
      // 96, while 0 marks generator multiplication, which has no key and gets a null address.
      static const uint32_t key[4] = {96, 32, 0, 32};
      d.function = (mode << 11) | random | (curve << 14) | extra_fn;
      // Modes above 3 are passed on purpose by the halt test, so they must not index the tables.
      d.length = mode < 4 ? len[mode] : 32;
      d.key = mode < 4 && key[mode] ? kBase + area + key[mode] : 0;
    } else {
      // Without a key address the length covers the operands and the key together: verify needs 32
      // for e, 64 for r and s and 64 for the public key, 160 in all. |curve| is ignored in this
      // form.
      static const uint32_t len[4] = {160, 96, 32, 96};
      d.function = (mode << 12) | random | extra_fn;
      d.length = legacy_len ? legacy_len : (mode < 4 ? len[mode] : 32);
    }
    // The engine state is new for each run. What carries over between runs is the content of |dma|
    // and the engine's k list.
    std::unique_ptr<EngineState> st;
    EngineCall call(d, 0, 5, &dma, nullptr, &st, false, false);
    return eng.Run(call);
  }
  uint32_t Status(uint64_t dst) {
    uint32_t v;
    std::memcpy(&v, dma.At(dst), 4);
    return v;
  }
  // Splits the line at single spaces into the words of a "k" control command, so "1 2" becomes k,
  // 1, 2. It returns void because ASSERT_EQ needs that, and a failure ends only this helper, not
  // the calling test.
  void Ks(const std::string &line) {
    std::vector<std::string> a{"k"};
    for (size_t p = 0, q; p < line.size(); p = q + 1) {
      q = line.find(' ', p);
      if (q == std::string::npos) q = line.size();
      a.push_back(line.substr(p, q - p));
    }
    std::string r;
    ASSERT_EQ(eng.Control(a, &r), 0);
  }
  // Declared before |eng| because members are initialised in declaration order and the engine's
  // constructor takes the address of these bytes.
  std::vector<uint8_t> regs;
  Sm2EccEngine eng;
  FlatDma dma;
  bool ki = false;
};

int Nid(int curve) { return curve == kCurveSm2 ? NID_sm2 : NID_X9_62_prime256v1; }

// OpenSSL's k * G as x || y.
std::vector<uint8_t> OsslMul(int curve, const uint8_t k[32], const uint8_t *p = nullptr) {
  EC_GROUP *g = EC_GROUP_new_by_curve_name(Nid(curve));
  BN_CTX *c = BN_CTX_new();
  BIGNUM *kk = BN_bin2bn(k, 32, nullptr), *x = BN_new(), *y = BN_new();
  EC_POINT *r = EC_POINT_new(g), *pt = EC_POINT_new(g);
  // Without |p| the scalar goes in as the generator's factor; otherwise it multiplies the given x
  // || y, and the generator's factor is null.
  if (p == nullptr) {
    EC_POINT_mul(g, r, kk, nullptr, nullptr, c);
  } else {
    BIGNUM *px = BN_bin2bn(p, 32, nullptr), *py = BN_bin2bn(p + 32, 32, nullptr);
    EC_POINT_set_affine_coordinates(g, pt, px, py, c);
    EC_POINT_mul(g, r, nullptr, pt, kk, c);
    BN_free(px);
    BN_free(py);
  }
  std::vector<uint8_t> out(64);
  EC_POINT_get_affine_coordinates(g, r, x, y, c);
  // Padding to 32 bytes keeps a coordinate with leading zero bytes at its fixed place; an unpadded
  // conversion would shift it.
  BN_bn2binpad(x, out.data(), 32);
  BN_bn2binpad(y, out.data() + 32, 32);
  EC_POINT_free(r);
  EC_POINT_free(pt);
  BN_free(kk);
  BN_free(x);
  BN_free(y);
  BN_CTX_free(c);
  EC_GROUP_free(g);
  return out;
}

void RandScalar(uint8_t k[32]) {
  RAND_bytes(k, 32);
  k[0] &= 0x7f;  // below both orders
  // Setting the lowest bit rules out zero, which the engine rejects as a scalar.
  k[31] |= 1;
}

// The parameter is true for the key-information form and false for the legacy form, so each TEST_P
// body runs once per form.
class Sm2EngineForm : public ::testing::TestWithParam<bool> {};

TEST_P(Sm2EngineForm, KgAndLpEqualOpenSsl) {
  Rig rig(GetParam());
  for (int curve : {kCurveSm2, kCurveP256}) {
    if (!rig.ki && curve == kCurveP256) continue;  // the legacy form is SM2 only
    uint8_t k[32], l[32];
    RandScalar(k);
    RandScalar(l);
    std::memcpy(rig.dma.At(0), k, 32);
    // The result holds the status word at 0, x at 32, y at 64 and, for a drawn k only, k at 96.
    // Filling 160 bytes lets the checks below notice a write outside the status and the point.
    std::memset(rig.dma.At(512), 0xEE, 160);
    ASSERT_TRUE(rig.Run(2, 0, curve, 0, 512).ok());
    EXPECT_EQ(rig.Status(512), 0u);
    std::vector<uint8_t> kg = OsslMul(curve, k);
    EXPECT_EQ(std::vector<uint8_t>(rig.dma.At(512 + 32), rig.dma.At(512 + 96)), kg);
    // Only the status word and the result: bytes 4-31 and the k place of a
    // caller's k stay as they were.
    EXPECT_EQ(*rig.dma.At(512 + 4), 0xEE);
    EXPECT_EQ(*rig.dma.At(512 + 31), 0xEE);
    EXPECT_EQ(*rig.dma.At(512 + 96), 0xEE);
    // lP with P = kG: l * (k * G) equals OpenSSL's.
    std::memcpy(rig.dma.At(0), l, 32);
    std::memcpy(rig.dma.At(32), kg.data(), 64);
    ASSERT_TRUE(rig.Run(1, 0, curve, 0, 1024).ok());
    EXPECT_EQ(rig.Status(1024), 0u);
    EXPECT_EQ(std::vector<uint8_t>(rig.dma.At(1024 + 32), rig.dma.At(1024 + 96)), OsslMul(curve, l, kg.data()));
  }
}

TEST_P(Sm2EngineForm, DrawnKgWritesItsKAndTheListComesFirst) {
  Rig rig(GetParam());
  rig.Ks("1 2");
  // The listed values must come out in the order they were given, one per run.
  for (uint8_t want : {1, 2}) {
    ASSERT_TRUE(rig.Run(2, 1, kCurveSm2, 0, 512).ok());
    EXPECT_EQ(rig.Status(512), 0u);
    uint8_t k[32] = {};
    // Scalars are big-endian, so a small k is in the last of the 32 bytes.
    k[31] = want;
    EXPECT_EQ(std::vector<uint8_t>(rig.dma.At(512 + 96), rig.dma.At(512 + 128)), std::vector<uint8_t>(k, k + 32));
    EXPECT_EQ(std::vector<uint8_t>(rig.dma.At(512 + 32), rig.dma.At(512 + 96)), OsslMul(kCurveSm2, k));
  }
  // The list is used up: a drawn k, still consistent with the point.
  ASSERT_TRUE(rig.Run(2, 1, kCurveSm2, 0, 512).ok());
  EXPECT_EQ(rig.Status(512), 0u);
  // The engine's own k, read back from the result, is the input for OpenSSL, since the test cannot
  // know a drawn value beforehand.
  EXPECT_EQ(std::vector<uint8_t>(rig.dma.At(512 + 32), rig.dma.At(512 + 96)), OsslMul(kCurveSm2, rig.dma.At(512 + 96)));
}

TEST_P(Sm2EngineForm, Sm2SignaturesCheckWithOpenSslBothWays) {
  Rig rig(GetParam());
  uint8_t d[32], pub[64], e[32], rs[64];
  sm2test::OsslKeyPair(d, pub);
  for (int i = 0; i < 8; ++i) {
    RAND_bytes(e, 32);
    std::memcpy(rig.dma.At(0), e, 32);
    std::memcpy(rig.dma.At(32), d, 32);
    // Source and destination are the same area, so the status replaces the start of e, and r and s
    // land where the private key was. Every later run therefore has to lay out its inputs afresh.
    ASSERT_TRUE(rig.Run(3, 1, kCurveSm2, 0, 0).ok());
    ASSERT_EQ(rig.Status(0), 0u);
    std::memcpy(rs, rig.dma.At(32), 64);
    EXPECT_TRUE(sm2test::OsslVerify(pub, e, rs)) << i;
    // OpenSSL's signature verifies on the engine; flipped bits do not.
    ASSERT_TRUE(sm2test::OsslSign(d, pub, e, rs));
    std::memcpy(rig.dma.At(0), e, 32);
    std::memcpy(rig.dma.At(32), rs, 64);
    std::memcpy(rig.dma.At(96), pub, 64);
    ASSERT_TRUE(rig.Run(0, 0, kCurveSm2, 0, 0).ok());
    EXPECT_EQ(rig.Status(0), 0u) << i;
    // One bit in each part of the input: bytes 0 (e), 32 (r), 64 (s), 96 (x of the key) and 159
    // (the last byte of y). For example, 8 * 32 + 3 flips bit 3 of byte 32.
    for (int bit : {0, 8 * 32 + 3, 8 * 64 + 7, 8 * 96 + 1, 8 * 159}) {
      std::memcpy(rig.dma.At(0), e, 32);
      std::memcpy(rig.dma.At(32), rs, 64);
      std::memcpy(rig.dma.At(96), pub, 64);
      rig.dma.At(0)[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
      ASSERT_TRUE(rig.Run(0, 0, kCurveSm2, 0, 0).ok());
      EXPECT_EQ(rig.Status(0), kSm2VerifyFail) << bit;
    }
  }
}

// The SM2 signature example of the standard (recommended curve, ID
// "1234567812345678", message "message digest") with its fixed k.
TEST_P(Sm2EngineForm, PublishedSignatureExampleWithFixedK) {
  Rig rig(GetParam());
  const std::vector<uint8_t> d = Hex("3945208F7B2144B13F36E38AC6D39F95889393692860B51A42FB81EF4DF7C5B8");
  // This is the finished digest value e. The engine does no hashing, so neither the ID nor the
  // message appears in the command area.
  const std::vector<uint8_t> e = Hex("F0B43E94BA45ACCAACE692ED534382EB17E6AB5A19CE7B31F4486FDFC0D28640");
  // The signature is requested with a drawn k, and a listed value is taken before a random one,
  // which makes r and s repeatable.
  rig.Ks("59276E27D506861A16680F3AD9C02DCCEF3CC1FA3CDBE4CE6D54B80DEAC1BC21");
  std::memcpy(rig.dma.At(0), e.data(), 32);
  std::memcpy(rig.dma.At(32), d.data(), 32);
  ASSERT_TRUE(rig.Run(3, 1, kCurveSm2, 0, 0).ok());
  ASSERT_EQ(rig.Status(0), 0u);
  EXPECT_EQ(HexStr(rig.dma.At(32), 32), "f5a03b0648d2c4630eeac513e1bb81a15944da3827d5b74143ac7eaceee720b3");
  EXPECT_EQ(HexStr(rig.dma.At(64), 32), "b1b6aa29df212fd8763182bc0d421ca1bb9038fd1f7f42d4840b69c485bbc1aa");
}

TEST_P(Sm2EngineForm, ShortLengthAndUnknownFunctionHaltTheQueue) {
  Rig rig(GetParam());
  EXPECT_EQ(rig.Run(4, 0, 0, 0, 0).error, static_cast<uint32_t>(kErrIllegalFunction));
  // Bit 5 of the function word is no part of a valid function in either form, so an otherwise
  // correct mode 2 must be refused too.
  EXPECT_EQ(rig.Run(2, 0, 0, 0, 0, 0, 1u << 5).error, static_cast<uint32_t>(kErrIllegalFunction));
  if (!rig.ki) {
    // One byte less than the 160 and 96 bytes these modes need. The length override has an effect
    // only in the legacy form.
    EXPECT_EQ(rig.Run(0, 0, 0, 0, 0, 159).error, static_cast<uint32_t>(kErrLength));
    EXPECT_EQ(rig.Run(1, 0, 0, 0, 0, 95).error, static_cast<uint32_t>(kErrLength));
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, Sm2EngineForm, ::testing::Values(false, true),
                         [](const auto &i) { return i.param ? "KeyInfo" : "Legacy"; });

TEST(Sm2Engine, FormFollowsRegistersAsTheLibrarySetUpReadsThem) {
  // Either bit 10 of the version word or the value 2 in the field at bit 21 of the feature word
  // selects key information. Field values 1 and 3 do not, nor does version 6 by itself.
  struct Case {
    uint32_t version, feature2;
    bool key_info;
  } cases[] = {{5, 0, false}, {6, 0, false}, {5 | (1u << 10), 0, true}, {5, 2u << 21, true},
               {5, 1u << 21, false}, {5, 3u << 21, false}};
  for (const Case &c : cases) {
    std::vector<uint8_t> regs(kBar2Size, 0);
    std::memcpy(regs.data() + kRegVersion, &c.version, 4);
    std::memcpy(regs.data() + kRegFeature2, &c.feature2, 4);
    Sm2EccEngine e(regs.data());
    EXPECT_EQ(e.KeyInfo(), c.key_info) << c.version << " " << c.feature2;
  }
}

TEST(Sm2Engine, EcdsaP256ChecksWithOpenSslBothWays) {
  Rig rig(true);
  EC_KEY *key = EC_KEY_new_by_curve_name(NID_X9_62_prime256v1);
  ASSERT_EQ(EC_KEY_generate_key(key), 1);
  uint8_t d[32], pub[64], e[32];
  BN_bn2binpad(EC_KEY_get0_private_key(key), d, 32);
  BIGNUM *x = BN_new(), *y = BN_new();
  EC_POINT_get_affine_coordinates(EC_KEY_get0_group(key), EC_KEY_get0_public_key(key), x, y, nullptr);
  BN_bn2binpad(x, pub, 32);
  BN_bn2binpad(y, pub + 32, 32);
  BN_free(x);
  BN_free(y);
  for (int i = 0; i < 8; ++i) {
    RAND_bytes(e, 32);
    std::memcpy(rig.dma.At(0), e, 32);
    std::memcpy(rig.dma.At(32), d, 32);
    ASSERT_TRUE(rig.Run(3, 1, kCurveP256, 0, 0).ok());
    ASSERT_EQ(rig.Status(0), 0u);
    ECDSA_SIG *s = ECDSA_SIG_new();
    // ECDSA_SIG_set0 takes ownership of both numbers, so freeing the signature frees them as well.
    ECDSA_SIG_set0(s, BN_bin2bn(rig.dma.At(32), 32, nullptr), BN_bin2bn(rig.dma.At(64), 32, nullptr));
    EXPECT_EQ(ECDSA_do_verify(e, 32, s, key), 1);
    ECDSA_SIG_free(s);
    s = ECDSA_do_sign(e, 32, key);
    std::memcpy(rig.dma.At(0), e, 32);
    // The get0 calls return numbers still owned by the signature, so they are copied out before it
    // is freed.
    BN_bn2binpad(ECDSA_SIG_get0_r(s), rig.dma.At(32), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(s), rig.dma.At(64), 32);
    std::memcpy(rig.dma.At(96), pub, 64);
    ECDSA_SIG_free(s);
    ASSERT_TRUE(rig.Run(0, 0, kCurveP256, 0, 0).ok());
    EXPECT_EQ(rig.Status(0), 0u);
    // The same signature is not an SM2 signature.
    std::memcpy(rig.dma.At(0), e, 32);
    ASSERT_TRUE(rig.Run(0, 0, kCurveSm2, 0, 0).ok());
    EXPECT_EQ(rig.Status(0), kSm2VerifyFail);
  }
  EC_KEY_free(key);
}

// Edge statuses, computed directly (the arithmetic behind both forms).
TEST(Sm2Engine, EdgeStatuses) {
  uint8_t n[32], nm1[32], zero[32] = {}, one[32] = {}, out[64], rs[64];
  one[31] = 1;
  EccOrder(kCurveSm2, n);
  std::memcpy(nm1, n, 32);
  // Because n is odd its last byte is not zero, and the subtraction needs no borrow.
  nm1[31] -= 1;  // n is odd
  uint8_t g[64];
  // One times the generator is the generator itself, which serves below as a valid point and as
  // the source of x1 for k = 1.
  ASSERT_EQ(EccKg(kCurveSm2, one, g), 0u);
  // Valid scalars run from 1 to n - 1: both neighbours of that range, 0 and n, are refused, and n
  // - 1 is accepted.
  EXPECT_EQ(EccKg(kCurveSm2, zero, out), kSm2KInvalid);
  EXPECT_EQ(EccKg(kCurveSm2, n, out), kSm2KInvalid);
  EXPECT_EQ(EccKg(kCurveSm2, nm1, out), 0u);
  EXPECT_EQ(EccLp(kCurveSm2, zero, g, out), kSm2KInvalid);
  EXPECT_EQ(EccLp(kCurveSm2, n, g, out), kSm2KInvalid);
  uint8_t off[64];
  std::memcpy(off, g, 64);
  off[63] ^= 1;
  EXPECT_EQ(EccLp(kCurveSm2, one, off, out), kSm2InfPoint);
  // Sign: k out of range, private key n - 1 (1 + d = n) or 0.
  uint8_t e[32] = {7};
  // The arguments after the curve are e, the private key and k. With a private key of n - 1, the
  // factor 1 + d is zero modulo n and has no inverse.
  EXPECT_EQ(EccSign(kCurveSm2, e, one, zero, rs), kSm2KInvalid);
  EXPECT_EQ(EccSign(kCurveSm2, e, nm1, one, rs), kSm2SInvalid);
  EXPECT_EQ(EccSign(kCurveSm2, e, zero, one, rs), kSm2SInvalid);
  EXPECT_EQ(EccSign(kCurveP256, e, zero, one, rs), kSm2SInvalid);
  // SM2 r = 0: e = n - x1(kG) with k = 1.
  uint8_t e0[32];
  sm2test::Oracle o;
  sm2test::Bn x1(BN_bin2bn(g, 32, nullptr)), ev(BN_new());
  // SM2 computes r = e + x1 mod n, so this e makes the sum n and r zero.
  BN_mod_sub(ev.get(), o.n, x1.get(), o.n, o.ctx);
  BN_bn2binpad(ev.get(), e0, 32);
  EXPECT_EQ(EccSign(kCurveSm2, e0, one, one, rs), kSm2SignR0);
  // r + k = n: k = 1, r = n - 1, e = n - 1 - x1.
  BN_sub_word(ev.get(), 1);
  // If the previous value was 0, subtracting 1 leaves -1, and BN_nnmod turns that into n - 1
  // before the export.
  BN_nnmod(ev.get(), ev.get(), o.n, o.ctx);
  BN_bn2binpad(ev.get(), e0, 32);
  EXPECT_EQ(EccSign(kCurveSm2, e0, one, one, rs), kSm2RAddK0);
  // Verify: r or s out of range, t = 0, key off the curve.
  uint8_t d[32], pub[64], dg[32];
  sm2test::OsslKeyPair(d, pub);
  RAND_bytes(dg, 32);
  ASSERT_TRUE(sm2test::OsslSign(d, pub, dg, rs));
  // The unchanged signature has to pass first; otherwise the failures below would prove nothing
  // about the altered part.
  ASSERT_EQ(EccVerify(kCurveSm2, dg, rs, pub), 0u);
  uint8_t bad[64];
  std::memcpy(bad, rs, 64);
  std::memset(bad, 0, 32);
  EXPECT_EQ(EccVerify(kCurveSm2, dg, bad, pub), kSm2VerifyFail);
  // Now s is out of range while r is put back, so that only one value is wrong at a time.
  std::memcpy(bad + 32, n, 32);
  std::memcpy(bad, rs, 32);
  EXPECT_EQ(EccVerify(kCurveSm2, dg, bad, pub), kSm2VerifyFail);
  sm2test::Bn r(BN_bin2bn(rs, 32, nullptr)), s(BN_new());
  // Since r is between 1 and n - 1, this s is in range as well, so the rejection has to come from
  // t being zero modulo n.
  BN_sub(s.get(), o.n, r.get());  // t = r + s = n
  std::memcpy(bad, rs, 32);
  BN_bn2binpad(s.get(), bad + 32, 32);
  EXPECT_EQ(EccVerify(kCurveSm2, dg, bad, pub), kSm2VerifyFail);
  uint8_t offpub[64];
  std::memcpy(offpub, pub, 64);
  offpub[0] ^= 0x40;
  EXPECT_EQ(EccVerify(kCurveSm2, dg, rs, offpub), kSm2VerifyFail);
}

TEST(Sm2Engine, KListControlLines) {
  std::vector<uint8_t> regs(kBar2Size, 0);
  Sm2EccEngine e(regs.data());
  std::string r;
  // Short values are accepted, and 64 digits, the full 32 bytes, is the longest. The 65-digit line
  // further down is one digit too long.
  EXPECT_EQ(e.Control({"k", "0", "ff", std::string(64, 'A')}, &r), 0);
  EXPECT_EQ(e.Control({"k", "count"}, &r), 0);
  EXPECT_EQ(r, "3\n");
  EXPECT_LT(e.Control({"k", "xyz"}, &r), 0);
  EXPECT_LT(e.Control({"k", std::string(65, '1')}, &r), 0);
  EXPECT_LT(e.Control({"q"}, &r), 0);
  EXPECT_EQ(e.Control({"k", "count"}, &r), 0);
  EXPECT_EQ(r, "3\n");  // a refused line changes nothing
  EXPECT_EQ(e.Control({"k", "clear"}, &r), 0);
  EXPECT_EQ(e.Control({"k", "count"}, &r), 0);
  EXPECT_EQ(r, "0\n");
}

}  // namespace
