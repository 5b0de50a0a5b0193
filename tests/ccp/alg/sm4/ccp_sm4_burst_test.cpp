// labels: sim
// The SM4 driver's batched call on a simulated machine: 1,000 random mixed
// requests equal OpenSSL one by one; request checks; slices cut by a small
// burst buffer; group sizes; fewer free queues than groups; a stalled
// queue ends the call with -110 and leaves every queue free; keys and
// data staged into the burst buffer do not stay there after a refused
// request or a stall.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ccp/alg/sm4/ccp_sm4.h"
#include "ccp/ccp_queue_pool.h"
#include "foundation/dma_mem.h"
#include "qlx_ccp.h"
#include "qlx_sm4.h"
#include "support/ccp_machines.h"
#include "support/dma_scan.h"
#include "support/sim_machine.h"
#include "tests/ccp/alg/sm4/sm4_machine.h"
#include "tests/ccp/alg/sm4/sm4_oracle.h"

namespace {

using qlx::test::SimMachine;
namespace o = qlx::test::sm4;
using o::AllQueuesFree;

// One request with its own buffers and the expected result.
struct Job {
  int alg;
  int enc;
  std::vector<uint8_t> key, iv, in, out, want, want_iv;
};

int RandomAlg(uint32_t r) {
  static const int kAlgs[] = {QLX_CRYPTO_CIPHER_SM4_ECB, QLX_CRYPTO_CIPHER_SM4_CBC, QLX_CRYPTO_CIPHER_SM4_CFB,
                              QLX_CRYPTO_CIPHER_SM4_OFB, QLX_CRYPTO_CIPHER_SM4_CTR, QLX_CRYPTO_CIPHER_SM4_XTS};
  return kAlgs[r % 6];
}

// Expected output and chaining block; the device's block for CTR is the
// next counter, for CBC/CFB the last ciphertext block, for OFB the last
// key-stream block.
void Expect(Job &j) {
  if (j.alg == QLX_CRYPTO_CIPHER_SM4_XTS) {
    // The batched call takes |iv| as the running tweak itself.
    j.want.assign(j.in.size(), 0);
    j.want_iv = j.iv;
    o::XtsUnit(j.key.data(), j.enc != 0, j.want_iv.data(), j.in.data(), j.want.data(), j.in.size());
    return;
  }
  o::Stream s(j.alg, j.enc != 0, j.key.data(), j.iv.data());
  j.want = s.Next(j.in);
  j.want_iv = j.iv;
  const size_t n = j.in.size();
  const uint8_t *ct = j.enc ? j.want.data() : j.in.data();
  switch (j.alg) {
    case QLX_CRYPTO_CIPHER_SM4_CBC:
    case QLX_CRYPTO_CIPHER_SM4_CFB:
      memcpy(j.want_iv.data(), ct + n - 16, 16);
      break;
    case QLX_CRYPTO_CIPHER_SM4_OFB:
      for (int i = 0; i < 16; ++i) j.want_iv[i] = j.in[n - 16 + i] ^ j.want[n - 16 + i];
      break;
    case QLX_CRYPTO_CIPHER_SM4_CTR:
      for (size_t b = 0; b < (n + 15) / 16; ++b)
        for (int i = 15; i >= 0; --i)
          if (++j.want_iv[i] != 0) break;
      break;
    default:
      break;
  }
}

std::vector<Job> MakeJobs(size_t n, size_t max_blocks) {
  std::vector<Job> jobs(n);
  for (Job &j : jobs) {
    uint32_t r;
    RAND_bytes(reinterpret_cast<uint8_t *>(&r), sizeof(r));
    j.alg = RandomAlg(r);
    j.enc = (r >> 8) & 1;
    size_t len = 16 * (1 + (r >> 9) % max_blocks);
    if (j.alg == QLX_CRYPTO_CIPHER_SM4_CTR) len += (r >> 20) % 16;
    j.key = o::Random(16);
    j.iv = o::Random(16);
    j.in = o::Random(len);
    j.out.assign(len, 0);
    Expect(j);
  }
  return jobs;
}

std::vector<sm4_burst_req> Reqs(std::vector<Job> &jobs) {
  std::vector<sm4_burst_req> r(jobs.size());
  for (size_t i = 0; i < jobs.size(); ++i) {
    Job &j = jobs[i];
    r[i] = sm4_burst_req{nullptr, j.alg, j.enc, j.key.data(), j.iv.data(), j.out.data(), j.in.data(), j.in.size()};
  }
  return r;
}

void Check(const std::vector<Job> &jobs) {
  for (size_t i = 0; i < jobs.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "request " << i << " alg " << jobs[i].alg << " enc " << jobs[i].enc);
    EXPECT_EQ(jobs[i].out, jobs[i].want);
    EXPECT_EQ(jobs[i].iv, jobs[i].want_iv);
  }
}

