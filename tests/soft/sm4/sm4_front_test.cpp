// Software SM4 front end rules (init/do_cipher/cleanup errors, reuse of the
// record, the engine switch of the partial-block position) and the burst
// shapes (lane cascade, mixed modes, XTS and pending partial blocks,
// bounds), each checked against the single-stream modes and OpenSSL.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <random>
#include <vector>

#include "ccp/alg/sm4/ccp_sm4.h"
#include "qlx_sm4.h"
#include "soft/sm4/internal.h"
#include "soft/sm4/rem_refusal.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes rnd(size_t n) {
  Bytes b(n);
  if (n) RAND_bytes(b.data(), static_cast<int>(n));
  return b;
}

Bytes ossl_ctr(const Bytes &key, const Bytes &iv, const Bytes &in) {
  EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, EVP_sm4_ctr(), nullptr, key.data(), iv.data());
  Bytes out(in.size());
  int n = 0;
  EVP_EncryptUpdate(c, out.data(), &n, in.data(), static_cast<int>(in.size()));
  EVP_CIPHER_CTX_free(c);
  return out;
}

TEST(Sm4Front, InitRules) {
  Bytes key = rnd(32);
  QLX_SM4_CIPHER_CTX ctx{};
  EXPECT_EQ(-22, qlx_sw_sm4_cipher_init(nullptr, nullptr, QLX_CRYPTO_CIPHER_SM4_GCM, 1));  // GCM first
  EXPECT_EQ(-22, qlx_sw_sm4_cipher_init(&ctx, key.data(), QLX_CRYPTO_CIPHER_SM4_GCM, 1));
  EXPECT_EQ(-22, qlx_sw_sm4_cipher_init(nullptr, key.data(), 1, 1));
  EXPECT_EQ(-22, qlx_sw_sm4_cipher_init(&ctx, nullptr, 1, 1));
  EXPECT_EQ(-22, qlx_sw_sm4_cipher_init(&ctx, key.data(), 1, 2));
  EXPECT_EQ(-22, qlx_sw_sm4_cipher_init(&ctx, key.data(), 7, 1));
  EXPECT_EQ(nullptr, ctx.sw_ctx);
  ASSERT_EQ(0, qlx_sw_sm4_cipher_init(&ctx, key.data(), QLX_CRYPTO_CIPHER_SM4_CBC, 1));
  void *rec = ctx.sw_ctx;
  auto *k = static_cast<sm4_key_t *>(rec);
  EXPECT_EQ(qlx_avx_sm4_cbc_encrypt, k->op_funs[0].avx);
  k->rem = 9;
  ASSERT_EQ(0, qlx_sw_sm4_cipher_init(&ctx, key.data(), QLX_CRYPTO_CIPHER_SM4_CBC, 0));
  EXPECT_EQ(rec, ctx.sw_ctx);
  EXPECT_EQ(0, k->rem);
  EXPECT_EQ(qlx_avx_sm4_cbc_decrypt, k->op_funs[0].avx);
  ASSERT_EQ(0, qlx_sw_sm4_cipher_init(&ctx, key.data(), QLX_CRYPTO_CIPHER_SM4_XTS, 1));
  EXPECT_EQ(0, memcmp(k->key2, key.data() + 16, 16));
  sm4_key_t ref{};
  qlx_avx_sm4_set_key(&ref, key.data());
  EXPECT_EQ(0, memcmp(ref.rkey_enc, k->rkey_enc, sizeof(ref.rkey_enc)));
  EXPECT_EQ(0, qlx_sw_sm4_cipher_cleanup(&ctx));
  EXPECT_EQ(nullptr, ctx.sw_ctx);
  EXPECT_EQ(-22, qlx_sw_sm4_cipher_cleanup(&ctx));
  EXPECT_EQ(-22, qlx_sw_sm4_cipher_cleanup(nullptr));
}

