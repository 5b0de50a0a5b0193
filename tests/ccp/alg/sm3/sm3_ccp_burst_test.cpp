// labels: sim
// The co-processor SM3 and SM3-HMAC batched digests on a simulated
// one-device machine (five queues) against OpenSSL (EVP_Digest, EVP_MAC)
// per request: whole messages, streams fed over several calls, empty
// messages, keys of every allowed length; the request checks; passes cut
// for room and passes refused by a check leave the records they did not
// run untouched; group sizes from the doorbells; the single-group pass's
// sleeping wait; a stalled group.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "ccp/alg/sm3/sm3_burst.h"
#include "ccp/ccp_doorbell.h"
#include "ccp/ccp_queue_pool.h"
#include "foundation/dma_mem.h"
#include "foundation/stats_area.h"
#include "qlx_ccp.h"
#include "qlx_stats.h"
#include "support/ccp_machines.h"
#include "support/doorbell_trace.h"
#include "support/sim_machine.h"
#include "support/text_count.h"
#include "tests/ccp/alg/hash_machines.h"

namespace {

using namespace qlx::test::hash;
using qlx::test::SimMachine;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

Bytes Hmac(const Bytes &key, const Bytes &msg) {
  EVP_MAC *mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX *c = EVP_MAC_CTX_new(mac);
  char md[] = "SM3";
  OSSL_PARAM p[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, md, 0), OSSL_PARAM_construct_end()};
  static const uint8_t none = 0;
  Bytes out(32);
  size_t n = 0;
  const bool ok = EVP_MAC_init(c, key.empty() ? &none : key.data(), key.size(), p) == 1 &&
                  EVP_MAC_update(c, msg.data(), msg.size()) == 1 && EVP_MAC_final(c, out.data(), &n, 32) == 1;
  EVP_MAC_CTX_free(c);
  EVP_MAC_free(mac);
  EXPECT_TRUE(ok && n == 32);
  return out;
}

// One stream: its message, key (none when !keyed) and the piece size it
// is fed in.
struct Stream {
  Bytes msg, key;
  bool keyed = false;
  size_t piece = 0;  // 0: the whole message in one request
  size_t fed = 0;
  bool done = false;
  Bytes md = Bytes(32);
  sm3_burst_req req{};
  Bytes Want() const { return keyed ? Hmac(key, msg) : Digest(EVP_sm3(), msg.data(), msg.size()); }
};

// The next request of |s| (first on the first piece; final with the last
// piece, or alone after a message that ended on a piece boundary).
void NextRequest(Stream &s) {
  const size_t n = s.piece == 0 ? s.msg.size() : std::min(s.piece, s.msg.size() - s.fed);
  s.req.first = s.fed == 0 && !s.done ? 1 : 0;
  s.req.data = n != 0 ? s.msg.data() + s.fed : nullptr;
  s.req.len = static_cast<uint32_t>(n);
  s.req.final = s.fed + n == s.msg.size() && (s.piece == 0 || n < s.piece || s.msg.empty()) ? 1 : 0;
  static const uint8_t kNoKey = 0;  // a key pointer for the empty key
  s.req.key = !s.keyed ? nullptr : s.key.empty() ? &kNoKey : s.key.data();
  s.req.key_len = s.key.size();
  s.req.md = s.md.data();
}

const char kDevice[] = R"({"cpu": {"hypervisor": false}, "module": {"present": true}, "devices": [
    {"bdf": "0000:05:00.2", "driver": "ccp", "ccp_node": 0, "version": 5, "device": "0x14b9"}]})";

using Sizes = std::map<uint64_t, int>;  // commands of a doorbell -> doorbells

class Sm3CcpBurst : public ::testing::Test {
 protected:
  void SetUp() override {
    m_ = std::make_unique<SimMachine>(kDevice);
    bells_ = std::make_unique<qlx::test::DoorbellTrace>(*m_, 0, 5);
    ASSERT_EQ(qlx_ccp_init(0), 0);
    saved_size_ = DMA_MEM_SIZE;
  }
  void TearDown() override {
    bells_.reset();
    DMA_MEM_SIZE = saved_size_;
    qlx_ccp_destroy();
    m_.reset();
  }

