// bench_ccp_sm2 - the co-processor SM2 driver's host cost, in one run.
//
// Part 1 (Google Benchmark, no machine): the key derivation of encryption
// and decryption (ccp_sm2_kdf_and_xor_c2 over 4 KiB) beside the
// single-stream SM3 row (qlx_avx_sm3_update over 4 KiB), as bytes per
// second; the report prints the ratio (the KDF hashes 64 bytes per 32 bytes
// of output, so one stream tops out at 0.5; the KDF runs eight blocks on
// the vector lanes at once and goes beyond).
//
// Part 2 (report): on a simulated machine of its own, first with the kernel
// ccp driver (queue mode) and then with mediated devices (slot mode), for
// 1, 2, 4 and 8 threads: host nanoseconds (call time less the completion
// waits, ccp_wait_time_ns) per synchronous sign, verify and pass-through
// operation (the bench_ccp_sync sequence) and the ratio of
// each SM2 call to the pass-through at the same thread count, with heap
// allocations per call (must be 0). The simulator's engine is switched to
// the null engine when the simulator offers it ("ctl ccp N null on"), so
// the figures are host cost plus the simulator's turnaround; without it
// they include the simulator's EC arithmetic (said in the output). Then
// encryption and decryption of 32 B and 4 KiB, one thread, beside
// OpenSSL's SM2 (EVP) in the same run (real engine: the results are
// checked).
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/alloc_count.h"
#include "bench/support/bench_machine.h"
#include "bench/support/sync_op.h"
#include "ccp/alg/sm2/ccp_sm2.h"
#include "ccp/ccp_doorbell.h"
#include "qlx_ccp.h"
#include "platform/machine_profile.h"
#include "qlx_sm3.h"

namespace {

constexpr size_t kKdfLen = 4096;

void BM_Kdf(benchmark::State &state) {
  std::vector<uint8_t> m(kKdfLen, 0x5A), c(kKdfLen);
  uint8_t z[68], t[32];
  RAND_bytes(z, 64);
  for (auto _ : state) {
    ccp_sm2_kdf_and_xor_c2(c.data(), m.data(), kKdfLen, z, t);
    benchmark::DoNotOptimize(c.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kKdfLen));
}
BENCHMARK(BM_Kdf);

void BM_AvxSm3(benchmark::State &state) {
  std::vector<uint8_t> m(kKdfLen, 0x5A);
  uint8_t md[32];
  for (auto _ : state) {
    sm3_ctx_t s;
    qlx_avx_sm3_init(&s);
    qlx_avx_sm3_update(&s, m.data(), kKdfLen);
    qlx_avx_sm3_final(&s, md);
    benchmark::DoNotOptimize(md);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kKdfLen));
}
BENCHMARK(BM_AvxSm3);

// Captures the two rates for the ratio line.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &r : runs) {
      auto it = r.counters.find("bytes_per_second");
      if (it == r.counters.end()) continue;
      if (r.benchmark_name() == "BM_Kdf") kdf = it->second.value;
      if (r.benchmark_name() == "BM_AvxSm3") sm3 = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double kdf = 0, sm3 = 0;
};

struct Key {
  uint8_t d[32], pub[64];
  EVP_PKEY *pkey = nullptr;
  Key() {
    pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    BIGNUM *priv = nullptr;
    EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_PRIV_KEY, &priv);
    BN_bn2binpad(priv, d, 32);
    BN_free(priv);
    uint8_t enc[65];
    size_t n = 64;
    EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_PUB_KEY, enc, sizeof enc, &n);
    std::memcpy(pub, enc + 1, 64);
  }
  ~Key() { EVP_PKEY_free(pkey); }
};

enum class Op { kSign, kVerify, kPass };

struct Tally {
  uint64_t ns = 0, wait_ns = 0, ops = 0, fails = 0, allocs = 0;
};

