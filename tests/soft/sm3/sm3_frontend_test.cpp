// The software SM3 front end: the error table, life cycle, digests and
// MACs against OpenSSL, context copies, the engine switch, and the row
// choice on machines with and without the maker's SM3 instructions.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <thread>

#include "ccp/alg/sm3/sm3_ccp_ctx.h"
#include "foundation/stats_area.h"
#include "qlx_stats.h"
#include "qlx_sm3.h"
#include "soft/sm3/child.h"
#include "soft/sm3/sm3_internal.h"
#include "soft/sm3/sm3_oracle.h"
#include "support/temp_root.h"

namespace {

using namespace qlx::test;

Digest FrontEndDigest(const std::vector<uint8_t> &data, std::mt19937 &g) {
  QLX_SM3_DIGEST_CTX c{};
  EXPECT_EQ(qlx_sw_sm3_digest_init(&c), 0);
  size_t off = 0;
  while (off < data.size()) {
    size_t n = std::min<size_t>(data.size() - off, 1 + g() % 700);
    EXPECT_EQ(qlx_sw_sm3_digest_update(&c, data.data() + off, n), 0);
    off += n;
  }
  Digest d{};
  EXPECT_EQ(qlx_sw_sm3_digest_final(&c, d.data()), 0);
  EXPECT_EQ(c.accel_meth, QLX_ACCEL_SW);
  EXPECT_EQ(qlx_sw_sm3_digest_cleanup(&c), 0);
  return d;
}

Digest FrontEndHmac(const uint8_t *key, size_t klen, const std::vector<uint8_t> &data) {
  QLX_SM3_DIGEST_CTX c{};
  EXPECT_EQ(qlx_sw_sm3_hmac_digest_init(&c, key, klen), 0);
  size_t half = data.size() / 2;
  if (half > 0) {
    EXPECT_EQ(qlx_sw_sm3_hmac_digest_update(&c, data.data(), half), 0);
  }
  if (data.size() > half) {
    EXPECT_EQ(qlx_sw_sm3_hmac_digest_update(&c, data.data() + half, data.size() - half), 0);
  }
  Digest d{};
  EXPECT_EQ(qlx_sw_sm3_hmac_digest_final(&c, d.data()), 0);
  EXPECT_EQ(qlx_sw_sm3_hmac_digest_cleanup(&c), 0);
  return d;
}

// Digests and MACs through the front end on whatever row this process chose.
void CheckFrontEnd(size_t max_len) {
  std::mt19937 g(3);
  for (size_t len : {0u, 1u, 55u, 56u, 64u, 100u, 1000u, 4096u, 65536u + 3}) {
    if (len > max_len) continue;
    const auto data = Bytes(len, static_cast<uint32_t>(len));
    EXPECT_EQ(FrontEndDigest(data, g), OsslSm3(data)) << len;
  }
  const auto key = Bytes(200, 9);
  const auto msg = Bytes(std::min<size_t>(max_len, 3000), 10);
  for (size_t klen : {1u, 64u, 65u, 200u})
    EXPECT_EQ(FrontEndHmac(key.data(), klen, msg), OsslHmacSm3(key.data(), klen, msg.data(), msg.size())) << klen;
}

TEST(Sm3FrontEnd, DigestsAndMacsMatchOpenSsl) {
  CheckFrontEnd(SIZE_MAX);
  EXPECT_EQ(qlx::sm3::PlainSelection().init, &qlx_avx_sm3_init);
  EXPECT_EQ(qlx::sm3::HmacSelection().final, &qlx_avx_sm3_hmac_final);
}

TEST(Sm3FrontEnd, MakerInstructionsSelectTheirRow) {
  InChild([] {
    TempRoot root(kMakerSm3Machine);
    EXPECT_EQ(cpu_has_sm3_instructions(), 1);
    EXPECT_EQ(qlx::sm3::PlainSelection().update, &qlx_cis_sm3_update);
    EXPECT_EQ(qlx::sm3::HmacSelection().init, &qlx_cis_sm3_hmac_init);
    CheckFrontEnd(4096);
  });
}

TEST(Sm3FrontEnd, NoMakerInstructionsSelectTheAvxRow) {
  InChild([] {
    TempRoot root(R"({"cpu":{"maker_sm3":false,"maker_sm4":true}})");
    EXPECT_EQ(cpu_has_sm3_instructions(), 0);
    EXPECT_EQ(qlx::sm3::PlainSelection().final, &qlx_avx_sm3_final);
  });
}

// First use from many threads at once: the probe caches and the row
// selection are published with atomics (the TSan build checks this), and
// every thread gets correct digests.
TEST(Sm3FrontEnd, ConcurrentFirstUse) {
  InChild([] {
    const auto data = Bytes(5000, 15);
    const Digest want = OsslSm3(data);
    const uint8_t key[3] = {7, 8, 9};
    const Digest want_mac = OsslHmacSm3(key, 3, data.data(), data.size());
    std::vector<std::thread> threads;
    std::vector<int> ok(8, 0);
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        QLX_SM3_DIGEST_CTX c{};
        Digest d{}, m{};
        bool good = true;
        if (t % 2 == 0) {
          good = qlx_sw_sm3_digest_update(&c, data.data(), data.size()) == 0 &&
                 qlx_sw_sm3_digest_final(&c, d.data()) == 0 && d == want;
          qlx_sw_sm3_digest_cleanup(&c);
        } else {
          good = qlx_sw_sm3_hmac_digest_init(&c, key, 3) == 0 &&
                 qlx_sw_sm3_hmac_digest_update(&c, data.data(), data.size()) == 0 &&
                 qlx_sw_sm3_hmac_digest_final(&c, m.data()) == 0 && m == want_mac;
          qlx_sw_sm3_hmac_digest_cleanup(&c);
        }
        sm3_burst_req r{};
        QLX_SM3_DIGEST_CTX b{};
        qlx_sw_sm3_digest_init(&b);
        r.ctx = &b;
        r.data = data.data();
        r.len = static_cast<uint32_t>(data.size());
        r.md = d.data();
        good = good && qlx_sw_sm3_digest_burst(&r, 1) == 0 && d == want;
        qlx_sw_sm3_digest_cleanup(&b);
        ok[t] = good;
      });
    }
    for (auto &th : threads) th.join();
    for (int t = 0; t < 8; ++t) EXPECT_EQ(ok[t], 1) << t;
  });
}