  // Runs every unfinished stream one step per call until all are done; the
  // calls' results must be 0. Returns the number of calls.
  int RunStreams(std::vector<Stream> &ss, bool plain_form = false) {
    int calls = 0;
    for (;;) {
      std::vector<sm3_burst_req> reqs;
      std::vector<Stream *> who;
      for (Stream &s : ss) {
        if (s.done) continue;
        NextRequest(s);
        reqs.push_back(s.req);
        who.push_back(&s);
      }
      if (reqs.empty()) return calls;
      ++calls;
      const int rc = plain_form ? qlx_ccp_sm3_digest_burst(reqs.data(), static_cast<uint32_t>(reqs.size()))
                                : qlx_ccp_sm3_hmac_digest_burst(reqs.data(), static_cast<uint32_t>(reqs.size()));
      EXPECT_EQ(rc, 0);
      if (rc != 0) return calls;
      for (size_t i = 0; i < who.size(); ++i) {
        Stream &s = *who[i];
        std::memcpy(s.req.state, reqs[i].state, sizeof s.req.state);
        s.fed += reqs[i].len;
        if (reqs[i].final) s.done = true;
      }
    }
  }

  // The doorbells since TraceStart, as a histogram of their command counts.
  void TraceStart() { ASSERT_TRUE(bells_->Start()); }
  Sizes Bells() {
    Sizes out;
    for (uint64_t b : bells_->Bells()) ++out[b];
    return out;
  }

  std::unique_ptr<SimMachine> m_;
  uint64_t saved_size_ = 0;
  std::unique_ptr<qlx::test::DoorbellTrace> bells_;
};

// Whole messages (first and final together), plain and keyed, in one call.
TEST_F(Sm3CcpBurst, WholeMessagesMatchOpenSsl) {
  std::vector<Stream> ss;
  for (size_t size : {0, 1, 55, 56, 63, 64, 65, 127, 128, 129, 1000, 4096, 70000})
    for (int key : {-1, 0, 1, 32, 64}) {
      Stream s;
      s.msg = Random(size);
      s.keyed = key >= 0;
      if (key > 0) s.key = Random(static_cast<size_t>(key));
      ss.push_back(s);
    }
  EXPECT_EQ(RunStreams(ss), 1);
  for (const Stream &s : ss) EXPECT_EQ(s.md, s.Want()) << s.msg.size() << " key " << s.keyed << "/" << s.key.size();
}

// Streams fed over several calls in pieces of 1, 63, 64 and 65 bytes,
// beside each other in the same calls; the plain form gives the same.
TEST_F(Sm3CcpBurst, StreamsFedInPiecesMatchOpenSsl) {
  for (bool plain_form : {false, true}) {
    std::vector<Stream> ss;
    for (size_t piece : {1, 63, 64, 65})
      for (size_t size : {0, 1, 64, 130, 200})
        for (int key : {-1, 0, 64}) {
          if (plain_form && key >= 0) continue;
          Stream s;
          s.msg = Random(size);
          s.piece = piece;
          s.keyed = key >= 0;
          if (key > 0) s.key = Random(static_cast<size_t>(key));
          ss.push_back(s);
        }
    EXPECT_EQ(RunStreams(ss, plain_form), 201);  // 200 bytes bytewise, then the final
    for (const Stream &s : ss)
      EXPECT_EQ(s.md, s.Want()) << s.msg.size() << " piece " << s.piece << " key " << s.keyed << " plain " << plain_form;
  }
}

// The empty message: SM3's constant without a key, the HMAC of nothing
// with one; a record that finished starts the next message without the
// first flag.
TEST_F(Sm3CcpBurst, EmptyMessagesAndReuseAfterFinal) {
  const Bytes key = Random(20), msg = Random(100);
  sm3_burst_req r[2] = {};
  Bytes md[2] = {Bytes(32), Bytes(32)};
  for (int i = 0; i < 2; ++i) r[i] = {nullptr, nullptr, 0, 1, 1, i ? key.data() : nullptr, i ? key.size() : 0, md[i].data(), {}};
  ASSERT_EQ(qlx_ccp_sm3_hmac_digest_burst(r, 2), 0);
  EXPECT_EQ(md[0], Digest(EVP_sm3(), nullptr, 0));
  EXPECT_EQ(md[1], Hmac(key, {}));
  for (int i = 0; i < 2; ++i) {
    r[i].first = 0;
    r[i].data = msg.data();
    r[i].len = 100;
  }
  ASSERT_EQ(qlx_ccp_sm3_hmac_digest_burst(r, 2), 0);
  EXPECT_EQ(md[0], Digest(EVP_sm3(), msg.data(), msg.size()));
  EXPECT_EQ(md[1], Hmac(key, msg));
}