void Worker(Op op, int iters, const Key &key, Tally *t) {
  QLX_SM2_AKCIPHER_CTX ctx;
  std::memset(&ctx, 0, sizeof ctx);
  std::memcpy(ctx.d_key, key.d, 32);
  std::memcpy(ctx.e_key, key.pub, 64);
  if (qlx_ccp_sm2_akcipher_init(&ctx) != 0) {
    t->fails++;
    return;
  }
  uint8_t e[32] = {1}, sig[64];
  size_t n = 64;
  auto *buf = static_cast<uint8_t *>(mem_pool_dma_alloc(4096));
  if (qlx_ccp_sm2_akcipher_sign(&ctx, e, 32, sig, &n) != 0 || buf == nullptr) t->fails++;
  const uint64_t a0 = qlx::bench::AllocCount();
  qlx::bench::AllocCountOn();
  const uint64_t w0 = ccp_wait_time_ns();
  const uint64_t t0 = qlx::bench::NowNs();
  for (int i = 0; i < iters; ++i) {
    int rc = 0;
    if (op == Op::kSign) rc = qlx_ccp_sm2_akcipher_sign(&ctx, e, 32, sig, &n);
    else if (op == Op::kVerify) rc = qlx_ccp_sm2_akcipher_verify(&ctx, e, 32, sig, 64);
    else if (buf != nullptr) rc = qlx::bench::SyncPassThrough(buf, buf + 2048, 64);
    t->fails += rc != 0 && rc != -74;
  }
  t->ns += qlx::bench::NowNs() - t0;
  t->wait_ns += ccp_wait_time_ns() - w0;
  qlx::bench::AllocCountOff();
  t->allocs += qlx::bench::AllocCount() - a0;
  t->ops += static_cast<uint64_t>(iters);
  if (buf != nullptr) mem_pool_dma_free(buf);
  (void)qlx_ccp_sm2_akcipher_cleanup(&ctx);
}

// Host nanoseconds per call (call time less the completion waits),
// averaged over the threads.
double PerOp(Op op, int threads, const Key &key, uint64_t *allocs, uint64_t *fails) {
  std::vector<Tally> ts(static_cast<size_t>(threads));
  std::vector<std::thread> th;
  for (int i = 0; i < threads; ++i) th.emplace_back(Worker, op, 400, std::cref(key), &ts[static_cast<size_t>(i)]);
  for (auto &t : th) t.join();
  double sum = 0;
  for (const Tally &t : ts) {
    sum += t.ops ? static_cast<double>(t.ns - t.wait_ns) / static_cast<double>(t.ops) : 0;
    *allocs += t.allocs;
    *fails += t.fails;
  }
  return sum / threads;
}

bool NullEngine(qlx::bench::BenchMachine &m, bool on) {
  bool ok = true;
  for (const char *dev : {"0", "1"})
    ok = m.Server({"ctl", "ccp", dev, "null", on ? "on" : "off"}) == 0 && ok;
  return ok;
}

void SyncReport(const char *mode, const std::string &json) {
  qlx::bench::BenchMachine m;
  const bool started = m.Start("bench_ccp_sm2", json);
  qlx::plat::ResetProfileForTest();  // the seam reads the new root
  if (!started || qlx_ccp_init(0) != 0) {
    std::printf("%s: no machine\n", mode);
    m.Stop();
    return;
  }
  Key key;
  const bool null = NullEngine(m, true);
  std::printf("\n%s mode (%s): host ns per call (call less waits), ratio to the pass-through operation\n", mode,
              null ? "null engine" : "no null engine in this simulator: includes its EC arithmetic");
  std::printf("threads   pass-through   sign (ratio)       verify (ratio)     allocs  failures\n");
  for (int threads : {1, 2, 4, 8}) {
    uint64_t allocs = 0, fails = 0;
    const double pt = PerOp(Op::kPass, threads, key, &allocs, &fails);
    const double s = PerOp(Op::kSign, threads, key, &allocs, &fails);
    const double v = PerOp(Op::kVerify, threads, key, &allocs, &fails);
    std::printf("%7d   %12.0f   %8.0f (%5.2f)   %8.0f (%5.2f)   %6llu  %llu\n", threads, pt, s, s / pt, v, v / pt,
                static_cast<unsigned long long>(allocs), static_cast<unsigned long long>(fails));
  }
  if (null) (void)NullEngine(m, false);
  qlx_ccp_destroy();
  m.Stop();
}

double OsslEncPerOp(const Key &key, size_t len, bool dec) {
  std::vector<uint8_t> msg(len, 0x11), ct(len + 200), back(len + 200);
  EVP_PKEY_CTX *c = EVP_PKEY_CTX_new(key.pkey, nullptr);
  size_t n = ct.size();
  EVP_PKEY_encrypt_init(c);
  EVP_PKEY_encrypt(c, ct.data(), &n, msg.data(), len);
  const size_t ctlen = n;
  EVP_PKEY_decrypt_init(c);
  const int iters = 200;
  const uint64_t t0 = qlx::bench::NowNs();
  for (int i = 0; i < iters; ++i) {
    if (dec) {
      size_t m = back.size();
      EVP_PKEY_decrypt(c, back.data(), &m, ct.data(), ctlen);
    } else {
      EVP_PKEY_encrypt_init(c);
      size_t m = ct.size();
      EVP_PKEY_encrypt(c, ct.data(), &m, msg.data(), len);
    }
  }
  const uint64_t t1 = qlx::bench::NowNs();
  EVP_PKEY_CTX_free(c);
  return static_cast<double>(t1 - t0) / iters;
}

