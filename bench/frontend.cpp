// bench_frontend - the balanced SM2/SM3/SM4 interface against the software
// engines called directly, in one run: a child process per balance policy
// (the policy is read once per process), each on a simulated machine of its
// own (one version-6 co-processor).
//
//   policy 2 (software only): every request takes the forced path;
//   policy 0 (both engines), idle on software: the bench thread's columns
//     prefer software and their probe interval is set out of reach, so the
//     figures are the dispatch's own cost on the idle path.
//
// Rows (per policy): BM_Sm4Ctr/{direct,front}/{64,16384},
// BM_Sm3/{direct,front}/{64,16384} (init, update, final per operation),
// BM_Sm2Sign/{direct,front}. Front rows count heap allocations per call
// after the first init of the thread (allocs_per_op). Afterwards each
// child prints front/direct throughput ratios; targets for policy 2:
// SM4-CTR and SM3 >= 0.97 at 16 KiB and >= 0.85 at 64 bytes, SM2 sign
// >= 0.97, no allocation per call.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench/support/alloc_count.h"
#include "bench/support/bench_machine.h"
#include "frontend/lb/lb_balance.h"
#include "qlx_ccp.h"
#include "qlx_config.h"
#include "qlx_sm2.h"
#include "qlx_sm3.h"
#include "qlx_sm4.h"
#include "qlx_sm_frontend.h"

namespace {

int g_policy = 2;
std::map<std::string, double> g_rate;  // row -> operations per second
const uint8_t kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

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
  st.counters["allocs_per_op"] =
      static_cast<double>(allocs) / static_cast<double>(st.iterations() > 0 ? st.iterations() : 1);
}

void BM_Sm4Ctr(benchmark::State &st, bool front) {
  const size_t len = static_cast<size_t>(st.range(0));
  QLX_SM4_CIPHER_CTX c{};
  const int r = front ? qlx_sm4_cipher_init(&c, kKey, QLX_CRYPTO_CIPHER_SM4_CTR, 1)
                      : qlx_sw_sm4_cipher_init(&c, kKey, QLX_CRYPTO_CIPHER_SM4_CTR, 1);
  if (r != 0) return st.SkipWithError("init");
  IdleOnSoftware();
  std::vector<uint8_t> in(len, 7), out(len);
  uint8_t iv[16] = {};
  int bad = 0;
  qlx::bench::AllocCountOn();
  const uint64_t a0 = qlx::bench::AllocCount();
  for (auto _ : st)
    bad += (front ? qlx_sm4_cipher_do_cipher(&c, out.data(), iv, in.data(), len)
                  : qlx_sw_sm4_cipher_do_cipher(&c, out.data(), iv, in.data(), len)) != 0;
  const uint64_t a1 = qlx::bench::AllocCount();
  qlx::bench::AllocCountOff();
  Record(st, a1 - a0);
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * len));
  if (bad != 0) st.SkipWithError("do_cipher failed");
  (void)(front ? qlx_sm4_cipher_cleanup(&c) : qlx_sw_sm4_cipher_cleanup(&c));
}

void BM_Sm3(benchmark::State &st, bool front) {
  const size_t len = static_cast<size_t>(st.range(0));
  std::vector<uint8_t> in(len, 5);
  uint8_t md[32];
  QLX_SM3_DIGEST_CTX c{};
  if ((front ? qlx_sm3_digest_init(&c) : qlx_sw_sm3_digest_init(&c)) != 0) return st.SkipWithError("init");
  IdleOnSoftware();
  int bad = 0;
  qlx::bench::AllocCountOn();
  const uint64_t a0 = qlx::bench::AllocCount();
  for (auto _ : st) {
    if (front)
      bad += qlx_sm3_digest_init(&c) != 0 || qlx_sm3_digest_update(&c, in.data(), len) != 0 ||
             qlx_sm3_digest_final(&c, md) != 0;
    else
      bad += qlx_sw_sm3_digest_init(&c) != 0 || qlx_sw_sm3_digest_update(&c, in.data(), len) != 0 ||
             qlx_sw_sm3_digest_final(&c, md) != 0;
  }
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
  size_t n = 0;
  int bad = 0;
  qlx::bench::AllocCountOn();
  const uint64_t a0 = qlx::bench::AllocCount();
  for (auto _ : st)
    bad += (front ? qlx_sm2_akcipher_sign(&c, e, 32, sig, &n) : qlx_sw_sm2_akcipher_sign(&c, e, 32, sig, &n)) != 0;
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

// Collects operations per second of every row for the ratios.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &r : runs) {
      auto it = r.counters.find("ops");
      if (it != r.counters.end()) g_rate[r.benchmark_name()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

void Ratio(const char *what, const std::string &front, const std::string &direct, double target) {
  const double f = g_rate[front], d = g_rate[direct];
  if (f <= 0 || d <= 0) {
    std::printf("  %-24s n/a\n", what);
    return;
  }
  std::printf("  %-24s %.3f (target %s%.2f)\n", what, f / d, g_policy == 2 ? ">= " : "report, policy 2 ", target);
}

int RunPolicy(int policy) {
  g_policy = policy;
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
  std::printf("front/direct throughput, policy %d:\n", policy);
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
  benchmark::Initialize(&argc, argv);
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