// 128 bytes in a first request, then a final without data: the final's
// commands are load, the library's padding block (64 bytes, neither init
// nor end-of-message) and save; the digest shows the block carried 1024.
TEST_F(Sm3CcpBurst, BlockAlignedStreamEndsWithPaddingBlock) {
  const Bytes msg = Random(128);
  Bytes md(32);
  sm3_burst_req r{nullptr, msg.data(), 128, 1, 0, nullptr, 0, md.data(), {}};
  ASSERT_EQ(qlx_ccp_sm3_hmac_digest_burst(&r, 1), 0);
  sm3_burst_ccp_state st;
  std::memcpy(&st, r.state, sizeof st);
  EXPECT_EQ(st.total_bits, 1024u);
  EXPECT_EQ(st.buffered, 0u);
  EXPECT_EQ(st.state_valid, 1u);
  r.first = 0;
  r.data = nullptr;
  r.len = 0;
  r.final = 1;
  ClearTrace(*m_, 0);
  ASSERT_EQ(qlx_ccp_sm3_hmac_digest_burst(&r, 1), 0);
  const std::vector<Traced> t = Trace(*m_, 0, 10);
  ASSERT_EQ(t.size(), 3u);
  EXPECT_TRUE(t[0].engine == 5 && t[0].len == 32);
  EXPECT_TRUE(t[1].engine == 9 && t[1].len == 64 && !t[1].init && !t[1].eom);
  EXPECT_TRUE(t[2].engine == 5 && t[2].len == 32);
  EXPECT_EQ(md, Digest(EVP_sm3(), msg.data(), msg.size()));
  std::memcpy(&st, r.state, sizeof st);
  EXPECT_EQ(st.total_bits, 0u);
  EXPECT_EQ(st.state_valid, 0u);
  EXPECT_EQ(st.magic, SM3_BURST_MAGIC);
}

// A final flag of 2 is final: the engine gets end-of-message (it reads
// bit 0 only), and the digest is the padded one.
TEST_F(Sm3CcpBurst, AnyNonZeroFinalFlagEndsTheMessage) {
  const Bytes msg = Random(100);
  Bytes md(32);
  sm3_burst_req r{nullptr, msg.data(), 100, 1, 2, nullptr, 0, md.data(), {}};
  ClearTrace(*m_, 0);
  ASSERT_EQ(qlx_ccp_sm3_hmac_digest_burst(&r, 1), 0);
  const std::vector<Traced> t = Trace(*m_, 0, 10);
  ASSERT_EQ(t.size(), 2u);
  EXPECT_TRUE(t[0].engine == 9 && t[0].init && t[0].eom && t[0].len == 100);
  EXPECT_EQ(md, Digest(EVP_sm3(), msg.data(), msg.size()));
}

