// labels: sim;mp
// The SM4 driver under pressure on simulated machines: -11 with the
// balancer on and every queue taken; a stalled device ends requests with
// -110 on the slot path and on the queue path and leaves every queue free
// (the slot comes back once the device moved on); a ring that goes round
// is counted once; queues whose DMA area has no room for a piece refuse
// the request with -22 at once; 4 processes x 4 threads of mixed requests
// against OpenSSL in kernel-node, mediated-device and broker set-ups.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ccp/alg/sm4/ccp_sm4.h"
#include "ccp/alg/sm4/ccp_sm4_gcm.h"
#include "ccp/alg/sm4/internal.h"
#include "ccp/async/ccp_async.h"
#include "ccp/ccp_doorbell.h"
#include "ccp/ccp_lb_switch.h"
#include "ccp/ccp_queue_pool.h"
#include "foundation/shared_cfg.h"
#include "foundation/vq_dma_slots.h"
#include "qlx_ccp.h"
#include "qlx_sm4.h"
#include "support/ccp_machines.h"
#include "support/multiproc.h"
#include "support/qlxd_start.h"
#include "support/sim_machine.h"
#include "tests/ccp/alg/sm4/sm4_machine.h"
#include "tests/ccp/alg/sm4/sm4_oracle.h"

namespace {

using qlx::test::SimMachine;
namespace o = qlx::test::sm4;
using o::AllQueuesFree;

struct Ctx {
  QLX_SM4_CIPHER_CTX c{};
  ~Ctx() {
    if (c.ccp_ctx != nullptr) (void)qlx_ccp_sm4_cipher_cleanup(&c);
  }
};

class Sm4Faults : public ::testing::Test {
 protected:
  void SetUp() override {
    m_ = std::make_unique<SimMachine>(qlx::test::MdevMachine(2));
    ASSERT_EQ(qlx_ccp_init(0), 0);
  }
  void TearDown() override {
    (void)qlx_set_load_balance(0);
    qlx_ccp_destroy();
    m_.reset();
  }
  void Stall(bool on) {
    for (int d = 0; d < 2; ++d)
      for (int q = 0; q < 5; ++q)
        ASSERT_EQ(m_->Ctl("ccp " + std::to_string(d) + (on ? " stall " : " unstall ") + std::to_string(q)), 0);
  }
  std::unique_ptr<SimMachine> m_;
};

TEST_F(Sm4Faults, NoFreeQueueWithTheBalancerOn) {
  std::vector<ccp_cmd_queue *> held;
  for (ccp_cmd_queue *q; (q = ccp_get_queue_no_wait()) != nullptr;) held.push_back(q);
  ASSERT_EQ(qlx_set_load_balance(1), 0);
  auto key = o::Random(16), iv = o::Random(16), in = o::Random(64);
  std::vector<uint8_t> out(64);
  Ctx x;
  ASSERT_EQ(qlx_ccp_sm4_cipher_init(&x.c, key.data(), QLX_CRYPTO_CIPHER_SM4_CBC, 1), 0);
  EXPECT_EQ(qlx_ccp_sm4_cipher_do_cipher(&x.c, out.data(), iv.data(), in.data(), 64), -11);
  for (ccp_cmd_queue *q : held) ccp_put_queue(q);
  EXPECT_EQ(qlx_ccp_sm4_cipher_do_cipher(&x.c, out.data(), iv.data(), in.data(), 64), 0);
}

TEST_F(Sm4Faults, StalledDeviceTimesOutAndFreesTheQueue) {
  const int vq = ccp_get_qidx_prefer();
  ASSERT_GE(vq, 0);
  const size_t big = ccp_get_vq_by_idx(vq)->usr_half_size;  // queue path, cut into pieces
  struct Case {
    const char *name;
    int alg;
    size_t len;
    bool lb;
  } cases[] = {
      {"slot_path", QLX_CRYPTO_CIPHER_SM4_CBC, 64, false},
      {"queue_path_balancer", QLX_CRYPTO_CIPHER_SM4_CTR, 64, true},
      {"queue_path_pieces", QLX_CRYPTO_CIPHER_SM4_OFB, big, false},
      {"slot_path_holding_for_xts_stealing", QLX_CRYPTO_CIPHER_SM4_XTS, 31, false},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_EQ(qlx_set_load_balance(k.lb ? 1 : 0), 0);
    auto key = o::Random(32), iv = o::Random(16), in = o::Random(k.len);
    std::vector<uint8_t> out(k.len);
    Ctx x;
    ASSERT_EQ(qlx_ccp_sm4_cipher_init(&x.c, key.data(), k.alg, 1), 0);
    Stall(true);
    EXPECT_EQ(qlx_ccp_sm4_cipher_do_cipher(&x.c, out.data(), iv.data(), in.data(), k.len), -110);
    EXPECT_TRUE(AllQueuesFree());
    // The device may still run the late request: its slot stays taken.
    if (!k.lb && k.len == 64) {
      EXPECT_EQ(qlx_vq_mem_occupied_count(vq), 1);
    }
    Stall(false);
    // The device finishes the late work; the next request runs and the
    // slot the timed-out one held is given back.
    std::vector<uint8_t> iv2 = o::Random(16), out2(64);
    const std::vector<uint8_t> iv0 = iv2;
    auto in2 = o::Random(64);
    ASSERT_EQ(qlx_ccp_sm4_cipher_init(&x.c, key.data(), k.alg, 1), 0);
    bool back = false;
    for (int i = 0; i < 20000 && !back; ++i) {
      iv2 = iv0;
      ASSERT_EQ(qlx_ccp_sm4_cipher_do_cipher(&x.c, out2.data(), iv2.data(), in2.data(), 64), 0);
      back = qlx_vq_mem_occupied_count(vq) == 0;
    }
    EXPECT_TRUE(back);
    o::Stream s(k.alg, true, key.data(), iv0.data());
    EXPECT_EQ(out2, s.Next(in2));
  }
}

// 16-byte CBC requests write three descriptors each: 3000 of them take
// one queue once round its 8192-entry ring, which is counted once.
// Device lengths and offsets are 32-bit: an asynchronous request of 4 GiB
// or more is refused before any byte is read.
TEST_F(Sm4Faults, AsyncRequestOf4GiBIsRefused) {
  ASSERT_EQ(ccp_async_ctx_pool_init(), 0);
  const uint8_t key[16] = {5};
  uint8_t iv[16] = {}, byte = 0;
  Ctx x;
  ASSERT_EQ(qlx_ccp_sm4_cipher_init(&x.c, key, QLX_CRYPTO_CIPHER_SM4_CTR, 1), 0);
  x.c.async = 1;
  EXPECT_EQ(qlx_ccp_sm4_cipher_do_cipher(&x.c, &byte, iv, &byte, size_t{1} << 32), -22);
  EXPECT_EQ(x.c.task_pause, 0);
  ccp_thread_actx_pool_destructor(ccp_get_thread_idx());
  ccp_set_thread_async_buffer(nullptr);
  ccp_set_thread_idx(-1);
}

TEST_F(Sm4Faults, RingWrapCountedOnce) {
  const int vq = ccp_get_qidx_prefer();
  ASSERT_GE(vq, 0);
  const uint32_t lap0 = ccp_vq_lap_read(vq);
  auto key = o::Random(16), iv = o::Random(16), in = o::Random(16);
  Ctx x;
  ASSERT_EQ(qlx_ccp_sm4_cipher_init(&x.c, key.data(), QLX_CRYPTO_CIPHER_SM4_CBC, 1), 0);
  o::Stream s(QLX_CRYPTO_CIPHER_SM4_CBC, true, key.data(), iv.data());
  std::vector<uint8_t> out(16);
  for (int i = 0; i < 3000; ++i) {
    ASSERT_EQ(qlx_ccp_sm4_cipher_do_cipher(&x.c, out.data(), iv.data(), in.data(), 16), 0) << i;
    ASSERT_EQ(out, s.Next(in)) << i;
  }
  EXPECT_EQ(ccp_vq_lap_read(vq) - lap0, 1u);
}

// Every hardware queue of this process's table with a DMA area of |half|
// bytes, as a queue set up on too little DMA memory would have; the
// sizes it had come back at the end of the scope.
class SmallAreas {
 public:
  explicit SmallAreas(uint64_t half) {
    for (int vq = 0; vq < CCP_MAX_VQ; ++vq) {
      ccp_cmd_queue *q = ccp_vq_queue(vq);
      if (q == nullptr || Saved(q)) continue;
      saved_.emplace_back(q, q->usr_half_size);
      q->usr_half_size = half;
    }
  }
  ~SmallAreas() {
    for (auto &[q, half] : saved_) q->usr_half_size = half;
  }
  size_t count() const { return saved_.size(); }

