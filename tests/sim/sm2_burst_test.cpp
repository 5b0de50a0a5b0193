// labels: sim
// The batched SM2 calls on a simulated one-device machine (five queues, so
// every batch of more than five groups recycles its own queues) against
// OpenSSL per request; group sizes and passes read from the simulator's
// register trace (the tail written by each group's doorbell); the mended
// faults: requests not computed get -1, the encryption redoes a failed kG
// and a key stream of zeros, a C3 mismatch wipes the output, a stalled
// group times out and its burst buffer stays taken until head passes.
#include <gtest/gtest.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ccp/alg/sm2/ccp_sm2.h"
#include "ccp/alg/sm2/sm2_burst.h"
#include "ccp/ccp_doorbell.h"
#include "support/doorbell_trace.h"
#include "ccp/ccp_queue_pool.h"
#include "foundation/dma_mem.h"
#include "qlx_ccp.h"
#include "support/ccp_machines.h"
#include "support/sim_machine.h"
#include "support/text_count.h"
#include "tests/sim/ec_mul_ossl.h"
#include "tests/sim/sm2_ossl.h"

namespace {

using qlx::test::CountOf;
using qlx::test::SimMachine;
using Clock = std::chrono::steady_clock;

const char kDevice[] = R"({"cpu": {"hypervisor": false}, "module": {"present": true}, "devices": [
    {"bdf": "0000:05:00.2", "driver": "ccp", "ccp_node": 0, "version": 5, "device": "0x14b9"}]})";

void RandScalar(uint8_t k[32]) {
  RAND_bytes(k, 32);
  k[0] &= 0x7f;
  k[31] |= 1;
}

using Sizes = std::map<uint64_t, int>;  // group size -> number of groups

class Sm2Burst : public ::testing::Test {
 protected:
  void SetUp() override {
    m_ = std::make_unique<SimMachine>(kDevice);
    ASSERT_EQ(qlx_ccp_init(0), 0);
    saved_size_ = DMA_MEM_SIZE;
    sm2test::OsslKeyPair(d_, pub_);
  }
  void TearDown() override {
    DMA_MEM_SIZE = saved_size_;
    qlx_ccp_destroy();
    m_.reset();
  }
  size_t Lines(const char *text) { return CountOf(qlx::test::ReadSyslog(*m_), text); }
  uint64_t Runs() { return qlx::test::SimCcpCounter(*m_, 0, "engine.8"); }
  void Null(bool on) { ASSERT_EQ(m_->Ctl(std::string("ccp 0 null ") + (on ? "on" : "off")), 0); }

  // Starts the register trace (every queue's tail now); Bells gives the
  // commands each doorbell since then carried, in doorbell order.
  void TraceStart() {
    bells_ = std::make_unique<qlx::test::DoorbellTrace>(*m_, 0, 5);
    ASSERT_TRUE(bells_->Start());
  }
  std::vector<uint64_t> Bells() { return bells_ ? bells_->Bells() : std::vector<uint64_t>(); }
  static Sizes Histogram(const std::vector<uint64_t> &bells) {
    Sizes s;
    for (uint64_t b : bells) ++s[b];
    return s;
  }

  std::unique_ptr<SimMachine> m_;
  uint64_t saved_size_ = 0;
  uint8_t d_[32], pub_[64];
  std::unique_ptr<qlx::test::DoorbellTrace> bells_;
};