void EncReport() {
  qlx::bench::BenchMachine m;
  if (!m.Start("bench_ccp_sm2", R"({"cpu": {"hypervisor": false}, "module": {"present": true}, "devices": [
    {"bdf": "0000:05:00.2", "driver": "ccp", "ccp_node": 0, "version": 5, "device": "0x14b9"}]})")) {
    m.Stop();
    return;
  }
  qlx::plat::ResetProfileForTest();
  if (qlx_ccp_init(0) != 0) {
    m.Stop();
    return;
  }
  Key key;
  QLX_SM2_AKCIPHER_CTX ctx;
  std::memset(&ctx, 0, sizeof ctx);
  std::memcpy(ctx.d_key, key.d, 32);
  std::memcpy(ctx.e_key, key.pub, 64);
  if (qlx_ccp_sm2_akcipher_init(&ctx) != 0) return;
  std::printf("\nencryption / decryption, one thread, us per call (co-processor on the simulator, OpenSSL)\n");
  for (size_t len : {size_t{32}, size_t{4096}}) {
    std::vector<uint8_t> msg(len, 0x22), ct(len + 96), back(len);
    size_t n = 0;
    int bad = 0;
    const int iters = 200;
    uint64_t t0 = qlx::bench::NowNs();
    for (int i = 0; i < iters; ++i) bad += qlx_ccp_sm2_akcipher_encrypt(&ctx, msg.data(), len, ct.data(), &n) != 0;
    const double enc = static_cast<double>(qlx::bench::NowNs() - t0) / iters;
    t0 = qlx::bench::NowNs();
    for (int i = 0; i < iters; ++i) bad += qlx_ccp_sm2_akcipher_decrypt(&ctx, ct.data(), ct.size(), back.data(), &n) != 0;
    const double dec = static_cast<double>(qlx::bench::NowNs() - t0) / iters;
    bad += back != msg;
    std::printf("%5zu B  encrypt %8.1f (OpenSSL %8.1f)  decrypt %8.1f (OpenSSL %8.1f)%s\n", len, enc / 1000,
                OsslEncPerOp(key, len, false) / 1000, dec / 1000, OsslEncPerOp(key, len, true) / 1000,
                bad ? "  FAILED" : "");
  }
  (void)qlx_ccp_sm2_akcipher_cleanup(&ctx);
  qlx_ccp_destroy();
  m.Stop();
}

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!qlx::bench::AllocCounterWorks()) {
    std::fprintf(stderr, "bench_ccp_sm2: the allocation counter does not see malloc\n");
    return 1;
  }
  RateReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  benchmark::Shutdown();
  if (rep.sm3 > 0) std::printf("\nKDF output / single-stream SM3 rate: %.2f (target 0.4)\n", rep.kdf / rep.sm3);
  SyncReport("queue", R"({"cpu": {"hypervisor": false}, "module": {"present": true}, "devices": [
    {"bdf": "0000:05:00.2", "driver": "ccp", "ccp_node": 0, "version": 5, "device": "0x14b9"},
    {"bdf": "0000:06:00.2", "driver": "ccp", "ccp_node": 1, "version": 5, "device": "0x14b9"}]})");
  std::string mdev = R"({"cpu": {"hypervisor": false}, "module": {"present": true}, "devices": [)";
  for (int d = 0; d < 2; ++d) {
    mdev += std::string(d ? ", " : "") + R"({"bdf": "0000:0)" + std::to_string(5 + d) +
            R"(:00.2", "driver": "qlx", "version": 5, "device": "0x14bc", "mdevs": [{"uuid": "83b8f4f2-0000-0000-0000-00000000000)" +
            std::to_string(d) + R"(", "iommu_group": )" + std::to_string(20 + d) + R"(, "idx": 0, "use": 0}]})";
  }
  SyncReport("slot", mdev + "]}");
  EncReport();
  return 0;
}
