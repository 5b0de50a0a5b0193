// psp_ring.cpp - the firmware's command rings (legacy and overcommit), as
// psp_model.h describes them.
#include <time.h>

#include "sim/psp/psp_hw.h"
#include "sim/psp/psp_model.h"

namespace qlx::sim::psp {
namespace {

uint64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

}  // namespace

// TakeRings: the four ring addresses at |offs| of descriptor |d| (low
// command, low status, high command, high status); every ring must be
// memory end to end before the firmware takes it (else status 3).
uint16_t PspDevice::TakeRings(const uint8_t *d, const size_t offs[4]) {
  uint8_t probe[16];
  for (int i = 0; i < 4; ++i) {
    rb_[i] = Strip(Get<uint64_t>(d, offs[i]) & kAddrMask);
    if (!Phys(rb_[i], probe, sizeof probe, false) || !Phys(rb_[i] + kRingBytes - 16, probe, 16, false))
      return kStAddr;
  }
  return kStOk;
}

// ArmLegacy: mailbox command 0x0F; the descriptor names the four rings.
uint16_t PspDevice::ArmLegacy(uint64_t desc) {
  Bump("ring_arm");
  uint16_t status;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (start_refused_) status = start_status_;
    else status = kStOk;
  }
  if (status == kStOk && cfg_.settings.fw_build <= 1912) status = kStUnsupported;
  uint8_t d[kRbDescBytes];
  if (status == kStOk && !Phys(desc, d, sizeof d, false)) status = kStAddr;
  if (status == kStOk && (d[kRbLoSize] != 1 || d[kRbHiSize] != 1)) status = kStSize;
  if (status == kStOk) {
    const size_t offs[4] = {kRbLoCmd, kRbLoStat, kRbHiCmd, kRbHiStat};
    status = TakeRings(d, offs);
  }
  ring_ = status == kStOk ? Ring::kArmed : Ring::kIdle;
  return status;
}

void PspDevice::StartLegacy(uint32_t heads, uint32_t tails) {
  if (ring_ != Ring::kArmed) {
    Bump("ring_start_unarmed");  // 0xE0000000 without an accepted 0x0F
    return;
  }
  Bump("ring_legacy_starts");
  hi_head_ = (heads >> 16) & kIndexMask;
  lo_head_ = heads & kIndexMask;
  hi_tail_ = (tails >> 16) & kIndexMask;
  lo_tail_ = tails & kIndexMask;
  run_entries_ = 0;
  ring_ = Ring::kLegacy;
  Store(kRegAddrLo, hi_head_ << 16 | lo_head_);
}

void PspDevice::StartOvercommit(uint64_t desc) {
  Bump("ring_oc_starts");
  uint16_t status = kStOk;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (start_refused_) status = start_status_;
  }
  if (status == kStOk && cfg_.settings.fw_build <= 2269) status = kStUnsupported;
  uint8_t d[kOcDescBytes];
  if (status == kStOk && !Phys(desc, d, sizeof d, false)) status = kStAddr;
  if (status == kStOk && (Get<uint32_t>(d, kOcHiMask) != kIndexMask || Get<uint32_t>(d, kOcLoMask) != kIndexMask))
    status = kStSize;
  if (status == kStOk) {
    const size_t offs[4] = {kOcLoCmd, kOcLoStat, kOcHiCmd, kOcHiStat};
    status = TakeRings(d, offs);
  }
  if (status != kStOk) {
    Complete(false, status, [this](uint16_t s) { Store(kRegCmdResp, kRespDone | s); });
    return;
  }
  oc_desc_ = desc;
  hi_head_ = Get<uint32_t>(d, kOcHiHead) & kIndexMask;
  hi_tail_ = Get<uint32_t>(d, kOcHiTail) & kIndexMask;
  lo_head_ = Get<uint32_t>(d, kOcLoHead) & kIndexMask;
  lo_tail_ = Get<uint32_t>(d, kOcLoTail) & kIndexMask;
  run_entries_ = 0;
  idle_since_ns_ = 0;
  ring_ = Ring::kOvercommit;
}