TEST(Sm3FrontEnd, ErrorTable) {
  uint8_t md[32];
  const uint8_t data[8] = {1, 2, 3};
  QLX_SM3_DIGEST_CTX none{};  // no software state
  QLX_SM3_DIGEST_CTX live{};
  ASSERT_EQ(qlx_sw_sm3_digest_init(&live), 0);
  QLX_SM3_DIGEST_CTX dst{};
  struct Case {
    const char *what;
    int got;
  } cases[] = {
      {"init NULL", qlx_sw_sm3_digest_init(nullptr)},
      {"update NULL ctx", qlx_sw_sm3_digest_update(nullptr, data, 3)},
      {"update NULL data", qlx_sw_sm3_digest_update(&live, nullptr, 5)},
      {"final NULL ctx", qlx_sw_sm3_digest_final(nullptr, md)},
      {"final NULL md", qlx_sw_sm3_digest_final(&live, nullptr)},
      {"cleanup NULL", qlx_sw_sm3_digest_cleanup(nullptr)},
      {"cleanup no state", qlx_sw_sm3_digest_cleanup(&none)},
      {"dupctx NULL dst", qlx_sw_sm3_digest_dupctx(nullptr, &live)},
      {"dupctx NULL src", qlx_sw_sm3_digest_dupctx(&dst, nullptr)},
      {"dupctx no state", qlx_sw_sm3_digest_dupctx(&dst, &none)},
      {"hmac init NULL key", qlx_sw_sm3_hmac_digest_init(&none, nullptr, 5)},
      {"hmac init key length 0", qlx_sw_sm3_hmac_digest_init(&none, data, 0)},
      {"hmac init NULL ctx", qlx_sw_sm3_hmac_digest_init(nullptr, data, 5)},
      {"hmac update no state", qlx_sw_sm3_hmac_digest_update(&none, data, 3)},
      {"hmac update NULL ctx", qlx_sw_sm3_hmac_digest_update(nullptr, data, 3)},
      {"hmac final no state", qlx_sw_sm3_hmac_digest_final(&none, md)},
      {"hmac final NULL md", qlx_sw_sm3_hmac_digest_final(&live, nullptr)},
      {"hmac cleanup no state", qlx_sw_sm3_hmac_digest_cleanup(&none)},
      {"hmac dupctx no state", qlx_sw_sm3_hmac_digest_dupctx(&dst, &none)},
  };
  for (const Case &c : cases) EXPECT_EQ(c.got, -22) << c.what;
  EXPECT_EQ(none.sw_ctx, nullptr);  // rejected calls create nothing
  EXPECT_EQ(dst.sw_ctx, nullptr);
  // A rejected update still clears task_pause and leaves accel_meth; so
  // does a zero-length one, a successful no-op.
  live.task_pause = 1;
  live.accel_meth = QLX_ACCEL_SW_FORCED;
  EXPECT_EQ(qlx_sw_sm3_digest_update(&live, nullptr, 5), -22);
  EXPECT_EQ(live.task_pause, 0);
  EXPECT_EQ(live.accel_meth, QLX_ACCEL_SW_FORCED);
  live.task_pause = 1;
  live.accel_meth = QLX_ACCEL_CCP;
  EXPECT_EQ(qlx_sw_sm3_digest_update(&live, data, 0), 0);
  EXPECT_EQ(qlx_sw_sm3_digest_update(&live, nullptr, 0), 0);
  EXPECT_EQ(live.task_pause, 0);
  EXPECT_EQ(live.accel_meth, QLX_ACCEL_CCP);
  live.accel_meth = QLX_ACCEL_SW_FORCED;
  live.task_pause = 1;
  EXPECT_EQ(qlx_sw_sm3_digest_final(&live, nullptr), -22);
  EXPECT_EQ(live.task_pause, 0);
  EXPECT_EQ(qlx_sw_sm3_digest_cleanup(&live), 0);
  EXPECT_EQ(qlx_sw_sm3_digest_cleanup(&live), -22);  // second cleanup
}

