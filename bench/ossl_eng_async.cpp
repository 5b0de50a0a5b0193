// bench_ossl_eng_async: the "qlx" engine's co-processor SM4-CBC and SM3 of
// 64 bytes run as OpenSSL ASYNC jobs on one thread, in each completion
// mode, against the same operations run synchronously in the same
// (interleaved) run. A simulated machine of its own with one co-processor
// bound to the maker's module (mediated devices, so event mode waits on
// the queues' interrupts); engine latency 0, so the figures are the
// host-side cost plus the simulator's execution.
//
// One iteration: every job (1, 8 or 64; the synchronous rows 64 plain
// calls) does one operation; items are operations. Modes: notified (the
// jobs' eventfds, waited on with poll), event (the same, interrupt-driven),
// proactive (do_proactive_poll_ccp_func and get_ready_async_job_func on the
// calling thread; the rows run on a thread of their own, since fetching
// the functions makes a thread proactive for good). Event mode asks for
// the queue's interrupt per request: a positioned write to the device
// node, which on the simulated machine is a round trip to the simulator.
// Counter bells_per_op:
// doorbells the device saw per operation. At the end the ratios of the
// 64-job rows over the synchronous ones are printed (target: 3x or more).
#include <benchmark/benchmark.h>
#include <limits.h>
#include <openssl/async.h>
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/bench_machine.h"
#include "bench/support/interleave.h"

namespace {

constexpr size_t kLen = 64;
const uint8_t kKey[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
ENGINE *g_engine = nullptr;
qlx::bench::BenchMachine g_machine;

enum Mode { kSync = 0, kNotified = 1, kEvent = 2, kProactive = 3 };
enum Alg { kSm4 = 0, kSm3 = 1 };

struct Job {
  ASYNC_JOB *job = nullptr;
  ASYNC_WAIT_CTX *wait = nullptr;
  EVP_CIPHER_CTX *c = nullptr;
  EVP_MD_CTX *m = nullptr;
  Alg alg = kSm4;
  int ret = 0;
  uint8_t in[kLen] = {};
  uint8_t out[kLen + 32] = {};
};

int OneOp(Job *j) {
  if (j->alg == kSm4) {
    int n = 0;
    return EVP_EncryptUpdate(j->c, j->out, &n, j->in, static_cast<int>(kLen)) == 1 && n == static_cast<int>(kLen);
  }
  unsigned int len = 0;
  return EVP_DigestInit_ex(j->m, EVP_sm3(), g_engine) == 1 && EVP_DigestUpdate(j->m, j->in, kLen) == 1 &&
         EVP_DigestFinal_ex(j->m, j->out, &len) == 1;
}

int JobMain(void *arg) { return OneOp(*static_cast<Job **>(arg)); }

bool SetUp(std::vector<Job> &jobs, Alg alg) {
  uint8_t iv[16] = {0};
  for (size_t i = 0; i < jobs.size(); ++i) {
    Job &j = jobs[i];
    j.alg = alg;
    for (size_t k = 0; k < kLen; ++k) j.in[k] = static_cast<uint8_t>(i * 31 + k);
    j.wait = ASYNC_WAIT_CTX_new();
    if (alg == kSm4) {
      j.c = EVP_CIPHER_CTX_new();
      if (EVP_EncryptInit_ex(j.c, EVP_sm4_cbc(), g_engine, kKey, iv) != 1) return false;
      EVP_CIPHER_CTX_set_padding(j.c, 0);
    } else {
      j.m = EVP_MD_CTX_new();
    }
  }
  return true;
}

void TearDown(std::vector<Job> &jobs) {
  for (Job &j : jobs) {
    EVP_CIPHER_CTX_free(j.c);
    EVP_MD_CTX_free(j.m);
    ASYNC_WAIT_CTX_free(j.wait);
  }
}

// One round: every job once, to the end. False on a failure.
bool Round(std::vector<Job> &jobs, bool proactive, void (*poll_fn)(), ASYNC_JOB *(*ready_fn)()) {
  size_t live = 0;
  bool ok = true;
  auto step = [&](Job &j) {
    Job *p = &j;
    const int r = ASYNC_start_job(&j.job, j.wait, &j.ret, JobMain, &p, sizeof p);
    if (r == ASYNC_PAUSE) return true;
    ok = ok && r == ASYNC_FINISH && j.ret == 1;
    j.job = nullptr;
    return false;
  };
  for (Job &j : jobs) live += step(j) ? 1 : 0;
  std::vector<pollfd> fds;
  std::vector<Job *> owner;
  while (live > 0) {
    if (proactive) {
      poll_fn();
      while (ASYNC_JOB *aj = ready_fn()) {
        for (Job &j : jobs)
          if (j.job == aj && !step(j)) --live;
      }
      continue;
    }
    fds.clear();
    owner.clear();
    for (Job &j : jobs) {
      if (j.job == nullptr) continue;
      OSSL_ASYNC_FD fd = -1;
      size_t n = 1;
      if (ASYNC_WAIT_CTX_get_all_fds(j.wait, &fd, &n) != 1 || n != 1) return false;
      fds.push_back({fd, POLLIN, 0});
      owner.push_back(&j);
    }
    if (poll(fds.data(), fds.size(), 10000) <= 0) return false;  // a stuck run ends the row
    for (size_t k = 0; k < fds.size(); ++k)
      if ((fds[k].revents & POLLIN) && !step(*owner[k])) --live;
  }
  return ok;
}

// The proactive rows' thread: one for the whole run (each thread that
// uses the co-processor asynchronously holds a pool of its own).
class Worker {
 public:
  Worker() : t_([this] { Loop(); }) {}
  ~Worker() {
    Post(nullptr);
    t_.join();
  }
  // Runs |fn| on the worker and returns when it is done; nullptr stops it.
  void Post(std::function<void()> fn) {
    std::unique_lock<std::mutex> lock(mu_);
    fn_ = std::move(fn);
    stop_ = !fn_;
    pending_ = true;
    cv_.notify_all();
    cv_.wait(lock, [this] { return !pending_ || stop_; });
  }

 private:
  void Loop() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return pending_; });
      if (stop_) return;
      fn_();
      pending_ = false;
      cv_.notify_all();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::function<void()> fn_;
  bool pending_ = false, stop_ = false;
  std::thread t_;
};
Worker *g_worker = nullptr;