class Sm4Burst : public ::testing::Test {
 protected:
  void SetUp() override {
    m_ = std::make_unique<SimMachine>(qlx::test::MdevMachine(2));
    ASSERT_EQ(qlx_ccp_init(0), 0);
  }
  void TearDown() override {
    qlx_ccp_destroy();
    m_.reset();
  }
  std::unique_ptr<SimMachine> m_;
};

TEST_F(Sm4Burst, MixedRequestsEqualSingleResults) {
  std::vector<Job> jobs = MakeJobs(1000, 20);
  std::vector<sm4_burst_req> r = Reqs(jobs);
  ASSERT_EQ(qlx_ccp_sm4_cipher_burst(r.data(), static_cast<uint32_t>(r.size())), 0);
  Check(jobs);
  EXPECT_TRUE(AllQueuesFree());
}

TEST_F(Sm4Burst, InPlaceAndChecks) {
  std::vector<Job> jobs = MakeJobs(30, 4);
  std::vector<sm4_burst_req> r = Reqs(jobs);
  for (size_t i = 0; i < jobs.size(); ++i) {
    jobs[i].out = jobs[i].in;
    r[i].out = jobs[i].out.data();
    r[i].in = jobs[i].out.data();
  }
  ASSERT_EQ(qlx_ccp_sm4_cipher_burst(r.data(), static_cast<uint32_t>(r.size())), 0);
  Check(jobs);

  EXPECT_EQ(qlx_ccp_sm4_cipher_burst(nullptr, 0), 0);
  EXPECT_EQ(qlx_ccp_sm4_cipher_burst(nullptr, 1), -22);
  struct Case {
    const char *name;
    int alg;
    size_t len;
    bool null_iv;
    int rc;
  } cases[] = {
      {"cbc_partial", QLX_CRYPTO_CIPHER_SM4_CBC, 20, false, -22},
      {"ctr_17", QLX_CRYPTO_CIPHER_SM4_CTR, 17, false, 0},
      {"ecb_null_iv", QLX_CRYPTO_CIPHER_SM4_ECB, 32, true, 0},
      {"ctr_null_iv", QLX_CRYPTO_CIPHER_SM4_CTR, 32, true, -22},
      {"alg_7", 7, 16, false, -22},
      {"alg_minus_1", -1, 16, false, -22},
      {"len_0", QLX_CRYPTO_CIPHER_SM4_CTR, 0, false, -22},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto key = o::Random(16), iv = o::Random(16), in = o::Random(c.len + 1);
    std::vector<uint8_t> out(c.len + 1), iv0 = iv;
    sm4_burst_req q{nullptr, c.alg, 1, key.data(), c.null_iv ? nullptr : iv.data(), out.data(), in.data(), c.len};
    EXPECT_EQ(qlx_ccp_sm4_cipher_burst(&q, 1), c.rc);
  }
  EXPECT_TRUE(AllQueuesFree());
}

// Each group is one run of descriptors with one doorbell: 5 requests ring
// 5 times, 25 requests (10 groups) 10 times.
TEST_F(Sm4Burst, OneDoorbellPerGroup) {
  auto bells = [&] { return qlx::test::SimCcpCounter(*m_, 0, "doorbells") + qlx::test::SimCcpCounter(*m_, 1, "doorbells"); };
  for (const auto &k : {std::pair<size_t, uint64_t>{5, 5}, {25, 10}}) {
    std::vector<Job> jobs = MakeJobs(k.first, 2);
    std::vector<sm4_burst_req> r = Reqs(jobs);
    const uint64_t b0 = bells();
    ASSERT_EQ(qlx_ccp_sm4_cipher_burst(r.data(), static_cast<uint32_t>(r.size())), 0);
    EXPECT_EQ(bells() - b0, k.second) << k.first << " requests";
    Check(jobs);
  }
}

// enc 256 decrypts (only the low byte counts).
TEST_F(Sm4Burst, DirectionIsTheLowByte) {
  std::vector<Job> jobs = MakeJobs(1, 2);
  jobs[0].alg = QLX_CRYPTO_CIPHER_SM4_CBC;
  jobs[0].enc = 0;
  jobs[0].in = o::Random(32);
  jobs[0].out.assign(32, 0);
  Expect(jobs[0]);
  std::vector<sm4_burst_req> r = Reqs(jobs);
  r[0].enc = 256;
  ASSERT_EQ(qlx_ccp_sm4_cipher_burst(r.data(), 1), 0);
  Check(jobs);
}