TEST_F(Sm2Burst, PointMultiplicationsEqualOpenSsl) {
  constexpr int n = 19;
  std::vector<std::array<uint8_t, 32>> k(n), l(n);
  std::vector<std::array<uint8_t, 64>> pt(n), lp(n);
  std::vector<sm2_kg_burst_req> kr(n);
  for (int i = 0; i < n; ++i) {
    RandScalar(k[i].data());
    kr[i] = {k[i].data(), pt[i].data(), static_cast<uint32_t>(i % 3 == 0)};
  }
  const auto keep = k;
  ASSERT_EQ(qlx_ccp_sm2_akcipher_kg_burst(kr.data(), n), 0);
  std::vector<sm2_lp_burst_req> lr(n);
  for (int i = 0; i < n; ++i) {
    uint8_t want[64];
    if (i % 3 != 0) {
      EXPECT_EQ(k[i], keep[i]) << i;  // only read
    }
    ASSERT_TRUE(ectest::OsslMul(NID_sm2, k[i].data(), nullptr, want));
    EXPECT_EQ(0, std::memcmp(pt[i].data(), want, 64)) << i;
    RandScalar(l[i].data());
    lr[i] = {l[i].data(), pt[i].data(), lp[i].data()};
  }
  ASSERT_EQ(qlx_ccp_sm2_akcipher_lp_burst(lr.data(), n), 0);
  for (int i = 0; i < n; ++i) {
    uint8_t lk[32], want[64];
    ASSERT_TRUE(ectest::OsslMulModN(NID_sm2, l[i].data(), k[i].data(), lk));
    ASSERT_TRUE(ectest::OsslMul(NID_sm2, lk, nullptr, want));
    EXPECT_EQ(0, std::memcmp(lp[i].data(), want, 64)) << i;
  }
  // Counts outside 1..256 and NULL pointers.
  const uint64_t runs = Runs();
  EXPECT_EQ(qlx_ccp_sm2_akcipher_kg_burst(kr.data(), 0), -1);
  EXPECT_EQ(qlx_ccp_sm2_akcipher_kg_burst(kr.data(), 257), -1);
  EXPECT_EQ(qlx_ccp_sm2_akcipher_lp_burst(lr.data(), 257), -1);
  EXPECT_EQ(qlx_ccp_sm2_akcipher_kg_burst(nullptr, 3), -22);
  lr[4].P = nullptr;
  const size_t inv = Lines("invalid parameter");
  EXPECT_EQ(qlx_ccp_sm2_akcipher_lp_burst(lr.data(), n), -22);
  EXPECT_EQ(Lines("invalid parameter") - inv, 1u);
  EXPECT_EQ(Runs(), runs);  // no command of that pass was sent
}

// Sign and verify against OpenSSL; one bad signature fails only its own
// request; mended: a call that stops early leaves no request's result as
// the caller had it.
TEST_F(Sm2Burst, SignAndVerifyPerRequest) {
  constexpr int n = 23;
  std::vector<std::array<uint8_t, 32>> e(n);
  std::vector<std::array<uint8_t, 64>> sig(n), os(n);
  std::vector<size_t> len(n, 0);
  std::vector<sm2_sign_burst_req> sr(n);
  std::vector<sm2_verify_burst_req> vr(n);
  for (int i = 0; i < n; ++i) {
    RAND_bytes(e[i].data(), 32);
    sr[i] = {e[i].data(), sig[i].data(), &len[i], d_, 7};
  }
  ASSERT_EQ(qlx_ccp_sm2_akcipher_sign_burst(sr.data(), n), 0);
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(sr[i].result, 0);
    EXPECT_EQ(len[i], 64u);
    EXPECT_TRUE(sm2test::OsslVerify(pub_, e[i].data(), sig[i].data())) << i;
    ASSERT_TRUE(sm2test::OsslSign(d_, pub_, e[i].data(), os[i].data()));
    vr[i] = {e[i].data(), os[i].data(), pub_, 7};
  }
  os[9][40] ^= 1;
  EXPECT_EQ(qlx_ccp_sm2_akcipher_verify_burst(vr.data(), n), -1);
  for (int i = 0; i < n; ++i) EXPECT_EQ(vr[i].result, i == 9 ? -1 : 0) << i;
  os[9][40] ^= 1;
  // A NULL pointer in request 12: -22 and every result -1 (an unchecked
  // signature must not read as valid).
  for (auto &r : vr) r.result = 0;
  vr[12].pub = nullptr;
  EXPECT_EQ(qlx_ccp_sm2_akcipher_verify_burst(vr.data(), n), -22);
  for (int i = 0; i < n; ++i) EXPECT_EQ(vr[i].result, -1) << i;
  vr[12].pub = pub_;
  EXPECT_EQ(qlx_ccp_sm2_akcipher_sign_burst(sr.data(), 0), 0);
  EXPECT_EQ(qlx_ccp_sm2_akcipher_verify_burst(nullptr, 3), -22);
  // One K_INVALID signature is resubmitted once.
  ASSERT_EQ(m_->Ctl("ccp 0 sm2 k 0"), 0);
  ASSERT_EQ(qlx_ccp_sm2_akcipher_sign_burst(sr.data(), 5), 0);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(sm2test::OsslVerify(pub_, e[i].data(), sig[i].data())) << i;
  // Twice in a row: the one resubmission fails too, the request is -1.
  ASSERT_EQ(m_->Ctl("ccp 0 sm2 k 0 0"), 0);
  const size_t retry = Lines("retry status 0x80");
  const uint64_t runs = Runs();
  EXPECT_EQ(qlx_ccp_sm2_akcipher_sign_burst(sr.data(), 1), -1);
  EXPECT_EQ(Runs() - runs, 2u);
  EXPECT_EQ(Lines("retry status 0x80") - retry, 1u);
  EXPECT_EQ(sr[0].result, -1);
}