// Lengths whose bit count would not fit 64 bits (alone or with the bytes
// already hashed) are refused before a byte is read; the state is left as
// it was and the stream goes on. On the old code these calls walked past
// the 8-byte buffer.
TEST(Sm3FrontEnd, LengthsBeyondTheBitLimitAreRefused) {
  const uint8_t data[64] = {1, 2, 3};
  const uint64_t max = (1ull << 61) - 1;  // bytes whose bit count fits 64 bits
  const uint64_t near_end = (max / 64) * 64;  // whole blocks just below the limit
  enum Fn { kUpdate, kHmacInit, kHmacUpdate };
  struct Case {
    const char *what;
    Fn fn;
    uint64_t hashed;  // bytes already in the stream (set in the state)
    size_t len;
    int want;
  } cases[] = {
      {"update SIZE_MAX", kUpdate, 0, SIZE_MAX, -22},
      {"update 2^61", kUpdate, 0, size_t{1} << 61, -22},
      {"update past the limit with the total", kUpdate, near_end, 64, -22},
      {"update up to the limit", kUpdate, near_end, 63, 0},
      {"hmac init key SIZE_MAX", kHmacInit, 0, SIZE_MAX, -22},
      {"hmac init key 2^61", kHmacInit, 0, size_t{1} << 61, -22},
      {"hmac update SIZE_MAX", kHmacUpdate, 0, SIZE_MAX, -22},
      {"hmac update SIZE_MAX - 63", kHmacUpdate, 0, SIZE_MAX - 63, -22},
      {"hmac update past the limit with the total", kHmacUpdate, near_end, 64, -22},
  };
  for (const Case &c : cases) {
    QLX_SM3_DIGEST_CTX ctx{};
    if (c.fn == kHmacUpdate)
      ASSERT_EQ(qlx_sw_sm3_hmac_digest_init(&ctx, data, 16), 0);
    else
      ASSERT_EQ(qlx_sw_sm3_digest_init(&ctx), 0);
    auto *st = static_cast<sm3_ctx_t *>(ctx.sw_ctx);
    if (c.hashed) st->nblocks = c.hashed / 64;
    uint8_t before[sizeof(sm3_hmac_ctx_t)];
    memcpy(before, ctx.sw_ctx, sizeof(before));
    int got = c.fn == kUpdate       ? qlx_sw_sm3_digest_update(&ctx, data, c.len)
              : c.fn == kHmacInit   ? qlx_sw_sm3_hmac_digest_init(&ctx, data, c.len)
                                    : qlx_sw_sm3_hmac_digest_update(&ctx, data, c.len);
    EXPECT_EQ(got, c.want) << c.what;
    if (c.want != 0) {
      EXPECT_EQ(0, memcmp(before, ctx.sw_ctx, sizeof(before))) << c.what;
    }
    EXPECT_EQ(c.fn == kHmacUpdate ? qlx_sw_sm3_hmac_digest_cleanup(&ctx) : qlx_sw_sm3_digest_cleanup(&ctx), 0);
  }
  // A refused call does not spoil the stream.
  QLX_SM3_DIGEST_CTX ctx{};
  ASSERT_EQ(qlx_sw_sm3_digest_update(&ctx, data, 3), 0);
  EXPECT_EQ(qlx_sw_sm3_digest_update(&ctx, data, SIZE_MAX), -22);
  ASSERT_EQ(qlx_sw_sm3_digest_update(&ctx, data + 3, 5), 0);
  Digest d{};
  ASSERT_EQ(qlx_sw_sm3_digest_final(&ctx, d.data()), 0);
  EXPECT_EQ(d, OsslSm3(std::vector<uint8_t>(data, data + 8)));
  qlx_sw_sm3_digest_cleanup(&ctx);
}