// A small burst buffer cuts the call into slices; a request too large for
// one buffer fails with -12 when it comes first in its slice, after the
// slices before it were done.
TEST_F(Sm4Burst, SlicesOfASmallBuffer) {
  const uint64_t saved = DMA_MEM_SIZE;
  DMA_MEM_SIZE = 4096;
  std::vector<Job> jobs = MakeJobs(200, 8);
  std::vector<sm4_burst_req> r = Reqs(jobs);
  const int rc = qlx_ccp_sm4_cipher_burst(r.data(), static_cast<uint32_t>(r.size()));
  std::vector<Job> big = MakeJobs(3, 1);
  big[1].in = o::Random(4096);
  big[1].out.assign(4096, 0);
  big[1].alg = QLX_CRYPTO_CIPHER_SM4_ECB;
  Expect(big[1]);
  std::vector<sm4_burst_req> rb = Reqs(big);
  const int rc_big = qlx_ccp_sm4_cipher_burst(rb.data(), 3);
  DMA_MEM_SIZE = saved;
  ASSERT_EQ(rc, 0);
  Check(jobs);
  EXPECT_EQ(rc_big, -12);
  EXPECT_EQ(big[0].out, big[0].want);  // the slice before it was done
  EXPECT_EQ(big[2].out, std::vector<uint8_t>(big[2].in.size(), 0));  // nothing after it
}

// Fewer free queues than groups: drained queues are taken again.
TEST_F(Sm4Burst, FewerQueuesThanGroups) {
  std::vector<ccp_cmd_queue *> held;
  for (ccp_cmd_queue *q; held.size() < 8 && (q = ccp_get_queue_no_wait()) != nullptr;) held.push_back(q);
  ASSERT_GE(held.size(), 2u);
  ccp_put_queue(held.back());
  held.pop_back();
  std::vector<Job> jobs = MakeJobs(25, 3);  // 10 groups
  std::vector<sm4_burst_req> r = Reqs(jobs);
  const int rc = qlx_ccp_sm4_cipher_burst(r.data(), static_cast<uint32_t>(r.size()));
  for (ccp_cmd_queue *q : held) ccp_put_queue(q);
  ASSERT_EQ(rc, 0);
  Check(jobs);
}

// A queue that never runs: -110 within the watchdog, every queue free after.
TEST_F(Sm4Burst, StallEndsWithTimeout) {
  for (int d = 0; d < 2; ++d)
    for (int q = 0; q < 5; ++q) ASSERT_EQ(m_->Ctl("ccp " + std::to_string(d) + " stall " + std::to_string(q)), 0);
  std::vector<Job> jobs = MakeJobs(5, 2);
  std::vector<sm4_burst_req> r = Reqs(jobs);
  EXPECT_EQ(qlx_ccp_sm4_cipher_burst(r.data(), static_cast<uint32_t>(r.size())), -110);
  EXPECT_TRUE(AllQueuesFree());
  for (int d = 0; d < 2; ++d)
    for (int q = 0; q < 5; ++q) ASSERT_EQ(m_->Ctl("ccp " + std::to_string(d) + " unstall " + std::to_string(q)), 0);
  // The stalled work runs now; a later call gets its buffer back and runs.
  std::vector<Job> again = MakeJobs(5, 2);
  std::vector<sm4_burst_req> r2 = Reqs(again);
  EXPECT_EQ(qlx_ccp_sm4_cipher_burst(r2.data(), static_cast<uint32_t>(r2.size())), 0);
  Check(again);
}

// A call that ends early leaves none of its keys or data in DMA memory:
// a refused request after a staged one (-22), and groups on stalled queues
// (-110), for encryption and decryption.
TEST_F(Sm4Burst, EarlyExitsLeaveNoKeyOrDataBehind) {
  struct Case {
    const char *name;
    bool stall;
    int enc;
    int rc;
  } cases[] = {{"refused, encrypt", false, 1, -22}, {"refused, decrypt", false, 0, -22},
               {"stalled, decrypt", true, 0, -110}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Job> jobs = MakeJobs(2, 4);
    for (Job &j : jobs) {
      j.alg = QLX_CRYPTO_CIPHER_SM4_CBC;
      j.enc = c.enc;
      j.in = o::Random(64);
      j.out.assign(64, 0);
    }
    std::vector<sm4_burst_req> r = Reqs(jobs);
    if (!c.stall) r[1].len = 0;  // refused after request 0 was staged
    auto all = [&](const char *what) {
      for (int d = 0; d < 2; ++d)
        for (int q = 0; q < 5; ++q)
          ASSERT_EQ(m_->Ctl("ccp " + std::to_string(d) + " " + what + " " + std::to_string(q)), 0);
    };
    if (c.stall) all("stall");
    EXPECT_EQ(qlx_ccp_sm4_cipher_burst(r.data(), 2), c.rc);
    for (const Job &j : jobs) {
      EXPECT_EQ(qlx::test::FindInDmaMemory(j.key), "") << "key";
      EXPECT_EQ(qlx::test::FindInDmaMemory(j.in), "") << "data";
    }
    if (c.stall) all("unstall");
  }
}

}  // namespace
