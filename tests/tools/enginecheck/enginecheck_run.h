// enginecheck_run.h - runs enginecheck or enginecheck11 on a simulated
// machine and reads what it printed.
//
// The program runs as a child in its own process group, with a bound, with
// the machine's QLX_SIM_ROOT, OPENSSL_ENGINES at the build tree's engines/
// (or the test copy's engines-faults/, whose QLX_ENGINE_FAULT picks a
// fault), and without the caller's log threshold. Its result stream is
// also read by perl's TAP::Parser.
#ifndef QLX_TESTS_TOOLS_ENGINECHECK_ENGINECHECK_RUN_H
#define QLX_TESTS_TOOLS_ENGINECHECK_ENGINECHECK_RUN_H

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/multiproc.h"
#include "support/text_count.h"

extern char **environ;

namespace qlx::test {

struct CheckRun {
  int status = -1;  // exit status; 128 + signal; -1 when the bound ran out
  std::string out, err;
};

struct CheckOptions {
  const char *program = ENGINECHECK_PATH;
  std::vector<std::string> args;
  const char *engines = QLX_ENGINES_DIR;
  std::string fault;  // QLX_ENGINE_FAULT of the test copy ("": none)
  int bound_ms = 120000;
  std::vector<std::string> env;  // "NAME=value" entries added (replacing inherited ones)
};

// Runs the program; |on_out| (when given) sees the result stream read so
// far after each piece, so a test can act when a verdict appears. On the
// bound (stretched like multiproc.h's) the whole process group is killed.
inline CheckRun RunEngineCheck(const CheckOptions &o,
                               const std::function<void(const std::string &)> &on_out = nullptr) {
  std::vector<std::string> env;
  for (char **p = environ; *p != nullptr; ++p) {
    const std::string v = *p;
    if (v.rfind("QLX_LOG_LEVEL=", 0) == 0 || v.rfind("OPENSSL_ENGINES=", 0) == 0 ||
        v.rfind("QLX_ENGINE_FAULT=", 0) == 0 || v.rfind("OPENSSL_TEST_RAND_ORDER=", 0) == 0)
      continue;
    const std::string name = v.substr(0, v.find('=') + 1);
    bool replaced = false;
    for (const std::string &e : o.env) replaced = replaced || e.rfind(name, 0) == 0;
    if (!replaced) env.push_back(v);
  }
  env.insert(env.end(), o.env.begin(), o.env.end());
  env.push_back(std::string("OPENSSL_ENGINES=") + o.engines);
  if (!o.fault.empty()) env.push_back("QLX_ENGINE_FAULT=" + o.fault);
  std::vector<std::string> args = {o.program};
  args.insert(args.end(), o.args.begin(), o.args.end());
  std::vector<char *> argv, envp;
  for (std::string &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string &v : env) envp.push_back(v.data());
  envp.push_back(nullptr);
  CheckRun r;
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0) return r;
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return r;
  }
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  if (pid > 0) setpgid(pid, pid);  // either side may win the race
  close(out[1]);
  close(err[1]);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ScaledMs(o.bound_ms));
  struct pollfd pf[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string *dst[2] = {&r.out, &r.err};
  int open_ends = pid > 0 ? 2 : 0;
  bool timed_out = false;
  while (open_ends > 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      timed_out = true;
      break;
    }
    if (poll(pf, 2, static_cast<int>(left)) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (pf[i].fd < 0 || pf[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = read(pf[i].fd, buf, sizeof buf);
      if (n > 0) {
        dst[i]->append(buf, static_cast<size_t>(n));
        if (i == 0 && on_out) on_out(r.out);
      } else {
        pf[i].fd = -1;
        --open_ends;
      }
    }
  }
  close(out[0]);
  close(err[0]);
  if (pid <= 0) return r;
  if (timed_out) kill(-pid, SIGKILL);
  const int code = WaitChild(pid, timed_out ? 10000 : o.bound_ms);
  r.status = timed_out ? -1 : code;
  return r;
}

// What TAP::Parser reads in |tap| (tap_count.pl's line).
inline std::string TapCount(const std::string &tap) {
  char path[] = "/tmp/enginecheck_tap.XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return "mkstemp failed";
  close(fd);
  {
    std::ofstream f(path, std::ios::trunc);
    f << tap;
  }
  std::string line;
  const std::string cmd = std::string("perl ") + HARNESS_TAP_COUNT_PATH + " " + path;
  if (FILE *p = popen(cmd.c_str(), "r"); p != nullptr) {
    char buf[512];
    while (fgets(buf, sizeof buf, p) != nullptr) line += buf;
    pclose(p);
  }
  unlink(path);
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

// The check names of the verdict lines, in order.
inline std::vector<std::string> Verdicts(const std::string &out) {
  std::vector<std::string> v;
  std::istringstream s(out);
  static const std::regex kLine("^(not ok|ok) [0-9]+ - (.*)$");
  for (std::string line; std::getline(s, line);) {
    std::smatch m;
    if (std::regex_match(line, m, kLine)) v.push_back(m[1].str() + " " + m[2].str());
  }
  return v;
}

// The diagnostic lines with run times blanked, for comparing two runs.
inline std::string WithoutTimes(const std::string &err) {
  static const std::regex kTime("[0-9]+\\.[0-9]+ s");
  return std::regex_replace(err, kTime, "T s");
}

// A check-failure line of |func| with |condition| (any source line).
inline bool HasCheckFailure(const std::string &err, const std::string &func, const std::string &condition) {
  const std::regex line("\\[error\\] " + func + "\\([0-9]+\\): Test failed at '" +
                        std::regex_replace(condition, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") + "'\\n");
  return std::regex_search(err, line);
}

// The test copy's counters of asynchronous requests, printed when its last
// functional reference goes: the pauses of the last line.
inline unsigned long long Pauses(const std::string &err) {
  static const std::regex kLine("qlx engine: [0-9]+ requests, ([0-9]+) pauses");
  unsigned long long last = 0;
  for (std::sregex_iterator it(err.begin(), err.end(), kLine), end; it != end; ++it)
    last = std::stoull((*it)[1].str());
  return last;
}

}  // namespace qlx::test

#endif
