// bench_tpm_mu - marshalling and unmarshalling a full TPML_PCR_SELECTION
// (16 selections of 4 bytes) and a full TPML_DIGEST (8 digests of 64 bytes)
// with the library's TPM2_MU_* beside libtss2's Tss2_MU_* in the same run.
// The ratios printed at the end are library time / libtss2 time (target
// <= 1.2 each).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#ifdef QLX_HAVE_TSS2_MU
#include <tss2/tss2_mu.h>

#include "qlx_export.h"
namespace ours {
#include "psp/tpm/tpm_mu.h"
}

namespace {

// Nanoseconds per iteration by benchmark name, filled by Keep during the run and read by main
// afterwards.
std::map<std::string, double> g_ns;

// A template because the library's and libtss2's structures are distinct types with the same field
// names; both sides thus marshal identical values.
template <typename Sel, typename Dig>
void Fill(Sel *s, Dig *d) {
  std::memset(s, 0, sizeof *s);
  std::memset(d, 0, sizeof *d);
  s->count = 16;
  for (int i = 0; i < 16; ++i) {
    s->pcrSelections[i].hash = static_cast<uint16_t>(0x000B + i);
    s->pcrSelections[i].sizeofSelect = 4;
    // Runs through 0 to 63 over the whole list, so every select byte is different.
    for (int k = 0; k < 4; ++k) s->pcrSelections[i].pcrSelect[k] = static_cast<uint8_t>(i * 4 + k);
  }
  d->count = 8;
  for (int i = 0; i < 8; ++i) {
    d->digests[i].size = 64;
    for (int k = 0; k < 64; ++k) d->digests[i].buffer[k] = static_cast<uint8_t>(i + k);
  }
}

// The four benchmarks share one shape: fill once outside the timed loop, then marshal and
// unmarshal in each iteration. The digest list is filled here only because Fill takes both.
void OursSelection(benchmark::State &st) {
  ours::TPML_PCR_SELECTION s, back;
  ours::TPML_DIGEST d;
  Fill(&s, &d);
  uint8_t buf[512];
  for (auto _ : st) {
    // Both offsets restart at 0 in each iteration. Marshalling advances off to the encoded length,
    // which then bounds the unmarshalling: 4 + 16 * (2 + 1 + 4) = 116 bytes for this list.
    size_t off = 0, in = 0;
    ours::TPM2_MU_TPML_PCR_SELECTION_Marshal(&s, buf, sizeof buf, &off);
    ours::TPM2_MU_TPML_PCR_SELECTION_Unmarshal(buf, off, &in, &back);
    // Makes the result count as used, so the compiler cannot discard the work being timed.
    benchmark::DoNotOptimize(back);
  }
}

void Tss2Selection(benchmark::State &st) {
  TPML_PCR_SELECTION s, back;
  TPML_DIGEST d;
  Fill(&s, &d);
  uint8_t buf[512];
  for (auto _ : st) {
    size_t off = 0, in = 0;
    Tss2_MU_TPML_PCR_SELECTION_Marshal(&s, buf, sizeof buf, &off);
    Tss2_MU_TPML_PCR_SELECTION_Unmarshal(buf, off, &in, &back);
    benchmark::DoNotOptimize(back);
  }
}

void OursDigest(benchmark::State &st) {
  ours::TPML_PCR_SELECTION s;
  ours::TPML_DIGEST d, back;
  Fill(&s, &d);
  // The full digest list encodes to 4 + 8 * (2 + 64) = 532 bytes, more than the 512 that suffice
  // for the selections.
  uint8_t buf[1024];
  for (auto _ : st) {
    size_t off = 0, in = 0;
    ours::TPM2_MU_TPML_DIGEST_Marshal(&d, buf, sizeof buf, &off);
    ours::TPM2_MU_TPML_DIGEST_Unmarshal(buf, off, &in, &back);
    benchmark::DoNotOptimize(back);
  }
}

void Tss2Digest(benchmark::State &st) {
  TPML_PCR_SELECTION s;
  TPML_DIGEST d, back;
  Fill(&s, &d);
  uint8_t buf[1024];
  for (auto _ : st) {
    size_t off = 0, in = 0;
    Tss2_MU_TPML_DIGEST_Marshal(&d, buf, sizeof buf, &off);
    Tss2_MU_TPML_DIGEST_Unmarshal(buf, off, &in, &back);
    benchmark::DoNotOptimize(back);
  }
}

// Records the adjusted real time of plain runs and skips aggregates such as means and medians.
// With repetitions that share a name, the last one reported stays. The base class still prints the
// usual table.
class Keep : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &r : runs)
      if (r.run_type == Run::RT_Iteration && r.iterations > 0) g_ns[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

BENCHMARK(Tss2Selection);
BENCHMARK(OursSelection);
BENCHMARK(Tss2Digest);
BENCHMARK(OursDigest);

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  Keep rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  benchmark::Shutdown();
  for (const char *n : {"Selection", "Digest"}) {
    // The names are put together from prefix and suffix, "Ours" + "Digest" for instance, so they
    // must match the registered functions. Indexing the map yields 0 for a benchmark that a filter
    // left out, and the test on t then avoids dividing by it.
    const double o = g_ns[std::string("Ours") + n], t = g_ns[std::string("Tss2") + n];
    if (t > 0)
      std::printf("ratio: TPML_%s marshal+unmarshal, library / libtss2 = %.2f (target <= 1.2; %.1f ns / %.1f ns)\n",
                  std::strcmp(n, "Selection") == 0 ? "PCR_SELECTION" : "DIGEST", o / t, o, t);
  }
  return 0;
}

#else

// Built when QLX_HAVE_TSS2_MU is not defined; it exits with 0, so a missing libtss2 does not count
// as a failure.
int main() {
  std::printf("bench_tpm_mu: libtss2 (tss2-mu) is not installed; nothing to compare with\n");
  return 0;
}

#endif
