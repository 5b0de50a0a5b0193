// bench_ccp_sm4_gcm - the co-processor SM4-GCM's host-side cost on a
// simulated machine of its own (two version-5 co-processors, DMA-mapping
// mode 3) with the simulator's null engine on, so the figures are the
// library's work. Host time = the call less the time the thread spent in
// completion waits (ccp_wait_time_ns).
//
// Rows (16 KiB messages: key set once, per message IV, data, final):
//   BM_Sm4Ctr/16384        one synchronous SM4-CTR request: the reference
//   BM_GcmHost/16384       host path (SM4-CTR on the device, GHASH here)
//   BM_GcmDevice/16384     device path (the GCM engine)
//   BM_HostVsCtr/16384     the first two alternating, one call each per
//                          iteration, each call's host time kept
//   BM_GcryptSm4Gcm/16384  libgcrypt's SM4-GCM (software)
//   BM_OsslAesGcm/16384    OpenSSL's AES-128-GCM (software)
//   BM_GcmSingle           1,000 messages of 1 KiB, one call each
//   BM_GcmBurst            the same 1,000 in one batched call
// Afterwards the ratios the driver is held to are printed: host path /
// SM4-CTR host time (at most 1.3), batched / single messages per second
// (at least 4). Beside the first, the same ratio from BM_HostVsCtr's
// per-call medians: on a loaded machine the two rows above run seconds
// apart under different loads and a call now and then loses the
// processor (all of which counts as host time), so their means can move
// far; calls taken in turn and medians are much steadier there.
#include <benchmark/benchmark.h>
#include <gcrypt.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "bench/support/bench_machine.h"
#include "bench/support/sync_op.h"
#include "ccp/alg/sm4/ccp_sm4_gcm.h"
#include "ccp/ccp_doorbell.h"
#include "ccp/ccp_setup.h"
#include "qlx_ccp.h"
#include "qlx_sm4.h"

namespace {

qlx::bench::BenchMachine g_machine;
bool g_ready = false;
double g_ctr_ns = 0, g_host_ns = 0, g_single_mps = 0, g_burst_mps = 0, g_turns_ratio = 0;
const uint8_t kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
constexpr int kMessages = 1000;
constexpr size_t kSmall = 1024;

double PerOp(uint64_t ns, benchmark::State &st) {
  return static_cast<double>(ns) / static_cast<double>(st.iterations() > 0 ? st.iterations() : 1);
}

// Measures |body| per iteration: wall and host time counters.
template <typename F>
double Measure(benchmark::State &st, size_t bytes, F body) {
  int bad = 0;
  const uint64_t w0 = ccp_wait_time_ns(), t0 = qlx::bench::NowNs();
  for (auto _ : st) bad += body() != 0;
  const uint64_t t1 = qlx::bench::NowNs(), w1 = ccp_wait_time_ns();
  const double host = PerOp((t1 - t0) - (w1 - w0), st);
  st.counters["ns_per_op"] = PerOp(t1 - t0, st);
  st.counters["host_ns_per_op"] = host;
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(bytes));
  if (bad != 0) st.SkipWithError("a call failed");
  return host;
}

// A keyed encryption context on the device path, or on the host path
// (the co-processor's SM4-GCM capability hidden while the key is set).
bool Keyed(QLX_SM4_GCM_CTX *g, bool device) {
  ccp_crypto_alg_info *info = ccp_get_crypto_alg_info();
  if (info == nullptr) return false;
  const uint32_t saved = info->sm4_gcm;
  if (!device) info->sm4_gcm = 0;
  const uint8_t iv[12] = {9};
  const bool ok = qlx_ccp_sm4_gcm_ctrl(g, GCM_CTRL_INIT, 0, nullptr) == 0 &&
                  qlx_ccp_sm4_gcm_init_key(g, kKey, iv, 1) == 0 && g->ccp_gcm == (device ? 1u : 0u);
  info->sm4_gcm = saved;
  return ok;
}

int Seal(QLX_SM4_GCM_CTX *g, uint8_t *out, const uint8_t *in, size_t len, uint8_t iv[12]) {
  iv[0]++;
  if (qlx_ccp_sm4_gcm_init_key(g, nullptr, iv, 1) != 0) return -1;
  if (qlx_ccp_sm4_gcm_cipher(g, out, in, len) != static_cast<int>(len)) return -1;
  return qlx_ccp_sm4_gcm_cipher(g, nullptr, nullptr, 0);
}

void BM_Sm4Ctr(benchmark::State &st) {
  if (!g_ready) return st.SkipWithError("no co-processor");
  const size_t len = static_cast<size_t>(st.range(0));
  QLX_SM4_CIPHER_CTX c{};
  if (qlx_ccp_sm4_cipher_init(&c, kKey, QLX_CRYPTO_CIPHER_SM4_CTR, 1) != 0) return st.SkipWithError("init");
  std::vector<uint8_t> in(len, 7), out(len);
  uint8_t iv[16] = {};
  g_ctr_ns = Measure(st, len, [&] { return qlx_ccp_sm4_cipher_do_cipher(&c, out.data(), iv, in.data(), len); });
  (void)qlx_ccp_sm4_cipher_cleanup(&c);
}
BENCHMARK(BM_Sm4Ctr)->Arg(16384)->UseRealTime();

