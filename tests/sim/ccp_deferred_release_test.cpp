// labels: sim;mp
// DMA areas the device may still write after a timed-out wait are not
// handed to their next user: a vq slot released after its queue's wait
// timed out, and a burst buffer released after time-outs on two queues
// (one seen by a wait, one by a batch-style sweep that records it with
// ccp_queue_timeout_record), stay taken until the device has passed the
// commands; a claim finding only such buffers gives up after 5 s with its
// log line; a vq slot the late command wrote after its caller's wipe is
// wiped when it is given back. Also: the status-word knobs reach ccp_check_status and
// ccp_print_status_err, and the wait-time counter grows by a wait's time.
// Stalls come from the simulator's "stall" knob; head is watched through
// the library's own pending test, never through time.
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ccp/ccp_desc.h"
#include "ccp/ccp_doorbell.h"
#include "ccp/ccp_queue_pool.h"
#include "device/pci_dev.h"
#include "foundation/dma_mem.h"
#include "foundation/shared_cfg.h"
#include "foundation/vq_dma_slots.h"
#include "qlx_ccp.h"
#include "support/ccp_machines.h"
#include "support/multiproc.h"
#include "support/sim_machine.h"

namespace {

using qlx::test::SimMachine;
using Clock = std::chrono::steady_clock;

double Secs(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

void InMachine(const std::function<void(SimMachine &)> &body) {
  qlx::test::InStartedMachine(qlx::test::KernelCcpMachine(), body);
}

std::string Dev(const ccp_cmd_queue *q) { return "ccp " + std::to_string(q->ccp->pci->dev_idx) + " "; }

void Knob(SimMachine &m, const ccp_cmd_queue *q, const std::string &what) {
  ASSERT_EQ(m.Ctl(Dev(q) + what + " " + std::to_string(q->id)), 0) << what;
}

// Writes one LSB -> memory pass-through of |n| bytes into |dst| and rings;
// the end position of the submission.
uint32_t Submit(ccp_cmd_queue *q, void *dst, uint32_t n) {
  ccp_passthru_param out = {static_cast<uint64_t>(q->lsb_pt_slot) * 32u, reinterpret_cast<uintptr_t>(dst), 0, 0, n, 0};
  q->ccp->actions->passthru(&out, q, 0, 0);
  ccp_crypto_run(q);
  return q->tail;
}

// Waits (bounded, 60 s) until |q| no longer has a timed-out submission pending.
bool Passed(ccp_cmd_queue *q) {
  for (int i = 0; i < 60000; ++i) {
    if (ccp_queue_timeout_pending(q) == 0) return true;
    usleep(1000);
  }
  return false;
}

// A stalled queue's wait times out; its vq slot, released then, is not
// handed to the next caller (another thread) until head passes it.
TEST(DeferredRelease, VqSlotOfAStalledQueue) {
  InMachine([](SimMachine &m) {
    const int vq = 0;
    ccp_cmd_queue *q = ccp_get_specific_queue(vq, 0);
    ASSERT_NE(q, nullptr);
    Knob(m, q, "stall");
    ASSERT_GE(vq_dma_mem_slot_size[vq], 64u);
    // The command's output goes to a burst buffer standing for the slot's
    // area: which memory it writes does not matter to the slot's release.
    auto *out = static_cast<uint8_t *>(mem_pool_dma_alloc(4096));
    ASSERT_NE(out, nullptr);
    int slot = -1;
    std::thread a([&] {
      slot = qlx_vq_mem_alloc(vq, 64);
      if (slot < 0) return;
      const uint32_t lap = ccp_vq_lap_read(vq);
      const uint32_t end = Submit(q, out, 32);
      EXPECT_EQ(ccp_check_queue_busy(q, 0, end, lap, 1), -1);  // the watchdog
      ccp_put_queue(q);
      EXPECT_EQ(qlx_vq_mem_free(vq, slot, 64), 0);
    });
    a.join();
    ASSERT_GE(slot, 0);
    EXPECT_EQ(ccp_queue_timeout_pending(q), 1);
    std::vector<int> got;
    std::thread b([&] {
      for (int s; (s = qlx_vq_mem_alloc(vq, 64)) >= 0;) got.push_back(s);
    });
    b.join();
    EXPECT_EQ(got.size(), 15u);
    for (int s : got) EXPECT_NE(s, slot);
    for (int s : got) EXPECT_EQ(qlx_vq_mem_free(vq, s, 64), 0);
    Knob(m, q, "unstall");
    ASSERT_TRUE(Passed(q));
    got.clear();
    std::thread c([&] {
      for (int s; (s = qlx_vq_mem_alloc(vq, 64)) >= 0;) got.push_back(s);
    });
    c.join();
    EXPECT_EQ(got.size(), 16u);
    for (int s : got) EXPECT_EQ(qlx_vq_mem_free(vq, s, 64), 0);
    EXPECT_EQ(qlx_vq_mem_occupied_count(vq), 0);
    mem_pool_dma_free(out);
  });
}

// A vq slot a late command writes after its caller's wipe (a timed-out
// decryption's plaintext, here the simulator's copy of a random marker)
// is wiped when the deferred release gives it back: the next holder of
// the slot finds none of it.
TEST(DeferredRelease, VqSlotWrittenLateIsWipedWhenGivenBack) {
  InMachine([](SimMachine &m) {
    const int vq = 0;
    ccp_cmd_queue *q = ccp_get_specific_queue(vq, 0);
    ASSERT_NE(q, nullptr);
    ASSERT_EQ(ccp_vq_queue(vq), q);
    const uint64_t size = vq_dma_mem_slot_size[vq];
    ASSERT_GE(size, 64u);
    auto *buf = static_cast<uint8_t *>(mem_pool_dma_alloc(4096));
    ASSERT_NE(buf, nullptr);
    uint8_t marker[32];
    ASSERT_EQ(RAND_bytes(marker, sizeof marker), 1);
    std::memcpy(buf, marker, sizeof marker);
    ccp_passthru_param in = {reinterpret_cast<uintptr_t>(buf), static_cast<uint64_t>(q->lsb_pt_slot) * 32u, 0, 0, 32, 1};
    q->ccp->actions->passthru(&in, q, 0, 0);
    ccp_crypto_run(q);
    ASSERT_EQ(ccp_check_queue_busy_simple(q), 0);
    Knob(m, q, "stall");
    int slot = -1;
    uint8_t *area = nullptr;
    std::thread a([&] {
      slot = qlx_vq_mem_alloc(vq, 64);
      if (slot < 0) return;
      area = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(q->usr_va + q->usr_half_size + slot * size));
      const uint32_t lap = ccp_vq_lap_read(vq);
      const uint32_t end = Submit(q, area, 32);  // the marker into the slot, once the queue runs
      EXPECT_EQ(ccp_check_queue_busy(q, 0, end, lap, 1), -1);  // the watchdog
      ccp_put_queue(q);
      OPENSSL_cleanse(area, size);  // the run's wipe, before the late write
      EXPECT_EQ(qlx_vq_mem_free(vq, slot, 64), 0);
    });
    a.join();
    ASSERT_GE(slot, 0);
    Knob(m, q, "unstall");
    ASSERT_TRUE(Passed(q));
    ASSERT_EQ(std::memcmp(area, marker, sizeof marker), 0);  // the late command wrote it
    std::vector<int> got;
    for (int s; (s = qlx_vq_mem_alloc(vq, 64)) >= 0;) got.push_back(s);
    EXPECT_EQ(got.size(), 16u);  // the deferred slot is back
    EXPECT_EQ(memmem(area, size, marker, 8), nullptr);
    for (int s : got) EXPECT_EQ(qlx_vq_mem_free(vq, s, 64), 0);
    mem_pool_dma_free(buf);
  });
}

// A burst buffer written by commands on two stalled queues (one time-out
// seen by a wait, one recorded by a sweep) stays taken until both queues
// have passed it; a claim waiting meanwhile gets it once they have.
TEST(DeferredRelease, BurstBufferOverTwoStalledQueues) {
  InMachine([](SimMachine &m) {
    ccp_cmd_queue *qa = ccp_get_specific_queue(0, 0);
    ccp_cmd_queue *qb = ccp_get_specific_queue(1, 0);
    ASSERT_NE(qa, nullptr);
    ASSERT_NE(qb, nullptr);
    ASSERT_NE(qa, qb);
    Knob(m, qa, "stall");
    Knob(m, qb, "stall");
    auto *buf = static_cast<uint8_t *>(mem_pool_dma_alloc(4096));
    ASSERT_NE(buf, nullptr);
    const uint32_t lap = ccp_vq_lap_read(qa->vq_idx);
    const uint32_t end_a = Submit(qa, buf, 32);
    const uint32_t end_b = Submit(qb, buf + 64, 32);
    ccp_put_queue(qb);
    EXPECT_EQ(ccp_check_queue_busy(qa, 0, end_a, lap, 1), -1);  // the watchdog
    ccp_put_queue(qa);
    ccp_queue_timeout_record(qb, end_b);  // as a batch's sweep does
    EXPECT_EQ(ccp_queue_timeout_pending(qb), 1);
    mem_pool_dma_free(buf);
    std::vector<void *> others;
    for (int i = 0; i < 7; ++i) {
      void *p = mem_pool_dma_alloc(4096);
      ASSERT_NE(p, nullptr);
      EXPECT_NE(p, buf);
      others.push_back(p);
    }
    Knob(m, qa, "unstall");
    ASSERT_TRUE(Passed(qa));
    std::atomic<bool> done{false};
    void *got = nullptr;
    std::thread t([&] {
      got = mem_pool_dma_alloc(4096);
      done = true;
    });
    usleep(300000);
    EXPECT_FALSE(done.load()) << "handed out while the second queue may still write it";
    Knob(m, qb, "unstall");
    t.join();
    EXPECT_EQ(got, buf);
    if (got != nullptr) mem_pool_dma_free(got);
    for (void *p : others) mem_pool_dma_free(p);
  });
}

// Only buffers kept for timed-out commands are taken: the claim gives up
// after 5 s (not the 10 s of buffers held by running calls), logged.
TEST(DeferredRelease, OnlyDeferredBuffersTakenGivesUpAfterFiveSeconds) {
  InMachine([](SimMachine &m) {
    ccp_cmd_queue *q = ccp_get_specific_queue(48, 0);
    ASSERT_NE(q, nullptr);
    Knob(m, q, "stall");
    std::vector<uint8_t *> bufs;
    for (int i = 0; i < 8; ++i) {
      auto *p = static_cast<uint8_t *>(mem_pool_dma_alloc(4096));
      ASSERT_NE(p, nullptr);
      bufs.push_back(p);
    }
    const uint32_t lap = ccp_vq_lap_read(q->vq_idx);
    uint32_t end = 0;
    for (uint8_t *p : bufs) end = Submit(q, p, 32);
    EXPECT_EQ(ccp_check_queue_busy(q, 0, end, lap, 1), -1);
    ccp_put_queue(q);
    for (uint8_t *p : bufs) mem_pool_dma_free(p);
    testing::internal::CaptureStderr();
    const auto t0 = Clock::now();
    EXPECT_EQ(mem_pool_dma_alloc(4096), nullptr);
    const double took = Secs(t0);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_GE(took, 4.9);
    EXPECT_LT(took, 9.5);
    EXPECT_NE(log.find("no DMA buffer: all 8 wait for timed-out commands"), std::string::npos) << log;
    Knob(m, q, "unstall");
    ASSERT_TRUE(Passed(q));
    void *p = mem_pool_dma_alloc(4096);
    EXPECT_NE(p, nullptr);
    mem_pool_dma_free(p);
  });
}

// The status-word knobs on a real submission: the n-th command's word
// reaches ccp_check_status and ccp_print_status_err's text; a word written
// after head moved reaches ccp_check_status's bound.
TEST(DeferredRelease, StatusKnobsReachTheStatusCheck) {
  InMachine([](SimMachine &m) {
    ccp_cmd_queue *q = ccp_get_specific_queue(0, 0);
    ASSERT_NE(q, nullptr);
    auto *buf = static_cast<uint8_t *>(mem_pool_dma_alloc(4096));
    ASSERT_NE(buf, nullptr);
    // Load a zero word into the queue's pass-through LSB slot.
    std::memset(buf, 0, 64);
    ccp_passthru_param in = {reinterpret_cast<uintptr_t>(buf), static_cast<uint64_t>(q->lsb_pt_slot) * 32u, 0, 0, 32, 1};
    q->ccp->actions->passthru(&in, q, 0, 0);
    ccp_crypto_run(q);
    ASSERT_EQ(ccp_check_queue_busy_simple(q), 0);
    auto *word = reinterpret_cast<volatile uint32_t *>(buf + 1024);
    struct Case {
      const char *knob;
      int rc;
      const char *line;
    } cases[] = {
        {"status 5 any 1 0x40", -1, "SM2 failed because of CCP_STATUS_R_INVALID"},
        {"status 5 any 1 0x80000000", -1, "SM2 failed because of CCP_STATUS_VERIFY_FAIL"},
        {"status hold 5 any", -1, "Unknown sm2 status err 0xde00dead"},
    };
    for (const Case &c : cases) {
      ASSERT_EQ(m.Ctl(Dev(q) + c.knob), 0) << c.knob;
      *word = CCP_STATUS_UNWRITTEN;
      const uint32_t lap = ccp_vq_lap_read(q->vq_idx);
      const uint32_t end = Submit(q, const_cast<uint32_t *>(word), 32);
      ASSERT_EQ(ccp_check_queue_busy(q, 0, end, lap, 1), 0) << c.knob;
      testing::internal::CaptureStderr();
      EXPECT_EQ(ccp_check_status(word), c.rc) << c.knob;
      const std::string log = testing::internal::GetCapturedStderr();
      EXPECT_NE(log.find(std::string("ccp_print_status_err(")), std::string::npos) << log;
      EXPECT_NE(log.find(c.line), std::string::npos) << c.knob << ": " << log;
    }
    // The held word arrives once released: then the check passes.
    ASSERT_EQ(m.Ctl(Dev(q) + "status release"), 0);
    for (int i = 0; i < 60000 && *word == CCP_STATUS_UNWRITTEN; ++i) usleep(1000);
    EXPECT_EQ(ccp_check_status(word), 0);
    ccp_put_queue(q);
    mem_pool_dma_free(buf);
  });
}

// The wait-time counter: a wait on a command the device holds for 50 ms
// adds at least that much; a wait that finds its command done adds nothing.
TEST(DeferredRelease, WaitTimeCounterCountsWaits) {
  InMachine([](SimMachine &m) {
    ccp_cmd_queue *q = ccp_get_specific_queue(0, 0);
    ASSERT_NE(q, nullptr);
    auto *buf = static_cast<uint8_t *>(mem_pool_dma_alloc(4096));
    ASSERT_NE(buf, nullptr);
    ASSERT_EQ(m.Ctl(Dev(q) + "latency " + std::to_string(q->id) + " 50000"), 0);
    const uint64_t before = ccp_wait_time_ns();
    uint32_t lap = ccp_vq_lap_read(q->vq_idx);
    // The hold starts at the doorbell; the caller may lose its processor
    // there (the woken executor takes it), so the wait covers at least what
    // is left of the 50 ms when the submission returns.
    const auto t0 = std::chrono::steady_clock::now();
    uint32_t end = Submit(q, buf, 32);
    const uint64_t gone =
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count());
    ASSERT_EQ(ccp_check_queue_busy(q, 0, end, lap, 1), 0);
    const uint64_t after = ccp_wait_time_ns();
    EXPECT_GE(after - before + gone, 50000000u) << "submission took " << gone << " ns";
    EXPECT_GT(after - before, 0u);
    EXPECT_EQ(ccp_check_queue_busy(q, 0, end, lap, 1), 0);  // done already
    EXPECT_EQ(ccp_wait_time_ns(), after);
    uint64_t other = 1;
    std::thread([&] { other = ccp_wait_time_ns(); }).join();
    EXPECT_EQ(other, 0u);  // per thread
    ASSERT_EQ(m.Ctl(Dev(q) + "latency " + std::to_string(q->id) + " 0"), 0);
    ccp_put_queue(q);
    mem_pool_dma_free(buf);
  });
}

}  // namespace
