// bench_frontend - the balanced SM2/SM3/SM4 interface against the software
// engines called directly: a child process per balance policy (the policy
// is read once per process), each on a simulated machine of its own (one
// version-6 co-processor).
//
//   policy 2 (software only): every request takes the forced path;
//   policy 0 (both engines), idle on software: the bench thread's columns
//     prefer software and their probe interval is set out of reach, so the
//     figures are the dispatch's own cost on the idle path.
//
// Rows (per policy): BM_Sm4Ctr/{direct,front}/{64,16384},
// BM_Sm3/{direct,front}/{64,16384} (init, update, final per operation),
// BM_Sm2Sign/{direct,front}. Both sides of a pair do the same work: the
// same engine entry, one context per run reused for every call, the same
// 64-byte aligned input and output buffers, one untimed operation on the
// fresh context before the loop (the front-end SM3 context makes its
// software state on its first update, the direct one in its init; that
// first operation is the context's set-up, not a per-call cost).
//
// Repetitions are short and interleaved (bench/support/interleave.h):
// unless given on the command line, --benchmark_repetitions=9 and
// --benchmark_min_time=0.05. Rounds run every row once in random order, so
// a front row and its direct row of one round saw the same machine load.
// Afterwards each child prints per pair the ratio front/direct of the
// median throughputs, the median (and range) of the per-round ratios, the
// ratio of the two fastest rounds (on a loaded machine the round least
// disturbed by other work; the front end's own cost shows best there) and
// the heap allocations per call counted after that first operation.
// Targets for policy 2: SM4-CTR and SM3 >= 0.97 at 16 KiB and >= 0.85 at
// 64 bytes, SM2 sign >= 0.97, no allocation per call.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench/support/alloc_count.h"
#include "bench/support/bench_machine.h"
#include "bench/support/interleave.h"
#include "frontend/lb/lb_balance.h"
#include "qlx_ccp.h"
#include "qlx_config.h"
#include "qlx_sm2.h"
#include "qlx_sm3.h"
#include "qlx_sm4.h"
#include "qlx_sm_frontend.h"

namespace {

int g_policy = 2;
const uint8_t kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
constexpr size_t kMaxLen = 16384;
// The data both sides of a pair read and write.
alignas(64) uint8_t g_in[kMaxLen];
alignas(64) uint8_t g_out[kMaxLen];

// Per row (function/args): operations per second of each round, and the
// allocations and calls counted.
struct RowFigures {
  std::vector<double> rate;  // indexed by round
  double allocs = 0;
  double calls = 0;
};
std::map<std::string, RowFigures> g_rows;

// The bench thread's columns prefer software and never start a probe
// cycle (policy 0 only; under policy 2 nothing reads them).
void IdleOnSoftware() {
  lb_thread_data_t *blk = qlx_lb_get_thread_lb_data();
  if (blk == nullptr) return;
  for (int c = 0; c < QLX_LB_COLUMNS; ++c) {
    blk->algo[c].accel_method = QLX_ACCEL_SW;
    (void)qlx_lb_set_probe_interval(c, ~uint64_t{0});
  }
}

// Operations per second (for the ratios) and heap allocations per call.
void Record(benchmark::State &st, uint64_t allocs) {
  st.counters["ops"] = benchmark::Counter(static_cast<double>(st.iterations()), benchmark::Counter::kIsRate);
  st.counters["allocs"] = static_cast<double>(allocs);
  st.counters["allocs_per_op"] =
      static_cast<double>(allocs) / static_cast<double>(st.iterations() > 0 ? st.iterations() : 1);
}

int Sm4Call(QLX_SM4_CIPHER_CTX *c, bool front, uint8_t *iv, size_t len) {
  return front ? qlx_sm4_cipher_do_cipher(c, g_out, iv, g_in, len)
               : qlx_sw_sm4_cipher_do_cipher(c, g_out, iv, g_in, len);
}

void BM_Sm4Ctr(benchmark::State &st, bool front) {
  const size_t len = static_cast<size_t>(st.range(0));
  QLX_SM4_CIPHER_CTX c{};
  const int r = front ? qlx_sm4_cipher_init(&c, kKey, QLX_CRYPTO_CIPHER_SM4_CTR, 1)
                      : qlx_sw_sm4_cipher_init(&c, kKey, QLX_CRYPTO_CIPHER_SM4_CTR, 1);
  if (r != 0) return st.SkipWithError("init");
  IdleOnSoftware();
  uint8_t iv[16] = {};
  int bad = Sm4Call(&c, front, iv, len) != 0;
  qlx::bench::AllocCountOn();
  const uint64_t a0 = qlx::bench::AllocCount();
  for (auto _ : st) bad += Sm4Call(&c, front, iv, len) != 0;
  const uint64_t a1 = qlx::bench::AllocCount();
  qlx::bench::AllocCountOff();
  Record(st, a1 - a0);
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * len));
  if (bad != 0) st.SkipWithError("do_cipher failed");
  (void)(front ? qlx_sm4_cipher_cleanup(&c) : qlx_sw_sm4_cipher_cleanup(&c));
}