void Gcm(benchmark::State &st, bool device) {
  if (!g_ready) return st.SkipWithError("no co-processor");
  const size_t len = static_cast<size_t>(st.range(0));
  QLX_SM4_GCM_CTX g{};
  if (!Keyed(&g, device)) return st.SkipWithError("init");
  std::vector<uint8_t> in(len, 7), out(len);
  uint8_t iv[12] = {};
  const double ns = Measure(st, len, [&] { return Seal(&g, out.data(), in.data(), len, iv); });
  if (!device) g_host_ns = ns;
  (void)qlx_ccp_sm4_gcm_cleanup(&g);
}
void BM_GcmHost(benchmark::State &st) { Gcm(st, false); }
void BM_GcmDevice(benchmark::State &st) { Gcm(st, true); }
BENCHMARK(BM_GcmHost)->Arg(16384)->UseRealTime();
BENCHMARK(BM_GcmDevice)->Arg(16384)->UseRealTime();

// Host time of |body| (the call less its completion waits).
template <typename F>
uint64_t HostNs(F body, int *bad) {
  const uint64_t w0 = ccp_wait_time_ns(), t0 = qlx::bench::NowNs();
  *bad += body() != 0;
  const uint64_t t1 = qlx::bench::NowNs(), w1 = ccp_wait_time_ns();
  return (t1 - t0) - (w1 - w0);
}

uint64_t Median(std::vector<uint64_t> &v) {
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

void BM_HostVsCtr(benchmark::State &st) {
  if (!g_ready) return st.SkipWithError("no co-processor");
  const size_t len = static_cast<size_t>(st.range(0));
  QLX_SM4_CIPHER_CTX c{};
  if (qlx_ccp_sm4_cipher_init(&c, kKey, QLX_CRYPTO_CIPHER_SM4_CTR, 1) != 0) return st.SkipWithError("init");
  QLX_SM4_GCM_CTX g{};
  if (!Keyed(&g, false)) {
    (void)qlx_ccp_sm4_cipher_cleanup(&c);
    return st.SkipWithError("init");
  }
  std::vector<uint8_t> in(len, 7), out(len);
  uint8_t ctr_iv[16] = {}, gcm_iv[12] = {};
  std::vector<uint64_t> ctr, host;
  int bad = 0;
  for (auto _ : st) {
    ctr.push_back(HostNs([&] { return qlx_ccp_sm4_cipher_do_cipher(&c, out.data(), ctr_iv, in.data(), len); }, &bad));
    host.push_back(HostNs([&] { return Seal(&g, out.data(), in.data(), len, gcm_iv); }, &bad));
  }
  if (bad != 0) st.SkipWithError("a call failed");
  if (!ctr.empty()) {
    const double mc = static_cast<double>(Median(ctr)), mh = static_cast<double>(Median(host));
    st.counters["ctr_host_ns_median"] = mc;
    st.counters["gcm_host_ns_median"] = mh;
    if (mc > 0) g_turns_ratio = mh / mc;
  }
  (void)qlx_ccp_sm4_gcm_cleanup(&g);
  (void)qlx_ccp_sm4_cipher_cleanup(&c);
}
BENCHMARK(BM_HostVsCtr)->Arg(16384)->UseRealTime();

void BM_GcryptSm4Gcm(benchmark::State &st) {
  const size_t len = static_cast<size_t>(st.range(0));
  gcry_cipher_hd_t h;
  if (gcry_cipher_open(&h, GCRY_CIPHER_SM4, GCRY_CIPHER_MODE_GCM, 0) != 0 || gcry_cipher_setkey(h, kKey, 16) != 0)
    return st.SkipWithError("libgcrypt");
  std::vector<uint8_t> in(len, 7), out(len);
  uint8_t iv[12] = {}, tag[16];
  (void)Measure(st, len, [&] {
    iv[0]++;
    return static_cast<int>(gcry_cipher_setiv(h, iv, 12) != 0 ||
                            gcry_cipher_encrypt(h, out.data(), len, in.data(), len) != 0 ||
                            gcry_cipher_gettag(h, tag, 16) != 0);
  });
  gcry_cipher_close(h);
}
BENCHMARK(BM_GcryptSm4Gcm)->Arg(16384)->UseRealTime();

void BM_OsslAesGcm(benchmark::State &st) {
  const size_t len = static_cast<size_t>(st.range(0));
  EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
  if (c == nullptr || EVP_EncryptInit_ex(c, EVP_aes_128_gcm(), nullptr, kKey, nullptr) != 1)
    return st.SkipWithError("OpenSSL");
  std::vector<uint8_t> in(len, 7), out(len + 16);
  uint8_t iv[12] = {}, tag[16];
  (void)Measure(st, len, [&] {
    iv[0]++;
    int l = 0;
    return static_cast<int>(EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, iv) != 1 ||
                            EVP_EncryptUpdate(c, out.data(), &l, in.data(), static_cast<int>(len)) != 1 ||
                            EVP_EncryptFinal_ex(c, out.data() + l, &l) != 1 ||
                            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, tag) != 1);
  });
  EVP_CIPHER_CTX_free(c);
}
BENCHMARK(BM_OsslAesGcm)->Arg(16384)->UseRealTime();