// The checks, one request or a small array each.
TEST_F(Sm3CcpBurst, RequestChecks) {
  const Bytes data = Random(10), key = Random(65);
  Bytes md(32);
  const auto one = [&](sm3_burst_req r) { return qlx_ccp_sm3_hmac_digest_burst(&r, 1); };
  sm3_burst_req base{nullptr, data.data(), 10, 1, 1, nullptr, 0, md.data(), {}};
  struct Case {
    const char *what;
    sm3_burst_req r;
    int want;
  };
  std::vector<Case> cases;
  auto with = [&](const char *what, auto change, int want) {
    sm3_burst_req r = base;
    change(r);
    cases.push_back({what, r, want});
  };
  with("plain", [](sm3_burst_req &) {}, 0);
  with("continuing without magic", [](sm3_burst_req &r) { r.first = 0; }, -22);
  with("final without md", [](sm3_burst_req &r) { r.md = nullptr; }, -22);
  with("NULL data with a length", [](sm3_burst_req &r) { r.data = nullptr; }, -22);
  with("NULL data, length 0", [](sm3_burst_req &r) { r.data = nullptr, r.len = 0; }, 0);
  with("not final, no md", [](sm3_burst_req &r) { r.final = 0, r.md = nullptr; }, 0);
  with("key of 0 bytes", [&](sm3_burst_req &r) { r.key = key.data(), r.key_len = 0; }, 0);
  with("key of 1 byte", [&](sm3_burst_req &r) { r.key = key.data(), r.key_len = 1; }, 0);
  with("key of 64 bytes", [&](sm3_burst_req &r) { r.key = key.data(), r.key_len = 64; }, 0);
  with("key of 65 bytes", [&](sm3_burst_req &r) { r.key = key.data(), r.key_len = 65; }, -22);
  with("damaged buffered count", [](sm3_burst_req &r) {
    sm3_burst_ccp_state st{};
    st.magic = SM3_BURST_MAGIC;
    st.buffered = 64;
    std::memcpy(r.state, &st, sizeof st);
    r.first = 0;
  }, -22);
  for (const Case &c : cases) {
    EXPECT_EQ(one(c.r), c.want) << c.what;
    if (c.want == 0 && c.r.final && c.r.key != nullptr) {
      const Bytes k(key.begin(), key.begin() + static_cast<long>(c.r.key_len));
      EXPECT_EQ(md, Hmac(k, Bytes(data.begin(), data.begin() + c.r.len))) << c.what;
    }
  }
  sm3_burst_req r = base;
  EXPECT_EQ(qlx_ccp_sm3_digest_burst(&r, 0), -22);
  EXPECT_EQ(qlx_ccp_sm3_hmac_digest_burst(&r, 0), 0);
  EXPECT_EQ(qlx_ccp_sm3_digest_burst(nullptr, 1), -22);
  EXPECT_EQ(qlx_ccp_sm3_hmac_digest_burst(nullptr, 1), -22);
}

// With 64 KiB buffers: a request longer than the buffer less 256 bytes
// gives -12 when its pass reaches it (the pass before it ran); one of
// exactly that length fits.
TEST_F(Sm3CcpBurst, RequestLongerThanTheBufferIsRefused) {
  DMA_MEM_SIZE = 64 * 1024;
  const Bytes big = Random(64 * 1024 - 256 + 1), small = Random(10);
  Bytes md[3] = {Bytes(32), Bytes(32), Bytes(32)};
  std::vector<sm3_burst_req> r = {{nullptr, small.data(), 10, 1, 1, nullptr, 0, md[0].data(), {}},
                                  {nullptr, big.data(), static_cast<uint32_t>(big.size()), 1, 1, nullptr, 0, md[1].data(), {}},
                                  {nullptr, small.data(), 10, 1, 1, nullptr, 0, md[2].data(), {}}};
  EXPECT_EQ(qlx_ccp_sm3_hmac_digest_burst(r.data(), 3), -12);
  EXPECT_EQ(md[0], Digest(EVP_sm3(), small.data(), 10));
  EXPECT_EQ(md[2], Bytes(32));
  r[1].len -= 1;
  EXPECT_EQ(qlx_ccp_sm3_hmac_digest_burst(r.data(), 3), 0);
  EXPECT_EQ(md[1], Digest(EVP_sm3(), big.data(), big.size() - 1));
}

// Passes cut for room: 8 KiB buffers hold seven slots of 1,000 bytes, so
// a call runs several cut passes (each staged again); records advance once
// per request and the streams give the right digests.
TEST_F(Sm3CcpBurst, PassesCutForRoomAdvanceEachRecordOnce) {
  DMA_MEM_SIZE = 8 * 1024;
  std::vector<Stream> ss;
  for (int i = 0; i < 24; ++i) {
    Stream s;
    s.msg = Random(3000 + static_cast<size_t>(i));
    s.piece = 1000;
    s.keyed = i % 2 == 1;
    if (s.keyed) s.key = Random(static_cast<size_t>(i));
    ss.push_back(s);
  }
  TraceStart();
  EXPECT_EQ(RunStreams(ss), 4);
  for (const Stream &s : ss) EXPECT_EQ(s.md, s.Want()) << s.msg.size();
  // Calls 1-3: slots of 1,152 bytes, passes of 7, 7, 7, 3 requests, one
  // group each; call 4 (at most 79 bytes a slot): one pass of ten groups.
  uint64_t bells = 0;
  for (auto &[cmds, count] : Bells()) bells += static_cast<uint64_t>(count);
  EXPECT_EQ(bells, 3u * 24 + 10);
}

