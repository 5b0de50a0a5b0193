// The SM4 driver context's life cycle: init, re-init, cleanup and
// CCP_CTRL_COPY, with the library state forced to ready (no device is
// touched), and the batched call's group plan. Ownership faults show as
// leaks or double frees under ASan.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "ccp/alg/sm4/ccp_sm4.h"
#include "ccp/alg/sm4/internal.h"
#include "qlx_ccp.h"
#include "qlx_sm4.h"

// The failed-allocation case asks for more than the heap has.
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1"; }
#endif
#if defined(__SANITIZE_THREAD__)
// By default the sanitizer's allocator ends the process on a request it can't meet. With this
// option malloc returns null instead, so FailedCopyWritesNothing reaches the driver's own -12
// return.
extern "C" const char *__tsan_default_options() { return "allocator_may_return_null=1"; }
#endif

namespace {

// Each test runs with the process-wide qlx_ccp_state at 2, the one value under which init succeeds
// here. TearDown restores the old value, which also undoes the states InitRefusals writes.
class Sm4Ctx : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = qlx_ccp_state;
    qlx_ccp_state = 2;
  }
  void TearDown() override { qlx_ccp_state = saved_; }
  int32_t saved_ = 0;
};

// The cast checks nothing, and the pointer is null before init and after cleanup. Call it again
// after a copy control, which replaces ccp_ctx.
__sm4_ccp_cipher_ctx *Drv(QLX_SM4_CIPHER_CTX &c) { return static_cast<__sm4_ccp_cipher_ctx *>(c.ccp_ctx); }

// Storing the result in a context's aad or tag hands over ownership: re-init and cleanup release
// it, so it must come from malloc and the test must not free it.
uint8_t *HeapBytes(size_t n, uint8_t v) {
  auto *p = static_cast<uint8_t *>(malloc(n));
  memset(p, v, n);
  return p;
}

TEST_F(Sm4Ctx, InitRefusals) {
  const uint8_t key[32] = {1};
  struct Case {
    const char *name;
    int alg;
    int state;
    bool null_ctx, null_key;
    int rc;
  } cases[] = {
      {"unknown_alg_7", 7, 2, false, false, -22},
      {"unknown_alg_minus_1", -1, 2, false, false, -22},
      {"not_ready", QLX_CRYPTO_CIPHER_SM4_CBC, 0, false, false, -1},
      {"destroying", QLX_CRYPTO_CIPHER_SM4_CBC, 3, false, false, -1},
      {"null_ctx", QLX_CRYPTO_CIPHER_SM4_CBC, 2, true, false, -22},
      {"null_key", QLX_CRYPTO_CIPHER_SM4_CBC, 2, false, true, -22},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    // Set per case, so that a bad argument is tried under state 2 (-22) and a bad state with good
    // arguments (-1).
    qlx_ccp_state = k.state;
    QLX_SM4_CIPHER_CTX c{};
    // In the null_ctx case c is never passed, so only the return code says anything there.
    EXPECT_EQ(qlx_ccp_sm4_cipher_init(k.null_ctx ? nullptr : &c, k.null_key ? nullptr : key, k.alg, 1), k.rc);
    EXPECT_EQ(c.ccp_ctx, nullptr);  // nothing allocated
  }
}

TEST_F(Sm4Ctx, ReinitReusesAndResets) {
  uint8_t key[32], key2[16];
  for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(i);
  memset(key2, 0xAA, 16);
  QLX_SM4_CIPHER_CTX c{};
  ASSERT_EQ(qlx_ccp_sm4_cipher_init(&c, key, QLX_CRYPTO_CIPHER_SM4_CTR, 1), 0);
  __sm4_ccp_cipher_ctx *d = Drv(c);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(c.algo, CCP_SM4_CTR);
  EXPECT_EQ(d->mode, CCP_SM4_MODE_CTR);
  EXPECT_EQ(0, memcmp(d->key, key, 16));
  // A marker in the half of the key field that a 16-byte key must leave alone; the check after the
  // re-init looks for it.
  memset(d->key + 16, 0x5C, 16);
  // From here each field gets a value that differs from what re-init must leave (rem 9 to 0,
  // xts_tweak 0 to 1, vq_idx 4 to -1), so a reset that is skipped shows.
  d->rem = 9;
  d->xts_tweak = 0;
  c.async = 1;
  c.vq_idx = 4;
  // Copies a GCM run left behind: the re-init gives them back (no leak).
  d->aad = HeapBytes(40, 1);
  d->aad_len = 40;
  d->tag = HeapBytes(16, 2);
  d->tag_len = 16;
  // key2 has only 16 bytes, so a re-init that read 32 would run past its end.
  ASSERT_EQ(qlx_ccp_sm4_cipher_init(&c, key2, QLX_CRYPTO_CIPHER_SM4_OFB, 0), 0);
  EXPECT_EQ(Drv(c), d);
  EXPECT_EQ(d->rem, 0);
  EXPECT_EQ(d->xts_tweak, 1);
  EXPECT_EQ(d->dir, CCP_CIPHER_DIR_DECRYPT);
  EXPECT_EQ(d->aad, nullptr);
  EXPECT_EQ(d->tag, nullptr);
  EXPECT_EQ(c.async, 0);
  EXPECT_EQ(c.vq_idx, -1);
  EXPECT_EQ(c.algo, CCP_SM4_OFB);
  EXPECT_EQ(0, memcmp(d->key, key2, 16));
  for (int i = 16; i < 32; ++i) EXPECT_EQ(d->key[i], 0x5C);  // 16 bytes only outside XTS
  EXPECT_EQ(qlx_ccp_sm4_cipher_cleanup(&c), 0);
  EXPECT_EQ(c.ccp_ctx, nullptr);
}