void Run(benchmark::State &st, Alg alg, Mode mode, int njobs) {
  const char *cmd = mode == kEvent ? "use_event_mode" : "use_notified_mode";
  if (ENGINE_ctrl_cmd(g_engine, "use_ccp_all", 0, nullptr, nullptr, 0) != 1 ||
      ENGINE_ctrl_cmd(g_engine, cmd, 0, nullptr, nullptr, 0) != 1) {
    st.SkipWithError("mode command failed");
    return;
  }
  void (*poll_fn)() = nullptr;
  ASYNC_JOB *(*ready_fn)() = nullptr;
  bool ok = true;
  // Contexts are made, used and freed on one thread (a request's
  // asynchronous context belongs to the thread that made it).
  auto body = [&] {
    std::vector<Job> jobs(static_cast<size_t>(njobs));
    if (!SetUp(jobs, alg)) {
      TearDown(jobs);
      ok = false;
      return;
    }
    if (mode == kProactive &&
        (ENGINE_ctrl_cmd(g_engine, "do_proactive_poll_ccp_func", 0, &poll_fn, nullptr, 0) != 1 ||
         ENGINE_ctrl_cmd(g_engine, "get_ready_async_job_func", 0, &ready_fn, nullptr, 0) != 1)) {
      ok = false;
      return;
    }
    const uint64_t bells0 = g_machine.DevCounter(0, "doorbells");
    for (auto _ : st) {
      if (mode == kSync) {
        for (Job &j : jobs) ok = ok && OneOp(&j) == 1;
      } else {
        ok = ok && Round(jobs, mode == kProactive, poll_fn, ready_fn);
      }
      if (!ok) break;
    }
    const double ops = static_cast<double>(st.iterations()) * njobs;
    const uint64_t bells = g_machine.DevCounter(0, "doorbells") - bells0;
    st.counters["bells_per_op"] = ops > 0 ? static_cast<double>(bells) / ops : 0;
    TearDown(jobs);
  };
  if (mode == kProactive) g_worker->Post(body);
  else body();
  if (!ok) st.SkipWithError("an operation failed");
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations()) * njobs);
}

