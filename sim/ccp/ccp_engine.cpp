// ccp_engine.cpp - engine table, LSB and memory access of engine calls.
#include "sim/ccp/ccp_engine.h"

#include <cstring>

#include "sim/ccp/ccp_aes.h"
#include "sim/ccp/ccp_sm4.h"
#include "sim/ccp/ccp_hash.h"

namespace qlx::sim::ccp {

// Gives engines their memory access and keeps the table that maps engine numbers to handlers.
// EngineCall sends each access either to the LSB or to system memory through DMA, and turns a
// failure into a status. LSB accesses hold the lock of each slot they touch, taken in ascending
// order so that overlapping accesses cannot deadlock. Handlers are published through atomic
// pointers, so lookups take no lock.
template <typename Fn>
void Lsb::WithSlots(uint64_t addr, size_t len, Fn fn) {
  const size_t first = static_cast<size_t>(addr / kLsbSlotBytes);
  const size_t last = len == 0 ? first : static_cast<size_t>((addr + len - 1) / kLsbSlotBytes);
  for (size_t i = first; i <= last && i < locks_.size(); ++i) locks_[i].lock();
  fn();
  for (size_t i = first; i <= last && i < locks_.size(); ++i) locks_[i].unlock();
}

bool Lsb::Read(uint64_t addr, void *dst, size_t len) {
  // Comparing len with the room left avoids the overflow that addr + len could have.
  if (addr > mem_.size() || len > mem_.size() - addr) return false;
  if (len) WithSlots(addr, len, [&] { std::memcpy(dst, mem_.data() + addr, len); });
  return true;
}

bool Lsb::Write(uint64_t addr, const void *src, size_t len) {
  if (addr > mem_.size() || len > mem_.size() - addr) return false;
  if (len) WithSlots(addr, len, [&] { std::memcpy(mem_.data() + addr, src, len); });
  return true;
}

void Lsb::Clear() {
  WithSlots(0, mem_.size(), [&] { std::memset(mem_.data(), 0, mem_.size()); });
}

// For a guest, 0x050000001000 becomes 0x1000; otherwise the address passes unchanged.
uint64_t EngineCall::Strip(uint64_t addr) const {
  // In a guest, bits 40-47 of a device address carry the PASID.
  return guest_ ? (addr & ((1ull << 40) - 1)) : addr;
}

// An injected fault is used up by the first access that asks for it.
bool EngineCall::TakeFault() {
  bool f = inject_fault_;
  inject_fault_ = false;
  return f;
}

EngineStatus EngineCall::Read(uint64_t addr, uint32_t mem, void *dst, size_t len, uint32_t access) {
  if (mem == 1) {
    if (!lsb_->Read(addr, dst, len)) return EngineStatus::Error(kErrLsbRange);
    return EngineStatus::Ok();
  }
  if (mem != 0) return EngineStatus::Error(kErrReservedBits);
  if (len == 0) return EngineStatus::Ok();
  // LSB and zero-length accesses have returned by now, so they leave a pending fault for the next
  // real transfer. The error reports the address before stripping.
  if (TakeFault() || dma_ == nullptr || !dma_->Read(Strip(addr), dst, len))
    return {kErrDmaRead, access, addr};
  return EngineStatus::Ok();
}

EngineStatus EngineCall::Write(uint64_t addr, uint32_t mem, const void *src, size_t len,
                               uint32_t access) {
  if (mem == 1) {
    if (!lsb_->Write(addr, src, len)) return EngineStatus::Error(kErrLsbRange);
    return EngineStatus::Ok();
  }
  if (mem != 0) return EngineStatus::Error(kErrReservedBits);
  if (len == 0) return EngineStatus::Ok();
  if (TakeFault() || dma_ == nullptr || !dma_->Write(Strip(addr), src, len))
    return {kErrDmaWrite, access, addr};
  return EngineStatus::Ok();
}

EngineTable::~EngineTable() = default;

// A replaced handler stays in owned_, so a pointer obtained earlier from Find remains usable while
// the table lives. An empty handler uninstalls the engine; an out-of-range number is ignored.
void EngineTable::Set(uint32_t engine, EngineHandler h) {
  if (engine >= handlers_.size()) return;
  std::lock_guard<std::mutex> g(mu_);
  const EngineHandler *p = nullptr;
  if (h) {
    owned_.push_back(std::make_unique<const EngineHandler>(std::move(h)));
    p = owned_.back().get();
  }
  handlers_[engine].store(p, std::memory_order_release);
}

const EngineHandler *EngineTable::Find(uint32_t engine) const {
  if (engine >= handlers_.size()) return nullptr;
  // Pairs with the release store in Set, so a reader that sees the pointer also sees the finished
  // handler.
  return handlers_[engine].load(std::memory_order_acquire);
}

EngineHandler EngineTable::Get(uint32_t engine) const {
  const EngineHandler *p = Find(engine);
  return p != nullptr ? *p : EngineHandler();
}

void InstallDefaultEngines(EngineTable *table) {
  table->Set(kEngPassthru, PassthroughEngine);
  table->Set(kEngAes, AesEngine);
  InstallSm4Engines(table);
  table->Set(kEngSm3, Sm3Engine);
  table->Set(kEngSha, ShaEngine);
}

}  // namespace qlx::sim::ccp
