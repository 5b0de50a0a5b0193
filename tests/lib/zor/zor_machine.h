// zor_machine.h - a simulated machine for the key-management tests, in the
// three ways a command reaches the firmware: offset mode, legacy mode on
// the host, legacy mode in a guest (with map tables). The process is
// attached to the PSP shared state and heaps (support/psp_attach.h) and
// the command mode is set as the device-information probe would.
#ifndef QLX_TESTS_LIB_ZOR_ZOR_MACHINE_H
#define QLX_TESTS_LIB_ZOR_ZOR_MACHINE_H

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "psp/psp_cmd.h"
#include "psp/psp_config.h"
#include "psp/psp_guest.h"
#include "psp/psp_heap.h"
#include "psp/psp_lock.h"
#include "support/psp_attach.h"
#include "support/sim_machine.h"
#include "tests/sim/psp_support/psp_client.h"

namespace qlx::test::zor {

enum class Mode { kOffset, kLegacy, kGuest };

inline const char *ModeName(Mode m) {
  return m == Mode::kOffset ? "offset" : m == Mode::kLegacy ? "legacy" : "guest";
}

class ZorMachine {
 public:
  // Start: "" or what failed. |fw|: the build number the library reads.
  std::string Start(Mode mode, uint32_t fw = 2400) {
    const bool guest = mode == Mode::kGuest;
    const std::string json =
        guest ? R"({"cpu": {"hypervisor": true}, "guest_phys_offset": "0x10000000000",
                  "psp": {"fw_build": )" + std::to_string(fw) + R"(, "offset_mode": false}})"
              : R"({"cpu": {"hypervisor": false}, "psp": {"fw_build": )" + std::to_string(fw) + "}}";
    m_ = std::make_unique<SimMachine>(json);
    std::string e = att_.Create(!guest);
    if (!e.empty()) return e;
    if (guest) {
      g_psp_config->guest = 1;
      g_psp_config->fw_version = fw;
    } else {
      e = att_.Transport(fw, true);
      if (!e.empty()) return e;
    }
    set_zor_cmd_mode(mode == Mode::kOffset ? 1 : 0);
    return "";
  }
  ~ZorMachine() { Stop(); }
  void Stop() {
    att_.Detach();
    global_zor_timeout = 0;
    m_.reset();
  }
  void SetFw(uint32_t fw) { g_psp_config->fw_version = fw; }
  SimMachine &m() { return *m_; }
  std::string Ctl(const std::string &line) { return qlx::test::psp::Ctl(*m_, line); }
  // Trace: the PSP command trace lines of sub-command |sub| (hex).
  std::string Trace(int n = 256) { return Ctl("psp trace " + std::to_string(n)); }
  size_t CountSub(uint32_t sub) {
    char k[32];
    snprintf(k, sizeof k, "sub=0x%x ", sub);
    return qlx::test::psp::Count(Trace(), k);
  }
  // LastLine: the last trace line of sub-command |sub|, "" when none.
  std::string LastLine(uint32_t sub) {
    char k[32];
    snprintf(k, sizeof k, "sub=0x%x ", sub);
    std::istringstream in(Trace());
    std::string line, last;
    while (std::getline(in, line))
      if (line.find(k) != std::string::npos) last = line;
    return last;
  }
  std::string Path(const std::string &abs) const { return m_->Sys(abs); }
  bool Exists(const std::string &abs) const {
    struct stat st;
    return stat(Path(abs).c_str(), &st) == 0;
  }
  std::string Read(const std::string &abs) const {
    std::ifstream f(Path(abs), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  static uint64_t Live() { return psp_heap_live_blocks_for_test(0); }

 private:
  std::unique_ptr<SimMachine> m_;
  PspAttach att_;
};

// Field: the value after "key=" in a trace line (-1 when absent).
inline long Field(const std::string &line, const std::string &key) {
  const size_t p = line.find(key + "=");
  if (p == std::string::npos) return -1;
  return std::stol(line.substr(p + key.size() + 1), nullptr, 0);
}

// StderrOf: what |fn| writes on standard error (the log's console lines).
template <class F>
std::string StderrOf(F fn) {
  char path[] = "/tmp/zor_stderr_XXXXXX";
  const int out = mkstemp(path);
  if (out < 0) return "";
  unlink(path);
  fflush(stderr);
  const int saved = dup(STDERR_FILENO);
  dup2(out, STDERR_FILENO);
  fn();
  fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);
  std::string text(1 << 20, '\0');
  const ssize_t n = pread(out, &text[0], text.size(), 0);
  close(out);
  text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return text;
}

}  // namespace qlx::test::zor

#endif