// Group sizes from the doorbells: 5 -> five of 1; 19 -> nine of 2 and one
// of 1; 100 -> fifty of 2 (verify: twenty of 5); 256 -> sixteen of 4 and
// sixty-four of 3. Five queues serve up to 80 groups.
TEST_F(Sm2Burst, GroupSizesByTheTrace) {
  Null(true);
  struct Case {
    uint32_t n;
    bool verify;
    Sizes want;
  };
  const Case cases[] = {{5, false, {{1, 5}}},
                        {19, false, {{2, 9}, {1, 1}}},
                        {100, false, {{2, 50}}},
                        {100, true, {{5, 20}}},
                        {256, false, {{4, 16}, {3, 64}}}};
  std::vector<uint8_t> e(32, 1), s(64, 2);
  for (const Case &c : cases) {
    TraceStart();
    std::vector<size_t> len(c.n);
    if (c.verify) {
      std::vector<sm2_verify_burst_req> r(c.n, sm2_verify_burst_req{e.data(), s.data(), pub_, 7});
      ASSERT_EQ(qlx_ccp_sm2_akcipher_verify_burst(r.data(), c.n), 0);
    } else {
      std::vector<sm2_sign_burst_req> r(c.n);
      for (uint32_t i = 0; i < c.n; ++i) r[i] = {e.data(), s.data(), &len[i], d_, 7};
      ASSERT_EQ(qlx_ccp_sm2_akcipher_sign_burst(r.data(), c.n), 0);
    }
    EXPECT_EQ(Histogram(Bells()), c.want) << c.n << " " << c.verify;
  }
}

// Passes: with 2 MiB buffers 8,000 verifies run as 7,084 + 916 (groups of
// 89/88, then 12/11); a failed request in the first pass leaves the second
// unrun, its requests -1. 20,000 encryptions: one pass with 8 MiB buffers,
// four (5,825 x 3 + 2,525) with 2 MiB.
TEST_F(Sm2Burst, PassesFollowTheBufferSize) {
  Null(true);
  std::vector<uint8_t> e(32, 1), s(64, 2);
  DMA_MEM_SIZE = 2u << 20;
  std::vector<sm2_verify_burst_req> vr(8000, sm2_verify_burst_req{e.data(), s.data(), pub_, 7});
  TraceStart();
  ASSERT_EQ(qlx_ccp_sm2_akcipher_verify_burst(vr.data(), 8000), 0);
  EXPECT_EQ(Histogram(Bells()), (Sizes{{89, 44}, {88, 36}, {12, 36}, {11, 44}}));
  for (auto &r : vr) ASSERT_EQ(r.result, 0);
  for (auto &r : vr) r.result = 7;
  ASSERT_EQ(m_->Ctl("ccp 0 status 8 any 1 0x80000000"), 0);
  EXPECT_EQ(qlx_ccp_sm2_akcipher_verify_burst(vr.data(), 8000), -1);
  ASSERT_EQ(m_->Ctl("ccp 0 status clear"), 0);
  int bad = 0;
  for (int i = 0; i < 7084; ++i) bad += vr[i].result != 0;
  EXPECT_EQ(bad, 1);
  for (int i = 7084; i < 8000; ++i) ASSERT_EQ(vr[i].result, -1) << i;

  std::vector<uint8_t> msg(16, 3), ct(20000 * 112);
  std::vector<size_t> len(20000);
  std::vector<sm2_enc_burst_req> er(20000);
  for (int i = 0; i < 20000; ++i) er[i] = {msg.data(), 16, ct.data() + 112 * i, &len[i], pub_, 7};
  for (uint64_t size : {uint64_t{8} << 20, uint64_t{2} << 20}) {
    DMA_MEM_SIZE = size;
    TraceStart();
    ASSERT_EQ(qlx_ccp_sm2_akcipher_encrypt_burst(er.data(), 20000), 0);
    const std::vector<uint64_t> bells = Bells();
    uint64_t cmds = 0;
    for (uint64_t b : bells) cmds += b;
    EXPECT_EQ(cmds, 40000u);
    if (size == (8u << 20)) {
      EXPECT_EQ(Histogram(bells), (Sizes{{500, 80}}));  // 250 requests, two commands each
    } else {
      EXPECT_EQ(Histogram(bells), (Sizes{{146, 65 * 3}, {144, 15 * 3}, {64, 45}, {62, 35}}));
    }
    for (int i = 0; i < 20000; ++i) ASSERT_EQ(er[i].result, 0) << i;
  }
}