TEST_F(Sm4Ctx, CleanupRefusals) {
  const uint8_t key[16] = {3};
  QLX_SM4_CIPHER_CTX none{};
  EXPECT_EQ(qlx_ccp_sm4_cipher_cleanup(nullptr), -22);
  EXPECT_EQ(qlx_ccp_sm4_cipher_cleanup(&none), -22);
  QLX_SM4_CIPHER_CTX c{};
  ASSERT_EQ(qlx_ccp_sm4_cipher_init(&c, key, QLX_CRYPTO_CIPHER_SM4_CBC, 1), 0);
  // Flips the lowest bit of the magic. The same XOR after the refused call restores it, as x ^ 1 ^
  // 1 = x; otherwise the last cleanup would refuse too and the context would leak.
  Drv(c)->magic ^= 1;
  EXPECT_EQ(qlx_ccp_sm4_cipher_cleanup(&c), -22);
  Drv(c)->magic ^= 1;
  // A request in flight: nothing is released.
  c.task_pause = 1;
  EXPECT_EQ(qlx_ccp_sm4_cipher_cleanup(&c), -16);
  EXPECT_NE(c.ccp_ctx, nullptr);
  EXPECT_EQ(Drv(c)->magic, QLX_CCP_SM4_CTX_MAGIC);
  c.task_pause = 0;
  EXPECT_EQ(qlx_ccp_sm4_cipher_cleanup(&c), 0);
}

TEST_F(Sm4Ctx, CopyOwnsItsBuffers) {
  const uint8_t key[16] = {7, 7};
  EXPECT_EQ(qlx_ccp_sm4_ctrl(nullptr, CCP_CTRL_COPY), -22);
  QLX_SM4_CIPHER_CTX a{};
  EXPECT_EQ(qlx_ccp_sm4_ctrl(&a, 7), -22);
  ASSERT_EQ(qlx_ccp_sm4_cipher_init(&a, key, QLX_CRYPTO_CIPHER_SM4_CTR, 1), 0);
  // Fills sw_ctx as well, so the copy has two separate contexts to duplicate.
  ASSERT_EQ(qlx_sw_sm4_cipher_init(&a, key, QLX_CRYPTO_CIPHER_SM4_CTR, 1), 0);
  Drv(a)->aad = HeapBytes(20, 0x11);
  Drv(a)->aad_len = 20;
  Drv(a)->tag = HeapBytes(16, 0x22);
  Drv(a)->tag_len = 16;
  Drv(a)->rem = 5;
  QLX_SM4_CIPHER_CTX b;
  // The control works in place: b starts as a byte copy holding a's pointers, and CCP_CTRL_COPY
  // swaps them for duplicates of its own. Until it succeeds, cleaning up b would release what a
  // still uses.
  memcpy(&b, &a, sizeof(a));
  ASSERT_EQ(qlx_ccp_sm4_ctrl(&b, CCP_CTRL_COPY), 0);
  // ASSERT rather than EXPECT: with a shared pointer the cleanups below would release the same
  // memory twice.
  ASSERT_NE(b.ccp_ctx, a.ccp_ctx);
  ASSERT_NE(b.sw_ctx, a.sw_ctx);
  EXPECT_NE(Drv(b)->aad, Drv(a)->aad);
  EXPECT_NE(Drv(b)->tag, Drv(a)->tag);
  EXPECT_EQ(0, memcmp(Drv(b)->aad, Drv(a)->aad, 20));
  EXPECT_EQ(0, memcmp(Drv(b)->tag, Drv(a)->tag, 16));
  EXPECT_EQ(Drv(b)->actx, nullptr);
  EXPECT_EQ(Drv(b)->rem, 5);
  EXPECT_EQ(0, memcmp(b.sw_ctx, a.sw_ctx, sizeof(sm4_key_t)));
  // Both cleanups release only what each owns (ASan: no double free, no leak).
  EXPECT_EQ(qlx_ccp_sm4_cipher_cleanup(&a), 0);
  EXPECT_EQ(qlx_sw_sm4_cipher_cleanup(&a), 0);
  EXPECT_EQ(qlx_ccp_sm4_cipher_cleanup(&b), 0);
  EXPECT_EQ(qlx_sw_sm4_cipher_cleanup(&b), 0);
}

