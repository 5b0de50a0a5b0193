// doorbell_trace.h - the doorbells of a simulated co-processor's queues,
// read from its register trace: Start notes where the trace stands and
// every queue's tail; Bells gives, in doorbell order, how many 32-byte
// commands each tail write since then carried. For tests of how batched
// calls split their requests into groups.
#ifndef QLX_TESTS_SUPPORT_DOORBELL_TRACE_H
#define QLX_TESTS_SUPPORT_DOORBELL_TRACE_H

#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "support/ccp_machines.h"
#include "support/sim_machine.h"

namespace qlx::test {

class DoorbellTrace {
 public:
  DoorbellTrace(const SimMachine &m, int dev, int queues) : m_(m), dev_(dev), tails_(static_cast<size_t>(queues)) {}

  // false when the simulator did not answer.
  bool Start() {
    const std::string d = "ccp " + std::to_string(dev_) + " trace ";
    std::string regs;
    if (m_.Ctl(d + "clear") != 0 || m_.Ctl(d + "regs 1", &regs) != 0) return false;
    std::istringstream in(regs);
    std::string w;
    have_mark_ = false;
    while (in >> w)
      if (w == "reg") have_mark_ = static_cast<bool>(in >> mark_);
    for (size_t q = 0; q < tails_.size(); ++q) tails_[q] = ReadSimQueue(m_, dev_, static_cast<int>(q)).tail;
    return true;
  }

  std::vector<uint64_t> Bells() {
    std::string regs;
    std::vector<uint64_t> out;
    if (m_.Ctl("ccp " + std::to_string(dev_) + " trace regs 4096", &regs) != 0) return out;
    std::istringstream in(regs);
    std::string line;
    while (std::getline(in, line)) {
      uint64_t seq = 0;
      unsigned off = 0, val = 0, pid = 0, dev = 0;
      if (std::sscanf(line.c_str(), "reg %lu pid=%u dev=%u off=0x%x val=0x%x", &seq, &pid, &dev, &off, &val) != 5)
        continue;
      if ((have_mark_ && seq <= mark_) || off % 0x1000 != 4 || off < 0x1000) continue;
      const size_t q = off / 0x1000 - 1;
      if (q >= tails_.size()) continue;
      out.push_back(((val - tails_[q]) & 0x3FFFFu) / 32);
      tails_[q] = val;
    }
    return out;
  }

 private:
  const SimMachine &m_;
  int dev_;
  std::vector<uint32_t> tails_;
  uint64_t mark_ = 0;
  bool have_mark_ = false;
};

}  // namespace qlx::test

#endif