// RunSlot runs the entry at |pos| of one queue when its slot reads pending;
// false when the rings' memory went away (the run then ends).
bool PspDevice::RunSlot(bool high, uint32_t pos) {
  const uint64_t cmd = rb_[high ? 2 : 0] + static_cast<uint64_t>(pos) * 16;
  const uint64_t stat = rb_[high ? 3 : 1] + static_cast<uint64_t>(pos) * 16;
  uint16_t slot;
  if (!Phys(stat, &slot, sizeof slot, false)) return false;
  if (slot != kSlotPending) return true;
  uint8_t e[16];
  if (!Phys(cmd, e, sizeof e, false)) return false;
  const uint64_t addr = Get<uint64_t>(e, kRbCmdAddr);
  Cmd c{Get<uint16_t>(e, kRbCmdId), Strip(addr & kAddrMask), static_cast<uint16_t>(addr >> 56),
        ring_ == Ring::kLegacy ? Path::kRingLegacy : Path::kRingOc, 0, high ? 1 : 0};
  const uint16_t status = RunCommand(c);
  Bump("ring_entries");
  ++run_entries_;
  Complete(true, status, [this, stat](uint16_t s) {
    if (!Phys(stat, &s, sizeof s, true)) Bump("ring_faults");
  });
  return true;
}

// EndRun: a legacy ring stops (head register bit 29, or 30 when |early|),
// an overcommit ring finishes with |status|.
void PspDevice::EndRun(bool early, uint16_t status) {
  if (ring_ == Ring::kLegacy) StopLegacy(early);
  else FinishOvercommit(status);
}

// Advance runs the entry at one queue's head and moves the head past it;
// when the rings' memory went away the run ends there (status 3).
void PspDevice::Advance(bool high) {
  uint32_t &head = high ? hi_head_ : lo_head_;
  if (!RunSlot(high, head)) {
    Bump("ring_faults");
    EndRun(true, kStAddr);
    return;
  }
  head = (head + 1) & kIndexMask;
}

// LowInactive: overcommit only. True while the low head's slot reads
// inactive (it may still be filled while the ring runs) and the idle window
// has not passed; the run ends once it has.
bool PspDevice::LowInactive(bool *ended) {
  *ended = false;
  uint16_t slot;
  const uint64_t stat = rb_[1] + static_cast<uint64_t>(lo_head_) * 16;
  if (!Phys(stat, &slot, sizeof slot, false)) {
    EndRun(true, kStAddr);
    *ended = true;
    return false;
  }
  if (slot != kSlotFree) {
    idle_since_ns_ = 0;
    return false;
  }
  uint64_t idle_us;
  {
    std::lock_guard<std::mutex> g(mu_);
    idle_us = oc_idle_us_;
  }
  const uint64_t now = NowNs();
  if (idle_since_ns_ == 0) idle_since_ns_ = now;
  if (now - idle_since_ns_ < idle_us * 1000) return true;
  EndRun(false, kStOk);
  *ended = true;
  return false;
}

// RingStep: one entry of a running ring (high before low); true when it
// did something.
bool PspDevice::RingStep() {
  if (ring_ != Ring::kLegacy && ring_ != Ring::kOvercommit) return false;
  if (RingBlocked()) return false;  // an entry's completion is held back
  uint32_t stop_after;
  {
    std::lock_guard<std::mutex> g(mu_);
    stop_after = early_stop_;
  }
  if (stop_after > 0 && run_entries_ >= stop_after) {
    EndRun(true, kStOk);
    return true;
  }
  if (hi_head_ != hi_tail_) {
    Advance(true);
    return true;
  }
  if (lo_head_ != lo_tail_) {
    bool ended = false;
    if (ring_ == Ring::kOvercommit && LowInactive(&ended)) return false;
    if (!ended) Advance(false);
    return true;
  }
  EndRun(false, kStOk);
  return true;
}

void PspDevice::StopLegacy(bool early) {
  ring_ = Ring::kLegacyStopped;
  Store(kRegAddrLo, hi_head_ << 16 | lo_head_ | (early ? kHeadStoppedEarly : kHeadStopped));
}

void PspDevice::FinishOvercommit(uint16_t status) {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (status == kStOk && exit_status_set_) status = exit_status_;
  }
  uint32_t heads[2] = {hi_head_, lo_head_};
  if (!Phys(oc_desc_ + kOcHiHead, &heads[0], 4, true) || !Phys(oc_desc_ + kOcLoHead, &heads[1], 4, true))
    status = kStAddr;
  ring_ = Ring::kIdle;
  Bump("ring_exits");
  Store(kRegCmdResp, kRespDone | status);
}

// ExitRing: command 0x04 while a legacy ring runs or has stopped.
uint16_t PspDevice::ExitRing() {
  if (ring_ == Ring::kLegacy) StopLegacy(false);
  ring_ = Ring::kIdle;
  Bump("ring_exits");
  std::lock_guard<std::mutex> g(mu_);
  return exit_status_set_ ? exit_status_ : static_cast<uint16_t>(kStRingExit);
}

}  // namespace qlx::sim::psp