void Register() {
  const char *algs[] = {"sm4_cbc", "sm3"};
  const char *modes[] = {"sync", "notified", "event", "proactive"};
  for (int a = 0; a < 2; ++a) {
    benchmark::RegisterBenchmark((std::string("BM_eng_async_") + algs[a] + "/sync/64").c_str(),
                                 [a](benchmark::State &st) { Run(st, static_cast<Alg>(a), kSync, 64); })
        ->UseRealTime();
    for (int m = 1; m < 4; ++m)
      for (int n : {1, 8, 64})
        benchmark::RegisterBenchmark(
            (std::string("BM_eng_async_") + algs[a] + "/" + modes[m] + "/" + std::to_string(n)).c_str(),
            [a, m, n](benchmark::State &st) { Run(st, static_cast<Alg>(a), static_cast<Mode>(m), n); })
            ->UseRealTime();
  }
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> ops;
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &r : runs)
      if (auto it = r.counters.find("items_per_second"); it != r.counters.end())
        ops[r.benchmark_name()] = it->second.value;
    ConsoleReporter::ReportRuns(runs);
  }
};

std::string EnginesDir() {
  char exe[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return "engines";
  std::string p(exe, static_cast<size_t>(n));
  p = p.substr(0, p.rfind('/'));
  return p.substr(0, p.rfind('/')) + "/engines";
}

std::string MdevJson() {
  std::string j = R"({"cpu": {"hypervisor": false}, "module": {"present": true}, "devices": [)"
                  R"({"bdf": "0000:05:00.2", "driver": "qlx", "version": 5, "device": "0x14bc", "mdevs": [)";
  for (int i = 0; i < 4; ++i) {
    char m[160];
    std::snprintf(m, sizeof m, R"(%s{"uuid": "83b8f4f2-0000-0000-0000-0000000%02d%03d", "iommu_group": %d, "idx": %d, "use": 0})",
                  i ? ", " : "", 0, i, 20 + i, i);
    j += m;
  }
  return j + "]}]}";
}

}  // namespace

int main(int argc, char **argv) {
  qlx::bench::InitializeInterleaved(argc, argv);
  if (!g_machine.Start("bench_ossl_eng_async", MdevJson())) return 1;
  if (getenv("OPENSSL_ENGINES") == nullptr) setenv("OPENSSL_ENGINES", EnginesDir().c_str(), 1);
  g_engine = ENGINE_by_id("qlx");
  if (g_engine == nullptr || ENGINE_init(g_engine) != 1) {
    std::fprintf(stderr, "bench_ossl_eng_async: cannot load the qlx engine\n");
    g_machine.Stop();
    return 1;
  }
  Register();
  g_worker = new Worker;
  RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  auto get = [&](const std::string &n) {
    auto it = rep.ops.find(n + "_median");
    if (it != rep.ops.end()) return it->second;
    it = rep.ops.find(n);
    return it != rep.ops.end() ? it->second : 0.0;
  };
  std::printf("\nratios (64 jobs over 64 synchronous calls, 64-byte operations):\n");
  for (const char *alg : {"sm4_cbc", "sm3"}) {
    const std::string base = std::string("BM_eng_async_") + alg;
    for (const char *mode : {"notified", "event", "proactive"}) {
      const double x = get(base + "/" + mode + "/64/real_time"), y = get(base + "/sync/64/real_time");
      if (x > 0 && y > 0)
        std::printf("  %-36s / sync = %6.2fx  (%.0f op/s)\n", (base + "/" + mode + "/64").c_str(), x / y, x);
    }
  }
  delete g_worker;
  ENGINE_finish(g_engine);
  ENGINE_free(g_engine);
  benchmark::Shutdown();
  // The engine's library copy keeps its co-processor side until exit:
  // stop the machine last.
  g_machine.Stop();
  return 0;
}
