// labels: sim
// Doorbell and completion on a simulated co-processor queue programmed by
// hand (as the device set-up would): exact, reach and drain waits, a
// submission crossing the ring's end, the lap counter, the watchdog with
// its register dump on a stalled queue, the vq head/tail readers and the
// status word check.
#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <utility>
#include <cstdlib>
#include <cstring>
#include <string>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "ccp/ccp_desc.h"
#include "ccp/ccp_doorbell.h"
#include "platform/regs.h"
#include "support/sim_machine.h"
#include "tests/sim/ccp_support/vfio_device.h"

namespace {
constexpr uint64_t kIova = 0x300000000ull;
constexpr size_t kDmaLen = 2u << 20;
constexpr uint64_t kData = 0x100000;  // offset of the data area in the DMA buffer
qlx::test::VfioDevice *g_dev = nullptr;
}  // namespace

// Translation and shared block for this test (the library's own, once
// linked, take precedence; the block pointer is the same variable then).
extern "C" __attribute__((weak)) uint64_t va_to_iova(ccp_cmd_queue *, uint64_t va) {
  if (g_dev == nullptr) return ~0ull;
  const uint64_t b = reinterpret_cast<uintptr_t>(g_dev->dma);
  return (va >= b && va < b + g_dev->dma_len) ? g_dev->iova + (va - b) : ~0ull;
}
extern "C" {
__attribute__((weak)) ccp_cmd_queue *ccp_vq_table[CCP_MAX_VQ];
}

namespace {

using qlx::test::SimMachine;
using qlx::test::VfioDevice;

std::vector<uint8_t> Random(size_t n) {
  std::vector<uint8_t> b(n);
  EXPECT_EQ(RAND_bytes(b.data(), static_cast<int>(n)), 1);
  return b;
}

class Doorbell : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    m_ = std::make_unique<SimMachine>(
        R"({"cpu": {"hypervisor": false}, "devices": [{"bdf": "0000:05:00.2", "iommu_group": 7, "version": )" +
        std::to_string(GetParam()) + "}]}");
    ASSERT_TRUE(v_.Open(7, "0000:05:00.2", kIova, kDmaLen)) << v_.error;
    g_dev = &v_;
    cfg_.assign(QLX_CFG_VQ_SUBMIT_COUNT + 8 * CCP_MAX_VQ, 0);
    qlx_shared_cfg = reinterpret_cast<qlx_shared_cfg_t *>(cfg_.data());
    dev_.version = static_cast<uint32_t>(GetParam());
    acts_ = ccp_get_actions(&dev_);
    ASSERT_NE(acts_, nullptr);
    q_.ccp = &dev_;
    q_.id = 0;
    q_.reg_base = v_.bar + 0x1000;
    q_.head_reg = reinterpret_cast<volatile uint32_t *>(v_.bar + 0x1008);
    q_.ring_va = reinterpret_cast<uintptr_t>(v_.dma);
    q_.ring_iova = kIova;
    q_.qsize = CCP_RING_BYTES;
    q_.qcontrol = (12u << 3) | (static_cast<uint32_t>(kIova >> 32) << 16);
    q_.lsb_pt_slot = 2;
    q_.vq_idx = 0;
    ccp_vq_table[0] = &q_;
  }
  void TearDown() override {
    ccp_vq_table[0] = nullptr;
    qlx_shared_cfg = nullptr;
    g_dev = nullptr;
  }
  // Programs the ring registers with head = tail = slot |idx|, stopped (the
  // first doorbell of the process sets the run bit).
  void Program(uint64_t idx) {
    const uint32_t pos = static_cast<uint32_t>(kIova + 32 * idx);
    reg_write32(q_.reg_base + CCP_Q_CONTROL, q_.qcontrol);
    reg_write32(q_.reg_base + CCP_Q_TAIL_LO, pos);
    do reg_write32(q_.reg_base + CCP_Q_HEAD_LO, pos);
    while (reg_read32(q_.reg_base + CCP_Q_HEAD_LO) != pos);
    q_.ring_idx = idx;
    q_.tail = pos;
    q_.running = 0;
  }
  // One copy through the LSB (two pass-through entries): |n| bytes from
  // data offset |from| to |to|.
  void Copy(uint64_t from, uint64_t to, uint32_t n) {
    const uint64_t base = reinterpret_cast<uintptr_t>(v_.dma);
    ccp_passthru_param in = {base + kData + from, 16 * 32, 0, 0, n, 1};
    ccp_passthru_param out = {16 * 32, base + kData + to, 0, 0, n, 0};
    acts_->passthru(&in, &q_, 0, 0);
    acts_->passthru(&out, &q_, 0, 0);
  }
  uint8_t *Data(uint64_t off) { return v_.dma + kData + off; }
  std::string Ctl(const std::string &line) {
    std::string r;
    EXPECT_EQ(m_->Ctl("ccp 0 " + line, &r), 0) << line;
    return r;
  }
  std::unique_ptr<SimMachine> m_;
  VfioDevice v_;
  std::vector<uint8_t> cfg_;
  ccp_device dev_{};
  const ccp_actions *acts_ = nullptr;
  ccp_cmd_queue q_{};
};