TEST(Sm4Front, DoCipherRules) {
  Bytes key = rnd(16), iv = rnd(16), buf = rnd(64);
  EXPECT_EQ(-22, qlx_sw_sm4_cipher_do_cipher(nullptr, buf.data(), iv.data(), buf.data(), 16));
  QLX_SM4_CIPHER_CTX ctx{};
  ctx.task_pause = 1;
  EXPECT_EQ(-22, qlx_sw_sm4_cipher_do_cipher(&ctx, buf.data(), iv.data(), buf.data(), 16));
  EXPECT_EQ(0, ctx.task_pause);
  ASSERT_EQ(0, qlx_sw_sm4_cipher_init(&ctx, key.data(), QLX_CRYPTO_CIPHER_SM4_CBC, 1));
  ctx.accel_meth = QLX_ACCEL_SW_FORCED;
  EXPECT_EQ(-22, qlx_sw_sm4_cipher_do_cipher(&ctx, buf.data(), iv.data(), buf.data(), 0));
  EXPECT_EQ(QLX_ACCEL_SW, ctx.accel_meth);
  EXPECT_EQ(-22, qlx_sw_sm4_cipher_do_cipher(&ctx, nullptr, iv.data(), buf.data(), 16));
  EXPECT_EQ(-22, qlx_sw_sm4_cipher_do_cipher(&ctx, buf.data(), nullptr, buf.data(), 16));  // "iv is null"
  EXPECT_EQ(-22, qlx_sw_sm4_cipher_do_cipher(&ctx, buf.data(), iv.data(), buf.data(), 8));
  // Lengths beyond 32 bits are refused, never truncated (4 GiB + 16 would
  // otherwise run 16 bytes and report success). Nothing is read.
  EXPECT_EQ(-22, qlx_sw_sm4_cipher_do_cipher(&ctx, buf.data(), iv.data(), buf.data(), (1ull << 32) + 16));
  qlx_sw_sm4_cipher_cleanup(&ctx);
  ASSERT_EQ(0, qlx_sw_sm4_cipher_init(&ctx, key.data(), QLX_CRYPTO_CIPHER_SM4_ECB, 1));
  EXPECT_EQ(0, qlx_sw_sm4_cipher_do_cipher(&ctx, buf.data(), nullptr, buf.data(), 64));  // ECB needs no IV
  qlx_sw_sm4_cipher_cleanup(&ctx);
}

// A CTR stream that ended inside a block on the co-processor continues in
// software at the right keystream byte; the switch back carries rem too.
TEST(Sm4Front, EngineSwitchCarriesPosition) {
  Bytes key = rnd(16), iv = rnd(16), pt = rnd(100);
  Bytes ref = ossl_ctr(key, iv, pt);
  QLX_SM4_CIPHER_CTX ctx{};
  ASSERT_EQ(0, qlx_sw_sm4_cipher_init(&ctx, key.data(), QLX_CRYPTO_CIPHER_SM4_CTR, 1));
  __sm4_ccp_cipher_ctx ccp{};
  ccp.magic = QLX_CCP_SM4_CTX_MAGIC;
  ctx.ccp_ctx = &ccp;
  // Pretend the co-processor ran the first 37 bytes: counter advanced by 3
  // blocks, 5 bytes of the third block used.
  Bytes out(100), v = iv;
  memcpy(out.data(), ref.data(), 37);
  qlx::sm4::ctr_add(v.data(), 3);
  ccp.rem = 5;
  ctx.accel_meth = QLX_ACCEL_CCP;
  ASSERT_EQ(0, qlx_sw_sm4_cipher_do_cipher(&ctx, out.data() + 37, v.data(), pt.data() + 37, 50));
  EXPECT_EQ(QLX_ACCEL_SW, ctx.accel_meth);
  EXPECT_EQ(0, memcmp(ref.data(), out.data(), 87));
  auto *k = static_cast<sm4_key_t *>(ctx.sw_ctx);
  EXPECT_EQ(87 % 16, k->rem);
  qlx_sm4_switch_ctx(&ctx, QLX_ACCEL_CCP);
  EXPECT_EQ(87 % 16, ccp.rem);
  // Same engine, none yet, or another target: nothing moves.
  ccp.rem = 1;
  qlx_sm4_switch_ctx(&ctx, QLX_ACCEL_SW);
  EXPECT_EQ(87 % 16, k->rem);
  ctx.accel_meth = QLX_ACCEL_NONE;
  qlx_sm4_switch_ctx(&ctx, QLX_ACCEL_CCP);
  EXPECT_EQ(1, ccp.rem);
  ctx.accel_meth = QLX_ACCEL_SW;
  qlx_sm4_switch_ctx(&ctx, 7);
  EXPECT_EQ(1, ccp.rem);
  ctx.ccp_ctx = nullptr;
  qlx_sm4_switch_ctx(&ctx, QLX_ACCEL_CCP);  // no co-processor context: logged, nothing done
  qlx_sm4_switch_ctx(nullptr, QLX_ACCEL_CCP);
  qlx_sw_sm4_cipher_cleanup(&ctx);
}

