// ccp_model.h - CcpDevice, the simulated co-processor function.
//
// Owns the register window (BAR 2, and BAR 3/4 for a guest), the LSB, the
// engine table and six threads: five queue executors and a dispatcher.
//
// Each queue executor sleeps on its queue's bell in the control page
// (protocol in sim/shared/ccp_bell.h), which clients ring after every write
// into the queue's register block: a doorbell reaches the executor with
// one futex wake, or none when the executor is awake or spinning. Woken, it
// applies the side effects of the traced writes into its block (interrupt-
// status clear; it is the only one that does, so they apply in write
// order before the queue runs) and runs the queue. After passes that
// completed descriptors it may spin for a bounded time (the "spin" knob,
// machine.json "executor_spin_us"; 0 = never, the default) before it sleeps
// again, so a synchronous caller's next doorbell needs no wake. The spin
// yields the processor at every turn and ends as soon as a yield shows
// that other threads want it (then a sleeping executor is served sooner
// than a waiting one); at most a quarter of the processors' worth of
// executors of the server spin at once. The dispatcher sleeps
// on the page's wake word (writes outside the queue blocks, TRNG ring
// running low) and polls every 20 ms: it refills the TRNG ring and rings
// the bell of every queue that holds unfinished work (a slow poll behind
// the bells). Its wake-ups are the "wakes" counter.
//
// A queue executor runs its queue only while the run bit of its control
// register is set and it is not stalled: from head to tail in ring order
// (ring size from control bits 3-7, ring start = head rounded down to the
// ring size, ring address bits 32-47 from control bits 16-31), wrapping at
// the ring's end. Per descriptor it fetches 32 bytes from the ring through
// DmaSpace, decodes them for the device version, applies the test knobs,
// runs the engine, records the descriptor trace, raises the completion
// interrupt when the descriptor asks, and only then moves head past it
// (compare-and-swap, so a head the host rewrote is not overwritten). Any
// failure (bad ring registers, unmapped address, reserved bits, unknown
// engine, an engine's error) halts the queue: run cleared, status and DMA
// status registers set (ccp_hw.h), error interrupt; head stays on the
// failing descriptor. Setting run again restarts it (the executor clears
// the error fields of the status register). Nothing a client writes can crash the model.
// The per-descriptor path takes no device-wide lock: knobs are atomics, the
// descriptor trace is kept per queue.
//
// Register words are shared with other processes and accessed only with
// __atomic builtins (acquire loads, release stores).
#ifndef QLX_SIM_CCP_CCP_MODEL_H
#define QLX_SIM_CCP_CCP_MODEL_H

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/ccp/ccp_desc.h"
#include "sim/ccp/ccp_engine.h"
#include "sim/ccp/ccp_knobs.h"
#include "sim/ccp/ccp_trng.h"
#include "sim/shared/ccp_ctl_page.h"
#include "sim/shared/sim_device.h"

namespace qlx::sim::ccp {

class CcpDevice final : public CcpModel {
 public:
  // |cfg| must have been checked (see CcpModel::Create).
  explicit CcpDevice(const CcpDeviceConfig &cfg);
  ~CcpDevice() override;
  CcpDevice(const CcpDevice &) = delete;
  CcpDevice &operator=(const CcpDevice &) = delete;

  void Start() override;
  void Stop() override;
  void ResetQueues() override;
  int Control(const std::string &line, std::string *reply) override;
  int Notify(uint32_t pid, uint64_t queue) override;

  EngineTable &engines() { return engines_; }

 private:
  struct DescRecord {
    uint64_t seq;
    int queue;
    uint32_t pos;
    Descriptor desc;
    uint32_t error;
  };
  struct Queue {
    std::mutex exec;  // held while the queue executes descriptors
    std::thread thread;
    std::array<std::unique_ptr<EngineState>, 16> states;
    // Knobs (set by Control, read by the executor).
    std::atomic<uint64_t> latency_us{0};
    std::atomic<bool> stalled{false};
    std::atomic<uint64_t> late_ms{0};   // one-shot: the next descriptor completes this late
    std::atomic<uint64_t> fault_in{0};  // the fault_in-th next descriptor gets a DMA fault
    // Executor-only: the queue's position in the register-write trace.
    uint64_t trace_cursor = 0;
    uint64_t incomplete_since_ns = 0;  // an unfinished trace entry was first seen then
    // The queue's part of the descriptor trace: a ring of kDescTraceMax
    // records (the executor writes, Dump reads; the lock is the queue's own).
    std::mutex trace_mu;
    std::vector<DescRecord> trace;
    size_t trace_next = 0;
  };

  uint32_t *Reg(uint32_t off) const { return reinterpret_cast<uint32_t *>(bar2_ + off); }
  uint32_t Load(uint32_t off) const { return __atomic_load_n(Reg(off), __ATOMIC_ACQUIRE); }
  void Store(uint32_t off, uint32_t v) { __atomic_store_n(Reg(off), v, __ATOMIC_RELEASE); }
  void InitRegisters();
  void Dispatcher();
  void ApplyQueueWrites(int q);
  void ApplyWrite(int q, uint32_t off, uint32_t value);
  void Executor(int q);
  bool RunQueue(int q, uint64_t woken_ns);  // true when descriptors completed
  bool SleepFor(int q, uint64_t us);  // false when stopped or reset meanwhile
  bool Interrupted() const { return stop_.load() || resetting_.load() > 0; }
  void SetIntStat(int q, uint32_t bits);
  void Halt(int q, uint32_t engine, uint32_t slot, const EngineStatus &st);
  void Record(int q, uint32_t pos, const Descriptor &d, uint32_t error);
  // Runs |h| on |call| as the dispatch knobs say (ccp_knobs.h); a status
  // word that is to follow head is put back to its old value and returned
  // in |*late_word| (|*late| true).
  EngineStatus Dispatch(int q, const EngineHandler &h, EngineCall &call, const EngineKnobs::Plan &p,
                        bool *late, uint32_t *late_word);
  // Writes the status word |w| at the start of |d|'s destination (best effort).
  void WriteStatusWord(int q, const Descriptor &d, uint32_t w);
  void KickQueue(int q);  // rings queue q's bell from inside the model
  void Kick();            // rings every bell
  int QueueArg(const std::string &s) const;
  std::string DumpQueue(int q) const;
  std::string DumpCounters() const;
  std::string DumpDescTrace(size_t n);
  std::string DumpRegTrace(size_t n) const;

  CcpDeviceConfig cfg_;
  uint8_t *bar2_;
  qlx_ccp_ctl_page *ctl_;
  Lsb lsb_;
  EngineTable engines_;
  EngineKnobs knobs_;  // null engine and status-word knobs of the dispatch
  TrngSource trng_;
  std::array<Queue, kQueues> queues_;

  std::mutex mu_;                  // serialises Start and Stop
  std::atomic<bool> stop_{true};   // changed under mu_, read anywhere
  std::atomic<int> resetting_{0};  // ResetQueues in progress: queues yield, delays end
  std::thread dispatcher_;
  std::atomic<uint64_t> spin_ns_;  // executor spin before sleeping ("spin" knob)
  std::atomic<bool> timing_{false};  // hop stamps in the control page ("timing" knob)

  std::atomic<uint64_t> desc_seq_{0};
  std::atomic<uint64_t> notify_fail_{0};  // the next this many notifications fail ("notify fail")
  std::atomic<uint64_t> notifies_{0};     // notifications recorded
};

}  // namespace qlx::sim::ccp

#endif