// A pass refused by a check (-22) leaves every record of it as it was,
// also those staged before the bad request; after the mend of the bad
// request the same streams give the right digests. A refused second pass
// keeps the first pass's records advanced.
TEST_F(Sm3CcpBurst, RefusedPassLeavesRecordsUnchanged) {
  const Bytes a = Random(300), key = Random(16);
  for (uint64_t size : {uint64_t{8} << 20, uint64_t{1400}}) {
    DMA_MEM_SIZE = size;
    std::vector<Bytes> md(6, Bytes(32));
    std::vector<sm3_burst_req> r(6);
    for (int i = 0; i < 6; ++i)
      r[i] = {nullptr, a.data(), 150, 1, 0, i % 2 ? key.data() : nullptr, i % 2 ? key.size() : 0, md[i].data(), {}};
    ASSERT_EQ(qlx_ccp_sm3_hmac_digest_burst(r.data(), 6), 0);
    std::vector<sm3_burst_req> before = r;
    for (auto &q : r) {
      q.first = 0;
      q.data = a.data() + 150;
      q.final = 1;
    }
    r[5].md = nullptr;  // refused
    EXPECT_EQ(qlx_ccp_sm3_hmac_digest_burst(r.data(), 6), -22) << size;
    // 1,400 bytes: passes of three slots of 364 bytes (room test 256 + 150)
    const int ran = size == 1400 ? 3 : 0;
    for (int i = 0; i < ran; ++i)
      EXPECT_EQ(md[i], i % 2 ? Hmac(key, a) : Digest(EVP_sm3(), a.data(), a.size())) << size << " " << i;
    for (int i = ran; i < 6; ++i)
      EXPECT_EQ(0, std::memcmp(r[i].state, before[i].state, sizeof r[i].state)) << size << " " << i;
    r[5].md = md[5].data();
    for (int i = 0; i < ran; ++i) r[i].len = 0, r[i].first = 1, r[i].final = 0;  // already finished
    ASSERT_EQ(qlx_ccp_sm3_hmac_digest_burst(r.data(), 6), 0);
    for (int i = ran; i < 6; ++i)
      EXPECT_EQ(md[i], i % 2 ? Hmac(key, a) : Digest(EVP_sm3(), a.data(), a.size())) << size << " " << i;
  }
}

// Group sizes from the doorbells (two commands a first, not final request
// of 64 bytes): 5 -> five of 1; 50 -> ten of 5; 150 -> ten of 15; 250 ->
// twenty of 12 or 13; 8,000 -> eighty of 100. One doorbell a group.
TEST_F(Sm3CcpBurst, GroupSizesByTheTrace) {
  ASSERT_EQ(m_->Ctl("ccp 0 null on"), 0);
  const Bytes data = Random(64);
  struct Case {
    uint32_t n;
    Sizes want;
  };
  const Case cases[] = {{5, {{2, 5}}}, {50, {{10, 10}}}, {150, {{30, 10}}},
                        {250, {{26, 10}, {24, 10}}}, {8000, {{200, 80}}}};
  for (const Case &c : cases) {
    std::vector<sm3_burst_req> r(c.n, sm3_burst_req{nullptr, data.data(), 64, 1, 0, nullptr, 0, nullptr, {}});
    const uint64_t bells0 = qlx::test::SimCcpCounter(*m_, 0, "doorbells");
    TraceStart();
    ASSERT_EQ(qlx_ccp_sm3_hmac_digest_burst(r.data(), c.n), 0);
    EXPECT_EQ(Bells(), c.want) << c.n;
    uint64_t groups = 0;
    for (auto &[cmds, count] : c.want) groups += static_cast<uint64_t>(count);
    EXPECT_EQ(qlx::test::SimCcpCounter(*m_, 0, "doorbells") - bells0, groups) << c.n;
  }
}

