// bench_zor_sym - the one-shot symmetric batch (0x1110, general form, SM4
// CBC with its descriptor chain) against null firmware (every command
// answers 0 and leaves the data as sent), in offset mode (/1) and legacy
// mode (/0), for 128 requests of 16 B, 1 KiB and 64 KiB (the second
// argument):
//   Sym128      zor_sym_crypt_batch of the 128 requests in one call
//   SymFloor    its floor: per slice (as many requests as one DMA block
//               holds) the command's DMA blocks taken (offset mode: one
//               buffer of the command's size; legacy mode: one for each of
//               the command's areas, as the format has them), the data
//               copied in, one null command, the data copied out and the
//               blocks released (the release wipes them)
//   SymSingles  the 128 requests of 16 B in 128 calls of one request
// and the rows of bench/zor_sym/keyed.cpp (crypt with a derived or a
// wrapped key, the envelope) and bench/zor_sym/stream.cpp (streaming
// update), each with its floor.
// Repetitions run in random interleaving (5 unless given); the medians give
// the ratios printed at the end: Sym128 / SymFloor for 1 KiB (target
// <= 1.25; 16 B and 64 KiB reported), each keyed and streaming row / its
// floor (target <= 1.25) and Sym128 / SymSingles for 16 B (target <= 0.05).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/support/interleave.h"
#include "bench/support/median_keep.h"
#include "bench/support/null_fw_run.h"
#include "bench/zor_sym/floor.h"
#include "foundation/dma_copy.h"
#include "qlx_zor_frame.h"
#include "qlx_zor_sym.h"

namespace {

using namespace qlx::bench::zorsym;

void Mode(benchmark::State &st) { set_zor_cmd_mode(static_cast<int>(st.range(0))); }

struct Reqs {
  std::vector<std::vector<uint8_t>> src, dst, ivs;
  std::vector<zor_sym_crypt_req> r;
  explicit Reqs(size_t n) : src(kReqs, std::vector<uint8_t>(n, 1)), dst(kReqs, std::vector<uint8_t>(n)),
                            ivs(kReqs, std::vector<uint8_t>(16)), r(kReqs) {}
  void Reset() {
    for (uint32_t i = 0; i < kReqs; ++i) {
      zor_sym_crypt_req &q = r[i];
      memset(&q, 0, sizeof q);
      q.key_id = 0x82000001;
      q.padding = ZOR_PADDING_NONE;
      q.crypt_mode = 0x402;
      q.iv = ivs[i].data();
      q.src_data = src[i].data();
      q.src_len = static_cast<uint32_t>(src[i].size());
      q.dest_data = dst[i].data();
      q.dest_len = static_cast<uint32_t>(dst[i].size());
    }
  }
};

void Sym128(benchmark::State &st) {
  Mode(st);
  Reqs q(static_cast<size_t>(st.range(1)));
  for (auto _ : st) {
    q.Reset();
    if (zor_sym_crypt_batch(q.r.data(), kReqs) != 0) st.SkipWithError("crypt failed");
  }
}

void SymSingles(benchmark::State &st) {
  Mode(st);
  Reqs q(static_cast<size_t>(st.range(1)));
  for (auto _ : st) {
    q.Reset();
    for (uint32_t i = 0; i < kReqs; ++i)
      if (zor_sym_crypt_batch(&q.r[i], 1) != 0) st.SkipWithError("crypt failed");
  }
}

// SymTotal: the command's parameter bytes for |c| requests of |n| bytes,
// the format's own in both modes (head, entries, data, and in offset mode
// the IVs and the chain of three descriptors a request with its
// alignment; legacy mode counts the data too).
uint64_t SymTotal(bool offset, size_t n, uint32_t c) {
  const uint64_t d = (n & ~size_t{15}) + 16;
  return 128 + 64ull * c + d * c + (offset ? 16ull * c + 32 + ChainBytes(3 * c) : 0);
}

void SymFloor(benchmark::State &st) {
  Mode(st);
  const bool offset = st.range(0) != 0;
  const size_t n = static_cast<size_t>(st.range(1)), d = (n & ~size_t{15}) + 16;
  const auto total = [&](uint32_t c) { return SymTotal(offset, n, c); };
  const uint32_t per = Slice(total);
  FloorCommand cmd(offset);
  Reqs q(n);
  q.Reset();
  for (auto _ : st) {
    for (uint32_t first = 0; first < kReqs; first += per) {
      const uint32_t k = std::min(per, kReqs - first);
      // Areas: entries, data, IVs, the chain.
      const std::vector<uint64_t> sizes = {64ull * k + 32, d * k + 32, 16ull * k + 32, 96ull * k + 512};
      const bool ok = cmd.Run(
          0x1110, CmdBytes(total(k)), sizes,
          [&](uint8_t *const *a) {
            for (uint32_t i = 0; i < k; ++i) qlx_dma_memcpy(a[1] + d * i, q.src[first + i].data(), n);
          },
          [&](const uint8_t *const *a) {
            for (uint32_t i = 0; i < k; ++i) {
              qlx_dma_memcpy(q.dst[first + i].data(), a[1] + d * i, n);
              qlx_dma_memcpy(q.ivs[first + i].data(), a[2] + 16 * i, 16);
            }
          });
      if (!ok) return st.SkipWithError("dispatch failed");
    }
    benchmark::ClobberMemory();
  }
}

}  // namespace