// Exact, reach and drain waits each see their copy done; the run bit is
// written once (first doorbell), the tail at every doorbell.
TEST_P(Doorbell, ExactReachAndDrainWaits) {
  Program(0);
  const auto in = Random(3 * 256);
  std::memcpy(Data(0), in.data(), in.size());
  struct Step {
    int mode;  // 0 reach, 1 exact, 2 drain
  } steps[] = {{1}, {0}, {2}};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    Copy(256u * i, 0x10000 + 256u * i, 256);
    const uint32_t lap = ccp_vq_lap_read(q_.vq_idx);
    ASSERT_EQ(ccp_crypto_run(&q_), 0);
    EXPECT_EQ(q_.tail, static_cast<uint32_t>(kIova + 64 * (i + 1)));
    int rc = steps[i].mode == 2 ? ccp_check_queue_busy_simple(&q_)
                                : ccp_check_queue_busy(&q_, 0, q_.tail, lap, steps[i].mode);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(0, std::memcmp(Data(0x10000 + 256u * i), in.data() + 256 * i, 256));
  }
  EXPECT_EQ(q_.running, 1);
  const std::string regs = Ctl("trace regs 100");
  size_t runs = 0, at = 0;
  char run_line[64];
  snprintf(run_line, sizeof run_line, "off=0x1000 val=0x%08x", q_.qcontrol | 1u);
  while ((at = regs.find(run_line, at)) != std::string::npos) ++runs, ++at;
  EXPECT_EQ(runs, 1u) << regs;
  const std::string c = Ctl("counters");
  EXPECT_NE(c.find("doorbells.0 4\n"), std::string::npos) << c;  // programming + 3
  // The vq readers see the registers.
  uint32_t h = 0, t = 0;
  EXPECT_EQ(ccp_get_vq_head(0, &h), 0);
  EXPECT_EQ(ccp_get_vq_tail(0, &t), 0);
  EXPECT_EQ(h, static_cast<uint32_t>(kIova + 192));
  EXPECT_EQ(t, h);
  EXPECT_EQ(ccp_get_vq_head(48, &h), -1);   // no queue in that slot
  EXPECT_EQ(ccp_get_vq_tail(240, &t), -1);  // outside the table
  EXPECT_EQ(ccp_get_vq_head(0, nullptr), -1);
}

// A submission crossing the ring's end (slots 8190..1) with slow
// descriptors: the reach wait returns only after the last copy, although
// head starts numerically above the end position.
TEST_P(Doorbell, ReachWaitAcrossTheRingEnd) {
  Program(8190);
  Ctl("latency 0 3000");
  const auto in = Random(512);
  std::memcpy(Data(0), in.data(), in.size());
  Copy(0, 0x20000, 256);    // slots 8190, 8191
  Copy(256, 0x20100, 256);  // slots 0, 1
  EXPECT_EQ(q_.ring_idx, 2u);
  const uint32_t lap = ccp_vq_lap_read(q_.vq_idx);
  ASSERT_EQ(ccp_crypto_run(&q_), 0);
  EXPECT_LT(q_.tail, static_cast<uint32_t>(kIova + 8190 * 32));
  ASSERT_EQ(ccp_check_queue_busy_with_interval(&q_, 0, 1, q_.tail, lap, 0), 0);
  EXPECT_EQ(reg_read32(q_.head_reg), q_.tail);
  EXPECT_EQ(0, std::memcmp(Data(0x20000), in.data(), 512));
}

