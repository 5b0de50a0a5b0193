// Software SM2 operations: result codes, length queries, context life
// cycle, tampered signatures and ciphertexts, invalid keys and the usage
// statistics. Valid keys and signatures come from OpenSSL.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "foundation/stats_area.h"
#include "platform/cpu.h"
#include "qlx_sm2.h"
#include "qlx_stats.h"
#include "soft/pk/sm2/sm2_oracle.h"
#include "support/temp_root.h"

using namespace sm2test;

namespace {

class Sm2Api : public ::testing::Test {
 protected:
  Oracle o;
  QLX_SM2_AKCIPHER_CTX ctx{};
  uint8_t d[32], pub[64];

  void SetUp() override {
    ASSERT_EQ(qlx_sw_sm2_akcipher_init(&ctx), 0);
    OsslKeyPair(d, pub);
    memcpy(ctx.d_key, d, 32);
    memcpy(ctx.e_key, pub, 64);
  }
  void TearDown() override {
    qlx_plat_rdrand_script(nullptr, 0, 0);
    if (ctx.sw_ctx) qlx_sw_sm2_akcipher_cleanup(&ctx);
  }
  std::vector<uint8_t> Encrypt(const std::vector<uint8_t> &m) {
    std::vector<uint8_t> ct(m.size() + 96);
    size_t n = ct.size();
    EXPECT_EQ(qlx_sw_sm2_akcipher_encrypt(&ctx, m.data(), m.size(), ct.data(), &n), 0);
    return ct;
  }
  static void Flip(uint8_t *p, int bit) { p[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8)); }
  // Sets a 32-byte big-endian field to a BIGNUM.
  static void Put(uint8_t *dst, const BIGNUM *v) { BN_bn2binpad(v, dst, 32); }
};

TEST_F(Sm2Api, ContextLifeCycle) {
  void *first = ctx.sw_ctx;
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(qlx_sw_sm2_akcipher_init(&ctx), 0);
  EXPECT_EQ(ctx.sw_ctx, first);  // a second init reuses the block
  EXPECT_EQ(qlx_sw_sm2_akcipher_init(nullptr), -22);
  EXPECT_EQ(qlx_sw_sm2_akcipher_cleanup(&ctx), 0);
  EXPECT_EQ(ctx.sw_ctx, nullptr);
  EXPECT_EQ(qlx_sw_sm2_akcipher_cleanup(&ctx), -22);
  EXPECT_EQ(qlx_sw_sm2_akcipher_cleanup(nullptr), -22);
  // A block without the magic is not ours: refused and left alone.
  uint64_t foreign[8] = {0x1234};
  ctx.sw_ctx = foreign;
  EXPECT_EQ(qlx_sw_sm2_akcipher_cleanup(&ctx), -22);
  EXPECT_EQ(ctx.sw_ctx, foreign);
  EXPECT_EQ(foreign[0], 0x1234u);
  uint8_t e[32] = {}, sig[64];
  size_t siglen = 64;
  EXPECT_EQ(qlx_sw_sm2_akcipher_sign(&ctx, e, 32, sig, &siglen), -22);
  ctx.sw_ctx = nullptr;
}

TEST_F(Sm2Api, OperationsWithoutSoftwareContext) {
  ASSERT_EQ(qlx_sw_sm2_akcipher_cleanup(&ctx), 0);
  uint8_t e[32] = {1}, sig[64] = {}, m[10] = {}, out[200];
  size_t n = sizeof out;
  ctx.task_pause = 1;
  EXPECT_EQ(qlx_sw_sm2_akcipher_sign(&ctx, e, 32, sig, &n), -22);
  EXPECT_EQ(ctx.task_pause, 0);
  EXPECT_EQ(qlx_sw_sm2_akcipher_verify(&ctx, e, 32, sig, 64), -22);
  EXPECT_EQ(qlx_sw_sm2_akcipher_encrypt(&ctx, m, 10, out, &n), -22);
  uint8_t ct[120] = {};
  EXPECT_EQ(qlx_sw_sm2_akcipher_decrypt(&ctx, ct, 120, out, &n), -22);
  EXPECT_EQ(qlx_sw_sm2_akcipher_sign(nullptr, e, 32, sig, &n), -22);
  EXPECT_EQ(qlx_sw_sm2_akcipher_verify(nullptr, e, 32, sig, 64), -22);
}