TEST(Sm3FrontEnd, LifeCycle) {
  // Final on a context with no state gives the empty-message digest; the
  // state then stays until cleanup. Init restarts it; update without init
  // creates it.
  const Digest empty = OsslSm3(nullptr, 0);
  QLX_SM3_DIGEST_CTX c{};
  c.task_pause = 1;
  Digest d{};
  ASSERT_EQ(qlx_sw_sm3_digest_final(&c, d.data()), 0);
  EXPECT_EQ(d, empty);
  EXPECT_NE(c.sw_ctx, nullptr);
  EXPECT_EQ(c.task_pause, 0);
  EXPECT_EQ(c.accel_meth, QLX_ACCEL_SW);
  ASSERT_EQ(qlx_sw_sm3_digest_init(&c), 0);
  EXPECT_EQ(c.accel_meth, QLX_ACCEL_NONE);
  ASSERT_EQ(qlx_sw_sm3_digest_final(&c, d.data()), 0);
  EXPECT_EQ(d, empty);
  ASSERT_EQ(qlx_sw_sm3_digest_cleanup(&c), 0);
  EXPECT_EQ(c.sw_ctx, nullptr);
  ASSERT_EQ(qlx_sw_sm3_digest_update(&c, kAbc.data(), 3), 0);
  ASSERT_EQ(qlx_sw_sm3_digest_final(&c, d.data()), 0);
  EXPECT_EQ(d, kAbcDigest);
  ASSERT_EQ(qlx_sw_sm3_digest_cleanup(&c), 0);
  // HMAC with a key of 0 bytes is refused at the front end.
  const uint8_t k = 1;
  EXPECT_EQ(qlx_sw_sm3_hmac_digest_init(&c, &k, 0), -22);
}