struct Batch {
  std::vector<std::vector<uint8_t>> in, out, iv, tag;
  Batch() {
    for (int i = 0; i < kMessages; ++i) {
      in.emplace_back(kSmall, static_cast<uint8_t>(i));
      out.emplace_back(kSmall);
      iv.emplace_back(12, static_cast<uint8_t>(i));
      tag.emplace_back(16);
    }
  }
};

void BM_GcmSingle(benchmark::State &st) {
  if (!g_ready) return st.SkipWithError("no co-processor");
  QLX_SM4_GCM_CTX g{};
  if (!Keyed(&g, true)) return st.SkipWithError("init");
  Batch b;
  (void)Measure(st, kSmall * kMessages, [&] {
    int bad = 0;
    for (int i = 0; i < kMessages; ++i) bad += Seal(&g, b.out[i].data(), b.in[i].data(), kSmall, b.iv[i].data()) != 0;
    return bad;
  });
  g_single_mps = kMessages * st.iterations() / (st.counters["ns_per_op"] * st.iterations() / 1e9);
  st.counters["messages_per_s"] = g_single_mps;
  (void)qlx_ccp_sm4_gcm_cleanup(&g);
}
BENCHMARK(BM_GcmSingle)->UseRealTime();

void BM_GcmBurst(benchmark::State &st) {
  if (!g_ready) return st.SkipWithError("no co-processor");
  QLX_SM4_GCM_CTX g{};
  if (!Keyed(&g, true)) return st.SkipWithError("init");
  Batch b;
  std::vector<sm4_gcm_burst_req> reqs(kMessages);
  (void)Measure(st, kSmall * kMessages, [&] {
    for (int i = 0; i < kMessages; ++i) {
      sm4_gcm_burst_req &r = reqs[i];
      r = {};
      r.gctx = &g;
      r.req.iv = b.iv[i].data();
      r.req.in = b.in[i].data();
      r.req.out = b.out[i].data();
      r.req.len = kSmall;
      r.tag = b.tag[i].data();
    }
    return qlx_ccp_sm4_gcm_cipher_burst(reqs.data(), kMessages);
  });
  g_burst_mps = kMessages / (st.counters["ns_per_op"] / 1e9);
  st.counters["messages_per_s"] = g_burst_mps;
  (void)qlx_ccp_sm4_gcm_cleanup(&g);
}
BENCHMARK(BM_GcmBurst)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (g_machine.Start("bench_ccp_sm4_gcm", R"({"cpu": {"hypervisor": false}, "module": {"present": true}, "devices": [
      {"bdf": "0000:05:00.2", "driver": "qlx", "version": 5, "device": "0x14bc", "mdevs": [
        {"uuid": "83b8f4f2-0000-0000-0000-000000000001", "iommu_group": 20, "idx": 0, "use": 0}]},
      {"bdf": "0000:06:00.2", "driver": "qlx", "version": 5, "device": "0x14bc", "mdevs": [
        {"uuid": "83b8f4f2-0000-0000-0000-000000001001", "iommu_group": 36, "idx": 0, "use": 0}]}]})")) {
    g_ready = qlx_ccp_init(0) == 0 && qlx_ccp_state == 2 && g_machine.Server({"ctl", "ccp", "0", "null", "on"}) == 0 &&
              g_machine.Server({"ctl", "ccp", "1", "null", "on"}) == 0;
    if (!g_ready) std::fprintf(stderr, "bench_ccp_sm4_gcm: qlx_ccp_init failed\n");
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_ready) {
    if (g_ctr_ns > 0 && g_host_ns > 0)
      std::printf("host path / SM4-CTR host time, 16 KiB (target <= 1.3): %.2fx\n", g_host_ns / g_ctr_ns);
    if (g_turns_ratio > 0)
      std::printf("  the same from calls in turn, per-call medians (steadier when loaded): %.2fx\n", g_turns_ratio);
    if (g_single_mps > 0 && g_burst_mps > 0)
      std::printf("batched / single 1 KiB messages per second (target >= 4): %.2fx\n", g_burst_mps / g_single_mps);
    qlx_ccp_destroy();
  }
  g_machine.Stop();
  return 0;
}