// Reach waits also end when the lap counter moves (the ring was drained to
// its end or re-programmed since the doorbell); exact waits ignore it.
TEST_P(Doorbell, LapCounterEndsReachWaits) {
  Program(0);
  Ctl("stall 0");
  Copy(0, 0x1000, 64);
  const uint32_t lap = ccp_vq_lap_read(q_.vq_idx);
  ASSERT_EQ(ccp_crypto_run(&q_), 0);
  std::thread bump([] {
    usleep(20000);
    ccp_vq_lap_bump(0);
  });
  EXPECT_EQ(ccp_check_queue_busy(&q_, 1000, q_.tail, lap, 0), 0);
  bump.join();
  EXPECT_NE(ccp_vq_lap_read(0), lap);
  EXPECT_NE(reg_read32(q_.head_reg), q_.tail);  // still stalled
  std::thread go([this] {
    usleep(20000);
    std::string r;
    m_->Ctl("ccp 0 unstall 0", &r);
  });
  EXPECT_EQ(ccp_check_queue_busy(&q_, 0, q_.tail, lap, 1), 0);
  go.join();
  EXPECT_EQ(reg_read32(q_.head_reg), q_.tail);
}

// Four threads share the queue as the synchronous drivers do: claim (a
// mutex standing in for the lock word), write, ring, then wait in reach
// mode after the release -- or, when the submission ends at the ring's
// end, wait exactly while holding it and bump the lap counter. The ring
// starts near its end at an odd slot, so two-entry submissions first cross
// the ring's end; one extra entry halfway makes later ones end exactly at
// it. The run wraps three times; every byte is checked.
TEST_P(Doorbell, ThreadsShareTheQueueAcrossWraps) {
  Program(8101);
  constexpr int kThreads = 4, kOps = 2100;
  constexpr uint32_t kLen = 64;
  const auto in = Random(kThreads * kLen);
  std::memcpy(Data(0), in.data(), in.size());
  std::mutex lock_word;
  std::atomic<int> failures{0}, bumps{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      const uint64_t dst = 0x40000 + 0x10000ull * static_cast<uint64_t>(t);
      for (int i = 0; i < kOps; ++i) {
        const uint64_t to = dst + (static_cast<uint64_t>(i) % 64) * kLen;
        lock_word.lock();
        if (t == 0 && i == kOps / 2) {
          const uint64_t base = reinterpret_cast<uintptr_t>(v_.dma);
          ccp_passthru_param extra = {base + kData, 20 * 32, 0, 0, 32, 1};
          acts_->passthru(&extra, &q_, 0, 0);
        }
        Copy(static_cast<uint64_t>(t) * kLen, to, kLen);
        const uint32_t lap = ccp_vq_lap_read(q_.vq_idx);
        ccp_crypto_run(&q_);
        const uint32_t end = q_.tail;
        int rc;
        if (q_.ring_idx != 0) {
          lock_word.unlock();
          rc = ccp_check_queue_busy_with_interval(&q_, 0, static_cast<uint32_t>(i), end, lap, 0);
        } else {
          rc = ccp_check_queue_busy(&q_, 0, end, lap, 1);
          ccp_vq_lap_bump(q_.vq_idx);
          bumps.fetch_add(1);
          lock_word.unlock();
        }
        if (rc != 0 || std::memcmp(Data(to), in.data() + t * kLen, kLen) != 0) failures.fetch_add(1);
        std::memset(Data(to), 0, kLen);
      }
    });
  for (auto &t : ts) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Slots 8101 .. 8101 + 16801 pass the ring's end 3 times; which of
  // them end exactly there depends on when the extra entry went in.
  EXPECT_GE(bumps.load(), 1);
  EXPECT_LE(bumps.load(), 2);
  EXPECT_EQ(ccp_vq_lap_read(0), static_cast<uint32_t>(bumps.load()));
  EXPECT_EQ(reg_read32(q_.head_reg), q_.tail);
}

INSTANTIATE_TEST_SUITE_P(Versions, Doorbell, ::testing::Values(5, 6),
                         [](const ::testing::TestParamInfo<int> &i) { return "v" + std::to_string(i.param); });