TEST_F(Sm2Api, SignResultCodes) {
  uint8_t e[32] = {7}, sig[64];
  size_t n = 64;
  struct {
    const uint8_t *digest;
    size_t dlen;
    uint8_t *sig;
    size_t *siglen;
    int want;
  } cases[] = {{nullptr, 32, sig, &n, -22}, {e, 32, nullptr, &n, -22}, {e, 32, sig, nullptr, -22},
               {e, 31, sig, &n, -22},       {e, 33, sig, &n, -22},     {e, 0, sig, &n, -22},
               {e, 32, sig, &n, 0}};
  for (auto &c : cases) {
    ctx.accel_meth = 0;
    ctx.task_pause = 1;
    EXPECT_EQ(qlx_sw_sm2_akcipher_sign(&ctx, c.digest, c.dlen, c.sig, c.siglen), c.want);
    EXPECT_EQ(ctx.task_pause, 0);
    if (c.digest && c.sig && c.siglen) {
      EXPECT_EQ(ctx.accel_meth, QLX_ACCEL_SW);
    }
  }
  // Private keys 0, n - 1 and n are refused before any random draw: the
  // scripted scalar is still there for the next operation.
  Bn nm1(BN_dup(o.n));
  BN_sub_word(nm1.get(), 1);
  Bn zero(BN_new());
  BN_zero(zero.get());
  for (const BIGNUM *bad : {static_cast<const BIGNUM *>(zero.get()), static_cast<const BIGNUM *>(nm1.get()),
                            static_cast<const BIGNUM *>(o.n)}) {
    uint64_t k[4] = {5, 0, 0, 0};
    qlx_plat_rdrand_script(k, 4, 0);
    Put(ctx.d_key, bad);
    EXPECT_EQ(qlx_sw_sm2_akcipher_sign(&ctx, e, 32, sig, &n), -1);
    uint8_t priv[32], pk[64];
    ASSERT_EQ(qlx_sw_sm2_gen_keypair(priv, 32, pk, 64), 0);
    EXPECT_EQ(priv[31], 5);  // the draw was left for key generation
  }
}

// A signature buffer below 64 bytes is refused as the encryption's output
// is: -22, the needed size in *siglen, nothing written.
TEST_F(Sm2Api, ShortSignatureBufferIsRefused) {
  uint8_t e[32] = {9};
  for (size_t have : {size_t{0}, size_t{10}, size_t{63}}) {
    uint8_t sig[80];
    std::memset(sig, 0xA5, sizeof sig);
    size_t n = have;
    EXPECT_EQ(qlx_sw_sm2_akcipher_sign(&ctx, e, 32, sig, &n), -22) << have;
    EXPECT_EQ(n, 64u) << have;
    for (uint8_t b : sig) ASSERT_EQ(b, 0xA5) << have;
  }
  size_t n = 80;
  uint8_t sig[80];
  EXPECT_EQ(qlx_sw_sm2_akcipher_sign(&ctx, e, 32, sig, &n), 0);
  EXPECT_EQ(n, 64u);
}