 private:
  bool Saved(const ccp_cmd_queue *q) const {
    for (const auto &e : saved_)
      if (e.first == q) return true;
    return false;
  }
  std::vector<std::pair<ccp_cmd_queue *, uint64_t>> saved_;
};

// Plain copies of the caller's buffers as a stream copy (the GCM host
// path feeds the CTR stream through one of its own).
class PlainCopy final : public qlx::ccp::sm4::StreamCopy {
 public:
  PlainCopy(uint8_t *out, const uint8_t *in) : out_(out), in_(in) {}
  void In(uint8_t *dma, size_t off, size_t n) override { memcpy(dma, in_ + off, n); }
  void Out(uint8_t *dma, size_t off, size_t n) override { memcpy(out_ + off, dma, n); }

 private:
  uint8_t *out_;
  const uint8_t *in_;
};

// The synchronous queue path on queues whose DMA area leaves no room for a
// piece after the key, chaining-value and data offsets (96 bytes): the
// call ends with -22 and its log line, writes no output (nor the IV but
// for XTS's tweak, made before any device work), and
// leaves every queue free; with the areas back, the same context's next
// request is right. An area of exactly 96 bytes made the GCM pieces loop
// for ever (no data fits, so no piece moved on); one below 96 bytes
// wrapped the capacity round to almost 2^64, so requests ran on into
// memory past the area; so did GCM AAD longer than the room. A CTR stream
// (whole blocks) needs room for a block. Each case
// runs in a child with a bound: a loop that never ends fails the case.
TEST(Sm4SmallDmaArea, NoRoomForAPieceIsRefused) {
  SimMachine m(qlx::test::MdevMachine(2));
  struct Case {
    const char *name;
    int alg;
    uint64_t half;  // each queue's DMA area
    size_t aad;     // GCM only
    size_t len;
    const char *log;
    bool stream = false;  // through the CTR stream entry with its own copies
  } cases[] = {
      {"cbc_area_of_the_offsets_only", QLX_CRYPTO_CIPHER_SM4_CBC, 96, 0, 64, "DMA area of 0 bytes, too small."},
      {"ctr_area_of_the_offsets_only", QLX_CRYPTO_CIPHER_SM4_CTR, 96, 0, 20, "DMA area of 0 bytes, too small."},
      {"xts_with_stealing", QLX_CRYPTO_CIPHER_SM4_XTS, 96, 0, 31, "DMA area of 0 bytes, too small."},
      {"ofb_area_below_the_offsets", QLX_CRYPTO_CIPHER_SM4_OFB, 64, 0, 64, "DMA area of 0 bytes, too small."},
      {"ecb_area_of_no_offsets", QLX_CRYPTO_CIPHER_SM4_ECB, 0, 0, 16, "DMA area of 0 bytes, too small."},
      {"gcm_area_of_the_offsets_only", QLX_CRYPTO_CIPHER_SM4_GCM, 96, 0, 64, "DMA area of 0 bytes, too small."},
      {"gcm_aad_longer_than_the_room", QLX_CRYPTO_CIPHER_SM4_GCM, 112, 20, 64, "DMA area of 16 bytes, too small."},
      {"ctr_stream_room_below_a_block", QLX_CRYPTO_CIPHER_SM4_CTR, 111, 0, 32, "DMA area of 15 bytes, too small.",
       true},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    const std::string before = qlx::test::ReadSyslog(m);
    const std::string r = qlx::test::RunInChild(
        [&]() -> std::string {
          if (qlx_ccp_init(0) != 0) return "init";
          // The balancer's switch sends even a small request down the queue path.
          if (qlx_set_load_balance(1) != 0) return "balancer";
          const bool gcm = k.alg == QLX_CRYPTO_CIPHER_SM4_GCM;
          auto key = o::Random(32), in = o::Random(k.len), aad = o::Random(k.aad);
          std::vector<uint8_t> iv = o::Random(gcm ? 64 : 16), out(k.len, 0xA5);
          const std::vector<uint8_t> iv0 = iv, out0 = out;
          Ctx x;
          if (qlx_ccp_sm4_cipher_init(&x.c, key.data(), k.alg, 1) != 0) return "cipher init";
          if (k.aad != 0 && qlx_ccp_sm4_gcm_aad(&x.c, aad.data(), k.aad) != 0) return "aad";
          std::string bad;
          {
            SmallAreas small(k.half);
            if (small.count() == 0) return "no queue";
            PlainCopy copy(out.data(), in.data());
            const int rc = k.stream ? qlx::ccp::sm4::CtrStream(&x.c, iv.data(), k.len, copy)
                                    : qlx_ccp_sm4_cipher_do_cipher(&x.c, out.data(), iv.data(), in.data(), k.len);
            if (rc != -22) bad += "result " + std::to_string(rc) + "; ";
          }
          if (out != out0) bad += "output written; ";
          // (XTS: the entry puts the encrypted tweak into the IV buffer first.)
          if (k.alg != QLX_CRYPTO_CIPHER_SM4_XTS && iv != iv0) bad += "iv written; ";
          if (!AllQueuesFree()) bad += "a queue left taken; ";
          // The queues are usable: a CBC request on a fresh context is right.
          Ctx y;
          if (qlx_ccp_sm4_cipher_init(&y.c, key.data(), QLX_CRYPTO_CIPHER_SM4_CBC, 1) != 0) return bad + "cbc init";
          std::vector<uint8_t> civ = o::Random(16), cin = o::Random(64), cout(64);
          o::Stream s(QLX_CRYPTO_CIPHER_SM4_CBC, true, key.data(), civ.data());
          if (qlx_ccp_sm4_cipher_do_cipher(&y.c, cout.data(), civ.data(), cin.data(), 64) != 0 || cout != s.Next(cin))
            bad += "the next request failed; ";
          (void)qlx_set_load_balance(0);
          qlx_ccp_destroy();
          return bad;
        },
        60000);
    EXPECT_EQ(r, "");
    const std::string log = qlx::test::ReadSyslog(m);
    EXPECT_NE(log.find(k.log, before.size()), std::string::npos) << log.substr(before.size());
  }
}

// Mixed requests on one thread's own contexts, each checked against OpenSSL.
int MixedThread(int seed, int ops) {
  int bad = 0;
  const int algs[] = {QLX_CRYPTO_CIPHER_SM4_ECB, QLX_CRYPTO_CIPHER_SM4_CBC, QLX_CRYPTO_CIPHER_SM4_CFB,
                      QLX_CRYPTO_CIPHER_SM4_OFB, QLX_CRYPTO_CIPHER_SM4_CTR};
  for (int op = 0; op < ops; ++op) {
    const int alg = algs[(op + seed) % 5];
    const int enc = (op / 5) & 1;
    size_t len = 16 * (1 + static_cast<size_t>(op * 7 + seed) % 300);
    if (alg == QLX_CRYPTO_CIPHER_SM4_CTR) len += static_cast<size_t>(op % 16);
    auto key = o::Random(16), iv = o::Random(16), in = o::Random(len);
    std::vector<uint8_t> out(len), ivb = iv;
    QLX_SM4_CIPHER_CTX c{};
    if (qlx_ccp_sm4_cipher_init(&c, key.data(), alg, enc) != 0) return 100;
    const int rc = qlx_ccp_sm4_cipher_do_cipher(&c, out.data(), ivb.data(), in.data(), len);
    (void)qlx_ccp_sm4_cipher_cleanup(&c);
    o::Stream s(alg, enc != 0, key.data(), iv.data());
    if (rc != 0 || out != s.Next(in)) ++bad;
  }
  return bad;
}

int FourThreads(int p) {
  if (qlx_ccp_init(0) != 0) return 2;
  std::vector<int> bad(4, 0);
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) ts.emplace_back([&, t] { bad[static_cast<size_t>(t)] = MixedThread(p * 4 + t, 200); });
  for (auto &t : ts) t.join();
  qlx_ccp_destroy();
  for (int b : bad)
    if (b != 0) return 3;
  return 0;
}

void FourProcesses(const std::string &json, bool broker) {
  SimMachine m(json);
  qlx::test::QlxdGuard guard;
  if (broker) {
    guard.pid = qlx::test::StartQlxd(m);
    ASSERT_GT(guard.pid, 0);
  }
  const std::vector<int> rcs = qlx::test::RunChildren(4, FourThreads, 240000);
  for (size_t p = 0; p < rcs.size(); ++p) EXPECT_EQ(rcs[p], 0) << "process " << p;
}

TEST(Sm4MultiProcess, KernelNodes) { FourProcesses(qlx::test::KernelCcpMachine(), false); }
TEST(Sm4MultiProcess, MediatedDevices) { FourProcesses(qlx::test::MdevMachine(6), false); }
TEST(Sm4MultiProcess, Broker) {
  FourProcesses(R"({"cpu": {"hypervisor": false}, "devices": [
      {"bdf": "0000:05:00.2", "iommu_group": 7, "version": 5, "numa_node": 0},
      {"bdf": "0000:06:00.2", "iommu_group": 8, "version": 6, "numa_node": 0}]})",
                true);
}

}  // namespace