// Encryption and decryption: batch ciphertexts decrypt with OpenSSL and the
// one-request decryption; OpenSSL's and the one-request ciphertexts decrypt
// in the batch; the stack/heap scratch edge (192/193); a tampered C3.
TEST_F(Sm2Burst, EncryptDecryptAgainstOpenSslAndSingleCalls) {
  QLX_SM2_AKCIPHER_CTX ctx{};
  std::memcpy(ctx.d_key, d_, 32);
  std::memcpy(ctx.e_key, pub_, 64);
  ASSERT_EQ(qlx_ccp_sm2_akcipher_init(&ctx), 0);
  const std::vector<size_t> lens = {1, 31, 32, 100, 192, 193, 1000};
  const size_t n = lens.size();
  std::vector<std::vector<uint8_t>> m(n), c(n), back(n);
  std::vector<size_t> clen(n), mlen(n);
  std::vector<sm2_enc_burst_req> er(n), dr(n);
  for (size_t i = 0; i < n; ++i) {
    m[i].resize(lens[i]);
    RAND_bytes(m[i].data(), static_cast<int>(lens[i]));
    c[i].resize(lens[i] + 96);
    er[i] = {m[i].data(), lens[i], c[i].data(), &clen[i], pub_, 7};
  }
  ASSERT_EQ(qlx_ccp_sm2_akcipher_encrypt_burst(er.data(), static_cast<uint32_t>(n)), 0);
  for (size_t i = 0; i < n; ++i) {
    EXPECT_EQ(er[i].result, 0);
    EXPECT_EQ(clen[i], lens[i] + 96);
    std::vector<uint8_t> o, s(lens[i]);
    ASSERT_TRUE(sm2test::OsslDecrypt(d_, pub_, c[i], &o)) << i;
    EXPECT_EQ(o, m[i]);
    size_t sl = 0;
    ASSERT_EQ(qlx_ccp_sm2_akcipher_decrypt(&ctx, c[i].data(), c[i].size(), s.data(), &sl), 0) << i;
    EXPECT_EQ(s, m[i]);
    // The other way: OpenSSL's ciphertext, or the one-request call's.
    if (i % 2 == 0) {
      c[i] = sm2test::OsslEncrypt(pub_, m[i]);
    } else {
      ASSERT_EQ(qlx_ccp_sm2_akcipher_encrypt(&ctx, m[i].data(), lens[i], c[i].data(), &sl), 0);
    }
    back[i].assign(lens[i], 0xA5);
    dr[i] = {c[i].data(), c[i].size(), back[i].data(), &mlen[i], d_, 7};
  }
  c[3][70] ^= 1;  // C3 of request 3
  const size_t lines = Lines("CCP u is not equal with C3");
  EXPECT_EQ(qlx_ccp_sm2_akcipher_decrypt_burst(dr.data(), static_cast<uint32_t>(n)), -1);
  EXPECT_EQ(Lines("CCP u is not equal with C3") - lines, 1u);
  for (size_t i = 0; i < n; ++i) {
    if (i == 3) {
      EXPECT_EQ(dr[i].result, -11);
      EXPECT_EQ(back[i], std::vector<uint8_t>(lens[i], 0));  // M' wiped
      continue;
    }
    EXPECT_EQ(dr[i].result, 0) << i;
    EXPECT_EQ(mlen[i], lens[i]);
    EXPECT_EQ(back[i], m[i]) << i;
  }
  // Lengths: encryption of 0 bytes, decryption of 96 and a length beyond
  // 32 bits are -22 before any command.
  const uint64_t runs = Runs();
  er[2].inlen = 0;
  EXPECT_EQ(qlx_ccp_sm2_akcipher_encrypt_burst(er.data(), static_cast<uint32_t>(n)), -22);
  er[2].inlen = size_t{1} << 32;
  EXPECT_EQ(qlx_ccp_sm2_akcipher_encrypt_burst(er.data(), static_cast<uint32_t>(n)), -22);
  dr[1].inlen = 96;
  EXPECT_EQ(qlx_ccp_sm2_akcipher_decrypt_burst(dr.data(), static_cast<uint32_t>(n)), -22);
  EXPECT_EQ(Runs(), runs);
  for (size_t i = 0; i < n; ++i) EXPECT_EQ(dr[i].result, -1) << i;
  EXPECT_EQ(qlx_ccp_sm2_akcipher_cleanup(&ctx), 0);
}

