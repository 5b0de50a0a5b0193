// labels: sim
// The co-processor SM4 driver's synchronous path on a simulated machine
// (one co-processor of version 5 or 6 behind mediated devices): every mode
// and direction over lengths around the slot and queue capacities, in
// place and apart, on the slot path and the queue path, against OpenSSL
// (XTS against the reference of sm4_oracle.h and the software SM4-XTS);
// streams cut into calls; a stream moved to software and back.
#include <gtest/gtest.h>

#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "ccp/alg/sm4/ccp_sm4.h"
#include "ccp/ccp_lb_switch.h"
#include "ccp/ccp_queue_pool.h"
#include "ccp/ccp_setup.h"
#include "foundation/driver_mode.h"
#include "foundation/shared_cfg.h"
#include "qlx_ccp.h"
#include "qlx_sm4.h"
#include "support/sim_machine.h"
#include "tests/ccp/alg/sm4/sm4_machine.h"
#include "tests/ccp/alg/sm4/sm4_oracle.h"

namespace {

using qlx::test::SimMachine;
namespace o = qlx::test::sm4;

using o::OneDevice;

const int kAlgs[] = {QLX_CRYPTO_CIPHER_SM4_ECB, QLX_CRYPTO_CIPHER_SM4_CBC, QLX_CRYPTO_CIPHER_SM4_CFB,
                     QLX_CRYPTO_CIPHER_SM4_OFB, QLX_CRYPTO_CIPHER_SM4_CTR, QLX_CRYPTO_CIPHER_SM4_XTS};

bool LengthOk(int alg, size_t len) {
  if (alg == QLX_CRYPTO_CIPHER_SM4_ECB || alg == QLX_CRYPTO_CIPHER_SM4_CBC) return len % 16 == 0;
  if (alg == QLX_CRYPTO_CIPHER_SM4_XTS) return len >= 16;
  return true;
}

// A driver context with its caller context.
struct Ctx {
  QLX_SM4_CIPHER_CTX c{};
  ~Ctx() {
    if (c.ccp_ctx != nullptr) {
      EXPECT_EQ(qlx_ccp_sm4_cipher_cleanup(&c), 0);
    }
    if (c.sw_ctx != nullptr) {
      EXPECT_EQ(qlx_sw_sm4_cipher_cleanup(&c), 0);
    }
  }
};

class Sm4Sync : public ::testing::TestWithParam<int> {
 protected:
  static void SetUpTestSuite() {}
  void SetUp() override {
    m_ = std::make_unique<SimMachine>(OneDevice(GetParam()));
    ASSERT_EQ(qlx_ccp_init(0), 0);
    ccp_cmd_queue *q = ccp_get_vq_by_idx(ccp_get_qidx_prefer());
    ASSERT_NE(q, nullptr);
    queue_cap_ = q->usr_half_size - 96;
    ASSERT_EQ(get_ccp_vfio_mode_type(), 3);  // small requests take the slot path
    slot_cap_ = vq_dma_mem_min_slot_size - 96;
  }
  void TearDown() override {
    (void)qlx_set_load_balance(0);
    qlx_ccp_destroy();
    m_.reset();
  }
  std::unique_ptr<SimMachine> m_;
  size_t queue_cap_ = 0, slot_cap_ = 0;
};

TEST_P(Sm4Sync, EveryModeMatchesTheOracle) {
  const size_t sizes[] = {1, 15, 16, 17, 20, 31, 32, slot_cap_ - 1, slot_cap_, queue_cap_ + 17, 3 * queue_cap_};
  // The thread sanitizer runs the simulated engine's mode loops and the
  // software XTS reference some ten times slower: the whole table (about
  // 400 MB through the device) outlasts the test's 10-minute bound on a
  // loaded machine. There the longest length is left out; queue_cap_ + 17
  // still takes the queue path in more than one piece.
#ifdef QLX_SANITIZER_TSAN
  const size_t nsizes = std::size(sizes) - 1;
#else
  const size_t nsizes = std::size(sizes);
#endif
  for (int lb = 0; lb <= 1; ++lb) {
    ASSERT_EQ(qlx_set_load_balance(static_cast<unsigned>(lb)), 0);
    for (int alg : kAlgs)
      for (int enc = 0; enc <= 1; ++enc)
        for (int apart = 0; apart <= 1; ++apart)
          for (size_t si = 0; si < nsizes; ++si) {
            const size_t len = sizes[si];
            SCOPED_TRACE(testing::Message() << "v" << GetParam() << " lb " << lb << " alg " << alg << " enc " << enc
                                            << " apart " << apart << " len " << len);
            auto key = o::Random(32), iv = o::Random(16), in = o::Random(len);
            Ctx x;
            ASSERT_EQ(qlx_ccp_sm4_cipher_init(&x.c, key.data(), alg, enc), 0);
            std::vector<uint8_t> buf = in, out(len);
            uint8_t *dst = apart ? out.data() : buf.data();
            std::vector<uint8_t> ivb = iv;
            const int rc = qlx_ccp_sm4_cipher_do_cipher(&x.c, dst, ivb.data(), buf.data(), len);
            if (!LengthOk(alg, len)) {
              EXPECT_EQ(rc, -22);
              continue;
            }
            ASSERT_EQ(rc, 0);
            o::Stream s(alg, enc, key.data(), iv.data());
            const std::vector<uint8_t> want = s.Next(in);
            EXPECT_EQ(std::vector<uint8_t>(dst, dst + len), want);
            if (alg == QLX_CRYPTO_CIPHER_SM4_XTS && len % 16 == 0) {
              EXPECT_EQ(0, memcmp(ivb.data(), s.tweak(), 16));
            }
            if (alg == QLX_CRYPTO_CIPHER_SM4_XTS) {
              // The software SM4-XTS derives the tweak from the same IV.
              Ctx sw;
              ASSERT_EQ(qlx_sw_sm4_cipher_init(&sw.c, key.data(), QLX_CRYPTO_CIPHER_SM4_XTS, enc), 0);
              std::vector<uint8_t> swout(len), swiv = iv;
              ASSERT_EQ(qlx_sw_sm4_cipher_do_cipher(&sw.c, swout.data(), swiv.data(), in.data(), len), 0);
              EXPECT_EQ(swout, want);
            }
          }
  }
}

// A stream in calls of 1, 5, 12 and 20 bytes equals one call; XTS units
// go on from the running tweak.
TEST_P(Sm4Sync, StreamsInPiecesEqualOneCall) {
  const size_t parts[] = {1, 5, 12, 20, 1, 5, 12, 20, 64, 3};
  const size_t xts_parts[] = {32, 16, 48, 31};
  for (int alg : kAlgs)
    for (int enc = 0; enc <= 1; ++enc) {
      if (alg == QLX_CRYPTO_CIPHER_SM4_ECB || alg == QLX_CRYPTO_CIPHER_SM4_CBC) continue;
      SCOPED_TRACE(testing::Message() << "alg " << alg << " enc " << enc);
      auto key = o::Random(32), iv = o::Random(16);
      Ctx x;
      ASSERT_EQ(qlx_ccp_sm4_cipher_init(&x.c, key.data(), alg, enc), 0);
      o::Stream s(alg, enc, key.data(), iv.data());
      std::vector<uint8_t> ivb = iv;
      const bool xts = alg == QLX_CRYPTO_CIPHER_SM4_XTS;
      const size_t *p = xts ? xts_parts : parts;
      const size_t np = xts ? 4 : 10;
      for (size_t i = 0; i < np; ++i) {
        auto in = o::Random(p[i]);
        std::vector<uint8_t> out(p[i]);
        ASSERT_EQ(qlx_ccp_sm4_cipher_do_cipher(&x.c, out.data(), ivb.data(), in.data(), in.size()), 0) << i;
        EXPECT_EQ(out, s.Next(in)) << "call " << i;
      }
    }
}

// A stream moved co-processor -> software -> co-processor on one IV buffer.
TEST_P(Sm4Sync, StreamMovesToSoftwareAndBack) {
  const int algs[] = {QLX_CRYPTO_CIPHER_SM4_CFB, QLX_CRYPTO_CIPHER_SM4_OFB, QLX_CRYPTO_CIPHER_SM4_CTR,
                      QLX_CRYPTO_CIPHER_SM4_CBC};
  for (int alg : algs)
    for (int enc = 0; enc <= 1; ++enc) {
      SCOPED_TRACE(testing::Message() << "alg " << alg << " enc " << enc);
      auto key = o::Random(16), iv = o::Random(16);
      key.resize(32);
      Ctx x;
      ASSERT_EQ(qlx_ccp_sm4_cipher_init(&x.c, key.data(), alg, enc), 0);
      ASSERT_EQ(qlx_sw_sm4_cipher_init(&x.c, key.data(), static_cast<unsigned>(alg), static_cast<unsigned>(enc)), 0);
      o::Stream s(alg, enc, key.data(), iv.data());
      std::vector<uint8_t> ivb = iv;
      const bool cbc = alg == QLX_CRYPTO_CIPHER_SM4_CBC;
      const size_t lens[] = {cbc ? 32u : 21u, cbc ? 48u : 7u, cbc ? 16u : 30u, cbc ? 64u : 5u};
      for (int i = 0; i < 4; ++i) {
        auto in = o::Random(lens[i]);
        std::vector<uint8_t> out(lens[i]);
        const int rc = i % 2 == 0 ? qlx_ccp_sm4_cipher_do_cipher(&x.c, out.data(), ivb.data(), in.data(), in.size())
                                  : qlx_sw_sm4_cipher_do_cipher(&x.c, out.data(), ivb.data(), in.data(), in.size());
        ASSERT_EQ(rc, 0) << i;
        EXPECT_EQ(out, s.Next(in)) << "call " << i;
      }
    }
}

// A co-processor without the XTS or GCM function refuses those modes at
// init; the other modes still start.
TEST_P(Sm4Sync, InitFollowsTheCapabilities) {
  ccp_crypto_alg_info *info = ccp_get_crypto_alg_info();
  ASSERT_NE(info, nullptr);
  const ccp_crypto_alg_info saved = *info;
  info->sm4_xts = 0;
  info->sm4_gcm = 0;
  const uint8_t key[32] = {1};
  Ctx x;
  EXPECT_EQ(qlx_ccp_sm4_cipher_init(&x.c, key, QLX_CRYPTO_CIPHER_SM4_XTS, 1), -22);
  EXPECT_EQ(qlx_ccp_sm4_cipher_init(&x.c, key, QLX_CRYPTO_CIPHER_SM4_GCM, 1), -22);
  EXPECT_EQ(x.c.ccp_ctx, nullptr);
  EXPECT_EQ(qlx_ccp_sm4_cipher_init(&x.c, key, QLX_CRYPTO_CIPHER_SM4_CBC, 1), 0);
  *info = saved;
  EXPECT_EQ(qlx_ccp_sm4_cipher_init(&x.c, key, QLX_CRYPTO_CIPHER_SM4_XTS, 1), 0);
}

INSTANTIATE_TEST_SUITE_P(Versions, Sm4Sync, ::testing::Values(5, 6));

}  // namespace