// No software init was done, so sw_ctx is null; the copy must accept that and leave it null.
TEST_F(Sm4Ctx, CopyWithoutSoftwareContext) {
  const uint8_t key[16] = {9};
  QLX_SM4_CIPHER_CTX a{};
  ASSERT_EQ(qlx_ccp_sm4_cipher_init(&a, key, QLX_CRYPTO_CIPHER_SM4_ECB, 1), 0);
  QLX_SM4_CIPHER_CTX b = a;
  ASSERT_EQ(qlx_ccp_sm4_ctrl(&b, CCP_CTRL_COPY), 0);
  EXPECT_NE(b.ccp_ctx, a.ccp_ctx);
  EXPECT_EQ(b.sw_ctx, nullptr);
  EXPECT_EQ(qlx_ccp_sm4_cipher_cleanup(&a), 0);
  EXPECT_EQ(qlx_ccp_sm4_cipher_cleanup(&b), 0);
}

TEST_F(Sm4Ctx, FailedCopyWritesNothing) {
  const uint8_t key[16] = {4};
  QLX_SM4_CIPHER_CTX a{};
  ASSERT_EQ(qlx_ccp_sm4_cipher_init(&a, key, QLX_CRYPTO_CIPHER_SM4_CBC, 1), 0);
  uint8_t aad[8] = {};
  // A stack buffer is enough, because the allocation for the copy fails before its bytes are
  // needed.
  Drv(a)->aad = aad;
  Drv(a)->aad_len = SIZE_MAX / 2;  // no heap has this much
  QLX_SM4_CIPHER_CTX b = a;
  EXPECT_EQ(qlx_ccp_sm4_ctrl(&b, CCP_CTRL_COPY), -12);
  // After the failure b still holds a's pointers, so only a is cleaned up.
  EXPECT_EQ(0, memcmp(&a, &b, sizeof(a)));
  // Takes the stack buffer out again before cleanup, which would otherwise pass it to free.
  Drv(a)->aad = nullptr;
  Drv(a)->aad_len = 0;
  EXPECT_EQ(qlx_ccp_sm4_cipher_cleanup(&a), 0);
}

}  // namespace

// The batched call's groups of one slice: as even as possible, larger first.

namespace {

// The expected sizes follow from division: 25 requests in 10 groups are 2 each with 5 over, so
// five groups of 3 come before five of 2. Fewer than ten requests, as with 5, get a group each.
TEST(Sm4BurstPlan, GroupSizes) {
  struct Case {
    uint32_t n;
    std::vector<uint32_t> sizes;
  } cases[] = {
      {1, {1}},
      {5, {1, 1, 1, 1, 1}},
      {25, {3, 3, 3, 3, 3, 2, 2, 2, 2, 2}},
      {199, {20, 20, 20, 20, 20, 20, 20, 20, 20, 19}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.n);
    uint32_t sizes[qlx::ccp::sm4::kBurstMaxGroups], cap = 0;
    const uint32_t g = qlx::ccp::sm4::PlanGroups(c.n, sizes, &cap);
    // Only the first g entries are compared; the array is uninitialised before the call.
    EXPECT_EQ(std::vector<uint32_t>(sizes, sizes + g), c.sizes);
    EXPECT_EQ(cap, 20450u);
  }
  // Pairs of request count and expected groups, on both sides of the steps: 299 gives 20 and 300
  // gives 30, ten for each full hundred, until 800 reaches the limit of 80.
  const uint32_t groups_by_n[][2] = {{200, 20}, {299, 20}, {300, 30}, {799, 70}, {800, 80}, {100000, 80}};
  for (const auto &k : groups_by_n) {
    uint32_t sizes[qlx::ccp::sm4::kBurstMaxGroups], cap = 0, sum = 0;
    const uint32_t g = qlx::ccp::sm4::PlanGroups(k[0], sizes, &cap);
    EXPECT_EQ(g, k[1]) << k[0];
    for (uint32_t i = 0; i < g; ++i) sum += sizes[i];
    // No request may be lost or planned twice, whatever the group count.
    EXPECT_EQ(sum, k[0]);
  }
  uint32_t sizes[qlx::ccp::sm4::kBurstMaxGroups], cap = 0;
  // 200000 is more than the 162200 reported in cap, so no group is planned; cap is still written,
  // which tells the caller where to cut.
  EXPECT_EQ(qlx::ccp::sm4::PlanGroups(200000, sizes, &cap), 0u);  // over the slice cap: cut
  EXPECT_EQ(cap, 162200u);
}

}  // namespace
