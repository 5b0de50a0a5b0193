// psp_guest.cpp - the host's side of the guest hypercalls 101 to 103: the
// progress bits, address translation and the map table.
#include <cerrno>
#include <iterator>

#include "sim/psp/psp_hw.h"
#include "sim/psp/psp_model.h"
#include "sim/shared/ccp_bell.h"

namespace qlx::sim::psp {
namespace {

// Passes a guest's key-management commands on to the firmware. The calling thread checks the
// request, queues a HyperJob under mu_ and rings the bell; the executor thread later takes the
// queue, swaps guest addresses for host ones, runs the command and delivers the status. For 101
// and 102 the status goes into the guest's status block; for 103 it waits in inflight_ until a
// later call with the same pid and buffer address collects it.
constexpr uint32_t kProgressShift = 30;
// Progress values: 0 the host failed, 1 again, 2 done, 3 running.
constexpr uint32_t kAgain = 1, kDone = 2, kRunning = 3;
constexpr uint32_t kHypErrorBit = 1u << 17;
constexpr size_t kMaxInflight = 4096;

uint32_t Progress(uint32_t p) { return p << kProgressShift; }
// The errno is cut to 16 bits below the error bit: -EINVAL (-22) gives 0x80000000 | 0x20000 |
// 0xFFEA = 0x8002FFEA. A firmware status uses the same low bits without bit 17.
uint64_t HypError(int e) { return Progress(kDone) | kHypErrorBit | static_cast<uint16_t>(e); }

}  // namespace

// Writes *hpa only on success. With an offset of 0x1000, 0x5000 becomes 0x4000 and 0xFFF fails;
// whether the result is memory is left to Phys.
bool PspDevice::GuestToHost(uint64_t gpa, uint64_t *hpa) const {
  gpa &= ~kSmeBit;
  if (gpa < cfg_.settings.guest_offset) return false;
  *hpa = gpa - cfg_.settings.guest_offset;
  return true;
}

uint64_t PspDevice::Hypercall(pid_t pid, uint64_t nr, const uint64_t a[4]) {
  // Bare metal has no hypervisor; other numbers are not this host's.
  if (!cfg_.settings.guest || nr < 101 || nr > 103) return ~uint64_t{0};
  const uint32_t word = static_cast<uint32_t>(a[0]);
  const uint32_t id = word & 0x7FFFFFFF;
  bool scripted = false;
  uint32_t code = 0;
  {
    std::lock_guard<std::mutex> g(mu_);
    ++counters_["hypercalls"];
    // A preset result is used once and wins over everything, including the id check. A scripted
    // code is also used up here, even if the call is refused below.
    if (hyper_result_set_) {
      hyper_result_set_ = false;
      return hyper_result_;
    }
    if (!hyper_script_.empty()) {
      scripted = true;
      code = hyper_script_.front();
      hyper_script_.pop_front();
    }
  }
  const bool ok_id = (nr == 101 && id == kCmdKm) || ((nr == 102 || nr == 103) && id == kCmdKmOffset);
  if (nr == 103) {
    if (!ok_id) return HypError(-EINVAL);
    if (scripted) return Progress(code);
    if (!cfg_.settings.offset_mode) return Progress(kDone) | kStUnsupported;
    // The shift binds before the XOR: pid 5 with buffer 0x1000 gives 0x0005000000001000. A repeat
    // call must pass the identical address to find its command.
    const uint64_t key = static_cast<uint64_t>(pid) << 48 ^ a[1];
    std::lock_guard<std::mutex> g(mu_);
    auto it = inflight_.find(key);
    if (it != inflight_.end()) {
      if (!it->second.done) return Progress(kAgain);
      const uint16_t st = it->second.status;
      // Collecting the answer frees the key, so the next call with this buffer starts a new
      // command.
      inflight_.erase(it);
      return Progress(kDone) | st;
    }
    if (inflight_.size() >= kMaxInflight) {
      // Answers nobody came back for (the guest process went away).
      for (auto d = inflight_.begin(); d != inflight_.end();) d = d->second.done ? inflight_.erase(d) : std::next(d);
      if (inflight_.size() >= kMaxInflight) return HypError(-EBUSY);
    }
    uint64_t hpa = 0;
    // A failed translation is not refused here: the all-ones address makes RunGuest answer
    // kStAddr, which the guest collects like any other status.
    const bool mapped = GuestToHost(a[1], &hpa);
    inflight_[key] = Inflight{};
    jobs_.push_back(HyperJob{nr, word, mapped ? hpa : ~uint64_t{0}, 0, 0, key});
    qlx_ccp_bell_ring(&ctl_->bell, &ctl_->sleeping);
    return Progress(kAgain);
  }
  // 101 and 102: the status word lives in the guest's status block.
  uint64_t status_hpa;
  uint32_t sw = 0;
  // Checked first, because without a reachable status word an outcome could only be told through
  // the return value.
  if (!GuestToHost(a[2], &status_hpa) || !Phys(status_hpa, &sw, sizeof sw, false)) {
    Bump("hyper_bad_status_block");
    return static_cast<uint64_t>(-EFAULT);
  }
  auto put = [&](uint32_t v) { return Phys(status_hpa, &v, sizeof v, true); };
  if (!ok_id) return static_cast<uint64_t>(-EINVAL);
  if (scripted) return put(Progress(code)) ? 0 : static_cast<uint64_t>(-EFAULT);
  if (id == kCmdKmOffset && !cfg_.settings.offset_mode) {
    return put(Progress(kDone) | kStUnsupported) ? 0 : static_cast<uint64_t>(-EFAULT);
  }
  // Must precede the queueing: written later, it could overwrite the executor's done word and the
  // guest would see the command running for good.
  if (!put(Progress(kRunning))) return static_cast<uint64_t>(-EFAULT);
  uint64_t cmd_hpa = ~uint64_t{0}, map_hpa = 0;
  if (!GuestToHost(a[1], &cmd_hpa)) cmd_hpa = ~uint64_t{0};
  // Zero means no map table and stays zero; all ones marks a table address that failed to
  // translate.
  if (a[3] != 0 && !GuestToHost(a[3], &map_hpa)) map_hpa = ~uint64_t{0};
  {
    std::lock_guard<std::mutex> g(mu_);
    jobs_.push_back(HyperJob{nr, word, cmd_hpa, status_hpa, map_hpa, 0});
  }
  qlx_ccp_bell_ring(&ctl_->bell, &ctl_->sleeping);
  return 0;
}

// RunGuest: one forwarded command, with the fields the map table lists
// translated for the run and restored afterwards.
uint16_t PspDevice::RunGuest(const HyperJob &j) {
  const Path path = j.nr == 101 ? Path::kHyper101 : j.nr == 102 ? Path::kHyper102 : Path::kHyper103;
  // Bit 31 of the word is the priority, the other 31 bits the command id.
  Cmd c{j.word & 0x7FFFFFFF, j.cmd_hpa, 0, path, 0, static_cast<int>(j.word >> 31)};
  auto refuse = [&](uint16_t st) {
    Trace(c, 0, 0, st);
    Bump("bad_buffers");
    return st;
  };
  if (j.cmd_hpa == ~uint64_t{0} || j.map_hpa == ~uint64_t{0}) return refuse(kStAddr);
  std::vector<std::pair<uint64_t, uint64_t>> undo;  // (field host address, guest value)
  uint16_t bad = kStOk;
  if (j.map_hpa != 0) {
    uint32_t n = 0;
    if (!Phys(j.map_hpa, &n, sizeof n, false)) return refuse(kStAddr);
    // Bounds the copy below to 1024 * 28 = 28672 bytes.
    if (n > kMapMaxEntries) return refuse(kStBoundary);
    c.map_entries = n;
    std::vector<uint8_t> t(static_cast<size_t>(n) * kMapEntryBytes);
    if (!Phys(j.map_hpa + 4, t.data(), t.size(), false)) return refuse(kStAddr);
    // Stops at the first bad entry; fields already rewritten by earlier entries are in undo.
    for (uint32_t i = 0; i < n && bad == kStOk; ++i) {
      const uint8_t *e = t.data() + static_cast<size_t>(i) * kMapEntryBytes;
      const uint64_t parent = Get<uint64_t>(e, 0);
      const uint32_t off = Get<uint32_t>(e, 8), size = Get<uint32_t>(e, 12), align = Get<uint32_t>(e, 16);
      uint64_t parent_hpa, field_gpa, field_hpa;
      uint8_t probe;
      if (off > kKmMaxSize - 8 || size > kKmMaxSize) bad = kStBoundary;
      else if (!GuestToHost(parent, &parent_hpa) ||
               !Phys(parent_hpa + off, &field_gpa, sizeof field_gpa, false))
        bad = kStAddr;
      else if (align > 1 && field_gpa % align != 0)  // 0 and 1: any address
        bad = kStAlign;
      else if (!GuestToHost(field_gpa, &field_hpa) ||
               (size > 0 && (!Phys(field_hpa, &probe, 1, false) || !Phys(field_hpa + size - 1, &probe, 1, false))))
        bad = kStAddr;
      else if (!Phys(parent_hpa + off, &field_hpa, sizeof field_hpa, true))
        bad = kStAddr;
      else
        undo.emplace_back(parent_hpa + off, field_gpa);
    }
  }
  // After a bad entry the command does not run, but the restore below still does.
  const uint16_t status = bad != kStOk ? refuse(bad) : RunCommand(c);
  // Last first, because two entries may name one field: the second then saved the first's
  // translated address, and only reverse order ends with the guest's own value.
  for (auto it = undo.rbegin(); it != undo.rend(); ++it) {
    uint64_t v = it->second;
    (void)Phys(it->first, &v, sizeof v, true);
  }
  return status;
}

bool PspDevice::RunHyperJobs() {
  std::deque<HyperJob> jobs;
  {
    std::lock_guard<std::mutex> g(mu_);
    // Takes the whole queue so that jobs run without mu_, which Bump, Trace and the completions
    // lock themselves.
    jobs.swap(jobs_);
  }
  for (const HyperJob &j : jobs) {
    Bump("hyper_jobs");
    const uint16_t status = RunGuest(j);
    if (j.nr == 103) {
      // The completion may run long after this loop, so it captures the key by value and looks the
      // entry up again.
      Complete(false, status, [this, key = j.key](uint16_t s) {
        std::lock_guard<std::mutex> g(mu_);
        auto it = inflight_.find(key);
        if (it != inflight_.end()) it->second = Inflight{true, s};
      });
    } else {
      Complete(false, status, [this, at = j.status_hpa](uint16_t s) {
        uint32_t w = Progress(kDone) | s;
        if (!Phys(at, &w, sizeof w, true)) Bump("hyper_bad_status_block");
      });
    }
  }
  return !jobs.empty();
}

}  // namespace qlx::sim::psp