// A stream position outside 0..15 (a corrupt record, or one handed over by
// the co-processor switch) would index outside the 16-byte IV: the stream
// modes refuse it with -22 and touch nothing, and the switch never brings
// such a value into software as a usable position.
TEST(Sm4Front, OutOfRangeRemIsRefused) {
  const sm4_mode_fn fns[] = {qlx_avx_sm4_ctr_crypt, qlx_avx_sm4_cfb_encrypt, qlx_avx_sm4_cfb_decrypt,
                             qlx_avx_sm4_ofb_crypt};
  qlx::test::ExpectOutOfRangeRemRefused(fns, qlx_avx_sm4_set_key);
  Bytes key = rnd(16);
  // Through the switch: co-processor positions 16, -1 and 0x105 (whose low
  // byte alone looks valid) stop the stream at its next software call.
  for (int32_t bad : {16, -1, 0x105}) {
    QLX_SM4_CIPHER_CTX ctx{};
    ASSERT_EQ(0, qlx_sw_sm4_cipher_init(&ctx, key.data(), QLX_CRYPTO_CIPHER_SM4_OFB, 1));
    __sm4_ccp_cipher_ctx ccp{};
    ccp.magic = QLX_CCP_SM4_CTX_MAGIC;
    ccp.rem = bad;
    ctx.ccp_ctx = &ccp;
    ctx.accel_meth = QLX_ACCEL_CCP;
    Bytes iv = rnd(16), in = rnd(20), out(20, 0x5A);
    const Bytes iv0 = iv;
    EXPECT_EQ(-22, qlx_sw_sm4_cipher_do_cipher(&ctx, out.data(), iv.data(), in.data(), 20)) << bad;
    EXPECT_EQ(iv0, iv);
    EXPECT_EQ(Bytes(20, 0x5A), out);
    // Nor does a bad software position reach the co-processor.
    static_cast<sm4_key_t *>(ctx.sw_ctx)->rem = 31;
    ccp.rem = 3;
    ctx.accel_meth = QLX_ACCEL_SW;
    qlx_sm4_switch_ctx(&ctx, QLX_ACCEL_CCP);
    EXPECT_EQ(3, ccp.rem);
    qlx_sw_sm4_cipher_cleanup(&ctx);
  }
}

struct Req {
  QLX_SM4_CIPHER_CTX ctx{};
  Bytes key, in, out, iv, ref, riv;
  uint8_t ref_rem = 0;
};

// Builds requests of the given mode and lengths with the reference result
// of the single-stream vector function.
std::vector<Req> make(unsigned alg, unsigned enc, const std::vector<size_t> &lens) {
  std::vector<Req> r(lens.size());
  for (size_t j = 0; j < lens.size(); ++j) {
    r[j].key = rnd(32);
    EXPECT_EQ(0, qlx_sw_sm4_cipher_init(&r[j].ctx, r[j].key.data(), alg, enc));
    r[j].in = rnd(lens[j]);
    r[j].out.assign(lens[j], 0);
    r[j].iv = r[j].riv = rnd(16);
    r[j].ref.assign(lens[j], 0);
    sm4_key_t *k = static_cast<sm4_key_t *>(r[j].ctx.sw_ctx);
    std::vector<uint8_t> copy(sizeof(sm4_key_t) + sizeof(sm4_op_funs_t));
    memcpy(copy.data(), k, copy.size());
    auto *kc = reinterpret_cast<sm4_key_t *>(copy.data());
    if (lens[j]) {
      EXPECT_EQ(0, k->op_funs[0].avx(kc, r[j].ref.data(), r[j].in.data(), r[j].riv.data(),
                                     static_cast<uint32_t>(lens[j])));
    }
    r[j].ref_rem = kc->rem;
  }
  return r;
}

std::vector<sm4_burst_req> reqs_of(std::vector<Req> &r) {
  std::vector<sm4_burst_req> q;
  for (auto &x : r)
    q.push_back(sm4_burst_req{&x.ctx, 0, 0, nullptr, x.iv.data(), x.out.data(), x.in.data(), x.in.size()});
  return q;
}

void check(std::vector<Req> &r) {
  for (size_t j = 0; j < r.size(); ++j) {
    EXPECT_EQ(r[j].ref, r[j].out) << "request " << j;
    EXPECT_EQ(r[j].riv, r[j].iv) << "request " << j;
    EXPECT_EQ(r[j].ref_rem, static_cast<sm4_key_t *>(r[j].ctx.sw_ctx)->rem) << "request " << j;
    qlx_sw_sm4_cipher_cleanup(&r[j].ctx);
  }
}

