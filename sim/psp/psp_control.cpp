// psp_control.cpp - "qlxsim ctl psp ..." lines: the firmware's knobs, its
// command and register traces and its counters.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "sim/psp/psp_hw.h"
#include "sim/psp/psp_model.h"
#include "sim/shared/ccp_bell.h"

namespace qlx::sim::psp {
namespace {

// strtoull itself accepts a minus sign and wraps the value, so "-1" would parse as 2^64-1; the
// sign is therefore refused first. Base 0 takes decimal, 0x hex and 0 octal, and any trailing text
// fails. *v can be overwritten even when the result is false, so callers must test the result
// first.
bool U64(const std::string &s, uint64_t *v) {
  if (s.empty() || s[0] == '-') return false;
  char *end = nullptr;
  errno = 0;
  *v = std::strtoull(s.c_str(), &end, 0);
  return errno == 0 && end && *end == '\0';
}

bool Small(const std::string &s, uint64_t max, uint64_t *v) { return U64(s, v) && *v <= max; }

const char *PathName(int p) {
  static const char *const kNames[] = {"mailbox", "ring", "ring-oc", "hyper101", "hyper102", "hyper103"};
  return p >= 0 && p < 6 ? kNames[p] : "?";
}

}  // namespace

// Prints the last n records, oldest first, under mu_, so a caller must not already hold that lock.
std::string PspDevice::DumpTrace(size_t n) {
  std::lock_guard<std::mutex> g(mu_);
  std::ostringstream o;
  // Capping n at the smaller of trace_seq_ and the ring size keeps unwritten slots out of the
  // output. With an empty trace n becomes 0, so the modulo in the loop is not reached.
  const size_t have = static_cast<size_t>(std::min<uint64_t>(trace_seq_, trace_.size()));
  if (n > have) n = have;
  for (size_t i = 0; i < n; ++i) {
    const TraceRec &r = trace_[(trace_next_ - n + i) % trace_.size()];
    char line[192];
    std::snprintf(line, sizeof line,
                  "seq=%llu id=0x%x path=%s prio=%s vid=%u sub=0x%x size=%u map=%u status=%u\n",
                  static_cast<unsigned long long>(r.seq), r.id, PathName(static_cast<int>(r.path)),
                  r.prio < 0 ? "-" : r.prio ? "hi" : "lo", r.vid, r.sub, r.size, r.map_entries, r.status);
    o << line;
  }
  return o.str();
}

// Takes no lock: the trace lives in the shared control block and is read with atomic loads. The
// head is read once, so entries added during the dump are left out. With head 5 and n 2, entries 3
// and 4 are printed.
std::string PspDevice::DumpRegTrace(size_t n) const {
  std::ostringstream o;
  const uint64_t head = __atomic_load_n(&ctl_->trace_head, __ATOMIC_ACQUIRE);
  if (n > QLX_PSP_TRACE_SLOTS) n = QLX_PSP_TRACE_SLOTS;
  if (n > head) n = head;
  for (uint64_t i = head - n; i < head; ++i) {
    const qlx_ccp_trace_entry *e = &ctl_->trace[i & (QLX_PSP_TRACE_SLOTS - 1)];
    // Entry i carries seq i + 1 once it is in place. Any other value means the slot is not filled
    // yet or has been reused for a later entry, so it is skipped and fewer than n lines may come
    // back.
    if (__atomic_load_n(&e->seq, __ATOMIC_ACQUIRE) != i + 1) continue;
    char line[96];
    std::snprintf(line, sizeof line, "pid=%u off=0x%x value=0x%x\n", __atomic_load_n(&e->pid, __ATOMIC_ACQUIRE),
                  __atomic_load_n(&e->offset, __ATOMIC_ACQUIRE), __atomic_load_n(&e->value, __ATOMIC_ACQUIRE));
    o << line;
  }
  return o.str();
}

// Only counters_ is guarded by mu_; the first three values are atomics loaded one by one, so the
// lines together are not a snapshot of a single moment.
std::string PspDevice::DumpCounters() {
  std::lock_guard<std::mutex> g(mu_);
  std::ostringstream o;
  o << "reg_writes " << __atomic_load_n(&ctl_->reg_writes, __ATOMIC_RELAXED) << "\n";
  o << "futex_wakes " << __atomic_load_n(&ctl_->futex_wakes, __ATOMIC_RELAXED) << "\n";
  o << "spin_hits " << spin_hits_.load(std::memory_order_relaxed) << "\n";
  for (auto &[k, v] : counters_) o << k << " " << v << "\n";
  return o.str();
}

// Returns 0 or a negative errno. Missing words stay empty, which the number parser refuses, so a
// known command with a bad argument matches no branch and ends in the final -EINVAL.
int PspDevice::Control(const std::string &line, std::string *reply) {
  std::istringstream in(line);
  std::string cmd, a, b, c;
  in >> cmd >> a >> b >> c;
  uint64_t x = 0, y = 0, z = 0;
  // The commands down to fwbuild are handled before mu_ is taken, because DumpTrace and
  // DumpCounters lock it themselves and a std::mutex cannot be locked twice by one thread. A
  // missing or malformed count means 64.
  if (cmd == "trace") return *reply = DumpTrace(U64(a, &x) ? x : 64), 0;
  if (cmd == "regtrace") return *reply = DumpRegTrace(U64(a, &x) ? x : 64), 0;
  if (cmd == "counters") return *reply = DumpCounters(), 0;
  if (cmd == "tpm" || cmd == "tpcm" || cmd == "fuse" || cmd == "log") return PeripheryControl(line, reply);
  if (cmd == "km") {
    if (!km_) return -ENODEV;
    const size_t at = line.find("km") + 2;
    // The service gets the rest of the line as typed, not the split words, so its commands can
    // have more than three arguments.
    const size_t p = line.find_first_not_of(' ', at);
    return km_->Control(p == std::string::npos ? "" : line.substr(p), reply);
  }
  if (cmd == "fwbuild" && Small(a, 0x7FFFFFFF, &x)) {  // a firmware update between processes
    {
      // The inner scope releases mu_ before the key-management service is told of the new build.
      std::lock_guard<std::mutex> g(mu_);
      cfg_.settings.fw_build = static_cast<uint32_t>(x);
    }
    return km_ ? km_->Control("fwbuild " + a, reply) : 0;
  }
  std::lock_guard<std::mutex> g(mu_);
  if (cmd == "pins") {
    std::ostringstream o;
    for (uint64_t p : pins_) o << "0x" << std::hex << p << "\n";
    *reply = o.str();
    return 0;
  }
  // The y-th command with this id gets status z and the earlier ones run normally: "status 5 3
  // 0x16" lets two commands 5 through and answers the third with 0x16. A new line for the same id
  // replaces the pending one.
  if (cmd == "status" && Small(a, 0x3FF, &x) && Small(b, 1u << 20, &y) && y > 0 && Small(c, 0xFFFD, &z)) {
    inject_[static_cast<uint32_t>(x)] = {static_cast<uint32_t>(y), static_cast<uint16_t>(z)};
    return 0;
  }
  if (cmd == "latency" && Small(a, 10000000, &x)) return latency_us_ = x, 0;
  if (cmd == "late" && Small(a, 3600000, &x)) return late_ms_ = x, 0;
  if (cmd == "never" && Small(a, 1u << 20, &x)) return never_ = static_cast<uint32_t>(x), 0;
  if (cmd == "release") {
    // Both fields are set before the bell rings, so a thread woken by it finds the new state.
    never_ = 0;
    release_.store(true);
    qlx_ccp_bell_ring(&ctl_->bell, &ctl_->sleeping);
    return 0;
  }
  if (cmd == "start" && a == "ok") return start_refused_ = false, 0;
  if (cmd == "start" && a == "refuse" && Small(b, 0xFFFF, &x) && x != 0) {
    start_refused_ = true;
    start_status_ = static_cast<uint16_t>(x);
    return 0;
  }
  if (cmd == "exit" && a == "default") return exit_status_set_ = false, 0;
  // 0 is accepted as an exit status, so a separate flag, not the value, tells whether one is set.
  if (cmd == "exit" && Small(a, 0xFFFF, &x)) {
    exit_status_set_ = true;
    exit_status_ = static_cast<uint16_t>(x);
    return 0;
  }
  if (cmd == "earlystop" && Small(a, kRingEntries, &x)) return early_stop_ = static_cast<uint32_t>(x), 0;
  if (cmd == "ocidle" && Small(a, 10000000, &x)) return oc_idle_us_ = x, 0;
  if (cmd == "null" && (a == "on" || a == "off")) return cfg_.settings.null_fw = a == "on", 0;
  if (cmd == "cert" && (a == "on" || a == "off")) return cert_ = a == "on", 0;
  if (cmd == "unsupported" && Small(a, 0x3FF, &x) && (b == "on" || b == "off"))
    return unsupported_[static_cast<uint32_t>(x)] = b == "on", 0;
  if (cmd == "feature" && (a == "clear" || a == "set")) return Store(kRegFeature, a == "set" ? kFeatureMaster : 0), 0;
  if (cmd == "cmdresp" && (a == "ones" || a == "normal")) {
    // All ones is what reads from a PCI device that has dropped off the bus usually return;
    // "normal" puts the register back to 0.
    dead_ = a == "ones";
    Store(kRegCmdResp, dead_ ? 0xFFFFFFFFu : 0);
    return 0;
  }
  if (cmd == "nodefail" && (a == "enable" || a == "pin" || a == "barsize" || a == "sev" || a == "open") &&
      Small(b, 1u << 20, &x)) {
    uint64_t e = EIO;
    // The errno is optional and stays EIO when left out; 4095 is the largest errno Linux can
    // encode in a return value.
    if (!c.empty() && !Small(c, 4095, &e)) return -EINVAL;
    node_fail_[a] = {static_cast<uint32_t>(x), static_cast<int>(e)};
    return 0;
  }
  if (cmd == "hyper" && a == "result") {
    // A signed value ("-1": the hypervisor does not know the call).
    char *end = nullptr;
    errno = 0;
    long long v = std::strtoll(b.c_str(), &end, 0);
    if (b.empty() || errno != 0 || *end != '\0') return -EINVAL;
    hyper_result_set_ = true;
    // The cast keeps the two's complement bits, so "-1" is stored as 0xFFFFFFFFFFFFFFFF.
    hyper_result_ = static_cast<uint64_t>(v);
    return 0;
  }
  if (cmd == "hyper" && a == "script") {
    // Progress codes in binary ("01 01 10"), one per hypercall to come.
    std::deque<uint32_t> codes;
    // The line is split again from the start because only its first four words were extracted
    // above, while a script can be of any length.
    std::istringstream rest(line);
    std::string w;
    rest >> w >> w;  // "hyper script"
    while (rest >> w) {
      if (w != "00" && w != "01" && w != "10" && w != "11") return -EINVAL;
      // Read as two binary digits: "10" gives 1 * 2 + 0 = 2.
      codes.push_back(static_cast<uint32_t>((w[0] - '0') * 2 + (w[1] - '0')));
    }
    // The script is replaced only after every word has passed, so a bad code leaves the old one in
    // place. A line without codes clears it.
    hyper_script_ = std::move(codes);
    return 0;
  }
  return -EINVAL;
}

}  // namespace qlx::sim::psp
