// bench_machine.cpp - see bench_machine.h.
#include "bench/support/bench_machine.h"

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace qlx::bench {

// Returns -1 when the pipe, fork or wait fails or the child dies from a signal, and 127 when the
// server cannot be executed.
int BenchMachine::Server(std::initializer_list<const char *> args, std::string *out) const {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return -1;
  }
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    // Three fixed entries, up to twelve from args and the closing null fill the array; further
    // arguments are dropped.
    const char *argv[16] = {server_.c_str(), "--root", root_.c_str()};
    size_t n = 3;
    for (const char *a : args)
      if (n < 15) argv[n++] = a;
    argv[n] = nullptr;
    execv(server_.c_str(), const_cast<char *const *>(argv));
    _exit(127);
  }
  // While the parent holds the write end open, the read loop would never see end of file.
  close(fds[1]);
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0)
    if (out != nullptr) out->append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int st = 0;
  if (waitpid(pid, &st, 0) != pid) return -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

bool BenchMachine::Start(const char *prog, const std::string &machine_json) {
  if (const char *s = getenv("QLX_SIM_SERVER"); s && *s) {
    server_ = s;
  } else {
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return false;
    exe[n] = '\0';
    // Two levels up from the program: build/bench/x gives build/sim/server/qlxsim.
    server_ = (std::filesystem::path(exe).parent_path().parent_path() / "sim/server/qlxsim").string();
  }
  const char *base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  std::string tmpl = std::string(base) + "/qlxbench.XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) return false;
  root_ = tmpl;
  std::ofstream(root_ + "/machine.json") << machine_json;
  if (Server({"start"}) != 0) {
    std::fprintf(stderr, "%s: %s did not start\n", prog, server_.c_str());
    return false;
  }
  setenv("QLX_SIM_ROOT", root_.c_str(), 1);
  return true;
}

void BenchMachine::Stop() {
  // Makes a second Stop harmless. A Start that failed after creating the directory leaves root_
  // set, so Stop still removes it.
  if (root_.empty()) return;
  Server({"stop"});
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
  root_.clear();
}

uint64_t BenchMachine::DevCounter(int dev, const char *name) const {
  const std::string d = std::to_string(dev);
  std::string out;
  if (Server({"ctl", "ccp", d.c_str(), "counters"}, &out) != 0) return 0;
  std::istringstream in(out);
  std::string k;
  uint64_t v = 0;
  // Reads name and value pairs, and ends at the first pair whose value is not a number.
  while (in >> k >> v)
    if (k == name) return v;
  return 0;
}

}  // namespace qlx::bench