// Callers pass a byte copy of the source as the destination: dupctx must
// overwrite the copied pointer, and both contexts then live and clean up
// on their own (ASan checks the memory side).
TEST(Sm3FrontEnd, DupctxOfAByteCopy) {
  const auto data = Bytes(3000, 12);
  for (int hmac = 0; hmac < 2; ++hmac) {
    QLX_SM3_DIGEST_CTX src{};
    const uint8_t key[5] = {1, 2, 3, 4, 5};
    if (hmac) {
      ASSERT_EQ(qlx_sw_sm3_hmac_digest_init(&src, key, 5), 0);
      ASSERT_EQ(qlx_sw_sm3_hmac_digest_update(&src, data.data(), 1000), 0);
    } else {
      ASSERT_EQ(qlx_sw_sm3_digest_init(&src), 0);
      ASSERT_EQ(qlx_sw_sm3_digest_update(&src, data.data(), 1000), 0);
    }
    QLX_SM3_DIGEST_CTX dst;
    std::memcpy(&dst, &src, sizeof dst);
    ASSERT_EQ(hmac ? qlx_sw_sm3_hmac_digest_dupctx(&dst, &src) : qlx_sw_sm3_digest_dupctx(&dst, &src), 0);
    EXPECT_NE(dst.sw_ctx, src.sw_ctx);
    Digest a{}, b{};
    if (hmac) {
      qlx_sw_sm3_hmac_digest_update(&src, data.data() + 1000, 2000);
      qlx_sw_sm3_hmac_digest_update(&dst, data.data() + 1000, 2000);
      qlx_sw_sm3_hmac_digest_final(&src, a.data());
      qlx_sw_sm3_hmac_digest_final(&dst, b.data());
      EXPECT_EQ(a, OsslHmacSm3(key, 5, data.data(), data.size()));
      EXPECT_EQ(qlx_sw_sm3_hmac_digest_cleanup(&dst), 0);
      EXPECT_EQ(qlx_sw_sm3_hmac_digest_cleanup(&src), 0);
    } else {
      qlx_sw_sm3_digest_update(&src, data.data() + 1000, 2000);
      qlx_sw_sm3_digest_update(&dst, data.data() + 1000, 2000);
      qlx_sw_sm3_digest_final(&src, a.data());
      qlx_sw_sm3_digest_final(&dst, b.data());
      EXPECT_EQ(a, OsslSm3(data));
      EXPECT_EQ(qlx_sw_sm3_digest_cleanup(&dst), 0);
      EXPECT_EQ(qlx_sw_sm3_digest_cleanup(&src), 0);
    }
    EXPECT_EQ(a, b);
  }
}

// With the monitor on, update adds its count to the SM3 byte counter on
// every path (rejected ones too) and the failure ring gets the non-zero
// results of init, update, final and cleanup.
TEST(Sm3FrontEnd, MonitorCountsBytesAndFailures) {
  InChild([] {
    TempRoot root;
    ASSERT_NE(qlx_azn_qlm_attach(), nullptr);
    __atomic_store_n(&g_qlm_monitor, 1, __ATOMIC_RELAXED);
    auto bytes = [] {
      uint64_t v = 0;
      EXPECT_EQ(qlx_get_hash_processbytes(CCP_SM3, &v), 0);
      return v;
    };
    auto failures = [] {
      uint32_t n = 0;
      EXPECT_EQ(qlx_get_failure_info(nullptr, &n), 0);
      std::vector<qlm_failure_record> r(n);
      if (n > 0) {
        EXPECT_EQ(qlx_get_failure_info(r.data(), &n), 0);
      }
      return r;
    };
    const uint64_t b0 = bytes();
    const size_t f0 = failures().size();
    QLX_SM3_DIGEST_CTX c{};
    uint8_t data[100] = {};
    Digest d{};
    EXPECT_EQ(qlx_sw_sm3_digest_update(&c, data, 100), 0);
    EXPECT_EQ(qlx_sw_sm3_digest_final(&c, d.data()), 0);
    EXPECT_EQ(bytes(), b0 + 100);
    EXPECT_EQ(failures().size(), f0);  // successes record nothing
    EXPECT_EQ(qlx_sw_sm3_digest_update(&c, data, 0), 0);  // a no-op, no failure
    EXPECT_EQ(bytes(), b0 + 100);
    EXPECT_EQ(qlx_sw_sm3_digest_update(&c, nullptr, 5), -22);
    EXPECT_EQ(bytes(), b0 + 105);
    EXPECT_EQ(qlx_sw_sm3_digest_cleanup(&c), 0);
    EXPECT_EQ(qlx_sw_sm3_digest_cleanup(&c), -22);
    auto r = failures();
    ASSERT_EQ(r.size(), f0 + 2);
    EXPECT_STREQ(r[f0].function, "qlx_sw_sm3_digest_update");
    EXPECT_EQ(r[f0].error, -22);
    EXPECT_STREQ(r[f0 + 1].function, "qlx_sw_sm3_digest_cleanup");
    EXPECT_STREQ(r[f0 + 1].tag, "AZN");
    // Switched off: nothing more is counted.
    __atomic_store_n(&g_qlm_monitor, 0, __ATOMIC_RELAXED);
    EXPECT_EQ(qlx_sw_sm3_digest_update(&c, data, 7), 0);
    EXPECT_EQ(bytes(), b0 + 105);
    qlx_sw_sm3_digest_cleanup(&c);
  });
}

