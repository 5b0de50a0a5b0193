// labels: sim
// The benchrun program on a simulated machine, each run in its own process
// group under a bound: short runs (-seconds 1, one -bytes value); the
// tests check structure, sums and messages, never rates.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/sim_machine.h"
#include "tools/benchrun/multi.h"

namespace {

using qlx::test::SimMachine;

class CliEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    machine_ = std::make_unique<SimMachine>();
    setenv("OPENSSL_ENGINES", QLX_ENGINES_DIR, 1);
  }
  void TearDown() override { machine_.reset(); }

 private:
  std::unique_ptr<SimMachine> machine_;
};

[[maybe_unused]] auto *const kEnv = ::testing::AddGlobalTestEnvironment(new CliEnv);

struct Result {
  int status = -1;  // exit status, or 128 + signal
  std::string out, err;
};

// One benchrun process in a process group of its own; its output is read
// as it comes. Every wait is bounded (a failure bound, not a measurement).
class Proc {
 public:
  explicit Proc(std::vector<std::string> args, const std::map<std::string, std::string> &env = {}) {
    int out[2], err[2];
    EXPECT_EQ(pipe(out), 0);
    EXPECT_EQ(pipe(err), 0);
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      dup2(out[1], 1);
      dup2(err[1], 2);
      close(out[0]);
      close(err[0]);
      for (auto &[k, v] : env) setenv(k.c_str(), v.c_str(), 1);
      args.insert(args.begin(), BENCHRUN_PATH);
      std::vector<char *> argv;
      for (auto &a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(BENCHRUN_PATH, argv.data());
      _exit(127);
    }
    setpgid(pid_, pid_);  // either side may get there first
    close(out[1]);
    close(err[1]);
    fds_[0] = out[0];
    fds_[1] = err[0];
  }
  ~Proc() {
    if (pid_ > 0) kill(-pid_, SIGKILL);
    Finish();
  }
  pid_t pid() const { return pid_; }
  // Reads until standard error holds |text| (true) or both streams end.
  bool WaitErr(const std::string &text) {
    while (r_.err.find(text) == std::string::npos)
      if (!ReadSome()) return r_.err.find(text) != std::string::npos;
    return true;
  }
  Result Finish() {
    while (ReadSome()) {
    }
    if (pid_ > 0) {
      int st = 0;
      waitpid(pid_, &st, 0);
      r_.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      // Nothing of the run is left in its process group (a process still on
      // its way out, as a sanitizer's helper task, is given a bounded while).
      for (int i = 0; i < 10000 && kill(-pid_, 0) == 0; ++i) usleep(1000);
      if (kill(-pid_, 0) == 0) {
        ADD_FAILURE() << "processes left in the run's group";
        system(("ps -o pid,ppid,pgid,stat,comm,args -g " + std::to_string(pid_) + " >&2").c_str());
      }
      kill(-pid_, SIGKILL);
      pid_ = -1;
    }
    return r_;
  }

 private:
  // One read from whichever stream has data; false once both ended or the
  // bound passed (the run is then killed).
  bool ReadSome() {
    pollfd p[2] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}};
    if (fds_[0] < 0 && fds_[1] < 0) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
    if (left.count() <= 0 || poll(p, 2, static_cast<int>(left.count())) <= 0) {
      ADD_FAILURE() << "benchrun did not finish within the bound";
      kill(-pid_, SIGKILL);
      for (int &fd : fds_) {
        if (fd >= 0) close(fd);
        fd = -1;
      }
      return false;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds_[i] < 0 || (p[i].revents & (POLLIN | POLLHUP)) == 0) continue;
      char buf[4096];
      const ssize_t n = read(fds_[i], buf, sizeof buf);
      if (n <= 0) {
        close(fds_[i]);
        fds_[i] = -1;
      } else {
        (i == 0 ? r_.out : r_.err).append(buf, static_cast<size_t>(n));
      }
    }
    return true;
  }
  pid_t pid_ = -1;
  int fds_[2] = {-1, -1};
  Result r_;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(120);
};