// One whole digest: init, update, final.
int Sm3Digest(QLX_SM3_DIGEST_CTX *c, bool front, size_t len, uint8_t md[32]) {
  if (front)
    return qlx_sm3_digest_init(c) != 0 || qlx_sm3_digest_update(c, g_in, len) != 0 || qlx_sm3_digest_final(c, md) != 0;
  return qlx_sw_sm3_digest_init(c) != 0 || qlx_sw_sm3_digest_update(c, g_in, len) != 0 ||
         qlx_sw_sm3_digest_final(c, md) != 0;
}

void BM_Sm3(benchmark::State &st, bool front) {
  const size_t len = static_cast<size_t>(st.range(0));
  uint8_t md[32];
  QLX_SM3_DIGEST_CTX c{};
  if ((front ? qlx_sm3_digest_init(&c) : qlx_sw_sm3_digest_init(&c)) != 0) return st.SkipWithError("init");
  IdleOnSoftware();
  int bad = Sm3Digest(&c, front, len, md);
  qlx::bench::AllocCountOn();
  const uint64_t a0 = qlx::bench::AllocCount();
  for (auto _ : st) bad += Sm3Digest(&c, front, len, md);
  const uint64_t a1 = qlx::bench::AllocCount();
  qlx::bench::AllocCountOff();
  Record(st, a1 - a0);
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * len));
  if (bad != 0) st.SkipWithError("digest failed");
  (void)(front ? qlx_sm3_digest_cleanup(&c) : qlx_sw_sm3_digest_cleanup(&c));
}

void BM_Sm2Sign(benchmark::State &st, bool front) {
  QLX_SM2_AKCIPHER_CTX c{};
  if (qlx_sm2_gen_keypair(&c) != 0) return st.SkipWithError("key");
  if ((front ? qlx_sm2_akcipher_init(&c) : qlx_sw_sm2_akcipher_init(&c)) != 0) return st.SkipWithError("init");
  IdleOnSoftware();
  uint8_t e[32] = {9}, sig[64];
  size_t n = 64;
  auto sign = [&] {
    return (front ? qlx_sm2_akcipher_sign(&c, e, 32, sig, &n) : qlx_sw_sm2_akcipher_sign(&c, e, 32, sig, &n)) != 0;
  };
  int bad = sign();
  qlx::bench::AllocCountOn();
  const uint64_t a0 = qlx::bench::AllocCount();
  for (auto _ : st) bad += sign();
  const uint64_t a1 = qlx::bench::AllocCount();
  qlx::bench::AllocCountOff();
  Record(st, a1 - a0);
  if (bad != 0) st.SkipWithError("sign failed");
  (void)(front ? qlx_sm2_akcipher_cleanup(&c) : qlx_sw_sm2_akcipher_cleanup(&c));
}

BENCHMARK_CAPTURE(BM_Sm4Ctr, direct, false)->Arg(64)->Arg(16384);
BENCHMARK_CAPTURE(BM_Sm4Ctr, front, true)->Arg(64)->Arg(16384);
BENCHMARK_CAPTURE(BM_Sm3, direct, false)->Arg(64)->Arg(16384);
BENCHMARK_CAPTURE(BM_Sm3, front, true)->Arg(64)->Arg(16384);
BENCHMARK_CAPTURE(BM_Sm2Sign, direct, false);
BENCHMARK_CAPTURE(BM_Sm2Sign, front, true);

// Collects each round's operations per second of every row.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      auto ops = r.counters.find("ops"), allocs = r.counters.find("allocs");
      if (ops == r.counters.end() || allocs == r.counters.end()) continue;
      std::string row = r.run_name.function_name;
      if (!r.run_name.args.empty()) row += "/" + r.run_name.args;
      RowFigures &f = g_rows[row];
      const size_t round = r.repetition_index > 0 ? static_cast<size_t>(r.repetition_index) : 0;
      if (f.rate.size() <= round) f.rate.resize(round + 1, 0.0);
      f.rate[round] = ops->second.value;
      f.allocs += allocs->second.value;
      f.calls += static_cast<double>(r.iterations);
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

