// sim_machine.h - a running simulated machine for one test.
//
// SimMachine makes a private root (under TestTmpBase(), see dir_reaper.h), writes
// machine.json, starts "qlxsim --root <root> start" from the build tree,
// points QLX_SIM_ROOT at the root and clears the seam's per-process caches.
// The destructor stops the server, restores the variable and removes the
// root, also when the test failed; a root whose test process ended without
// the destructor is removed by its DirReaper (see dir_reaper.h), and the
// server stops by itself once that process is gone. A forked child that
// unwinds through the destructor leaves server and root alone. Forked children and programs the test
// starts inherit the variable, so they share the machine.
//
// The constructor throws std::runtime_error when the server cannot start.
#ifndef QLX_TESTS_SUPPORT_SIM_MACHINE_H
#define QLX_TESTS_SUPPORT_SIM_MACHINE_H

#include <sys/types.h>

#include <memory>
#include <string>

#include "support/dir_reaper.h"

namespace qlx::test {

class SimMachine {
 public:
  // A bare-metal machine with one vfio-pci co-processor function
  // ("0000:05:00.2", IOMMU group 7, version 5).
  static std::string DefaultJson();
  explicit SimMachine(const std::string &machine_json = DefaultJson());
  ~SimMachine();
  SimMachine(const SimMachine &) = delete;
  SimMachine &operator=(const SimMachine &) = delete;

  const std::string &root() const { return root_; }
  std::string Sys(const std::string &abs) const { return root_ + abs; }
  // Ctl sends one control line ("counters", "ccp 0 latency 2 500", ...);
  // returns the server's result (0 or -errno) and fills |reply|.
  int Ctl(const std::string &line, std::string *reply = nullptr) const;
  // Counter reads one value of "counters" (0 when absent).
  unsigned long long Counter(const std::string &name) const;
  // The server program: $QLX_SIM_SERVER, or qlxsim of this build tree.
  static std::string ServerPath();

 private:
  int run_server(const char *cmd) const;
  std::string root_;
  std::string old_env_;
  bool had_env_ = false;
  bool started_ = false;
  pid_t creator_ = -1;
  std::unique_ptr<DirReaper> reaper_;
};

}  // namespace qlx::test

#endif