// A context misused with both families (a plain state, then HMAC calls on
// it) stays inside its allocation: every state is allocated at the larger
// record's size (ASan checks the memory side).
TEST(Sm3FrontEnd, MixedFamiliesStayInBounds) {
  const uint8_t key[70] = {5};
  const auto msg = Bytes(100, 16);
  QLX_SM3_DIGEST_CTX c{};
  ASSERT_EQ(qlx_sw_sm3_digest_init(&c), 0);
  ASSERT_EQ(qlx_sw_sm3_hmac_digest_init(&c, key, sizeof key), 0);
  ASSERT_EQ(qlx_sw_sm3_hmac_digest_update(&c, msg.data(), msg.size()), 0);
  Digest d{};
  ASSERT_EQ(qlx_sw_sm3_hmac_digest_final(&c, d.data()), 0);
  EXPECT_EQ(d, OsslHmacSm3(key, sizeof key, msg.data(), msg.size()));
  QLX_SM3_DIGEST_CTX copy{};
  ASSERT_EQ(qlx_sw_sm3_digest_dupctx(&copy, &c), 0);
  ASSERT_EQ(qlx_sw_sm3_hmac_digest_init(&copy, key, 3), 0);
  EXPECT_EQ(qlx_sw_sm3_hmac_digest_cleanup(&copy), 0);
  EXPECT_EQ(qlx_sw_sm3_hmac_digest_cleanup(&c), 0);
}

// ---- engine switch --------------------------------------------------------

struct CcpState {
  __sm3_ccp_digest_ctx rec{};
  uint8_t buffer[QLX_SM3_CCP_BUFFER_SIZE] = {};
  CcpState() {
    rec.magic = QLX_SM3_CCP_MAGIC;
    rec.first_block = 1;
    rec.buffer = buffer;
  }
};

// The co-processor's view of a stream after |blocks| whole blocks of
// |data|, with |pending| more bytes waiting: chaining value from the
// portable SM3 (big-endian words, as the engine keeps it).
void CcpAfter(CcpState &s, const uint8_t *data, size_t blocks, size_t pending) {
  sm3_plain_ctx_t p;
  _sm3_init(&p);
  _sm3_update(&p, data, blocks * 64);
  const uint32_t words[8] = {p.A, p.B, p.C, p.D, p.E, p.F, p.G, p.H};
  for (int i = 0; i < 8; ++i) qlx::sm3::StoreBe32(s.rec.state + 4 * i, words[i]);
  s.rec.total_bits = blocks * 512;
  s.rec.first_block = blocks == 0;
  std::memcpy(s.buffer, data + blocks * 64, pending);
  s.rec.buffered = static_cast<uint32_t>(pending);
}

TEST(Sm3Switch, CoprocessorStreamContinuesInSoftware) {
  const auto data = Bytes(9000, 13);
  for (auto [blocks, pending] : {std::pair<size_t, size_t>{2, 10}, {0, 36}, {3, 0}, {60, 4096}}) {
    CcpState ccp;
    CcpAfter(ccp, data.data(), blocks, pending);
    QLX_SM3_DIGEST_CTX c{};
    ASSERT_EQ(qlx_sw_sm3_digest_init(&c), 0);
    c.ccp_ctx = &ccp.rec;
    c.accel_meth = QLX_ACCEL_CCP;
    size_t done = blocks * 64 + pending;
    ASSERT_EQ(qlx_sw_sm3_digest_update(&c, data.data() + done, 100), 0);
    EXPECT_EQ(c.accel_meth, QLX_ACCEL_SW);
    EXPECT_EQ(ccp.rec.buffered, 0u);
    Digest d{};
    ASSERT_EQ(qlx_sw_sm3_digest_final(&c, d.data()), 0);
    EXPECT_EQ(d, OsslSm3(data.data(), done + 100)) << blocks << " " << pending;
    qlx_sw_sm3_digest_cleanup(&c);
  }
}