Result RunBench(const std::vector<std::string> &args, const std::map<std::string, std::string> &env = {}) {
  Proc p(args, env);
  return p.Finish();
}

size_t At(const std::string &s, const std::string &what) {
  const size_t at = s.find(what);
  EXPECT_NE(at, std::string::npos) << "no \"" << what << "\" in:\n" << s;
  return at;
}

// The rates of a machine-readable row "+bytes K label r B/s".
double BytesRate(const std::string &text, int k) {
  std::smatch m;
  const std::regex re("\\+bytes " + std::to_string(k) + " [^ ]+ ([0-9.]+) B/s\n");
  return std::regex_search(text, m, re) ? std::stod(m[1]) : -1;
}

TEST(Benchrun, EngineOneLengthMachineReadable) {
  const Result r = RunBench({"-engine", "qlx", "-seconds", "1", "-bytes", "1024", "-evp", "sm4-cbc", "-mr"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::regex_match(r.out, std::regex(":1024\n\\+bytes 0 evp [0-9]+\\.[0-9]{2} B/s\n"))) << r.out;
  EXPECT_GT(BytesRate(r.out, 0), 0);
  At(r.err, "engine \"qlx\" set.");
}

TEST(Benchrun, DefaultSelectionInItsFixedOrder) {
  const Result r = RunBench({"-engine", "qlx", "-cmd", "sw_avx", "-seconds", "1", "-bytes", "16"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Announced in the schedule's order.
  const size_t sign = At(r.err, "CurveSM2's sign"), verify = At(r.err, "CurveSM2's verify"),
               enc = At(r.err, "CurveSM2's encryption"), dec = At(r.err, "CurveSM2's decryption"),
               hmac = At(r.err, "Doing sm3-hmac for 1s on 16 size blocks"), ipsec = At(r.err, "Doing ipsec for 1s"),
               rnd = At(r.err, "Doing rand for 1s");
  EXPECT_TRUE(sign < verify && verify < enc && enc < dec && dec < hmac && hmac < ipsec && ipsec < rnd) << r.err;
  // Reported in the table's order: the encryption block before the signatures.
  const size_t head = At(r.out, "type                 16 bytes\n"), ri = At(r.out, "\nipsec  "), rr = At(r.out, "\nrand   "),
               rh = At(r.out, "\nsm3-hmac  "), re = At(r.out, "bits sm2enc (CurveSM2)"), rs = At(r.out, "bits sm2sign  (CurveSM2)");
  EXPECT_TRUE(head < ri && ri < rr && rr < rh && rh < re && re < rs) << r.out;
  EXPECT_EQ(r.out.find(" inf"), std::string::npos) << r.out;  // every SM2 rate measured
}

TEST(Benchrun, OptionOrderDoesNotMatter) {
  const Result r = RunBench({"-rand", "-sm3-hmac", "-seconds", "1", "-ipsec", "-bytes", "16", "-mr"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_LT(At(r.err, "EVP test sm3-hmac"), At(r.err, "EVP test ipsec"));
  EXPECT_LT(At(r.err, "EVP test ipsec"), At(r.err, "EVP test rand"));
  EXPECT_LT(At(r.out, "+bytes 1 ipsec"), At(r.out, "+bytes 2 rand"));
  EXPECT_LT(At(r.out, "+bytes 2 rand"), At(r.out, "+bytes 3 sm3-hmac"));
}

TEST(Benchrun, Sm2WithoutAnEngine) {
  const Result r = RunBench({"-seconds", "1", "-bytes", "16", "-mr", "sm2sign", "sm2enc"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex("\\+times1 0 256 ([0-9.]+) ([0-9.]+)\n"))) << r.out;
  EXPECT_GT(std::stod(m[1]), 0);
  EXPECT_GT(std::stod(m[2]), 0);
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex("\\+times0 0 256 ([0-9.]+) ([0-9.]+)\n"))) << r.out;
  EXPECT_GT(std::stod(m[1]), 0);
  EXPECT_GT(std::stod(m[2]), 0);
}

// Shared segments whose creator is |pid| (ipcs -m -p: shmid, owner, cpid, lpid).
int SegmentsOf(pid_t pid) {
  FILE *p = popen("ipcs -m -p", "r");
  char line[512];
  int n = 0;
  while (p != nullptr && fgets(line, sizeof line, p) != nullptr) {
    long id = 0, cpid = 0, lpid = 0;
    char owner[64];
    if (sscanf(line, "%ld %63s %ld %ld", &id, owner, &cpid, &lpid) == 4 && cpid == pid) ++n;
  }
  if (p != nullptr) pclose(p);
  return n;
}

TEST(Benchrun, ForkedWorkersSumUp) {
  Proc p({"-seconds", "1", "-bytes", "16", "-multi", "2", "-rand", "-sm3-hmac", "-mr"});
  ASSERT_TRUE(p.WaitErr("Forked child 1"));
  EXPECT_EQ(SegmentsOf(p.pid()), 1);  // the run's start flags
  const pid_t pid = p.pid();
  const Result r = p.Finish();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(SegmentsOf(pid), 0);
  At(r.err, "Forked child 0\n");
  // The parent's row is the sum of its workers' rows (each printed with 2 decimals).
  for (int k : {2, 3}) {
    double sum = 0;
    int rows = 0;
    const std::regex re("Got: \\+bytes " + std::to_string(k) + " [^ ]+ ([0-9.]+) B/s from subprocess [01]");
    for (std::sregex_iterator it(r.err.begin(), r.err.end(), re), end; it != end; ++it, ++rows) sum += std::stod((*it)[1]);
    EXPECT_EQ(rows, 2) << k;
    EXPECT_NEAR(BytesRate(r.out, k), sum, 0.011) << k;
    EXPECT_GT(sum, 0);
  }
  EXPECT_EQ(r.out.rfind(":16\n", 0), 0u) << r.out;  // the parent prints no "+lengths" word
}

TEST(Benchrun, WorkerThreads) {
  for (bool elapsed : {false, true}) {
    std::vector<std::string> args = {"-seconds", "1", "-bytes", "16", "-multi", "2", "-multi-thread", "-rand", "-mr"};
    if (elapsed) args.push_back("-elapsed");
    else args.push_back("sm2enc");
    const Result r = RunBench(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("time out"), std::string::npos);
    EXPECT_GT(BytesRate(r.out, 2), 0) << r.out;
    if (!elapsed) At(r.out, "+times1 0 256 ");
  }
  // No worker thread: every measurement passes at once with rate 0.
  const Result none = RunBench({"-seconds", "1", "-bytes", "16", "-multi-thread", "-rand", "-mr"});
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out, ":16\n+bytes 2 rand 0.00 B/s\n");
}

TEST(Benchrun, DispersedThreadsOnTheAllowedCpus) {
  // A fake lscpu first in PATH: the two-node machine of 64 CPUs.
  char dir[] = "/tmp/benchrun_lscpu_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string fake = std::string(dir) + "/lscpu";
  {
    std::ofstream f(fake);
    f << "#!/bin/sh\ncat <<'EOF'\nArchitecture: x86_64\nOn-line CPU(s) list: 0-63\nThread(s) per core: 2\n"
         "NUMA node(s): 2\nNUMA node0 CPU(s): 0-15,32-47\nNUMA node1 CPU(s): 16-31,48-63\nEOF\n";
  }
  chmod(fake.c_str(), 0755);
  Proc p({"-seconds", "1", "-bytes", "16", "-multi", "2", "-multi-thread", "-disperse", "-rand"},
         {{"PATH", std::string(dir) + ":" + getenv("PATH")}});
  ASSERT_TRUE(p.WaitErr("Doing rand for 1s"));
  // Threads 0 and 1 want CPUs 0 and 16; outside this process's set they
  // go to its CPUs in order.
  cpu_set_t mine;
  ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
  numa_topology t;
  t.online = 64, t.threads_per_core = 2, t.nodes = 2, t.node_size = 16, t.node_comma = true;
  std::multiset<std::string> want = {std::to_string(allowed_cpu(disperse_cpu(0, t), mine)),
                                     std::to_string(allowed_cpu(disperse_cpu(1, t), mine))};
  std::multiset<std::string> got;
  const std::string tasks = "/proc/" + std::to_string(p.pid()) + "/task";
  if (FILE *ls = popen(("ls " + tasks).c_str(), "r"); ls != nullptr) {
    char tid[32];
    while (fscanf(ls, "%31s", tid) == 1) {
      if (std::to_string(p.pid()) == tid) continue;  // the controller
      std::ifstream st(tasks + "/" + tid + "/status");
      std::string line;
      while (std::getline(st, line))
        if (line.rfind("Cpus_allowed_list:", 0) == 0) got.insert(line.substr(line.find_first_not_of(" \t", 18)));
    }
    pclose(ls);
  }
#ifdef QLX_SANITIZER_TSAN
  // The thread sanitizer's run-time thread stays on the process's CPUs.
  std::ifstream st("/proc/" + std::to_string(p.pid()) + "/status");
  for (std::string line; std::getline(st, line);)
    if (line.rfind("Cpus_allowed_list:", 0) == 0) {
      const auto runtime = got.find(line.substr(line.find_first_not_of(" \t", 18)));
      if (runtime != got.end()) got.erase(runtime);
    }
#endif
  EXPECT_EQ(got, want);
  const Result r = p.Finish();
  EXPECT_EQ(r.status, 0) << r.err;
  if (!CPU_ISSET(0, &mine)) {
    At(r.err, "CPU 0 is outside this process's CPUs");
  }
  unlink(fake.c_str());
  rmdir(dir);
}

TEST(Benchrun, RefusedRunsEndWithStatusOne) {
  const struct {
    std::vector<std::string> args;
    const char *message;
    bool hint;  // "Use -help for summary." follows
  } kCases[] = {
      {{"-bytes", "100", "-ipsec", "-seconds", "1"}, "EVP error!", false},
      // Options end at the first word: what follows is read as words.
      {{"eccsign", "-async_jobs", "4"}, "benchrun: Unknown algorithm -async_jobs\n", false},
      {{"-async_jobs", "4", "eccsign"}, "ecc sign can't be used with async mode", false},
      {{"-misalign", "65"}, "benchrun: Maximum offset is 64\n", true},
      {{"-misalign", "0"}, "Non-positive number \"0\" for -misalign", true},
      {{"-async_jobs", "1025"}, "benchrun: too many async_jobs\n", true},
      {{"-multi", "1025"}, "benchrun: -multi above 1024 is not supported\n", false},
      {{"-bytes", "1073741825"}, "benchrun: -bytes above 1073741824 is not supported\n", true},
      {{"-rand", "nosuchword"}, "benchrun: Unknown algorithm nosuchword\n", false},
      {{"-evp", "nosuch"}, "benchrun: nosuch is an unknown cipher or digest\n", false},
      {{"-nosuch"}, "benchrun: Option unknown option -nosuch\n", true},
      {{"-engine", "no-such-engine", "-rand"}, "no-such-engine engine load failed !\n", false},
  };
  for (const auto &k : kCases) {
    SCOPED_TRACE(k.args[0] + " " + (k.args.size() > 1 ? k.args[1] : ""));
    const Result r = RunBench(k.args);
    EXPECT_EQ(r.status, 1) << r.err;  // an exit, not a signal
    At(r.err, k.message);
    EXPECT_EQ(r.err.find("Use -help for summary.") != std::string::npos, k.hint) << r.err;
    EXPECT_EQ(r.out.find("bytes"), std::string::npos) << r.out;
  }
}

TEST(Benchrun, AcceptedEdges) {
  Result r = RunBench({"-bytes", "112", "-ipsec", "-seconds", "1", "-mr", "-misalign", "64"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_GT(BytesRate(r.out, 1), 0);
  r = RunBench({"-cmd", "bogus", "-seconds", "1", "-bytes", "16", "-rand", "-engine", "qlx"});
  EXPECT_EQ(r.status, 0) << r.err;
  At(r.err, "Unknown qlx cmd option bogus\n");
  r = RunBench({"-help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err.rfind("Usage: benchrun [options] ciphers...\nValid options are:\n -help ", 0), 0u) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST(Benchrun, MissingEngineEndsTheWorkersToo) {
  const Result r = RunBench({"-engine", "no-such-engine", "-multi", "2", "-rand", "-seconds", "1", "-bytes", "16"});
  EXPECT_EQ(r.status, 1) << r.err;
  At(r.err, "no-such-engine engine load failed !");
  At(r.err, "child 0(start at 0) didn't print result !");
}

// Runs that fail in process mode: a worker killed by SIGKILL before it
// marks its start flag (the others wait for it at the barrier) or once all
// are lined up, and workers without the engine. Each ends within the
// bound with status 1 and a line naming the worker, leaves nothing in its
// process group, and leaves no shared segment behind.
struct FailingRun {
  std::vector<std::string> args;
  const char *kill;  // BENCHRUN_TEST_KILL, or nullptr
  const char *line;  // the message naming the worker
};

TEST(Benchrun, FailingRunsEndNamingTheWorkerAndLeaveNoSegment) {
  const std::vector<std::string> rand = {"-seconds", "1", "-bytes", "16", "-rand", "-mr"};
  auto with = [&](std::initializer_list<std::string> more) {
    std::vector<std::string> v = rand;
    v.insert(v.end(), more);
    return v;
  };
  const FailingRun runs[] = {
      {with({"-multi", "2"}), "1:before-barrier", "child 1(start at 0) pid "},
      {with({"-multi", "3"}), "1:before-barrier", "child 1(start at 0) pid "},
      {with({"-multi", "3"}), "0:before-barrier", "child 0(start at 0) pid "},
      {with({"-multi", "2"}), "0:after-barrier", "child 0(start at 0) pid "},
      {with({"-multi", "3"}), "2:after-barrier", "child 2(start at 0) pid "},
      {with({"-multi", "2", "-engine", "no-such-engine"}), nullptr, "child 0(start at 0) didn't print result !"},
  };
  for (const FailingRun &f : runs) {
    std::string shown;
    for (const std::string &a : f.args) shown += a + " ";
    SCOPED_TRACE(shown + (f.kill != nullptr ? f.kill : ""));
    std::map<std::string, std::string> env;
    if (f.kill != nullptr) env["BENCHRUN_TEST_KILL"] = f.kill;
    Proc p(f.args, env);
    const pid_t pid = p.pid();
    const Result r = p.Finish();
    EXPECT_EQ(r.status, 1) << r.err;
    At(r.err, f.line);
    if (f.kill != nullptr) At(r.err, " was killed by signal 9 (");
    EXPECT_EQ(SegmentsOf(pid), 0);
  }
}

TEST(Benchrun, RefusedSm2SigningIsSkipped) {
  const std::map<std::string, std::string> env = {{"OPENSSL_ENGINES", QLX_ENGINES_FAULTS_DIR},
                                                  {"QLX_ENGINE_FAULT", "refuse_sign"}};
  for (bool threads : {false, true}) {
    SCOPED_TRACE(threads ? "threads" : "process");
    std::vector<std::string> args = {"-engine", "qlx", "-seconds", "1"};
    if (threads) args.insert(args.end(), {"-multi", "2", "-multi-thread"});
    args.push_back("sm2sign");
    const Result r = RunBench(args, env);
    EXPECT_EQ(r.status, 0) << r.err;
    At(r.err, "SM2 sign failure.  No SM2 sign will be done.");
    At(r.err, "SM2 verify failure.  No SM2 verify will be done.");
    EXPECT_EQ(r.out.find("sm2sign"), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("time out"), std::string::npos);
  }
}

}  // namespace
