// labels: sim
// The AES driver context and the cipher call's refusals on a simulated
// co-processor: set-up rules (support check, readiness, key lengths that do
// not fit, reuse, direction), the argument table of the cipher call (each
// refused before a queue is taken, with its log line where it has one),
// release and copy of driver contexts, keys wiped from the staging area,
// and a stalled device: -1 after the watchdog, every queue free again, and
// a GCM stream that must be set up again.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/text_count.h"
#include "tests/ccp/alg/aes/aes_sim.h"

namespace {

using namespace qlx::test::aes;
using qlx::test::Bytes;
using qlx::test::CountOf;
using qlx::test::RandomBytes;

class AesCtx : public AesSimTest {};

TEST_P(AesCtx, SetUpRules) {
  const Bytes key = RandomBytes(32);
  QLX_AES_CIPHER_CTX c{};
  testing::internal::CaptureStderr();
  EXPECT_EQ(qlx_ccp_aes_cipher_init(&c, key.data(), 32, static_cast<qlx_crypto_cipher_aes_algorithm>(4), 1), -22);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(CountOf(err, "qlx_alg_type"), 1u) << err;
  EXPECT_EQ(CountOf(err, "Unkonwn alg 4"), 1u) << err;
  EXPECT_EQ(CountOf(err, "alg 4 is not supported"), 1u) << err;
  EXPECT_EQ(c.ccp_ctx, nullptr);
  EXPECT_EQ(qlx_ccp_aes_cipher_init(nullptr, key.data(), 32, QLX_CRYPTO_CIPHER_AES_CBC, 1), -22);
  EXPECT_EQ(qlx_ccp_aes_cipher_init(&c, nullptr, 32, QLX_CRYPTO_CIPHER_AES_CBC, 1), -22);
  // Lengths that do not fit the 64-byte key field: refused, nothing made.
  const Bytes long_key = RandomBytes(80);
  for (int len : {65, 80, -1, -64}) {
    EXPECT_EQ(qlx_ccp_aes_cipher_init(&c, long_key.data(), len, QLX_CRYPTO_CIPHER_AES_XTS, 1), -22) << len;
    EXPECT_EQ(c.ccp_ctx, nullptr);
  }
  // Not ready (and no migration): -1, even for a NULL context.
  const int32_t state = qlx_ccp_state;
  __atomic_store_n(&qlx_ccp_state, 0, __ATOMIC_RELEASE);
  const int not_ready = qlx_ccp_aes_cipher_init(nullptr, key.data(), 32, QLX_CRYPTO_CIPHER_AES_CBC, 1);
  __atomic_store_n(&qlx_ccp_state, state, __ATOMIC_RELEASE);
  EXPECT_EQ(not_ready, -1);

  c.async = 7;
  c.vq_idx = 3;
  ASSERT_EQ(qlx_ccp_aes_cipher_init(&c, key.data(), 16, QLX_CRYPTO_CIPHER_AES_CBC, 5), 0);
  void *first = c.ccp_ctx;
  EXPECT_EQ(Drv(&c)->dir, 1u);
  EXPECT_EQ(Drv(&c)->mode, 1u);
  EXPECT_EQ(c.async, 0u);
  EXPECT_EQ(c.vq_idx, -1);
  ASSERT_EQ(qlx_ccp_aes_cipher_init(&c, key.data(), 64 - 32, QLX_CRYPTO_CIPHER_AES_XTS, 0), 0);
  EXPECT_EQ(c.ccp_ctx, first);
  EXPECT_EQ(Drv(&c)->dir, 0u);
  EXPECT_EQ(Drv(&c)->mode, 2u);
  EXPECT_EQ(Drv(&c)->init, 1u);
  EXPECT_EQ(Drv(&c)->key_len, 32u);
  EXPECT_EQ(0, std::memcmp(Drv(&c)->key, key.data(), 32));
  EXPECT_EQ(qlx_ccp_aes_cipher_cleanup(&c), 0);
  EXPECT_EQ(c.ccp_ctx, nullptr);
}

// Every refusal of the cipher call comes before a queue is claimed: no
// doorbell, every queue free, the log line where there is one.
TEST_P(AesCtx, CipherRefusals) {
  Ctx ecb(RandomBytes(16), QLX_CRYPTO_CIPHER_AES_ECB, true), cbc(RandomBytes(24), QLX_CRYPTO_CIPHER_AES_CBC, true),
      xts(RandomBytes(64), QLX_CRYPTO_CIPHER_AES_XTS, true), gcm(RandomBytes(16), QLX_CRYPTO_CIPHER_AES_GCM, true),
      short_key(RandomBytes(20), QLX_CRYPTO_CIPHER_AES_CBC, true), empty;
  ASSERT_EQ(short_key.rc, 0);  // the length is checked by the cipher call
  Bytes buf(64), iv(16);
  uint8_t *b = buf.data();
  struct Case {
    const char *what;
    QLX_AES_CIPHER_CTX *ctx;
    uint8_t *out, *iv;
    const uint8_t *in;
    size_t len;
    const char *log;  // "" none
  };
  const Case cases[] = {
      {"NULL context", nullptr, b, iv.data(), b, 16, ""},
      {"no driver context", &empty.c, b, iv.data(), b, 16, ""},
      {"ECB in NULL", &ecb.c, b, nullptr, nullptr, 16, ""},
      {"ECB len 0", &ecb.c, b, nullptr, b, 0, ""},
      {"CBC len 15", &cbc.c, b, iv.data(), b, 15, ""},
      {"ECB out NULL", &ecb.c, nullptr, nullptr, b, 16, "out is null and mode 0 is not ecb"},
      {"CBC iv NULL", &cbc.c, b, nullptr, b, 16, "mode 1 iv is (nil), gcm_iv is (nil)."},
      {"XTS iv NULL", &xts.c, b, nullptr, b, 32, "mode 2 iv is (nil), gcm_iv is (nil)."},
      {"GCM without IV", &gcm.c, b, nullptr, b, 16, "mode 8 iv is (nil), gcm_iv is (nil)."},
      {"XTS len 15", &xts.c, b, iv.data(), b, 15, ""},
      {"key of 20 bytes", &short_key.c, b, iv.data(), b, 16, "key_size =  20, invalid."},
      {"len 2^31", &ecb.c, b, nullptr, b, size_t{1} << 31, "too long"},
      {"len 2^32 + 16", &ecb.c, b, nullptr, b, (size_t{1} << 32) + 16, "too long"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const uint64_t bells = Doorbells();
    testing::internal::CaptureStderr();
    EXPECT_EQ(qlx_ccp_aes_cipher_do_cipher(c.ctx, c.out, c.iv, c.in, c.len), -22);
    const std::string err = testing::internal::GetCapturedStderr();
    if (*c.log != '\0') {
      EXPECT_EQ(CountOf(err, c.log), 1u) << err;
    } else {
      EXPECT_EQ(err, "");
    }
    EXPECT_EQ(Doorbells(), bells);
    EXPECT_TRUE(AllQueuesFree());
  }
  // A wrong type tag: refused silently.
  Drv(&cbc.c)->magic ^= 1;
  EXPECT_EQ(qlx_ccp_aes_cipher_do_cipher(&cbc.c, b, iv.data(), b, 16), -22);
  EXPECT_EQ(qlx_ccp_aes_cipher_cleanup(&cbc.c), -22);
  Drv(&cbc.c)->magic ^= 1;
  // ECB with iv NULL runs and leaves the IV alone.
  const Bytes iv_before = iv;
  EXPECT_EQ(qlx_ccp_aes_cipher_do_cipher(&ecb.c, b, nullptr, b, 64), 64);
  EXPECT_EQ(iv, iv_before);
}

// Release and copy: cleanup's refusals; the copy has its own driver
// context with its own AAD and tag buffers and continues the stream as the
// original does.
TEST_P(AesCtx, CleanupAndCopy) {
  QLX_AES_CIPHER_CTX none{};
  EXPECT_EQ(qlx_ccp_aes_cipher_cleanup(nullptr), -22);
  EXPECT_EQ(qlx_ccp_aes_cipher_cleanup(&none), -22);
  testing::internal::CaptureStderr();
  EXPECT_EQ(qlx_ccp_aes_ctrl(nullptr, CCP_CTRL_COPY, 0, &none), -22);
  const Bytes key = RandomBytes(32), iv = RandomBytes(12), aad = RandomBytes(33), in = RandomBytes(100);
  Ctx a(key, QLX_CRYPTO_CIPHER_AES_GCM, true);
  ASSERT_EQ(a.rc, 0);
  EXPECT_EQ(qlx_ccp_aes_ctrl(&a.c, 7, 0, &none), -22);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(CountOf(err, "Invalid ctx"), 1u) << err;
  EXPECT_EQ(CountOf(err, "Invalid type 7"), 1u) << err;
  EXPECT_EQ(qlx_ccp_aes_ctrl(&none, CCP_CTRL_COPY, 0, &none), 0);  // nothing to copy
  EXPECT_EQ(qlx_ccp_aes_ctrl(&a.c, CCP_CTRL_COPY, 0, nullptr), 0);

  // A copy made mid-stream (AAD hashed, 5 bytes held back, a tag buffer
  // present from an earlier final) finishes exactly as the original.
  a.GcmOperation(iv.data(), {});
  Bytes out(160);
  ASSERT_EQ(qlx_ccp_aes_cipher_do_cipher(&a.c, out.data(), nullptr, nullptr, 0), 0);
  a.GcmOperation(iv.data(), aad);
  ASSERT_EQ(qlx_ccp_aes_cipher_do_cipher(&a.c, out.data(), nullptr, in.data(), 53), 48);
  Ctx b;
  std::memcpy(&b.c, &a.c, sizeof b.c);
  ASSERT_EQ(qlx_ccp_aes_ctrl(&a.c, CCP_CTRL_COPY, 0, &b.c), 0);
  ASSERT_NE(b.c.ccp_ctx, a.c.ccp_ctx);
  const __aes_ccp_cipher_ctx *da = Drv(&a.c), *db = Drv(&b.c);
  EXPECT_NE(db->aad, da->aad);
  EXPECT_EQ(0, std::memcmp(db->aad, da->aad, 33));
  EXPECT_NE(db->tag, da->tag);
  EXPECT_EQ(db->actx, nullptr);
  EXPECT_EQ(db->rem, 5);
  Bytes out_a(160), out_b(160);
  ASSERT_EQ(qlx_ccp_aes_cipher_do_cipher(&a.c, out_a.data(), nullptr, in.data() + 53, 47), 48);
  ASSERT_EQ(qlx_ccp_aes_cipher_do_cipher(&b.c, out_b.data(), nullptr, in.data() + 53, 47), 48);
  ASSERT_EQ(qlx_ccp_aes_cipher_do_cipher(&a.c, out_a.data() + 48, nullptr, nullptr, 0), 4);
  ASSERT_EQ(qlx_ccp_aes_cipher_do_cipher(&b.c, out_b.data() + 48, nullptr, nullptr, 0), 4);
  EXPECT_EQ(out_a, out_b);
  EXPECT_EQ(0, std::memcmp(Drv(&a.c)->tag, Drv(&b.c)->tag, 16));
#if !defined(QLX_SANITIZER_ASAN) && !defined(QLX_SANITIZER_TSAN)  // the sanitizers abort on an allocation they cannot make
  // A copy that cannot get its memory: -12, and the record that holds the
  // byte copy is left without a driver context (never the source's).
  Ctx e;
  std::memcpy(&e.c, &a.c, sizeof e.c);
  const uint64_t aad_len = Drv(&a.c)->aad_len;
  Drv(&a.c)->aad_len = uint64_t{1} << 62;
  testing::internal::CaptureStderr();
  EXPECT_EQ(qlx_ccp_aes_ctrl(&a.c, CCP_CTRL_COPY, 0, &e.c), -12);
  (void)testing::internal::GetCapturedStderr();
  Drv(&a.c)->aad_len = aad_len;
  EXPECT_EQ(e.c.ccp_ctx, nullptr);
#endif
}

// No queue's staging area holds a key after a call.
TEST_P(AesCtx, KeysLeaveTheStagingArea) {
  for (auto alg : {QLX_CRYPTO_CIPHER_AES_ECB, QLX_CRYPTO_CIPHER_AES_XTS}) {
    const Bytes key = RandomBytes(alg == QLX_CRYPTO_CIPHER_AES_XTS ? 64 : 32);
    Ctx ctx(key, alg, true);
    ASSERT_EQ(ctx.rc, 0);
    Bytes buf(48), iv(16);
    ASSERT_EQ(qlx_ccp_aes_cipher_do_cipher(&ctx.c, buf.data(), iv.data(), buf.data(), buf.size()), 48);
    for (ccp_cmd_queue *q : Queues()) {
      const auto *stage = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(q->usr_va));
      EXPECT_NE(0, std::memcmp(stage, key.data(), 16)) << "queue " << q->id;
      EXPECT_NE(0, std::memcmp(stage + key.size() / 2, key.data() + key.size() / 2, 16)) << "queue " << q->id;
    }
  }
}

// A device that never finishes: the call gives the watchdog's -1, every
// queue is free afterwards, the CBC IV is not updated, and a GCM stream
// whose run failed is refused until it is set up again.
TEST_P(AesCtx, StalledDeviceTimesOut) {
  for (int q = 0; q < 5; ++q) ASSERT_EQ(m().Ctl("ccp 0 stall " + std::to_string(q)), 0);
  Ctx cbc(RandomBytes(16), QLX_CRYPTO_CIPHER_AES_CBC, true);
  Bytes buf(32), iv = RandomBytes(16);
  const Bytes iv_before = iv;
  testing::internal::CaptureStderr();
  EXPECT_EQ(qlx_ccp_aes_cipher_do_cipher(&cbc.c, buf.data(), iv.data(), buf.data(), 32), -1);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(CountOf(err, "VQ timeout occurred after 5 seconds"), 1u) << err;
  EXPECT_EQ(iv, iv_before);
  EXPECT_TRUE(AllQueuesFree());

  Ctx gcm(RandomBytes(16), QLX_CRYPTO_CIPHER_AES_GCM, true);
  const Bytes giv = RandomBytes(12), in = RandomBytes(40);
  gcm.GcmOperation(giv.data(), {});
  Bytes out(64);
  testing::internal::CaptureStderr();
  EXPECT_EQ(qlx_ccp_aes_cipher_do_cipher(&gcm.c, out.data(), nullptr, in.data(), 40), -1);
  (void)testing::internal::GetCapturedStderr();
  EXPECT_TRUE(AllQueuesFree());
  for (int q = 0; q < 5; ++q) ASSERT_EQ(m().Ctl("ccp 0 unstall " + std::to_string(q)), 0);
  EXPECT_EQ(qlx_ccp_aes_cipher_do_cipher(&gcm.c, out.data(), nullptr, in.data(), 40), -22);
  EXPECT_EQ(qlx_ccp_aes_cipher_do_cipher(&gcm.c, out.data(), nullptr, nullptr, 0), -22);
  gcm.GcmOperation(giv.data(), {});
  Bytes cipher;
  uint8_t tag[16];
  ASSERT_TRUE(qlx::test::RefAesGcm(Bytes(Drv(&gcm.c)->key, Drv(&gcm.c)->key + 16), giv.data(), {}, true, in, &cipher,
                                   tag));
  ASSERT_EQ(qlx_ccp_aes_cipher_do_cipher(&gcm.c, out.data(), nullptr, in.data(), 40), 32);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 32), Bytes(cipher.begin(), cipher.begin() + 32));
}

INSTANTIATE_TEST_SUITE_P(Versions, AesCtx, ::testing::Values(0, 1), VersionName);

}  // namespace
