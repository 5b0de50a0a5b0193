// ccp_engine.h - the engine table of the simulated co-processor.
//
// An engine is a handler for one engine number (descriptor dword0 bits
// 20-23). The queue executor decodes a descriptor, looks its engine up in
// the device's EngineTable and calls the handler with an EngineCall, which
// gives the descriptor and the only ways to reach memory: system memory
// through the device's DmaSpace (device addresses, memory type 0) and the
// device's LSB (byte addresses, memory type 1). A handler returns an
// EngineStatus; anything but kErrNone halts the queue with that error in
// its status register (the descriptor does not complete, head stays on it).
// Handlers write their results (and status words) before they return; the
// executor moves head only afterwards.
//
// Handlers run on the executor thread of one queue; several queues of one
// device run concurrently, so a handler keeps per-queue state only in
// EngineCall::state() and touches the LSB only through EngineCall. Later
// engines (SM2/ECC, SM3/SHA, SM4, AES, deflate, TRNG) are added with
// EngineTable::Set, usually from InstallDefaultEngines.
#ifndef QLX_SIM_CCP_CCP_ENGINE_H
#define QLX_SIM_CCP_CCP_ENGINE_H

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "sim/ccp/ccp_desc.h"
#include "sim/ccp/ccp_hw.h"
#include "sim/shared/sim_device.h"

namespace qlx::sim::ccp {

// EngineStatus: the outcome of one descriptor. For DMA faults |access| says
// which operand (DmaAccess) and |addr| the first faulting device address.
struct EngineStatus {
  uint32_t error = kErrNone;
  uint32_t access = 0;
  uint64_t addr = 0;
  static EngineStatus Ok() { return {}; }
  static EngineStatus Error(uint32_t e) { return {e, 0, 0}; }
  bool ok() const { return error == kErrNone; }
};

// Lsb: the device's local storage block (32-byte slots). A copy locks the
// slots it touches (in slot order), so concurrent queues see whole copies
// while queues working on different slots never wait for each other.
class Lsb {
 public:
  explicit Lsb(size_t bytes) : mem_(bytes, 0), locks_((bytes + kLsbSlotBytes - 1) / kLsbSlotBytes) {}
  size_t size() const { return mem_.size(); }
  bool Read(uint64_t addr, void *dst, size_t len);
  bool Write(uint64_t addr, const void *src, size_t len);
  void Clear();

 private:
  // Runs |fn| holding the locks of the slots of [addr, addr+len) (in range).
  template <typename Fn>
  void WithSlots(uint64_t addr, size_t len, Fn fn);
  std::vector<uint8_t> mem_;
  std::vector<std::mutex> locks_;  // one per slot
};

// EngineState: per-queue, per-engine state kept across descriptors (for
// example a decompressor's window); owned by the queue.
class EngineState {
 public:
  virtual ~EngineState() = default;
};

class EngineCall {
 public:
  EngineCall(const Descriptor &d, int queue, int version, DmaSpace *dma, Lsb *lsb,
             std::unique_ptr<EngineState> *state, bool guest, bool inject_fault)
      : desc(d), queue(queue), version(version), dma_(dma), lsb_(lsb), state_(state),
        guest_(guest), inject_fault_(inject_fault) {}

  const Descriptor &desc;
  const int queue;
  const int version;

  // Reads |len| bytes at |addr| of memory type |mem| (0 system, 1 LSB);
  // |access| names the operand for the DMA status (DmaAccess).
  EngineStatus Read(uint64_t addr, uint32_t mem, void *dst, size_t len, uint32_t access);
  EngineStatus Write(uint64_t addr, uint32_t mem, const void *src, size_t len, uint32_t access);
  // The engine's per-queue state slot.
  std::unique_ptr<EngineState> &state() { return *state_; }

 private:
  uint64_t Strip(uint64_t addr) const;
  bool TakeFault();
  DmaSpace *dma_;
  Lsb *lsb_;
  std::unique_ptr<EngineState> *state_;
  bool guest_;
  bool inject_fault_;
};

using EngineHandler = std::function<EngineStatus(EngineCall &)>;

// EngineTable: engine number (0-15) -> handler. Set/Get/Find are
// thread-safe; Find takes no lock and copies nothing (the executors call it
// per descriptor). A replaced handler stays allocated until the table goes,
// so a pointer from Find stays valid while the table lives.
class EngineTable {
 public:
  EngineTable() = default;
  ~EngineTable();
  EngineTable(const EngineTable &) = delete;
  EngineTable &operator=(const EngineTable &) = delete;
  void Set(uint32_t engine, EngineHandler h);
  EngineHandler Get(uint32_t engine) const;
  const EngineHandler *Find(uint32_t engine) const;

 private:
  std::mutex mu_;  // serialises Set
  std::array<std::atomic<const EngineHandler *>, 16> handlers_{};
  std::vector<std::unique_ptr<const EngineHandler>> owned_;
};

// The engines every simulated device starts with (pass-through so far).
void InstallDefaultEngines(EngineTable *table);

// The pass-through engine (engine 5): copies |length| bytes from source to
// destination, each in system memory or the LSB. Function bits 0-1 (mode):
// 0 plain copy, 1 reverse the bytes of every 32-byte unit (length a
// multiple of 32); bits 2-4 (op): 0 none, 1 AND, 2 OR, 3 XOR of every
// 32-byte unit with the LSB slot named by the LSB context id. Other values
// are kErrIllegalFunction.
EngineStatus PassthroughEngine(EngineCall &call);

}  // namespace qlx::sim::ccp

#endif