BENCHMARK(Sym128)->ArgsProduct({{1, 0}, {16, 1024, 65536}});
BENCHMARK(SymFloor)->ArgsProduct({{1, 0}, {16, 1024, 65536}});
BENCHMARK(SymSingles)->ArgsProduct({{1, 0}, {16}});

int main(int argc, char **argv) {
  qlx::bench::InitializeInterleavedRepeated(argc, argv, 5);
  qlx::bench::MedianKeep keep;
  return qlx::bench::RunOnNullFirmware("bench_zor_sym", keep, [&](const qlx::bench::MedianKeep &rep) {
    for (const char *m : {"1", "0"}) {
      const std::string mode = *m == '1' ? "offset" : "legacy";
      auto ns = [&](const char *name, const char *size) { return rep.Ns(std::string(name) + "/" + m + "/" + size); };
      for (const char *size : {"16", "1024", "65536"})
        if (ns("SymFloor", size) > 0)
          std::printf("%s: zor_sym_crypt_batch 128 x %s B / floor = %.2f (%s%.0f ns / %.0f ns)\n", mode.c_str(), size,
                      ns("Sym128", size) / ns("SymFloor", size), std::string(size) == "1024" ? "target <= 1.25; " : "",
                      ns("Sym128", size), ns("SymFloor", size));
      struct Row {
        const char *row, *call, *size;
      };
      for (const Row &r : {Row{"Kdf", "zor_sym_crypt_with_kdf_batch", "1 KiB"},
                           Row{"Enc", "zor_sym_crypt_with_enckey_batch", "1 KiB"},
                           Row{"Env", "zor_encrypt_envelope_batch", "1 KiB"},
                           Row{"Update", "zor_sym_crypt_update_batch", "4 KiB"}}) {
        const double got = rep.Ns(std::string(r.row) + "128/" + m), floor = rep.Ns(std::string(r.row) + "Floor/" + m);
        if (floor > 0)
          std::printf("%s: %s 128 x %s / floor = %.2f (target <= 1.25; %.0f ns / %.0f ns)\n", mode.c_str(), r.call,
                      r.size, got / floor, got, floor);
      }
      if (ns("SymSingles", "16") > 0)
        std::printf("%s: 128 x 16 B in one call / 128 one-request calls = %.3f (target <= 0.05; %.0f ns / %.0f ns)\n",
                    mode.c_str(), ns("Sym128", "16") / ns("SymSingles", "16"), ns("Sym128", "16"),
                    ns("SymSingles", "16"));
    }
  });
}