TEST_F(Sm2Api, VerifyTamperAndRangeTable) {
  uint8_t e[32], sig[64];
  size_t n = 64;
  RAND_bytes(e, 32);
  ASSERT_EQ(qlx_sw_sm2_akcipher_sign(&ctx, e, 32, sig, &n), 0);
  ASSERT_EQ(qlx_sw_sm2_akcipher_verify(&ctx, e, 32, sig, 64), 0);
  // One flipped bit of e, r or s.
  for (int bit : {0, 7, 100, 255}) {
    uint8_t t[32];
    memcpy(t, e, 32);
    Flip(t, bit);
    EXPECT_EQ(qlx_sw_sm2_akcipher_verify(&ctx, t, 32, sig, 64), -1) << "e bit " << bit;
  }
  for (int bit : {0, 9, 200, 255, 256, 300, 511}) {
    uint8_t t[64];
    memcpy(t, sig, 64);
    Flip(t, bit);
    EXPECT_EQ(qlx_sw_sm2_akcipher_verify(&ctx, e, 32, t, 64), -1) << "sig bit " << bit;
  }
  // r or s of 0 or n.
  Bn zero(BN_new());
  BN_zero(zero.get());
  for (int half : {0, 32}) {
    for (const BIGNUM *v : {static_cast<const BIGNUM *>(zero.get()), static_cast<const BIGNUM *>(o.n)}) {
      uint8_t t[64];
      memcpy(t, sig, 64);
      Put(t + half, v);
      EXPECT_EQ(qlx_sw_sm2_akcipher_verify(&ctx, e, 32, t, 64), -1);
    }
  }
  // Argument errors.
  struct {
    const uint8_t *e;
    size_t elen;
    const uint8_t *s;
    size_t slen;
    int want;
  } cases[] = {{nullptr, 32, sig, 64, -22}, {e, 32, nullptr, 64, -22}, {e, 0, sig, 64, -22},
               {e, 32, sig, 0, -22},        {e, 31, sig, 64, -22},     {e, 32, sig, 63, -22},
               {e, 32, sig, 65, -22}};
  for (auto &c : cases) EXPECT_EQ(qlx_sw_sm2_akcipher_verify(&ctx, c.e, c.elen, c.s, c.slen), c.want);
  // A digest at or above n still verifies.
  uint8_t big[32];
  memset(big, 0xff, 32);
  ASSERT_EQ(qlx_sw_sm2_akcipher_sign(&ctx, big, 32, sig, &n), 0);
  EXPECT_EQ(qlx_sw_sm2_akcipher_verify(&ctx, big, 32, sig, 64), 0);
}

// Public keys that are not curve points are refused by verification and
// encryption; private keys out of range by decryption.
TEST_F(Sm2Api, InvalidKeysAreRefused) {
  uint8_t e[32] = {3}, sig[64];
  size_t n = 64;
  ASSERT_EQ(qlx_sw_sm2_akcipher_sign(&ctx, e, 32, sig, &n), 0);
  std::vector<uint8_t> m(20, 0x5a);
  auto ct = Encrypt(m);
  std::vector<std::vector<uint8_t>> bad;
  std::vector<uint8_t> k(pub, pub + 64);
  k[63] ^= 1;  // y + 1: off the curve
  bad.push_back(k);
  bad.push_back(std::vector<uint8_t>(64, 0));  // (0, 0)
  k.assign(pub, pub + 64);
  Bn px(BN_bin2bn(pub, 32, nullptr)), py(BN_bin2bn(pub + 32, 32, nullptr));
  BN_add(px.get(), px.get(), o.p);  // x + p does not fit: use y + p when it does
  BN_add(py.get(), py.get(), o.p);
  if (BN_num_bits(py.get()) <= 256) {
    Put(k.data() + 32, py.get());
    bad.push_back(k);
  }
  k.assign(64, 0xff);
  bad.push_back(k);
  for (auto &key : bad) {
    memcpy(ctx.e_key, key.data(), 64);
    EXPECT_EQ(qlx_sw_sm2_akcipher_verify(&ctx, e, 32, sig, 64), -1);
    std::vector<uint8_t> out(m.size() + 96);
    size_t olen = out.size();
    EXPECT_EQ(qlx_sw_sm2_akcipher_encrypt(&ctx, m.data(), m.size(), out.data(), &olen), -1);
  }
  memcpy(ctx.e_key, pub, 64);
  Bn nm1(BN_dup(o.n)), zero(BN_new());
  BN_sub_word(nm1.get(), 1);
  BN_zero(zero.get());
  for (const BIGNUM *v : {static_cast<const BIGNUM *>(zero.get()), static_cast<const BIGNUM *>(o.n),
                          static_cast<const BIGNUM *>(nm1.get())}) {
    Put(ctx.d_key, v);
    std::vector<uint8_t> out(m.size(), 0xcc);
    size_t olen = out.size();
    EXPECT_EQ(qlx_sw_sm2_akcipher_decrypt(&ctx, ct.data(), ct.size(), out.data(), &olen), -1);
  }
}