// The plain form clears every key pointer and, with the monitor on, counts
// the data bytes of every request and records a failure under its own
// name; the keyed form keeps no statistics.
TEST_F(Sm3CcpBurst, PlainFormClearsKeysAndKeepsStatistics) {
  ASSERT_NE(qlx_azn_qlm_attach(), nullptr);
  g_qlm_monitor = 1;
  const Bytes data = Random(300), key = Random(8);
  std::vector<Bytes> md(3, Bytes(32));
  std::vector<sm3_burst_req> r(3);
  for (int i = 0; i < 3; ++i)
    r[i] = {nullptr, data.data(), static_cast<uint32_t>(100 * i), 1, 1, key.data(), key.size(), md[i].data(), {}};
  uint64_t b0 = 0, b1 = 0, b2 = 0;
  uint32_t f0 = 0, f1 = 0, f2 = 0;
  ASSERT_EQ(qlx_get_hash_processbytes(CCP_SM3, &b0), 0);
  ASSERT_EQ(qlx_get_failure_info(nullptr, &f0), 0);
  EXPECT_EQ(qlx_ccp_sm3_digest_burst(r.data(), 3), 0);
  ASSERT_EQ(qlx_get_hash_processbytes(CCP_SM3, &b1), 0);
  ASSERT_EQ(qlx_get_failure_info(nullptr, &f1), 0);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(r[i].key, nullptr);
    EXPECT_EQ(md[i], Digest(EVP_sm3(), data.data(), 100u * static_cast<size_t>(i))) << i;
  }
  r[2].first = 0;
  std::memset(r[2].state, 0, sizeof r[2].state);
  EXPECT_EQ(qlx_ccp_sm3_digest_burst(r.data(), 3), -22);
  EXPECT_EQ(qlx_ccp_sm3_hmac_digest_burst(r.data(), 3), -22);
  ASSERT_EQ(qlx_get_hash_processbytes(CCP_SM3, &b2), 0);
  ASSERT_EQ(qlx_get_failure_info(nullptr, &f2), 0);
  g_qlm_monitor = 0;
  EXPECT_EQ(b1 - b0, 300u);
  EXPECT_EQ(f1, f0);
  EXPECT_EQ(b2 - b1, 300u);
  ASSERT_EQ(f2, f1 + 1);
  std::vector<qlm_failure_record> recs(f2);
  uint32_t num = f2;
  ASSERT_EQ(qlx_get_failure_info(recs.data(), &num), 0);
  EXPECT_STREQ(recs.back().function, "qlx_ccp_sm3_digest_burst");
}

// The key blocks (key XOR 0x36 and 0x5c) and the staged message do not
// stay in any burst buffer once the call returned.
TEST_F(Sm3CcpBurst, KeyBlocksAreWipedWhenTheCallEnds) {
  const Bytes key = Random(64), data = Random(1000);
  Bytes md(32), ipad(64), opad(64);
  for (int i = 0; i < 64; ++i) {
    ipad[i] = static_cast<uint8_t>(key[i] ^ 0x36);
    opad[i] = static_cast<uint8_t>(key[i] ^ 0x5c);
  }
  std::vector<sm3_burst_req> r(20, sm3_burst_req{nullptr, data.data(), 1000, 1, 1, key.data(), 64, md.data(), {}});
  ASSERT_EQ(qlx_ccp_sm3_hmac_digest_burst(r.data(), 20), 0);
  EXPECT_EQ(md, Hmac(key, data));
  std::vector<void *> bufs;
  for (int i = 0; i < 8; ++i) {
    void *b = mem_pool_dma_alloc(DMA_MEM_SIZE);
    ASSERT_NE(b, nullptr) << i;
    bufs.push_back(b);
  }
  for (void *b : bufs) {
    for (const Bytes *pat : std::initializer_list<const Bytes *>{&ipad, &opad, &data})
      EXPECT_EQ(memmem(b, DMA_MEM_SIZE, pat->data(), 64), nullptr);
    mem_pool_dma_free(b);
  }
}