// Mended: a failed kG (status knob on the first of a slot's two commands)
// and a key stream of zeros are redone with a new k; the ciphertext never
// carries M in the clear and decrypts with OpenSSL.
TEST_F(Sm2Burst, EncryptionRedoesFailedKgAndZeroKeyStream) {
  // 16-byte messages first: a drawn k whose key stream starts with 16 zero
  // bytes does not happen, so every redo is the forced one.
  uint8_t msg16[16];
  RAND_bytes(msg16, 16);
  uint8_t ct16[3][112];
  size_t len[3] = {};
  std::vector<sm2_enc_burst_req> er(3);
  for (int i = 0; i < 3; ++i) er[i] = {msg16, 16, ct16[i], &len[i], pub_, 7};
  // kG with an engine-drawn k: function 2 << 11 | 1 in the key-information form.
  ASSERT_EQ(m_->Ctl("ccp 0 status 8 0x1001 1 0x4"), 0);
  uint64_t runs = Runs();
  ASSERT_EQ(qlx_ccp_sm2_akcipher_encrypt_burst(er.data(), 3), 0);
  ASSERT_EQ(m_->Ctl("ccp 0 status clear"), 0);
  EXPECT_EQ(Runs() - runs, 8u);  // three pairs and one redone pair
  for (int i = 0; i < 3; ++i) {
    std::vector<uint8_t> o;
    ASSERT_TRUE(sm2test::OsslDecrypt(d_, pub_, std::vector<uint8_t>(ct16[i], ct16[i] + 112), &o)) << i;
    EXPECT_EQ(o, std::vector<uint8_t>(msg16, msg16 + 16));
  }
  // One-byte messages: a k whose first key-stream byte for this key is 0
  // (C2 would equal M) and one whose first byte is not (found with
  // OpenSSL).
  uint8_t msg[1] = {0x42};
  uint8_t ct[1][97];
  er[0] = {msg, 1, ct[0], &len[0], pub_, 7};
  uint8_t kz[32] = {}, kn[32] = {};
  bool found = false, other = false;
  for (uint32_t i = 1; i < 100000 && !(found && other); ++i) {
    uint8_t k[32] = {}, p[64];
    k[28] = static_cast<uint8_t>(i >> 24);
    k[29] = static_cast<uint8_t>(i >> 16);
    k[30] = static_cast<uint8_t>(i >> 8);
    k[31] = static_cast<uint8_t>(i);
    ASSERT_TRUE(ectest::OsslMul(NID_sm2, k, pub_, p));
    uint8_t blk[68], md[32];
    std::memcpy(blk, p, 64);
    blk[64] = blk[65] = blk[66] = 0;
    blk[67] = 1;
    unsigned int mdlen = 0;
    EVP_Digest(blk, sizeof blk, md, &mdlen, EVP_sm3(), nullptr);
    if (md[0] == 0 && !found) {
      std::memcpy(kz, k, 32);
      found = true;
    } else if (!other) {
      std::memcpy(kn, k, 32);
      other = true;
    }
  }
  ASSERT_TRUE(found && other);
  char hex[65], hexn[65];
  for (int i = 0; i < 32; ++i) {
    std::snprintf(hex + 2 * i, 3, "%02x", kz[i]);
    std::snprintf(hexn + 2 * i, 3, "%02x", kn[i]);
  }
  ASSERT_EQ(m_->Ctl(std::string("ccp 0 sm2 k ") + hex + " " + hexn), 0);
  runs = Runs();
  ASSERT_EQ(qlx_ccp_sm2_akcipher_encrypt_burst(er.data(), 1), 0);
  EXPECT_EQ(Runs() - runs, 4u);
  EXPECT_NE(ct[0][96], msg[0]);
  std::vector<uint8_t> o;
  ASSERT_TRUE(sm2test::OsslDecrypt(d_, pub_, std::vector<uint8_t>(ct[0], ct[0] + 97), &o));
  EXPECT_EQ(o, std::vector<uint8_t>(msg, msg + 1));
  // Twelve such draws: eleven redos, then -11 and nothing of M left.
  std::string line = "ccp 0 sm2 k";
  for (int i = 0; i < 12; ++i) line += std::string(" ") + hex;
  ASSERT_EQ(m_->Ctl(line), 0);
  std::memset(ct[0], 0x77, 97);
  EXPECT_EQ(qlx_ccp_sm2_akcipher_encrypt_burst(er.data(), 1), -1);
  EXPECT_EQ(er[0].result, -11);
  for (uint8_t b : ct[0]) EXPECT_EQ(b, 0);
}

