// SM3 and SM3-HMAC bursts: every digest against OpenSSL over the burst
// shapes (one request, sixteen descending lengths, empty requests, a bad
// request in the second group, shared contexts and data, equal lengths in
// the caller's order), the count limits, and the same shapes with 8-lane
// groups on a machine without AVX-512F (child process).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "qlx_sm3.h"
#include "soft/sm3/child.h"
#include "soft/sm3/sm3_oracle.h"
#include "support/temp_root.h"

namespace {

using namespace qlx::test;

struct Ctx {
  QLX_SM3_DIGEST_CTX c{};
  ~Ctx() {
    if (c.sw_ctx != nullptr) qlx_sw_sm3_digest_cleanup(&c);
  }
};

// A burst over |lens| (message i = data + 3 * i), each request on its own
// fresh plain context; returns the digests.
std::vector<Digest> PlainBurst(const std::vector<uint32_t> &lens, const std::vector<uint8_t> &data, int *rc) {
  const size_t n = lens.size();
  std::vector<Ctx> ctx(n);
  std::vector<sm3_burst_req> reqs(n);
  std::vector<Digest> out(n);
  for (size_t i = 0; i < n; ++i) {
    EXPECT_EQ(qlx_sw_sm3_digest_init(&ctx[i].c), 0);
    reqs[i] = sm3_burst_req{};
    reqs[i].ctx = &ctx[i].c;
    reqs[i].data = data.data() + 3 * i;
    reqs[i].len = lens[i];
    reqs[i].md = out[i].data();
  }
  *rc = qlx_sw_sm3_digest_burst(reqs.data(), static_cast<uint32_t>(n));
  return out;
}

void CheckPlainShapes() {
  const std::vector<uint8_t> data = Bytes(8192, 1);
  std::vector<std::vector<uint32_t>> shapes = {
      {0}, {1000}, {5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5}, {7, 100, 0, 64, 65, 3, 3},
      {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}, {4000, 0, 0, 0, 128, 64, 63, 56, 55, 1, 2, 3, 4, 5, 6, 7, 8}};
  std::vector<uint32_t> desc;
  for (uint32_t l = 1000; l >= 985; --l) desc.push_back(l);
  shapes.push_back(desc);
  std::vector<uint32_t> many;
  for (uint32_t i = 0; i < 40; ++i) many.push_back((i * 37) % 300);
  shapes.push_back(many);
  for (const auto &lens : shapes) {
    int rc = -1;
    auto out = PlainBurst(lens, data, &rc);
    ASSERT_EQ(rc, 0);
    for (size_t i = 0; i < lens.size(); ++i)
      ASSERT_EQ(out[i], OsslSm3(data.data() + 3 * i, lens[i])) << "request " << i << " of " << lens.size();
  }
}

TEST(Sm3Burst, PlainShapesMatchOpenSsl) { CheckPlainShapes(); }

TEST(Sm3Burst, PlainShapesWithEightLaneGroups) {
  InChild([] {
    TempRoot root(R"({"cpu":{"mask":["avx512f"]}})");
    CheckPlainShapes();
  });
}

TEST(Sm3Burst, HmacContextsAreReusableStartingPoints) {
  const std::vector<uint8_t> key = Bytes(200, 2);
  const std::vector<uint8_t> data = Bytes(4096, 3);
  const size_t klens[] = {1, 64, 65, 200};
  std::vector<Ctx> ctx(4);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(qlx_sw_sm3_hmac_digest_init(&ctx[i].c, key.data(), klens[i]), 0);
  std::vector<uint8_t> before(4 * sizeof(sm3_hmac_ctx_t));
  for (int i = 0; i < 4; ++i) std::memcpy(&before[i * sizeof(sm3_hmac_ctx_t)], ctx[i].c.sw_ctx, sizeof(sm3_hmac_ctx_t));
  for (uint32_t round = 0; round < 2; ++round) {
    // 19 requests over 4 contexts (several name the same one), some on the
    // same data, lengths including 0.
    std::vector<sm3_burst_req> reqs(19);
    std::vector<Digest> out(19);
    for (uint32_t i = 0; i < 19; ++i) {
      reqs[i] = sm3_burst_req{};
      reqs[i].ctx = &ctx[i % 4].c;
      reqs[i].data = data.data() + (i % 5) * 11 + round;
      reqs[i].len = (i * 97 + round * 13) % 700;
      reqs[i].md = out[i].data();
    }
    ASSERT_EQ(qlx_sw_sm3_hmac_digest_burst(reqs.data(), 19), 0);
    for (uint32_t i = 0; i < 19; ++i)
      ASSERT_EQ(out[i], OsslHmacSm3(key.data(), klens[i % 4], reqs[i].data, reqs[i].len)) << round << " " << i;
  }
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(std::memcmp(&before[i * sizeof(sm3_hmac_ctx_t)], ctx[i].c.sw_ctx, sizeof(sm3_hmac_ctx_t)), 0);
}

// A request without a context (or without state) in the second group: the
// first group's digests are written, later groups are untouched.
TEST(Sm3Burst, BadRequestInSecondGroupStopsThere) {
  const std::vector<uint8_t> data = Bytes(4096, 4);
  for (int bad_kind = 0; bad_kind < 2; ++bad_kind) {
    const uint32_t n = 40;
    std::vector<Ctx> ctx(n);
    Ctx empty;  // no software state
    std::vector<sm3_burst_req> reqs(n);
    std::vector<Digest> out(n);
    for (uint32_t i = 0; i < n; ++i) {
      qlx_sw_sm3_digest_init(&ctx[i].c);
      reqs[i] = sm3_burst_req{};
      reqs[i].ctx = &ctx[i].c;
      reqs[i].data = data.data() + i;
      reqs[i].len = 1000 - i;  // already sorted
      reqs[i].md = out[i].data();
      out[i].fill(0xCC);
    }
    reqs[20].ctx = bad_kind == 0 ? nullptr : &empty.c;
    EXPECT_EQ(qlx_sw_sm3_digest_burst(reqs.data(), n), -22);
    for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(out[i], OsslSm3(data.data() + i, 1000 - i)) << i;
    Digest untouched;
    untouched.fill(0xCC);
    for (uint32_t i = 16; i < n; ++i) EXPECT_EQ(out[i], untouched) << i;
  }
}

TEST(Sm3Burst, EqualLengthsFinishInCallerOrder) {
  // Requests of equal length writing to one md: the caller's later request
  // is finished last.
  const std::vector<uint8_t> a = Bytes(300, 5), b = Bytes(300, 6);
  for (uint32_t n : {2u, 5u, 16u}) {
    std::vector<Ctx> ctx(n);
    std::vector<sm3_burst_req> reqs(n);
    Digest md{};
    for (uint32_t i = 0; i < n; ++i) {
      qlx_sw_sm3_digest_init(&ctx[i].c);
      reqs[i] = sm3_burst_req{};
      reqs[i].ctx = &ctx[i].c;
      reqs[i].data = i + 1 == n ? b.data() : a.data();
      reqs[i].len = 300;
      reqs[i].md = md.data();
    }
    ASSERT_EQ(qlx_sw_sm3_digest_burst(reqs.data(), n), 0);
    EXPECT_EQ(md, OsslSm3(b)) << n;
  }
}

TEST(Sm3Burst, CountLimits) {
  EXPECT_EQ(qlx_sw_sm3_digest_burst(nullptr, 1), -22);
  sm3_burst_req one{};
  EXPECT_EQ(qlx_sw_sm3_digest_burst(&one, 0), -22);
  EXPECT_EQ(qlx_sw_sm3_hmac_digest_burst(nullptr, 3), -22);
  // Above 65535 requests: refused before anything is read or written.
  std::vector<sm3_burst_req> big(65536);
  EXPECT_EQ(qlx_sw_sm3_digest_burst(big.data(), 65536), -22);
  EXPECT_EQ(qlx_sw_sm3_hmac_digest_burst(big.data(), 70000), -22);
  // 65535 requests (index on the heap), all on one context and one buffer.
  Ctx ctx;
  qlx_sw_sm3_digest_init(&ctx.c);
  const std::vector<uint8_t> data = Bytes(64, 7);
  std::vector<Digest> out(65535);
  for (uint32_t i = 0; i < 65535; ++i) {
    big[i].ctx = &ctx.c;
    big[i].data = data.data();
    big[i].len = i % 65;
    big[i].md = out[i].data();
  }
  ASSERT_EQ(qlx_sw_sm3_digest_burst(big.data(), 65535), 0);
  std::vector<Digest> want(65);
  for (uint32_t l = 0; l < 65; ++l) want[l] = OsslSm3(data.data(), l);
  for (uint32_t i = 0; i < 65535; ++i) ASSERT_EQ(out[i], want[i % 65]) << i;
}

}  // namespace