TEST(Sm4Burst, ShapesAgainstSingleStream) {
  struct Shape {
    unsigned alg, enc;
    std::vector<size_t> lens;
  };
  std::vector<size_t> many;
  std::mt19937 rng(9);
  for (int i = 0; i < 70; ++i) many.push_back(rng() % 1500);
  std::vector<size_t> seventeen(16, 4096);
  seventeen.push_back(100);
  const Shape shapes[] = {
      {QLX_CRYPTO_CIPHER_SM4_CTR, 1, seventeen},
      {QLX_CRYPTO_CIPHER_SM4_CTR, 1, std::vector<size_t>(33, 512)},
      {QLX_CRYPTO_CIPHER_SM4_CTR, 0, many},
      {QLX_CRYPTO_CIPHER_SM4_OFB, 1, many},
      {QLX_CRYPTO_CIPHER_SM4_CFB, 1, many},
      {QLX_CRYPTO_CIPHER_SM4_CFB, 0, {700, 33, 17, 16, 1, 0, 250, 251}},
      {QLX_CRYPTO_CIPHER_SM4_CBC, 1, {1024, 512, 512, 64, 48, 16, 16, 16, 32, 4096, 16 * 7}},
      {QLX_CRYPTO_CIPHER_SM4_CBC, 0, {1024, 512, 512, 64, 48, 16, 16, 16, 32, 4096, 16 * 7}},
      {QLX_CRYPTO_CIPHER_SM4_ECB, 1, std::vector<size_t>(40, 160)},
      {QLX_CRYPTO_CIPHER_SM4_XTS, 1, {16, 17, 100, 4096, 33}},  // XTS runs singly
  };
  for (const Shape &s : shapes) {
    auto r = make(s.alg, s.enc, s.lens);
    auto q = reqs_of(r);
    ASSERT_EQ(0, qlx_sw_sm4_cipher_burst(q.data(), static_cast<uint32_t>(q.size()))) << s.alg;
    check(r);
  }
}

TEST(Sm4Burst, PendingPartialBlockIsHonoured) {
  // Streams that stopped inside a block: the burst continues them at the
  // right byte (a block-aligned multi-key run would corrupt them).
  std::vector<Req> r = make(QLX_CRYPTO_CIPHER_SM4_CTR, 1, std::vector<size_t>(20, 0));
  for (auto &x : r) {
    x.in = rnd(1000);
    x.out.assign(1000, 0);
    Bytes full = ossl_ctr(x.key, x.iv, x.in);
    // First 5 bytes through the front end (rem 5), the rest in the burst.
    ASSERT_EQ(0, qlx_sw_sm4_cipher_do_cipher(&x.ctx, x.out.data(), x.iv.data(), x.in.data(), 5));
    x.ref = full;
    x.ref_rem = 1000 % 16;
  }
  std::vector<sm4_burst_req> q;
  for (auto &x : r)
    q.push_back(sm4_burst_req{&x.ctx, 0, 0, nullptr, x.iv.data(), x.out.data() + 5, x.in.data() + 5, 995});
  ASSERT_EQ(0, qlx_sw_sm4_cipher_burst(q.data(), static_cast<uint32_t>(q.size())));
  for (auto &x : r) {
    EXPECT_EQ(x.ref, x.out);
    EXPECT_EQ(x.ref_rem, static_cast<sm4_key_t *>(x.ctx.sw_ctx)->rem);
    qlx_sw_sm4_cipher_cleanup(&x.ctx);
  }
}

TEST(Sm4Burst, RefusalsAndLargeCounts) {
  EXPECT_EQ(-22, qlx_sw_sm4_cipher_burst(nullptr, 1));
  auto r = make(QLX_CRYPTO_CIPHER_SM4_CTR, 1, {64, 64});
  auto q = reqs_of(r);
  EXPECT_EQ(-22, qlx_sw_sm4_cipher_burst(q.data(), 0));
  EXPECT_EQ(-22, qlx_sw_sm4_cipher_burst(q.data(), 65536));
  // Mixed modes in one lane group.
  auto o = make(QLX_CRYPTO_CIPHER_SM4_OFB, 1, {64});
  q.push_back(reqs_of(o)[0]);
  EXPECT_EQ(-22, qlx_sw_sm4_cipher_burst(q.data(), 3));
  // A request without a key record, or of 4 GiB or more, is refused before
  // anything runs.
  q.pop_back();
  Bytes before = r[0].out;
  QLX_SM4_CIPHER_CTX empty{};
  sm4_burst_req bad = q[1];
  bad.ctx = &empty;
  q.push_back(bad);
  EXPECT_EQ(-22, qlx_sw_sm4_cipher_burst(q.data(), 3));
  q.back() = q[1];
  q.back().len = 1ull << 32;
  EXPECT_EQ(-22, qlx_sw_sm4_cipher_burst(q.data(), 3));
  EXPECT_EQ(before, r[0].out);
  qlx_sw_sm4_cipher_cleanup(&o[0].ctx);
  for (auto &x : r) qlx_sw_sm4_cipher_cleanup(&x.ctx);
  // A count above the stack bound sorts on the heap.
  std::vector<size_t> lens(300);
  for (size_t i = 0; i < lens.size(); ++i) lens[i] = 16 * (i % 7) + (i % 5);
  auto big = make(QLX_CRYPTO_CIPHER_SM4_CTR, 1, lens);
  auto bq = reqs_of(big);
  ASSERT_EQ(0, qlx_sw_sm4_cipher_burst(bq.data(), static_cast<uint32_t>(bq.size())));
  check(big);
}

}  // namespace