TEST_F(Sm2Api, EncryptLengthQueriesAndErrors) {
  uint8_t m[10] = {1}, out[200];
  size_t n = 0;
  EXPECT_EQ(qlx_sw_sm2_akcipher_encrypt(nullptr, m, 10, nullptr, &n), 0);
  EXPECT_EQ(n, 106u);
  QLX_SM2_AKCIPHER_CTX bare{};
  bare.task_pause = 1;
  n = 0;
  EXPECT_EQ(qlx_sw_sm2_akcipher_encrypt(&bare, m, 10, nullptr, &n), 0);
  EXPECT_EQ(n, 106u);
  EXPECT_EQ(bare.task_pause, 0);
  EXPECT_EQ(bare.accel_meth, 0);  // a length query does not choose a method
  EXPECT_EQ(qlx_sw_sm2_akcipher_encrypt(&ctx, m, 0, nullptr, &n), -22);
  EXPECT_EQ(qlx_sw_sm2_akcipher_encrypt(&ctx, m, 10, nullptr, nullptr), -22);
  struct {
    const uint8_t *m;
    size_t mlen;
    size_t cap;
    int want;
  } cases[] = {{nullptr, 10, 200, -22}, {m, 0, 200, -22}, {m, 10, 105, -22}, {m, 10, 106, 0},
               {m, 10, 200, 0},
               // 2^31 bytes or more: refused before the message is read (the
               // buffer is 10 bytes; the capacity would admit it).
               {m, size_t{1} << 31, SIZE_MAX, -22}, {m, SIZE_MAX - 200, SIZE_MAX, -22}};
  for (auto &c : cases) {
    ctx.accel_meth = 0;
    n = c.cap;
    EXPECT_EQ(qlx_sw_sm2_akcipher_encrypt(&ctx, c.m, c.mlen, out, &n), c.want);
    if (c.want == 0) {
      EXPECT_EQ(n, 106u);
    }
    if (c.m && c.mlen) {
      EXPECT_EQ(ctx.accel_meth, QLX_ACCEL_SW);
    }
  }
  EXPECT_EQ(qlx_sw_sm2_akcipher_encrypt(nullptr, m, 10, out, &n), -22);
  // Length queries at the 2^31 border.
  struct {
    size_t mlen;
    int want;
    size_t len;
  } queries[] = {{(size_t{1} << 31) - 1, 0, (size_t{1} << 31) + 95}, {size_t{1} << 31, -22, 0},
                 {SIZE_MAX, -22, 0}};
  for (auto &q : queries) {
    n = 0;
    EXPECT_EQ(qlx_sw_sm2_akcipher_encrypt(&ctx, m, q.mlen, nullptr, &n), q.want) << q.mlen;
    EXPECT_EQ(n, q.len) << q.mlen;
  }
}

TEST_F(Sm2Api, DecryptLengthQueriesAndErrors) {
  std::vector<uint8_t> ct(97, 0);
  size_t n = 0;
  EXPECT_EQ(qlx_sw_sm2_akcipher_decrypt(nullptr, ct.data(), 97, nullptr, &n), 0);
  EXPECT_EQ(n, 1u);
  uint8_t out[64];
  n = sizeof out;
  EXPECT_EQ(qlx_sw_sm2_akcipher_decrypt(&ctx, ct.data(), 96, nullptr, &n), -22);
  EXPECT_EQ(qlx_sw_sm2_akcipher_decrypt(&ctx, ct.data(), 96, out, &n), -22);
  EXPECT_EQ(qlx_sw_sm2_akcipher_decrypt(&ctx, nullptr, 97, out, &n), -22);
  EXPECT_EQ(qlx_sw_sm2_akcipher_decrypt(&ctx, ct.data(), 0, out, &n), -22);
  EXPECT_EQ(qlx_sw_sm2_akcipher_decrypt(&ctx, ct.data(), 97, out, nullptr), -22);
  EXPECT_EQ(qlx_sw_sm2_akcipher_decrypt(nullptr, ct.data(), 97, out, &n), -22);
  // C2 of 2^31 bytes or more: refused before the ciphertext is read (the
  // buffer is 97 bytes), as a length query and as a call.
  struct {
    size_t ct_len;
    uint8_t *out;
    int want;
    size_t len;
  } big[] = {{(size_t{1} << 31) + 95, nullptr, 0, (size_t{1} << 31) - 1},
             {(size_t{1} << 31) + 96, nullptr, -22, SIZE_MAX},
             {(size_t{1} << 31) + 96, out, -22, SIZE_MAX},
             {SIZE_MAX, out, -22, SIZE_MAX}};
  for (auto &b : big) {
    n = SIZE_MAX;
    EXPECT_EQ(qlx_sw_sm2_akcipher_decrypt(&ctx, ct.data(), b.ct_len, b.out, &n), b.want) << b.ct_len;
    EXPECT_EQ(n, b.len) << b.ct_len;
  }
  std::vector<uint8_t> m(40, 0x33);
  auto good = Encrypt(m);
  n = 39;  // capacity one short
  EXPECT_EQ(qlx_sw_sm2_akcipher_decrypt(&ctx, good.data(), good.size(), out, &n), -22);
  n = 40;
  EXPECT_EQ(qlx_sw_sm2_akcipher_decrypt(&ctx, good.data(), good.size(), out, &n), 0);
  EXPECT_EQ(n, 40u);
  EXPECT_EQ(0, memcmp(out, m.data(), 40));
}