// A group whose queue stalls: the call returns -1 after the 5-second
// watchdog with every request -1; the queues are marked, so the burst
// buffer stays taken until the device has passed the group's commands.
TEST_F(Sm2Burst, StalledGroupTimesOutAndKeepsItsBuffer) {
  Null(true);
  for (int q = 0; q < 5; ++q) ASSERT_EQ(m_->Ctl("ccp 0 stall " + std::to_string(q)), 0);
  std::vector<uint8_t> e(32, 1), s(64, 2);
  std::vector<sm2_verify_burst_req> vr(5, sm2_verify_burst_req{e.data(), s.data(), pub_, 0});
  const auto t0 = Clock::now();
  EXPECT_EQ(qlx_ccp_sm2_akcipher_verify_burst(vr.data(), 5), -1);
  EXPECT_GE(std::chrono::duration<double>(Clock::now() - t0).count(), 4.9);
  for (auto &r : vr) EXPECT_EQ(r.result, -1);
  EXPECT_EQ(Lines("did not finish within 5 s"), 5u);
  std::vector<ccp_cmd_queue *> qs;
  for (int v = 0; v < CCP_MAX_VQ; v++) {
    ccp_cmd_queue *q = ccp_vq_queue(v);
    if (q != nullptr && std::find(qs.begin(), qs.end(), q) == qs.end()) qs.push_back(q);
  }
  int pending = 0;
  for (ccp_cmd_queue *q : qs) pending += ccp_queue_timeout_pending(q);
  EXPECT_EQ(pending, 5);
  // Seven of the eight buffers are free; the eighth is the batch's.
  std::vector<void *> held;
  for (int i = 0; i < 7; ++i) {
    held.push_back(mem_pool_dma_alloc(4096));
    ASSERT_NE(held.back(), nullptr);
  }
  // While the device has not passed the group's commands, a claim finds
  // only the kept buffer and gives up (after its own 5 s).
  EXPECT_EQ(mem_pool_dma_alloc(4096), nullptr);
  for (int q = 0; q < 5; ++q) ASSERT_EQ(m_->Ctl("ccp 0 unstall " + std::to_string(q)), 0);
  for (ccp_cmd_queue *q : qs)
    for (int i = 0; i < 60000 && ccp_queue_timeout_pending(q) != 0; ++i) usleep(1000);
  void *last = mem_pool_dma_alloc(4096);
  EXPECT_NE(last, nullptr);
  if (last != nullptr) mem_pool_dma_free(last);
  for (void *p : held) mem_pool_dma_free(p);
  // The machine runs batches again.
  for (auto &r : vr) r.result = 7;
  EXPECT_EQ(qlx_ccp_sm2_akcipher_verify_burst(vr.data(), 5), 0);
}

}  // namespace
