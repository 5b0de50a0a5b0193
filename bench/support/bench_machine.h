// bench_machine.h - a simulated machine of a benchmark program's own.
//
// Start writes |machine_json| into a fresh root (under /dev/shm when
// writable), starts "qlxsim --root ROOT start" ($QLX_SIM_SERVER, or
// sim/server/qlxsim of the build tree the program runs from) and points
// QLX_SIM_ROOT at the root; Stop stops the server and removes the root.
#ifndef QLX_BENCH_SUPPORT_BENCH_MACHINE_H
#define QLX_BENCH_SUPPORT_BENCH_MACHINE_H

#include <cstdint>
#include <initializer_list>
#include <string>

namespace qlx::bench {

class BenchMachine {
 public:
  // |prog| names the program in error lines. False (logged on stderr) when
  // the server did not start.
  bool Start(const char *prog, const std::string &machine_json);
  void Stop();
  // Runs "qlxsim --root ROOT <args...>"; its exit status, stdout in |out|.
  int Server(std::initializer_list<const char *> args, std::string *out = nullptr) const;
  // Counter |name| of co-processor |dev| ("ctl ccp DEV counters"), 0 when
  // the device or the counter is absent.
  uint64_t DevCounter(int dev, const char *name) const;

 private:
  std::string root_, server_;
};

}  // namespace qlx::bench

#endif
