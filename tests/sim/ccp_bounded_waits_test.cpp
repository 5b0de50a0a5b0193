// labels: sim;mp
// Every cross-process wait of the queue layer ends: a holder killed with
// SIGKILL while it holds a queue word, processor_load_lock or
// vq_prefer_lock is recovered (its word taken over or swept), a live
// holder and a stalled device give the wait's bound, its log line and its
// error, and nothing stays held afterwards; a queue given back with a
// timed-out submission pending stays out of other processes' hands until
// the device has passed it. Runs on the simulated machine
// with two co-processors behind kernel ccp nodes, through qlx_ccp_init.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "ccp/ccp_affinity.h"
#include "ccp/ccp_desc.h"
#include "ccp/ccp_doorbell.h"
#include "ccp/ccp_owner_lock.h"
#include "ccp/ccp_queue_pool.h"
#include "device/pci_dev.h"
#include "foundation/dma_mem.h"
#include "foundation/process_id.h"
#include "foundation/shared_cfg.h"
#include "qlx_ccp.h"
#include "support/ccp_copy.h"
#include "support/ccp_machines.h"
#include "support/multiproc.h"
#include "support/sim_machine.h"

namespace {

using qlx::test::CcpCopy;
using qlx::test::CcpTally;
using qlx::test::CcpWait;
using qlx::test::SimMachine;
using Clock = std::chrono::steady_clock;

double Secs(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// A forked library process that runs |take| (after its own qlx_ccp_init),
// reports its result through a pipe and then sleeps until it is killed.
class Holder {
 public:
  explicit Holder(const std::function<int()> &take) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      int msg[2] = {-1, -1};
      if (qlx_ccp_init(0) == 0) {
        msg[0] = g_id;
        msg[1] = take();
      }
      (void)!write(fds[1], msg, sizeof msg);
      for (;;) pause();
    }
    close(fds[1]);
    if (pid_ > 0 && read(fds[0], msg_, sizeof msg_) != static_cast<ssize_t>(sizeof msg_)) msg_[0] = -1;
    close(fds[0]);
  }
  ~Holder() { Kill(); }
  int gid() const { return msg_[0]; }
  int result() const { return msg_[1]; }
  void Kill() {
    if (pid_ > 0 && kill(pid_, SIGKILL) == 0) qlx::test::WaitChild(pid_, 10000);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int msg_[2] = {-1, -1};
};

int SimDev(const ccp_cmd_queue *q) { return q->ccp->pci->dev_idx; }

// Runs |body| in a child of its own with a started library on a fresh
// simulated machine (the library's per-process state starts clean).
void InMachine(const std::function<void(SimMachine &)> &body) {
  qlx::test::InStartedMachine(qlx::test::KernelCcpMachine(), body);
}

// ccp_get_specific_queue in each waiting mode, on a queue whose holder was
// killed: the wait's periodic sweep frees it and the caller gets it.
TEST(BoundedWaits, SpecificQueueModesTakeAKilledHoldersQueue) {
  InMachine([](SimMachine &m) {
    const struct {
      int mode, vq;
    } cases[] = {{1, 1}, {2, 48}, {3, 49}};
    for (const auto &c : cases) {
      const int mode = c.mode, v = c.vq;
      ccp_cmd_queue *want = ccp_get_vq_by_idx(v);
      ASSERT_NE(want, nullptr);
      Holder h([v] { return ccp_get_specific_queue(v, 0) != nullptr ? 0 : -1; });
      ASSERT_GT(h.gid(), 0);
      ASSERT_EQ(h.result(), 0);
      ASSERT_EQ(ccp_get_state(v), h.gid());
      h.Kill();
      const auto t0 = Clock::now();
      ccp_cmd_queue *q = ccp_get_specific_queue(v, mode);
      EXPECT_EQ(q, want) << "mode " << mode;
      EXPECT_LT(Secs(t0), 8.0) << "mode " << mode;
      if (q == nullptr) continue;
      EXPECT_EQ(ccp_get_state(v), g_id);
      // The swept queue was re-programmed: a copy through it is exact.
      auto *buf = static_cast<uint8_t *>(mem_pool_dma_alloc(8192));
      ASSERT_NE(buf, nullptr);
      for (int i = 0; i < 4096; ++i) buf[i] = static_cast<uint8_t>(i * 7 + mode);
      CcpTally t;
      EXPECT_EQ(CcpCopy(buf, buf + 4096, 4096, CcpWait::kDrain, &t, false, q), 0) << "mode " << mode;
      mem_pool_dma_free(buf);
      EXPECT_EQ(ccp_get_state(v), 0);
    }
    EXPECT_NE(qlx::test::ReadSyslog(m).find("Cleaned up queue state"), std::string::npos);
    EXPECT_EQ(qlx::test::SimCcpCounter(m, 0, "dma_faults") + qlx::test::SimCcpCounter(m, 1, "dma_faults"), 0u);
  });
}

// A live holder: modes 1 and 2 give up after their bound with NULL and the
// lines "waiting ..." (every 5 s) and "not free after"; mode 3 gives up
// too; the holder's word is untouched; mode 0 returns at once.
TEST(BoundedWaits, SpecificQueueModesGiveUpOnALiveHolder) {
  InMachine([](SimMachine &m) {
    Holder h([] { return ccp_get_specific_queue(0, 0) != nullptr ? 0 : -1; });
    ASSERT_GT(h.gid(), 0);
    ASSERT_EQ(h.result(), 0);
    auto t0 = Clock::now();
    EXPECT_EQ(ccp_get_specific_queue(0, 0), nullptr);
    EXPECT_LT(Secs(t0), 1.0);
    ccp_cmd_queue *got[4] = {};
    double took[4] = {};
    std::thread ts[3];
    for (int mode = 1; mode <= 3; ++mode)
      ts[mode - 1] = std::thread([&, mode] {
        const auto s = Clock::now();
        got[mode] = ccp_get_specific_queue(0, mode);
        took[mode] = Secs(s);
      });
    for (auto &t : ts) t.join();
    for (int mode = 1; mode <= 3; ++mode) {
      EXPECT_EQ(got[mode], nullptr) << "mode " << mode;
      EXPECT_LT(took[mode], 30.0) << "mode " << mode;
    }
    EXPECT_GT(took[1], 5.0);
    EXPECT_EQ(ccp_get_state(0), h.gid());
    const std::string log = qlx::test::ReadSyslog(m);
    EXPECT_NE(log.find("vq 0: waiting"), std::string::npos);
    EXPECT_NE(log.find("vq 0: not free after"), std::string::npos);
  });
}

// Queue vq 0 held, its device stalled, one pass-through entry written
// (not rung) from a DMA buffer; q NULL when something failed (logged).
struct Stalled {
  explicit Stalled(const SimMachine &m) {
    ccp_cmd_queue *h = ccp_get_specific_queue(0, 0);
    buf = static_cast<uint8_t *>(mem_pool_dma_alloc(8192));
    if (h == nullptr || buf == nullptr) return;
    dev = "ccp " + std::to_string(SimDev(h)) + " ";
    if (m.Ctl(dev + "stall " + std::to_string(h->id)) != 0) return;
    ccp_passthru_param in = {reinterpret_cast<uintptr_t>(buf), static_cast<uint64_t>(h->lsb_pt_slot) * 32, 0, 0, 32, 1};
    h->ccp->actions->passthru(&in, h, 0, 0);
    q = h;
  }
  ccp_cmd_queue *q = nullptr;
  uint8_t *buf = nullptr;
  std::string dev;
};

// A queue whose device stalls with descriptors in flight: a one-try claim
// that must re-program it comes back promptly with NULL ("not idle") and
// gives the word back as "re-program before use"; once the device runs
// again the next claim re-programs and the queue copies.
TEST(BoundedWaits, ReprogrammingAStalledQueueIsBounded) {
  InMachine([](SimMachine &m) {
    Stalled st(m);
    ASSERT_NE(st.q, nullptr);
    auto &[q, buf, dev] = st;
    ccp_crypto_run(q);
    ccp_put_queue(q);
    int32_t *w = ccp_queue_lock_word(q);
    __atomic_store_n(w, 1, __ATOMIC_RELEASE);  // as a sweep leaves a dead holder's queue
    auto t0 = Clock::now();
    EXPECT_EQ(ccp_get_specific_queue(0, 0), nullptr);
    EXPECT_LT(Secs(t0), 2.0);
    EXPECT_EQ(ccp_get_state(0), 1);
    EXPECT_NE(qlx::test::ReadSyslog(m).find("vq 0: queue not idle"), std::string::npos);
    ASSERT_EQ(m.Ctl(dev + "unstall " + std::to_string(q->id)), 0);
    t0 = Clock::now();
    ccp_cmd_queue *again = ccp_get_specific_queue(0, 1);
    ASSERT_EQ(again, q);
    EXPECT_EQ(q->ring_idx, 0u);
    CcpTally t;
    for (int i = 0; i < 4096; ++i) buf[i] = static_cast<uint8_t>(i ^ 0x5A);
    EXPECT_EQ(CcpCopy(buf, buf + 4096, 4096, CcpWait::kExact, &t, false, q), 0);
    EXPECT_EQ(ccp_get_state(0), 0);
    mem_pool_dma_free(buf);
  });
}

// Lock-word values that name no living process (no id form, or an id whose
// bit is clear) are treated as dead: a waiting claim sweeps and takes them.
TEST(BoundedWaits, WordsNamingNoLiveProcessAreSwept) {
  InMachine([](SimMachine &) {
    const int32_t values[] = {0x12345, 0x7FFF0000, 0x3F00 /* id 63, not taken */, 0x40005};
    for (int32_t v : values) {
      ccp_cmd_queue *q = ccp_get_vq_by_idx(48);
      ASSERT_NE(q, nullptr);
      __atomic_store_n(ccp_queue_lock_word(q), v, __ATOMIC_RELEASE);
      const auto t0 = Clock::now();
      EXPECT_EQ(ccp_get_specific_queue(48, 1), q) << std::hex << v;
      EXPECT_LT(Secs(t0), 5.0) << std::hex << v;
      ccp_put_queue(q);
    }
  });
}

// processor_load_lock and vq_prefer_lock: a holder killed inside them is
// taken over (logged); a live holder makes the callers give up after the
// bound with their error, and qlx_ccp_destroy still ends.
TEST(BoundedWaits, SharedSpinWordsOfADeadHolderAreTakenOver) {
  InMachine([](SimMachine &m) {
    struct Case {
      const char *name;
      int32_t *word;
      std::function<int()> call;  // >= 0 success
    } cases[] = {
        {"processor_load_lock", &qlx_shared_cfg->processor_load_lock,
         [] {
           int n = -1;
           return ccp_get_lowest_load_processor(0, &n) >= 0 && n >= 0 ? 0 : -1;
         }},
        {"vq_prefer_lock", &qlx_shared_cfg->vq_prefer_lock, [] { return ccp_get_vq_prefer(0, 0); }},
    };
    for (auto &c : cases) {
      int32_t *word = c.word;
      const char *name = c.name;
      {
        Holder h([word, name] { return ccp_owner_lock_take(word, name, CCP_OWNER_LOCK_WAIT_NS); });
        ASSERT_EQ(h.result(), 0) << name;
        ASSERT_EQ(__atomic_load_n(word, __ATOMIC_ACQUIRE), h.gid()) << name;
        // Live: the bound, the error, the word untouched.
        auto t0 = Clock::now();
        EXPECT_LT(c.call(), 0) << name;
        EXPECT_GT(Secs(t0), 4.0) << name;
        EXPECT_LT(Secs(t0), 20.0) << name;
        EXPECT_EQ(__atomic_load_n(word, __ATOMIC_ACQUIRE), h.gid()) << name;
        h.Kill();
        t0 = Clock::now();
        EXPECT_GE(c.call(), 0) << name;
        EXPECT_LT(Secs(t0), 3.0) << name;
        EXPECT_EQ(__atomic_load_n(word, __ATOMIC_ACQUIRE), 0) << name;
      }
      const std::string log = qlx::test::ReadSyslog(m);
      EXPECT_NE(log.find(std::string(name) + ": held by"), std::string::npos) << name;
      EXPECT_NE(log.find(std::string(name) + ": taken over from dead owner"), std::string::npos) << name;
    }
  });
}

// A queue given back while a timed-out submission of this process may
// still run (and write the queue's own DMA area): its word says "re-program
// before use", so another process's claim waits for the queue to go idle
// and, with the device stalled, does not get it; once the device has
// passed the submission, the other process gets the queue.
TEST(BoundedWaits, TimedOutQueueStaysOutOfOtherProcesses) {
  InMachine([](SimMachine &m) {
    Stalled st(m);
    ASSERT_NE(st.q, nullptr);
    auto &[q, buf, dev] = st;
    const uint32_t lap = ccp_vq_lap_read(q->vq_idx);
    ccp_crypto_run(q);
    EXPECT_EQ(ccp_check_queue_busy(q, 0, q->tail, lap, 1), -1);  // the watchdog
    ccp_put_queue(q);
    EXPECT_EQ(ccp_get_state(0), 1);
    auto take = [] {
      ccp_cmd_queue *o = ccp_get_specific_queue(0, 0);
      if (o == nullptr) return 1;
      ccp_put_queue(o);
      return 0;
    };
    {
      Holder h(take);
      ASSERT_GT(h.gid(), 0);
      EXPECT_EQ(h.result(), 1);  // not while the submission may still run
    }
    ASSERT_EQ(m.Ctl(dev + "unstall " + std::to_string(q->id)), 0);
    for (int i = 0; i < 60000 && ccp_queue_timeout_pending(q) != 0; ++i) usleep(1000);
    EXPECT_EQ(ccp_queue_timeout_pending(q), 0);
    Holder h(take);
    EXPECT_EQ(h.result(), 0);
    mem_pool_dma_free(buf);
  });
}

}  // namespace