// Any flipped bit of C1, C3 or C2 is rejected with -1, and the output holds
// neither plaintext nor key stream; its length reads 0.
TEST_F(Sm2Api, CiphertextTamperTable) {
  std::vector<uint8_t> m(45);
  RAND_bytes(m.data(), 45);
  auto ct = Encrypt(m);
  const int bits[] = {0, 5, 255, 256, 511, 512, 700, 767, 768, 777, 768 + 45 * 8 - 1};
  for (int bit : bits) {
    auto t = ct;
    Flip(t.data(), bit);
    std::vector<uint8_t> out(45, 0xcc);
    size_t n = out.size();
    EXPECT_EQ(qlx_sw_sm2_akcipher_decrypt(&ctx, t.data(), t.size(), out.data(), &n), -1) << bit;
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(out, std::vector<uint8_t>(45, 0)) << bit;
  }
  // C1 replaced by a point off the curve, and by the coordinates (0, 0).
  auto t = ct;
  memset(t.data(), 0, 64);
  std::vector<uint8_t> out(45);
  size_t n = out.size();
  EXPECT_EQ(qlx_sw_sm2_akcipher_decrypt(&ctx, t.data(), t.size(), out.data(), &n), -1);
  // C1 = -C1 (a valid point, wrong key stream): C3 mismatch.
  t = ct;
  Bn y(BN_bin2bn(ct.data() + 32, 32, nullptr));
  BN_sub(y.get(), o.p, y.get());
  Put(t.data() + 32, y.get());
  n = out.size();
  EXPECT_EQ(qlx_sw_sm2_akcipher_decrypt(&ctx, t.data(), t.size(), out.data(), &n), -1);
  EXPECT_EQ(n, 0u);
  // The untouched ciphertext still decrypts.
  n = out.size();
  EXPECT_EQ(qlx_sw_sm2_akcipher_decrypt(&ctx, ct.data(), ct.size(), out.data(), &n), 0);
  EXPECT_EQ(out, m);
}

// Overlapping input and output would be read after the key stream was
// written over them: refused.
TEST_F(Sm2Api, OverlappingBuffersAreRefused) {
  std::vector<uint8_t> buf(300, 0x11);
  size_t n = 200;
  EXPECT_EQ(qlx_sw_sm2_akcipher_encrypt(&ctx, buf.data() + 50, 40, buf.data(), &n), -22);
  EXPECT_EQ(qlx_sw_sm2_akcipher_encrypt(&ctx, buf.data(), 40, buf.data() + 39, &n), -22);
  n = 200;
  EXPECT_EQ(qlx_sw_sm2_akcipher_encrypt(&ctx, buf.data(), 40, buf.data() + 40, &n), 0);
  std::vector<uint8_t> m(buf.begin(), buf.begin() + 40);
  auto ct = Encrypt(m);
  n = 40;
  EXPECT_EQ(qlx_sw_sm2_akcipher_decrypt(&ctx, ct.data(), ct.size(), ct.data() + 96, &n), -22);
  std::vector<uint8_t> out(40);
  n = 40;
  EXPECT_EQ(qlx_sw_sm2_akcipher_decrypt(&ctx, ct.data(), ct.size(), out.data(), &n), 0);
  EXPECT_EQ(out, m);
}