// A stalled queue: the watchdog ends the wait with -1, the timeout line and
// the register dump; the queue is left alone and its buffers stay out of
// use until the device has passed the submission.
class Watchdog : public Doorbell {};
TEST_P(Watchdog, StalledQueueDumpsRegisters) {
  Program(0);
  Ctl("stall 0");
  Copy(0, 0x1000, 64);
  const uint32_t lap = ccp_vq_lap_read(q_.vq_idx);
  ASSERT_EQ(ccp_crypto_run(&q_), 0);
  const uint32_t end = q_.tail;
  testing::internal::CaptureStderr();
  const int rc = ccp_check_queue_busy(&q_, 0, end, lap, 0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(rc, -1);
  const char *lines[] = {"VQ timeout occurred after 5 seconds", "=== VQ Status Debug Info ===",
                         "Queue ID: 0, Queue Current command position: 2",
                         "VQ Control (0x0000): 0x", "VQ Tail LO (0x0004): 0x", "VQ Head LO (0x0008): 0x",
                         "VQ Int Enable (0x000C): 0x", "VQ Int Status (0x0010): 0x",
                         "VQ Status (0x0100): 0x", "VQ Int Stat (0x0104): 0x",
                         "VQ DMA Status (0x0108): 0x", "VQ DMA RD Status (0x010C): 0x",
                         "VQ DMA WT Status (0x0110): 0x", "=== End VQ Status Debug Info ==="};
  size_t at = 0;
  for (const char *l : lines) {
    at = err.find(l, at);
    ASSERT_NE(at, std::string::npos) << l << "\n" << err;
  }
  char tail_line[64];
  snprintf(tail_line, sizeof tail_line, "VQ Tail LO (0x0004): 0x%08X", end);
  EXPECT_NE(err.find(tail_line), std::string::npos) << err;
  EXPECT_EQ(ccp_queue_timeout_pending(&q_), 1);
  EXPECT_EQ(Ctl("unstall 0"), "ok\n");
  for (int i = 0; i < 10000 && reg_read32(q_.head_reg) != end; ++i) usleep(1000);
  EXPECT_EQ(ccp_queue_timeout_pending(&q_), 0);
}
INSTANTIATE_TEST_SUITE_P(V5, Watchdog, ::testing::Values(5));

struct StatusCase {
  uint32_t word;
  int rc;
  const char *line;  // expected in the log, "" for none
};

TEST(Status, WordCheckAndDecoder) {
  const StatusCase cases[] = {
      {0, 0, ""},
      {0x20, -1, "SM2 failed because of CCP_STATUS_S_INVALID"},
      {0x80000000u, -1, "SM2 failed because of CCP_STATUS_VERIFY_FAIL"},
      {0x1, -1, "SM2 failed because of CCP_STATUS_INF_POINT"},
      {0x3, -1, "Unknown sm2 status err 0x3"},
      {CCP_STATUS_UNWRITTEN, -1, "Unknown sm2 status err 0xde00dead"},
  };
  for (const StatusCase &c : cases) {
    volatile uint32_t w = c.word;
    testing::internal::CaptureStderr();
    EXPECT_EQ(ccp_check_status(&w), c.rc) << c.word;
    const std::string err = testing::internal::GetCapturedStderr();
    if (*c.line) {
      EXPECT_NE(err.find(c.line), std::string::npos) << err;
      EXPECT_NE(err.find("loops "), std::string::npos) << err;
    } else {
      EXPECT_EQ(err, "");
    }
  }
  EXPECT_EQ(ccp_check_status(nullptr), -1);
}

// The decoder (exported for the drivers): one line per value under its own
// name, the status-0 line included.
TEST(Status, DecoderLineForEveryValue) {
  const std::pair<uint32_t, const char *> cases[] = {
      {0, "SM2 didn't failed"},
      {0x1, "SM2 failed because of CCP_STATUS_INF_POINT"},
      {0x2, "SM2 failed because of CCP_STATUS_SIGN_T_0"},
      {0x4, "SM2 failed because of CCP_STATUS_SIGN_S_0"},
      {0x8, "SM2 failed because of CCP_STATUS_SIGN_R_0"},
      {0x10, "SM2 failed because of CCP_STATUS_R_ADD_K_0"},
      {0x20, "SM2 failed because of CCP_STATUS_S_INVALID"},
      {0x40, "SM2 failed because of CCP_STATUS_R_INVALID"},
      {0x80, "SM2 failed because of CCP_STATUS_K_INVALID"},
      {0x80000000u, "SM2 failed because of CCP_STATUS_VERIFY_FAIL"},
      {0x100, "Unknown sm2 status err 0x100"},
      {0x81, "Unknown sm2 status err 0x81"},
  };
  for (const auto &c : cases) {
    testing::internal::CaptureStderr();
    ccp_print_status_err(c.first);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(std::string("[error] ccp_print_status_err(")), std::string::npos) << err;
    EXPECT_NE(err.find(std::string("): ") + c.second + "\n"), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  }
}

TEST(Status, WordTurningZeroIsSuccess) {
  alignas(4) static uint32_t w;
  __atomic_store_n(&w, 0x20u, __ATOMIC_RELAXED);
  std::thread t([] { __atomic_store_n(&w, 0u, __ATOMIC_RELEASE); });
  t.join();
  testing::internal::CaptureStderr();
  EXPECT_EQ(ccp_check_status(&w), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(Status, DumpWithoutRegisters) {
  ccp_cmd_queue q{};
  testing::internal::CaptureStderr();
  ccp_print_vq_status(&q);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Invalid cmd_q or reg_base"), std::string::npos);
  EXPECT_EQ(ccp_check_queue_busy_simple(nullptr), -1);
}

// A queue record over fake registers (head at word 2) and a shared block
// with the lap counters, for the timeout-record tests.
struct TimeoutQueue {
  std::vector<uint8_t> cfg = std::vector<uint8_t>(QLX_CFG_VQ_SUBMIT_COUNT + 8 * CCP_MAX_VQ, 0);
  alignas(64) uint32_t regs[0x200] = {};
  ccp_cmd_queue q{};
  explicit TimeoutQueue(int vq) {
    qlx_shared_cfg = reinterpret_cast<qlx_shared_cfg_t *>(cfg.data());
    q.reg_base = reinterpret_cast<volatile uint8_t *>(regs);
    q.head_reg = &regs[2];
    q.vq_idx = vq;
  }
  ~TimeoutQueue() { qlx_shared_cfg = nullptr; }
};

// A timed-out submission keeps the queue's buffers out of use until head
// has passed its end (also around the ring's end) or the lap counter moved.
TEST(Timeout, PendingUntilHeadPassesOrLapMoves) {
  TimeoutQueue tq(7);
  ccp_cmd_queue &q = tq.q;
  uint32_t *regs = tq.regs;
  const uint32_t ring = 0x5000000u, start = ring + 8190 * 32, end = ring + 2 * 32;
  struct {
    uint32_t head;
    bool bump;
    int want;
  } cases[] = {
      {start, false, 1},           // not started
      {ring + 8191 * 32, false, 1},  // inside, before the ring's end
      {ring + 32, false, 1},         // inside, after the ring's end
      {end, false, 0},               // passed
      {start, true, 0},              // re-programmed
  };
  for (auto &c : cases) {
    q.to_record = 0;
    ccp_queue_timeout_note(&q, start, end, ccp_vq_lap_read(7));
    __atomic_store_n(&regs[2], c.head, __ATOMIC_RELAXED);
    if (c.bump) ccp_vq_lap_bump(7);
    EXPECT_EQ(ccp_queue_timeout_pending(&q), c.want) << std::hex << c.head;
    EXPECT_EQ(static_cast<int>(q.to_record >> 63), c.want);
  }
  q.to_record = 0;
  EXPECT_EQ(ccp_queue_timeout_pending(&q), 0);
  EXPECT_EQ(ccp_queue_timeout_pending(nullptr), 0);
}

// A reach waiter records its timeout after it released the queue, while
// the next holder of the process tests the record: one atomic word (a
// thread sanitizer build checks the pairing). The record keeps the queue
// out of use until head passes the submission's end.
TEST(Timeout, ReachWaiterRecordsWhileTheNextHolderTests) {
  TimeoutQueue tq(9);
  ccp_cmd_queue &q = tq.q;
  uint32_t *regs = tq.regs;
  const uint32_t ring = 0x7000000u, end = ring + 40 * 32;
  __atomic_store_n(&regs[2], ring + 8 * 32, __ATOMIC_RELAXED);  // the device never moves
  std::atomic<int> waited{1};
  std::thread waiter([&] { waited = ccp_check_queue_busy(&q, 0, end, ccp_vq_lap_read(9), 0); });
  int seen = 0;
  const auto stop = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (seen == 0 && std::chrono::steady_clock::now() < stop) seen = ccp_queue_timeout_pending(&q);
  waiter.join();
  EXPECT_EQ(waited.load(), -1);
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(ccp_queue_timeout_pending(&q), 1);
  __atomic_store_n(&regs[2], end, __ATOMIC_RELAXED);  // passed at last
  EXPECT_EQ(ccp_queue_timeout_pending(&q), 0);
  EXPECT_EQ(q.to_record, 0u);
}

}  // namespace