TEST(Sm3Switch, SoftwareStreamMovesToCoprocessor) {
  const auto data = Bytes(100, 14);
  QLX_SM3_DIGEST_CTX c{};
  ASSERT_EQ(qlx_sw_sm3_digest_init(&c), 0);
  ASSERT_EQ(qlx_sw_sm3_digest_update(&c, data.data(), 100), 0);  // one block, 36 pending
  CcpState ccp;
  c.ccp_ctx = &ccp.rec;
  ASSERT_EQ(qlx_sm3_switch_ctx(&c, QLX_ACCEL_CCP), 0);
  EXPECT_EQ(ccp.rec.total_bits, 512u);
  EXPECT_EQ(ccp.rec.buffered, 36u);
  EXPECT_EQ(ccp.rec.first_block, 0u);
  EXPECT_EQ(std::memcmp(ccp.buffer, data.data() + 64, 36), 0);
  CcpState want;
  CcpAfter(want, data.data(), 1, 36);
  EXPECT_EQ(std::memcmp(ccp.rec.state, want.rec.state, 32), 0);
  EXPECT_EQ(c.accel_meth, QLX_ACCEL_SW);  // left to the caller
  static_cast<sm3_ctx_t *>(c.sw_ctx)->num = 65;
  EXPECT_EQ(qlx_sm3_switch_ctx(&c, QLX_ACCEL_CCP), -22);
  qlx_sw_sm3_digest_cleanup(&c);
}

TEST(Sm3Switch, RefusalsAndNoOps) {
  CcpState ccp;
  QLX_SM3_DIGEST_CTX c{};
  ASSERT_EQ(qlx_sw_sm3_digest_init(&c), 0);
  sm3_ctx_t before;
  std::memcpy(&before, c.sw_ctx, sizeof before);
  // No co-processor state: an update that needs the move fails, and
  // accel_meth keeps its value.
  c.accel_meth = QLX_ACCEL_CCP_FORCED;
  EXPECT_EQ(qlx_sw_sm3_digest_update(&c, kAbc.data(), 3), -22);
  EXPECT_EQ(c.accel_meth, QLX_ACCEL_CCP_FORCED);
  EXPECT_EQ(qlx_sm3_switch_ctx(nullptr, QLX_ACCEL_SW), -22);
  c.ccp_ctx = &ccp.rec;
  ccp.rec.buffered = 7;
  struct Case {
    int meth, target, want;
  } cases[] = {
      {QLX_ACCEL_SW_FORCED, QLX_ACCEL_SW, 0},   // forced software: nothing to move
      {QLX_ACCEL_SW_FORCED, 3, 0},              // already at the target
      {QLX_ACCEL_NONE, 3, 0},                   // no method yet
      {QLX_ACCEL_NONE, QLX_ACCEL_SW, 0},
      {QLX_ACCEL_CCP, 3, -22},                  // unknown target
      {QLX_ACCEL_CCP, 0, -22},
  };
  for (const Case &k : cases) {
    c.accel_meth = k.meth;
    EXPECT_EQ(qlx_sm3_switch_ctx(&c, k.target), k.want) << k.meth << " " << k.target;
    EXPECT_EQ(std::memcmp(&before, c.sw_ctx, sizeof before), 0);
    EXPECT_EQ(ccp.rec.buffered, 7u);
  }
  // A damaged co-processor record cannot make the move read past its buffer.
  ccp.rec.buffered = QLX_SM3_CCP_BUFFER_SIZE + 1;
  c.accel_meth = QLX_ACCEL_CCP;
  EXPECT_EQ(qlx_sm3_switch_ctx(&c, QLX_ACCEL_SW), -22);
  c.ccp_ctx = nullptr;
  qlx_sw_sm3_digest_cleanup(&c);
}

}  // namespace
