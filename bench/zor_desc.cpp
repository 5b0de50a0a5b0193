// bench_zor_desc - the PSP-engine descriptor builders writing the
// six-descriptor HMAC chains of 128 requests (24 KiB) into a DMA area (a
// PSP heap block taken once):
//   ChainsInline    the inline builder the batch families use
//   ChainsExported  the exported zor_fill_sm3_hmac_cmd_desc, one call per
//                   request
//   CopyPrebuilt    the reference: the same 24 KiB of prebuilt descriptors
//                   copied into the area
// Repetitions run in random interleaving (5 unless given); the ratios of
// the medians are printed at the end (target: at most 2.5x the copy).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "bench/support/bench_machine.h"
#include "bench/support/interleave.h"
#include "bench/support/median_keep.h"
#include "bench/support/psp_attach.h"
#include "foundation/dma_copy.h"
#include "lib/zor/zor_desc.h"
#include "psp/psp_heap.h"

namespace {

constexpr uint32_t kReqs = 128, kDescs = kReqs * ZOR_HMAC_CHAIN_DESCS;
qlx::bench::BenchMachine g_machine;

// Area: a 64-byte aligned PSP heap block for the 768 descriptors.
class Area {
 public:
  Area() : blk_(psp_mem_alloc(sizeof(ccp_desc) * kDescs + 64)) {
    if (blk_ != nullptr) d_ = reinterpret_cast<ccp_desc *>((reinterpret_cast<uint64_t>(blk_) + 63) & ~63ull);
  }
  ~Area() {
    if (blk_ != nullptr) (void)psp_mem_free(blk_);
  }
  Area(const Area &) = delete;
  Area &operator=(const Area &) = delete;
  ccp_desc *d() const { return d_; }

 private:
  void *blk_;
  ccp_desc *d_ = nullptr;
};

void ChainsInline(benchmark::State &st) {
  Area a;
  if (a.d() == nullptr) return st.SkipWithError("no DMA memory");
  for (auto _ : st) {
    for (uint32_t i = 0; i < kReqs; ++i)
      qlx::zor::desc::HmacChain(a.d() + ZOR_HMAC_CHAIN_DESCS * i, true, 1024 + i, i + 1 == kReqs);
    benchmark::ClobberMemory();
  }
}

void ChainsExported(benchmark::State &st) {
  Area a;
  if (a.d() == nullptr) return st.SkipWithError("no DMA memory");
  for (auto _ : st) {
    for (uint32_t i = 0; i < kReqs; ++i)
      (void)zor_fill_sm3_hmac_cmd_desc(a.d() + ZOR_HMAC_CHAIN_DESCS * i, ZOR_HMAC_CHAIN_DESCS, 1024 + i,
                                       i + 1 == kReqs);
    benchmark::ClobberMemory();
  }
}

void CopyPrebuilt(benchmark::State &st) {
  Area a;
  if (a.d() == nullptr) return st.SkipWithError("no DMA memory");
  std::vector<ccp_desc> pre(kDescs);
  for (uint32_t i = 0; i < kReqs; ++i)
    qlx::zor::desc::HmacChain(pre.data() + ZOR_HMAC_CHAIN_DESCS * i, true, 1024 + i, i + 1 == kReqs);
  for (auto _ : st) {
    qlx_dma_memcpy(a.d(), pre.data(), sizeof(ccp_desc) * kDescs);
    benchmark::ClobberMemory();
  }
}

}  // namespace

BENCHMARK(ChainsInline);
BENCHMARK(ChainsExported);
BENCHMARK(CopyPrebuilt);

int main(int argc, char **argv) {
  qlx::bench::InitializeInterleavedRepeated(argc, argv, 5);
  if (!g_machine.Start("bench_zor_desc", R"({"cpu": {"hypervisor": false}, "psp": {"fw_build": 2400}})")) return 1;
  int rc = 0;
  if (!qlx::bench::PspCreate()) {
    std::fprintf(stderr, "bench_zor_desc: no PSP state\n");
    rc = 1;
  } else {
    qlx::bench::MedianKeep rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    const double copy = rep.Ns("CopyPrebuilt");
    if (copy > 0) {
      std::printf("HMAC chains of 128 requests, inline builders / copying 24 KiB prebuilt = %.2f (target <= 2.5)\n",
                  rep.Ns("ChainsInline") / copy);
      std::printf("HMAC chains of 128 requests, exported builder / copying 24 KiB prebuilt = %.2f\n",
                  rep.Ns("ChainsExported") / copy);
    }
  }
  qlx::bench::PspRelease();
  benchmark::Shutdown();
  g_machine.Stop();
  return rc;
}
