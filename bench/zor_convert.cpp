// bench_zor_convert - key encryption conversion against null firmware
// (every command answers 0 and leaves the records as sent), offset mode:
//   Convert128      zor_key_encrypt_convert_batch of 128 requests of 1 KiB
//                   (one command): checks, planning, DMA buffer, records
//                   and data in, dispatch, outputs back, release
//   RefConvert128   the reference in the same run: the same data copied
//                   into a DMA buffer taken beforehand and back out (two
//                   copies) around one null psp_dispatch_cmd
//   FloorConvert128 the memory work a conversion cannot leave out (the
//                   data and the caller's output buffer copied in, one null
//                   command, the outputs copied back, the command area
//                   wiped as its release does) on a buffer taken beforehand
//   Interleaved128  the conversion and the reference alternating in one
//                   loop, each round timed on its own: minimum, 10th
//                   percentile and median of both and their ratios (a
//                   loaded machine slows some rounds of either; the low
//                   percentiles of the two see the same machine)
//   Plan/N          the planning step alone for N = 16, 64, 128 requests
//                   (the splitter's size estimate; linear: ns per request
//                   about constant)
// The ratio printed at the end is Convert128 / RefConvert128 (target <=
// 1.5), from the medians when run with --benchmark_repetitions, the
// floor's ratio to the same reference, then the interleaved ratios,
// beside the planning cost per request for each N.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench/support/bench_machine.h"
#include "bench/support/psp_attach.h"
#include "foundation/dma_copy.h"
#include "lib/zor/zor_convert.h"
#include "psp/psp_cmd.h"
#include "psp/psp_heap.h"
#include "psp/psp_lock.h"

namespace {

constexpr uint32_t kReqs = 128, kData = 1024;
qlx::bench::BenchMachine g_machine;
std::map<std::string, double> g_ns;
struct Pct {
  size_t pct;
  double conv, ref;
};
std::vector<Pct> g_interleaved;

struct Batch {
  std::vector<std::vector<uint8_t>> in, out;
  std::vector<zor_key_convert_req> reqs;
  explicit Batch(uint32_t n) : in(n, std::vector<uint8_t>(kData, 1)), out(n, std::vector<uint8_t>(kData)), reqs(n) {
    for (uint32_t i = 0; i < n; ++i) {
      zor_key_convert_req &r = reqs[i];
      memset(&r, 0, sizeof r);
      r.from.key = 0x82000001;
      r.from.crypt_mode = r.to.crypt_mode = 0x401;
      r.from.data = in[i].data();
      r.from.data_len = kData;
      r.to.key = 0x02000001;
      r.to.data = out[i].data();
    }
  }
  void Reset() {
    for (auto &r : reqs) r.to.data_len = kData;
  }
};

void Convert128(benchmark::State &st) {
  set_zor_cmd_mode(1);
  Batch b(kReqs);
  for (auto _ : st) {
    b.Reset();
    if (zor_key_encrypt_convert_batch(b.reqs.data(), kReqs) != 0) st.SkipWithError("conversion failed");
  }
}

// A DMA buffer taken once (64-byte aligned) for the hand-made rounds
// below; Send writes a conversion head of |size| bytes and dispatches one
// null command with it.
class DmaArea {
 public:
  explicit DmaArea(size_t bytes) : blk_(psp_mem_alloc(bytes + 64)) {
    if (blk_ == nullptr) return;
    buf_ = reinterpret_cast<uint8_t *>((reinterpret_cast<uint64_t>(blk_) + 63) & ~63ull);
    pa_ = psp_cmdbuf_addr_virt2phy(reinterpret_cast<uint64_t>(buf_));
  }
  ~DmaArea() {
    if (blk_ != nullptr) (void)psp_mem_free(blk_);
  }
  DmaArea(const DmaArea &) = delete;
  DmaArea &operator=(const DmaArea &) = delete;
  bool ok() const { return blk_ != nullptr; }
  uint8_t *buf() const { return buf_; }
  bool Send(size_t size) {
    const uint32_t head[3] = {static_cast<uint32_t>(size), static_cast<uint32_t>(size),
                              ZOR_SUB_KEY_ENCRYPT_CONVERT_BATCH};
    memcpy(buf_, head, sizeof head);
    uint32_t s = 0;
    return psp_dispatch_cmd(0x128, pa_, &s, 0) == 0;
  }

 private:
  void *blk_;
  uint8_t *buf_ = nullptr;
  uint64_t pa_ = 0;
};

// Reference: one round is the data in, one null command, the data out.
class Reference {
 public:
  static constexpr size_t kBytes = size_t{kReqs} * kData;
  Reference() : area_(2 * kBytes + 4096), in_(kBytes, 1), out_(kBytes) {}
  bool ok() const { return area_.ok(); }
  bool Round() {
    qlx_dma_memcpy(area_.buf() + 4096, in_.data(), kBytes);
    const bool sent = area_.Send(2 * kBytes + 4096);
    qlx_dma_memcpy(out_.data(), area_.buf() + 4096 + kBytes, kBytes);
    return sent;
  }

 private:
  DmaArea area_;
  std::vector<uint8_t> in_, out_;
};

// Floor: the memory work a conversion cannot leave out, laid out as the
// command's sub-buffers (1 KiB + 32 per side and request, in turn): each
// request's input and the caller's output buffer copied in (the format
// hands the firmware the output buffer as the caller left it), one null
// command, each output copied back, and the whole command area wiped as
// its release does. No record, check or allocation.
class Floor {
 public:
  static constexpr size_t kSub = kData + 32, kRecs = 40 + 2 * 88 * kReqs + 64;
  static constexpr size_t kBytes = kRecs + 2 * kSub * kReqs;
  Floor() : area_(kBytes), b_(kReqs) {}
  bool ok() const { return area_.ok(); }
  bool Round() {
    uint8_t *d = area_.buf() + kRecs;
    for (uint32_t i = 0; i < kReqs; ++i, d += 2 * kSub) {
      qlx_dma_memcpy(d, b_.in[i].data(), kData);
      qlx_dma_memcpy(d + kSub, b_.out[i].data(), kData);
    }
    const bool sent = area_.Send(kBytes);
    d = area_.buf() + kRecs;
    for (uint32_t i = 0; i < kReqs; ++i, d += 2 * kSub) qlx_dma_memcpy(b_.out[i].data(), d + kSub, kData);
    memset(area_.buf(), 0, kBytes);
    return sent;
  }