// A single-group pass waits in the queue layer's (sleeping, counted) wait;
// a pass of several groups sweeps them without it.
TEST_F(Sm3CcpBurst, SingleGroupPassUsesTheQueueWait) {
  // Every queue slow, whichever one the group takes: the wait then always
  // finds its command still running.
  for (int q = 0; q < 5; ++q) ASSERT_EQ(m_->Ctl("ccp 0 latency " + std::to_string(q) + " 2000"), 0);
  const Bytes data = Random(64);
  for (uint32_t n : {1u, 20u}) {
    std::vector<sm3_burst_req> r(n, sm3_burst_req{nullptr, data.data(), 64, 1, 0, nullptr, 0, nullptr, {}});
    const uint64_t w0 = ccp_wait_time_ns();
    ASSERT_EQ(qlx_ccp_sm3_hmac_digest_burst(r.data(), n), 0);
    if (n == 1) {
      // A caller that reaches its first completion test only after the 2 ms
      // (a sanitizer build on a loaded machine) finds the command done and
      // counts nothing; the queue layer's wait shows itself in a counted
      // wait among a few passes (the sweep of several groups never counts).
      bool counted = ccp_wait_time_ns() > w0;
      for (int i = 0; i < 50 && !counted; ++i) {
        const uint64_t w = ccp_wait_time_ns();
        ASSERT_EQ(qlx_ccp_sm3_hmac_digest_burst(r.data(), n), 0);
        counted = ccp_wait_time_ns() > w;
      }
      EXPECT_TRUE(counted);
    } else {
      EXPECT_EQ(ccp_wait_time_ns(), w0);
    }
  }
}

// Stalled queues: the call returns -1 after the 5-second watchdog, the
// records keep their old state, and the burst buffer stays taken until
// the device has passed the group's commands. n = 1 (the queue layer's
// wait) and n = 5 (five groups swept).
TEST_F(Sm3CcpBurst, StalledGroupTimesOutAndKeepsItsBuffer) {
  const Bytes data = Random(64);
  for (uint32_t n : {1u, 5u}) {
    for (int q = 0; q < 5; ++q) ASSERT_EQ(m_->Ctl("ccp 0 stall " + std::to_string(q)), 0);
    std::vector<sm3_burst_req> r(n, sm3_burst_req{nullptr, data.data(), 64, 1, 0, nullptr, 0, nullptr, {}});
    const auto t0 = Clock::now();
    EXPECT_EQ(qlx_ccp_sm3_hmac_digest_burst(r.data(), n), -1);
    EXPECT_GE(std::chrono::duration<double>(Clock::now() - t0).count(), 4.9);
    for (const auto &q : r)
      for (uint8_t b : q.state) ASSERT_EQ(b, 0);
    std::vector<ccp_cmd_queue *> qs;
    for (int v = 0; v < CCP_MAX_VQ; v++) {
      ccp_cmd_queue *q = ccp_vq_queue(v);
      if (q != nullptr && std::find(qs.begin(), qs.end(), q) == qs.end()) qs.push_back(q);
    }
    int pending = 0;
    for (ccp_cmd_queue *q : qs) pending += ccp_queue_timeout_pending(q);
    EXPECT_EQ(pending, static_cast<int>(n));
    if (n == 1) {
      std::vector<void *> held;
      for (int i = 0; i < 7; ++i) {
        held.push_back(mem_pool_dma_alloc(4096));
        ASSERT_NE(held.back(), nullptr);
      }
      EXPECT_EQ(mem_pool_dma_alloc(4096), nullptr);  // only the kept buffer
      for (int q = 0; q < 5; ++q) ASSERT_EQ(m_->Ctl("ccp 0 unstall " + std::to_string(q)), 0);
      for (ccp_cmd_queue *q : qs)
        for (int i = 0; i < 60000 && ccp_queue_timeout_pending(q) != 0; ++i) usleep(1000);
      // The kept buffer: the late commands saved a chaining value (of the
      // key's inner block) into it after the call had wiped it; it comes
      // back wiped again.
      void *last = mem_pool_dma_alloc(4096);
      EXPECT_NE(last, nullptr);
      if (last != nullptr) {
        const uint8_t *b = static_cast<const uint8_t *>(last);
        const uint8_t *end = b + __atomic_load_n(&DMA_MEM_SIZE, __ATOMIC_RELAXED);
        EXPECT_EQ(std::find_if(b, end, [](uint8_t v) { return v != 0; }), end) << "a reclaimed buffer holds data";
        mem_pool_dma_free(last);
      }
      for (void *p : held) mem_pool_dma_free(p);
    } else {
      for (int q = 0; q < 5; ++q) ASSERT_EQ(m_->Ctl("ccp 0 unstall " + std::to_string(q)), 0);
      for (ccp_cmd_queue *q : qs)
        for (int i = 0; i < 60000 && ccp_queue_timeout_pending(q) != 0; ++i) usleep(1000);
    }
    EXPECT_EQ(qlx_ccp_sm3_hmac_digest_burst(r.data(), n), 0);  // runs again
  }
}

}  // namespace
