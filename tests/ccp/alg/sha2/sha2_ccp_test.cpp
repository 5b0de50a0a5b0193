// labels: sim
// The co-processor SHA-2 driver on simulated machines with one device of
// version 5 or 6 (kernel ccp driver, or the maker's module): SHA-256 and
// SHA-512 digests against OpenSSL over sizes and feeds (across the run
// capacity, with chunked updates whose tail must not be hashed twice),
// FIPS 180-4's examples, the commands of the runs, types and a missing
// capability, re-init to another type, duplicates, a stalled device, and a
// caller's non-zero async field that must not keep the queue.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "ccp/alg/sha2/sha2_ccp.h"
#include "ccp/ccp_queue_pool.h"
#include "ccp/ccp_setup.h"
#include "qlx_ccp.h"
#include "tests/ccp/alg/hash_fixture.h"

namespace {

using namespace qlx::test::hash;
using qlx::test::SimMachine;

const EVP_MD *Md(ccp_sha2_type t) { return t == CCP_SHA2_TYPE_256 ? EVP_sha256() : EVP_sha512(); }
size_t Len(ccp_sha2_type t) { return t == CCP_SHA2_TYPE_256 ? 32 : 64; }

class Sha2 : public OneDeviceTest {
 protected:
  std::vector<uint8_t> Run(ccp_sha2_type type, const std::vector<uint8_t> &msg, size_t how) {
    QLX_SHA2_DIGEST_CTX ctx = {};
    std::vector<uint8_t> md(Len(type));
    int bad = 0;
    if (qlx_ccp_sha2_digest_init(&ctx, type) != 0) return {};
    Feed(msg, how, [&](const uint8_t *p, size_t n) { return qlx_ccp_sha2_digest_update(&ctx, p, n); }, &bad);
    if (qlx_ccp_sha2_digest_final(&ctx, md.data()) != 0) ++bad;
    EXPECT_EQ(qlx_ccp_sha2_digest_cleanup(&ctx), 0);
    return bad ? std::vector<uint8_t>() : md;
  }
};

uint64_t RunCapacity() {
  for (int v = 0; v < CCP_MAX_VQ; ++v)
    if (const ccp_cmd_queue *q = ccp_vq_queue(v)) return (q->usr_half_size - 64) & ~uint64_t{511};
  return 0;
}

TEST_P(Sha2, DigestsMatchOpenSslOverSizesAndFeeds) {
  const uint64_t cap = RunCapacity();
  ASSERT_GT(cap, 8192u);
  std::vector<size_t> sizes = {0, 1, 55, 56, 63, 64, 65, 111, 112, 127, 128, 4095, 4096, 4097, 8192, 1u << 20};
  for (uint64_t s : {cap - 1, cap, cap + 1, 4096 + cap + 300, 2 * cap + 1000})
    if (s <= (8u << 20)) sizes.push_back(s);
  for (ccp_sha2_type type : {CCP_SHA2_TYPE_256, CCP_SHA2_TYPE_512})
    for (size_t size : sizes) {
      const std::vector<uint8_t> msg = Random(size);
      const std::vector<uint8_t> want = Digest(Md(type), msg.data(), msg.size());
      for (size_t how : {size_t{0}, size_t{1}, size_t{63}, size_t{64}, size_t{65}, kSplit4097}) {
        if (how == 1 && size > 8192) continue;
        EXPECT_EQ(Run(type, msg, how), want) << "type " << type << " size " << size << " feed " << how;
      }
    }
}

// FIPS 180-4's examples: "abc" and the two-block messages.
TEST_P(Sha2, StandardExamples) {
  const std::string m1 = "abc", m2 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
                    m3 = "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopq"
                         "klmnopqrlmnopqrsmnopqrstnopqrstu";
  const uint8_t abc256[32] = {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40,
                              0xde, 0x5d, 0xae, 0x22, 0x23, 0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17,
                              0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};
  auto v = [](const std::string &s) { return std::vector<uint8_t>(s.begin(), s.end()); };
  EXPECT_EQ(Run(CCP_SHA2_TYPE_256, v(m1), 0), std::vector<uint8_t>(abc256, abc256 + 32));
  for (const std::string &m : {m1, m2, m3})
    for (ccp_sha2_type t : {CCP_SHA2_TYPE_256, CCP_SHA2_TYPE_512})
      EXPECT_EQ(Run(t, v(m), 0), Digest(Md(t), reinterpret_cast<const uint8_t *>(m.data()), m.size())) << m;
}

// Final after an 8192-byte update: load, one SHA command of length 0 with
// end-of-message and bit length 65536 but no init, save. Final right after
// init: no load, one command with init and end-of-message and length 0.
// Two finals in a row: the empty message's digest.
TEST_P(Sha2, CommandsOfTheRuns) {
  for (ccp_sha2_type type : {CCP_SHA2_TYPE_256, CCP_SHA2_TYPE_512}) {
    const uint32_t s = static_cast<uint32_t>(Len(type));
    const std::vector<uint8_t> msg = Random(8192);
    QLX_SHA2_DIGEST_CTX ctx = {};
    std::vector<uint8_t> md(s);
    ASSERT_EQ(qlx_ccp_sha2_digest_init(&ctx, type), 0);
    ASSERT_EQ(qlx_ccp_sha2_digest_update(&ctx, msg.data(), msg.size()), 0);
    EXPECT_EQ(static_cast<__sha2_ccp_digest_ctx *>(ctx.ctx)->buffered, 0u);
    ClearTrace(*m_, 0);
    ASSERT_EQ(qlx_ccp_sha2_digest_final(&ctx, md.data()), 0);
    EXPECT_EQ(md, Digest(Md(type), msg.data(), msg.size()));
    std::vector<Traced> t = Trace(*m_, 0, 8);
    ASSERT_EQ(t.size(), 3u);
    EXPECT_TRUE(t[0].engine == 5 && t[0].dst_mem == 1 && t[0].len == s);
    EXPECT_TRUE(t[1].engine == 3 && t[1].len == 0 && !t[1].init && t[1].eom && t[1].dst == 65536);
    EXPECT_EQ(t[1].fn, static_cast<unsigned>(type) << 10);
    EXPECT_TRUE(t[2].engine == 5 && t[2].src_mem == 1 && t[2].len == s);
    ClearTrace(*m_, 0);
    ASSERT_EQ(qlx_ccp_sha2_digest_final(&ctx, md.data()), 0);
    EXPECT_EQ(md, Digest(Md(type), nullptr, 0));
    t = Trace(*m_, 0, 8);
    ASSERT_EQ(t.size(), 2u);
    EXPECT_TRUE(t[0].engine == 3 && t[0].len == 0 && t[0].init && t[0].eom && t[0].dst == 0);
    // At most 4096 bytes: one command with init and end-of-message.
    ASSERT_EQ(qlx_ccp_sha2_digest_update(&ctx, msg.data(), 4096), 0);
    ClearTrace(*m_, 0);
    ASSERT_EQ(qlx_ccp_sha2_digest_final(&ctx, md.data()), 0);
    EXPECT_EQ(md, Digest(Md(type), msg.data(), 4096));
    t = Trace(*m_, 0, 8);
    ASSERT_EQ(t.size(), 2u);
    EXPECT_TRUE(t[0].engine == 3 && t[0].len == 4096 && t[0].init && t[0].eom && t[0].dst == 32768);
    EXPECT_EQ(qlx_ccp_sha2_digest_cleanup(&ctx), 0);
  }
}

TEST_P(Sha2, TypesArgumentsAndReinit) {
  QLX_SHA2_DIGEST_CTX ctx = {};
  for (int type : {0, 1, 3, 5})
    EXPECT_EQ(qlx_ccp_sha2_digest_init(&ctx, static_cast<ccp_sha2_type>(type)), -22) << type;
  EXPECT_EQ(ctx.ctx, nullptr);
  // A co-processor without the SHA-2 word: both types refused.
  ccp_crypto_alg_info *info = ccp_get_crypto_alg_info();
  ASSERT_NE(info, nullptr);
  const int32_t sha2 = info->sha2;
  info->sha2 = 0;
  EXPECT_EQ(qlx_ccp_sha2_digest_init(&ctx, CCP_SHA2_TYPE_256), -22);
  EXPECT_EQ(qlx_ccp_sha2_digest_init(&ctx, CCP_SHA2_TYPE_512), -22);
  info->sha2 = sha2;
  EXPECT_EQ(ctx.ctx, nullptr);
  EXPECT_EQ(qlx_ccp_sha2_digest_init(nullptr, CCP_SHA2_TYPE_256), -22);
  uint8_t md[64];
  const std::vector<uint8_t> msg = Random(6000);
  EXPECT_EQ(qlx_ccp_sha2_digest_update(&ctx, msg.data(), 1), -22);
  EXPECT_EQ(qlx_ccp_sha2_digest_final(&ctx, md), -22);
  EXPECT_EQ(qlx_ccp_sha2_digest_cleanup(&ctx), -22);
  ASSERT_EQ(qlx_ccp_sha2_digest_init(&ctx, CCP_SHA2_TYPE_256), 0);
  EXPECT_EQ(qlx_ccp_sha2_digest_update(&ctx, msg.data(), 0), -22);
  EXPECT_EQ(qlx_ccp_sha2_digest_update(&ctx, nullptr, 1), -22);
  EXPECT_EQ(qlx_ccp_sha2_digest_final(&ctx, nullptr), -22);
  // Mid-message re-init to SHA-512: an idle context with the same buffer.
  ASSERT_EQ(qlx_ccp_sha2_digest_update(&ctx, msg.data(), msg.size()), 0);
  auto *c = static_cast<__sha2_ccp_digest_ctx *>(ctx.ctx);
  uint8_t *buf = c->buffer;
  ASSERT_EQ(qlx_ccp_sha2_digest_init(&ctx, CCP_SHA2_TYPE_512), 0);
  EXPECT_EQ(ctx.ctx, c);
  EXPECT_EQ(c->buffer, buf);
  EXPECT_TRUE(c->total_bits == 0 && c->buffered == 0 && c->first_block == 1);
  ASSERT_EQ(qlx_ccp_sha2_digest_update(&ctx, msg.data(), msg.size()), 0);
  ASSERT_EQ(qlx_ccp_sha2_digest_final(&ctx, md), 0);
  EXPECT_EQ(std::vector<uint8_t>(md, md + 64), Digest(EVP_sha512(), msg.data(), msg.size()));
  c->magic ^= 1;
  EXPECT_EQ(qlx_ccp_sha2_digest_cleanup(&ctx), -22);
  c->magic ^= 1;
  EXPECT_EQ(qlx_ccp_sha2_digest_cleanup(&ctx), 0);
  EXPECT_EQ(ctx.ctx, nullptr);
}

TEST_P(Sha2, DuplicateContinuesIndependently) {
  const std::vector<uint8_t> a = Random(9000), b = Random(5000), c = Random(1);
  QLX_SHA2_DIGEST_CTX src = {}, dst = {};
  ASSERT_EQ(qlx_ccp_sha2_digest_init(&src, CCP_SHA2_TYPE_512), 0);
  ASSERT_EQ(qlx_ccp_sha2_digest_update(&src, a.data(), a.size()), 0);
  ASSERT_EQ(qlx_ccp_sha2_digest_dupctx(&dst, &src), 0);
  ASSERT_EQ(qlx_ccp_sha2_digest_update(&src, b.data(), b.size()), 0);
  ASSERT_EQ(qlx_ccp_sha2_digest_update(&dst, c.data(), c.size()), 0);
  uint8_t m1[64], m2[64];
  ASSERT_EQ(qlx_ccp_sha2_digest_final(&src, m1), 0);
  ASSERT_EQ(qlx_ccp_sha2_digest_final(&dst, m2), 0);
  const std::vector<uint8_t> ab = Concat(a, b), ac = Concat(a, c);
  EXPECT_EQ(std::vector<uint8_t>(m1, m1 + 64), Digest(EVP_sha512(), ab.data(), ab.size()));
  EXPECT_EQ(std::vector<uint8_t>(m2, m2 + 64), Digest(EVP_sha512(), ac.data(), ac.size()));
  EXPECT_EQ(qlx_ccp_sha2_digest_cleanup(&src), 0);
  EXPECT_EQ(qlx_ccp_sha2_digest_cleanup(&dst), 0);
}

// A caller that set async: the queue still goes back after every run.
TEST_P(Sha2, NonZeroAsyncStillReleasesTheQueue) {
  const std::vector<uint8_t> msg = Random(5000);
  QLX_SHA2_DIGEST_CTX ctx = {};
  uint8_t md[32];
  ASSERT_EQ(qlx_ccp_sha2_digest_init(&ctx, CCP_SHA2_TYPE_256), 0);
  ctx.async = 1;
  ASSERT_EQ(qlx_ccp_sha2_digest_update(&ctx, msg.data(), msg.size()), 0);
  ASSERT_EQ(qlx_ccp_sha2_digest_final(&ctx, md), 0);
  EXPECT_EQ(std::vector<uint8_t>(md, md + 32), Digest(EVP_sha256(), msg.data(), msg.size()));
  ExpectQueuesReleased();
  EXPECT_EQ(qlx_ccp_sha2_digest_cleanup(&ctx), 0);
}

// A device that does not run: -1 after the watchdog, the queue released.
TEST_P(Sha2, StalledDeviceTimesOut) {
  const std::vector<uint8_t> msg = Random(100);
  QLX_SHA2_DIGEST_CTX ctx = {};
  uint8_t md[32];
  ASSERT_EQ(qlx_ccp_sha2_digest_init(&ctx, CCP_SHA2_TYPE_256), 0);
  ASSERT_EQ(qlx_ccp_sha2_digest_update(&ctx, msg.data(), msg.size()), 0);
  ASSERT_TRUE(StallAll(true));
  EXPECT_EQ(qlx_ccp_sha2_digest_final(&ctx, md), -1);
  ExpectQueuesReleased();
  ASSERT_TRUE(StallAll(false));
  ASSERT_EQ(qlx_ccp_sha2_digest_init(&ctx, CCP_SHA2_TYPE_256), 0);
  ASSERT_EQ(qlx_ccp_sha2_digest_update(&ctx, msg.data(), msg.size()), 0);
  ASSERT_EQ(qlx_ccp_sha2_digest_final(&ctx, md), 0);
  EXPECT_EQ(std::vector<uint8_t>(md, md + 32), Digest(EVP_sha256(), msg.data(), msg.size()));
  EXPECT_EQ(qlx_ccp_sha2_digest_cleanup(&ctx), 0);
}

INSTANTIATE_TEST_SUITE_P(Machines, Sha2, OneDeviceMachines(), OneDeviceName);

}  // namespace