double Median(std::vector<double> v) {
  v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return x <= 0; }), v.end());
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t m = v.size() / 2;
  return v.size() % 2 != 0 ? v[m] : (v[m - 1] + v[m]) / 2;
}

void Ratio(const char *what, const std::string &front, const std::string &direct, double target) {
  const RowFigures &f = g_rows[front], &d = g_rows[direct];
  const double mf = Median(f.rate), md = Median(d.rate);
  if (mf <= 0 || md <= 0) {
    std::printf("  %-16s n/a\n", what);
    return;
  }
  // Rounds where both rows ran: the two saw the same load.
  std::vector<double> per_round;
  for (size_t i = 0; i < f.rate.size() && i < d.rate.size(); ++i)
    if (f.rate[i] > 0 && d.rate[i] > 0) per_round.push_back(f.rate[i] / d.rate[i]);
  const auto [lo, hi] = std::minmax_element(per_round.begin(), per_round.end());
  // The fastest round of each row: the least disturbed by other work.
  const double best = *std::max_element(f.rate.begin(), f.rate.end()) / *std::max_element(d.rate.begin(), d.rate.end());
  std::printf("  %-16s %.3f  rounds: median %.3f in %.3f..%.3f (%zu), best/best %.3f  (target %s%.2f)  "
              "front allocs/call %.2g\n",
              what, mf / md, Median(per_round), per_round.empty() ? 0.0 : *lo, per_round.empty() ? 0.0 : *hi,
              per_round.size(), best, g_policy == 2 ? ">= " : "report, policy 2 ", target,
              f.calls > 0 ? f.allocs / f.calls : 0.0);
}

int RunPolicy(int policy) {
  g_policy = policy;
  std::memset(g_in, 7, sizeof g_in);
  qlx::bench::BenchMachine machine;
  if (!machine.Start("bench_frontend",
                     R"({"cpu": {"hypervisor": false}, "module": {"present": true}, "devices": [)"
                     R"({"bdf": "0000:05:00.2", "driver": "ccp", "ccp_node": 0, "version": 6, "device": "0x14b9"}]})"))
    return 1;
  const char *root = std::getenv("QLX_SIM_ROOT");
  {
    std::ofstream(std::string(root) + "/etc/qlx_config")
        << R"({"balance_policy":")" << (policy == 2 ? "cis" : "auto") << R"("})";
  }
  chmod((std::string(root) + "/etc/qlx_config").c_str(), 0600);
  if (qlx_config_file_parse() != 0 || get_qlx_balance_policy() != policy || qlx_ccp_init(0) != 0) {
    std::fprintf(stderr, "bench_frontend: set-up for policy %d failed\n", policy);
    machine.Stop();
    return 1;
  }
  std::printf("== policy %d%s ==\n", policy, policy == 0 ? " (idle on software)" : "");
  if (!qlx::bench::AllocCounterWorks()) std::printf("  (allocation counter inactive)\n");
  RateReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  std::printf("front/direct throughput, policy %d: ratio of medians, per-round ratios\n", policy);
  Ratio("SM4-CTR 16 KiB", "BM_Sm4Ctr/front/16384", "BM_Sm4Ctr/direct/16384", 0.97);
  Ratio("SM4-CTR 64 B", "BM_Sm4Ctr/front/64", "BM_Sm4Ctr/direct/64", 0.85);
  Ratio("SM3 16 KiB", "BM_Sm3/front/16384", "BM_Sm3/direct/16384", 0.97);
  Ratio("SM3 64 B", "BM_Sm3/front/64", "BM_Sm3/direct/64", 0.85);
  Ratio("SM2 sign", "BM_Sm2Sign/front", "BM_Sm2Sign/direct", 0.97);
  std::fflush(stdout);
  qlx_ccp_destroy();
  machine.Stop();
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  // Defaults first: a flag given on the command line comes later and wins.
  static char reps[] = "--benchmark_repetitions=9";
  static char min_time[] = "--benchmark_min_time=0.05";
  std::vector<char *> args{argv[0], reps, min_time};
  args.insert(args.end(), argv + 1, argv + argc);
  qlx::bench::InitializeInterleaved(static_cast<int>(args.size()), args.data());
  int rc = 0;
  for (int policy : {2, 0}) {
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid < 0) return 1;
    if (pid == 0) _exit(RunPolicy(policy));
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) rc = 1;
  }
  return rc;
}