TEST_F(Sm2Api, KeyGenerationArguments) {
  uint8_t priv[33], pub2[65];
  EXPECT_EQ(qlx_sw_sm2_gen_keypair(nullptr, 32, pub2, 64), -1);
  EXPECT_EQ(qlx_sw_sm2_gen_keypair(priv, 32, nullptr, 64), -1);
  EXPECT_EQ(qlx_sw_sm2_gen_keypair(priv, 31, pub2, 64), -1);
  EXPECT_EQ(qlx_sw_sm2_gen_keypair(priv, 32, pub2, 63), -1);
  EXPECT_EQ(qlx_sw_sm2_gen_keypair(priv, 33, pub2, 65), 0);
}

// With the monitor on, operations are counted and non-zero results go to
// the failure ring.
TEST(Sm2Stats, OperationsAreCounted) {
  qlx::test::TempRoot root;
  ASSERT_NE(qlx_azn_qlm_attach(), nullptr);
  g_qlm_monitor = 1;
  QLX_SM2_AKCIPHER_CTX ctx{};
  ASSERT_EQ(qlx_sw_sm2_akcipher_init(&ctx), 0);
  uint8_t d[32], pub[64];
  OsslKeyPair(d, pub);
  memcpy(ctx.d_key, d, 32);
  memcpy(ctx.e_key, pub, 64);
  uint64_t before[7], after[7];
  ASSERT_EQ(qlx_get_asym_processbytes(CCP_SM2, before), 0);
  uint32_t nrec0 = 0;
  ASSERT_EQ(qlx_get_failure_info(nullptr, &nrec0), 0);
  uint8_t e[32] = {1}, sig[64];
  size_t n = 64;
  ASSERT_EQ(qlx_sw_sm2_akcipher_sign(&ctx, e, 32, sig, &n), 0);
  ASSERT_EQ(qlx_get_asym_processbytes(CCP_SM2, after), 0);
  EXPECT_EQ(after[2], before[2] + 1);  // signatures
  uint32_t nrec1 = 0;
  ASSERT_EQ(qlx_get_failure_info(nullptr, &nrec1), 0);
  EXPECT_EQ(nrec1, nrec0);
  sig[0] ^= 1;
  EXPECT_EQ(qlx_sw_sm2_akcipher_verify(&ctx, e, 32, sig, 64), -1);
  ASSERT_EQ(qlx_get_asym_processbytes(CCP_SM2, after), 0);
  EXPECT_EQ(after[3], before[3] + 1);  // verifications
  uint32_t nrec2 = 0;
  ASSERT_EQ(qlx_get_failure_info(nullptr, &nrec2), 0);
  ASSERT_EQ(nrec2, nrec1 + 1);
  std::vector<qlm_failure_record> recs(nrec2);
  ASSERT_EQ(qlx_get_failure_info(recs.data(), &nrec2), 0);
  EXPECT_STREQ(recs.back().function, "qlx_sw_sm2_akcipher_verify");
  EXPECT_EQ(recs.back().error, -1);
  // Length queries of encryption and decryption count too.
  uint8_t m[4] = {};
  EXPECT_EQ(qlx_sw_sm2_akcipher_encrypt(nullptr, m, 4, nullptr, &n), 0);
  EXPECT_EQ(qlx_sw_sm2_akcipher_decrypt(nullptr, m, 100, nullptr, &n), 0);
  ASSERT_EQ(qlx_get_asym_processbytes(CCP_SM2, after), 0);
  EXPECT_EQ(after[0], before[0] + 1);
  EXPECT_EQ(after[1], before[1] + 1);
  g_qlm_monitor = 0;
  EXPECT_EQ(qlx_sw_sm2_akcipher_cleanup(&ctx), 0);
  qlx_azn_qlm_detach();
}

}  // namespace