 private:
  DmaArea area_;
  Batch b_;
};

// Rounds of |R| (Reference or Floor) on a buffer taken beforehand.
template <typename R>
void Rounds(benchmark::State &st) {
  set_zor_cmd_mode(1);
  R r;
  if (!r.ok()) {
    st.SkipWithError("no DMA memory");
    return;
  }
  for (auto _ : st)
    if (!r.Round()) st.SkipWithError("dispatch failed");
}
void RefConvert128(benchmark::State &st) { Rounds<Reference>(st); }
void FloorConvert128(benchmark::State &st) { Rounds<Floor>(st); }

uint64_t NowNs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

void Interleaved128(benchmark::State &st) {
  set_zor_cmd_mode(1);
  Batch b(kReqs);
  Reference ref;
  if (!ref.ok()) {
    st.SkipWithError("no DMA memory");
    return;
  }
  std::vector<uint64_t> conv, refs;
  for (auto _ : st) {
    const uint64_t t0 = NowNs();
    b.Reset();
    if (zor_key_encrypt_convert_batch(b.reqs.data(), kReqs) != 0) st.SkipWithError("conversion failed");
    const uint64_t t1 = NowNs();
    if (!ref.Round()) st.SkipWithError("dispatch failed");
    const uint64_t t2 = NowNs();
    conv.push_back(t1 - t0);
    refs.push_back(t2 - t1);
  }
  if (conv.empty()) return;
  std::sort(conv.begin(), conv.end());
  std::sort(refs.begin(), refs.end());
  auto at = [](const std::vector<uint64_t> &v, size_t pct) { return static_cast<double>(v[(v.size() - 1) * pct / 100]); };
  g_interleaved.clear();  // the last repetition's
  for (size_t pct : {size_t{0}, size_t{10}, size_t{50}})
    g_interleaved.push_back({pct, at(conv, pct), at(refs, pct)});
}

void Plan(benchmark::State &st) {
  set_zor_cmd_mode(1);
  const uint32_t n = static_cast<uint32_t>(st.range(0));
  Batch b(n);
  zor_batch_param p;
  for (auto _ : st) {
    qlx::zor::zor_batch_param_init(&p);
    benchmark::DoNotOptimize(qlx::zor::ConvertPlan(&p, b.reqs.data(), n));
  }
}

class Keep : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &r : runs) {
      const std::string name = r.run_name.str();
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") g_ns[name] = r.GetAdjustedRealTime();
      if (r.run_type == Run::RT_Iteration && r.iterations != 0 && r.repetitions <= 1) g_ns[name] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

BENCHMARK(RefConvert128);
BENCHMARK(FloorConvert128);
BENCHMARK(Convert128);
BENCHMARK(Interleaved128)->Iterations(5000);
BENCHMARK(Plan)->Arg(16)->Arg(64)->Arg(128);

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (!g_machine.Start("bench_zor_convert",
                       R"({"cpu": {"hypervisor": false}, "psp": {"fw_build": 2400, "null_fw": true}})"))
    return 1;
  int rc = 0;
  if (!qlx::bench::PspCreate() || !qlx::bench::PspTransport(2400)) {
    std::fprintf(stderr, "bench_zor_convert: no PSP state\n");
    rc = 1;
  } else {
    Keep rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    if (g_ns.count("Convert128") && g_ns["RefConvert128"] > 0)
      std::printf("ratio: Convert128 / reference (two copies + one null dispatch) = %.2f (target <= 1.5; %.0f ns / %.0f ns)\n",
                  g_ns["Convert128"] / g_ns["RefConvert128"], g_ns["Convert128"], g_ns["RefConvert128"]);
    if (g_ns.count("FloorConvert128") && g_ns.count("RefConvert128") && g_ns["RefConvert128"] > 0)
      std::printf("floor: the copies, null command and wipe the format and the release require / reference = %.2f "
                  "(%.0f ns / %.0f ns)\n",
                  g_ns["FloorConvert128"] / g_ns["RefConvert128"], g_ns["FloorConvert128"], g_ns["RefConvert128"]);
    if (g_ns.count("FloorConvert128") && g_ns.count("Convert128") && g_ns["FloorConvert128"] > 0)
      std::printf("Convert128 / floor = %.2f (what checks, records and the allocation add)\n",
                  g_ns["Convert128"] / g_ns["FloorConvert128"]);
    for (const Pct &p : g_interleaved)
      std::printf("interleaved: %s conversion %.0f ns, reference %.0f ns, ratio %.2f (target <= 1.5)\n",
                  p.pct == 0 ? "minimum" : p.pct == 10 ? "10th percentile" : "median", p.conv, p.ref, p.conv / p.ref);
    for (int n : {16, 64, 128}) {
      const std::string k = "Plan/" + std::to_string(n);
      if (g_ns.count(k)) std::printf("planning: %d requests %.0f ns, %.1f ns per request (linear: about constant)\n", n, g_ns[k], g_ns[k] / n);
    }
  }
  qlx::bench::PspRelease();
  benchmark::Shutdown();
  g_machine.Stop();
  return rc;
}
