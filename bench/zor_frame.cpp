// bench_zor_frame - the key-management command frame's host cost against
// null firmware (every command answers 0 and does nothing), in offset and
// legacy mode:
//   Batch128/M   a counted-form command of 128 44-byte key-authorisation
//                records (sub-command 0x1127): frame sizing, DMA buffer,
//                records in, dispatch, records back, release
//   Backup64K/M  zor_key_backup of a 64 KiB image (sub-command 0x100D)
//   Ref.../M     the reference of each, measured in the same run: the same
//                bytes copied in and out of a DMA buffer taken beforehand
//                (two copies) around one null psp_dispatch_cmd
// The transport has no wait counter of its own, so both sides are whole
// call times and both contain one dispatch. The ratios printed at the end
// are frame call / reference (target <= 1.5), from the medians when run
// with --benchmark_repetitions. M: 1 offset, 0 legacy.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench/support/bench_machine.h"
#include "foundation/dma_copy.h"
#include "lib/zor/frame.h"
#include "psp/psp_cmd.h"
#include "psp/psp_heap.h"
#include "psp/psp_lock.h"
#include "qlx_zor.h"
#include "tests/support/psp_attach.h"

namespace {

constexpr uint32_t kRecords = 128, kRecord = 44, kImage = 64 * 1024;
qlx::bench::BenchMachine g_machine;
std::map<std::string, double> g_ns;

// One counted-form command of |n| records, built with the frame.
int Batch(uint8_t *recs, uint32_t n) {
  qlx::zor::ZorCmd c("bench_batch");
  const uint64_t len = 16 + uint64_t{n} * kRecord;
  if (c.Alloc(len, ZOR_SUB_CHECK_KEYAUTH_BATCH, 16) != 0) return -10;
  qlx::zor::Put32(c.buf() + 12, n);
  qlx_dma_memcpy(c.buf() + 16, recs, n * kRecord);
  uint32_t st = 0;
  const int r = c.Dispatch(&st);
  if (r == 0) qlx_dma_memcpy(recs, c.buf() + 16, n * kRecord);
  return r;
}

void Batch128(benchmark::State &st) {
  set_zor_cmd_mode(static_cast<int>(st.range(0)));
  std::vector<uint8_t> recs(kRecords * kRecord, 1);
  for (auto _ : st)
    if (Batch(recs.data(), kRecords) != 0) st.SkipWithError("batch failed");
}

void Backup64K(benchmark::State &st) {
  set_zor_cmd_mode(static_cast<int>(st.range(0)));
  zor_auth_info sys{};
  sys.type = ZOR_AUTH_SYSTEM;
  std::vector<uint8_t> img(kImage);
  for (auto _ : st) {
    uint32_t len = kImage;
    if (zor_key_backup(&sys, 0, nullptr, 0, nullptr, nullptr, img.data(), &len) != 0)
      st.SkipWithError("backup failed");
  }
}

// Reference: |bytes| copied into a ready DMA buffer and back out around
// one null dispatch of the same sub-command.
void Reference(benchmark::State &st, uint32_t sub, size_t bytes) {
  set_zor_cmd_mode(static_cast<int>(st.range(0)));
  void *blk = psp_mem_alloc(bytes + 4096 + 64);
  if (blk == nullptr) {
    st.SkipWithError("no DMA memory");
    return;
  }
  auto *buf = reinterpret_cast<uint8_t *>((reinterpret_cast<uint64_t>(blk) + 63) & ~63ull);
  const uint32_t size = static_cast<uint32_t>(bytes + 4096);
  const uint32_t head[3] = {size, size, sub};
  std::vector<uint8_t> data(bytes, 1);
  const uint64_t pa = psp_cmdbuf_addr_virt2phy(reinterpret_cast<uint64_t>(buf));
  const uint32_t id = cmd_is_offset_mode() ? 0x128 : 0x120;
  for (auto _ : st) {
    memcpy(buf, head, sizeof head);
    qlx_dma_memcpy(buf + 128, data.data(), bytes);
    uint32_t s = 0;
    if (psp_dispatch_cmd(id, pa, &s, 0) != 0) st.SkipWithError("dispatch failed");
    qlx_dma_memcpy(data.data(), buf + 128, bytes);
  }
  (void)psp_mem_free(blk);
}
void RefBatch128(benchmark::State &st) { Reference(st, ZOR_SUB_CHECK_KEYAUTH_BATCH, kRecords * kRecord); }
void RefBackup64K(benchmark::State &st) { Reference(st, ZOR_SUB_KEY_BACKUP, kImage); }

class Keep : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    // The median of repetitions when there are any, else the one run.
    for (const Run &r : runs) {
      const std::string name = r.run_name.str();
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") g_ns[name] = r.GetAdjustedRealTime();
      if (r.run_type == Run::RT_Iteration && r.iterations != 0 && r.repetitions <= 1) g_ns[name] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

BENCHMARK(RefBatch128)->Arg(1)->Arg(0);
BENCHMARK(Batch128)->Arg(1)->Arg(0);
BENCHMARK(RefBackup64K)->Arg(1)->Arg(0);
BENCHMARK(Backup64K)->Arg(1)->Arg(0);

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (!g_machine.Start("bench_zor_frame", R"({"cpu": {"hypervisor": false}, "psp": {"fw_build": 2400, "null_fw": true}})"))
    return 1;
  int rc = 0;
  {
    qlx::test::PspAttach att;
    std::string e = att.Create();
    if (e.empty()) e = att.Transport(2400, true);
    if (!e.empty()) {
      std::fprintf(stderr, "bench_zor_frame: %s\n", e.c_str());
      rc = 1;
    } else {
      Keep rep;
      benchmark::RunSpecifiedBenchmarks(&rep);
      for (const char *name : {"Batch128", "Backup64K"})
        for (const char *mode : {"1", "0"}) {
          const std::string op = std::string(name) + "/" + mode, ref = "Ref" + op;
          if (g_ns.count(op) && g_ns.count(ref) && g_ns[ref] > 0)
            std::printf("ratio: %s (%s mode) / reference (two copies + one null dispatch) = %.2f (target <= 1.5; %.0f ns / %.0f ns)\n",
                        name, mode[0] == '1' ? "offset" : "legacy", g_ns[op] / g_ns[ref], g_ns[op], g_ns[ref]);
        }
    }
  }
  benchmark::Shutdown();
  g_machine.Stop();
  return rc;
}
