// bench_zor_sym - the one-shot symmetric batch (0x1110, general form, SM4
// CBC with its descriptor chain) against null firmware (every command
// answers 0 and leaves the data as sent), in offset mode (/1) and legacy
// mode (/0), for 128 requests of 16 B, 1 KiB and 64 KiB (the second
// argument):
//   Sym128      zor_sym_crypt_batch of the 128 requests in one call
//   SymFloor    its floor: per slice (as many requests as one DMA block
//               holds) the data copied in (offset mode: into a DMA buffer
//               taken beforehand, of the command's size; legacy mode: a DMA
//               block taken for each of the command's areas, as the format
//               has them), one null
//               command, the data copied out and the areas wiped as the
//               release wipes them
//   SymSingles  the 128 requests of 16 B in 128 calls of one request
// Repetitions run in random interleaving (5 unless given); the medians give
// the ratios printed at the end: Sym128 / SymFloor for 1 KiB (target
// <= 1.25; 16 B and 64 KiB reported) and Sym128 / SymSingles for 16 B
// (target <= 0.05).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/support/interleave.h"
#include "bench/support/median_keep.h"
#include "bench/support/null_fw_run.h"
#include "foundation/dma_copy.h"
#include "psp/psp_cmd.h"
#include "psp/psp_heap.h"
#include "psp/psp_lock.h"
#include "qlx_zor_frame.h"
#include "qlx_zor_sym.h"

namespace {

constexpr uint32_t kReqs = 128;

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

// Slice: how many requests of |n| bytes one command holds (the general
// form's size: head, entries, data, IVs, a chain of three descriptors a
// request and its alignment in offset mode).
// CmdBytes: the command buffer's size for |c| such requests, the format's
// own in both modes (the chain's area aligned to its power of two in
// offset mode; legacy mode counts the data too).
uint64_t CmdBytes(bool offset, size_t n, uint32_t c) {
  const uint64_t d = (n & ~size_t{15}) + 16, m = 3ull * c;
  const uint64_t total =
      128 + 64ull * c + d * c + (offset ? 16ull * c + 32 * m + 32 + (2ull << (get_logarithm(static_cast<uint32_t>(m)) + 6)) : 0);
  return total <= 4096 ? 4096 : (total + 15) & ~15ull;
}
uint32_t Slice(bool offset, size_t n) {
  uint32_t k = kReqs;
  while (k > 1 && CmdBytes(offset, n, k) + 32 > get_max_mem_alloc_size()) --k;
  return k;
}

void SymFloor(benchmark::State &st) {
  Mode(st);
  const bool offset = st.range(0) != 0;
  const size_t n = static_cast<size_t>(st.range(1)), d = (n & ~size_t{15}) + 16;
  const uint32_t per = Slice(offset, n);
  const size_t bytes = CmdBytes(offset, n, per);
  void *blk = psp_mem_alloc(bytes + 32);
  if (blk == nullptr) return st.SkipWithError("no DMA memory");
  auto *buf = reinterpret_cast<uint8_t *>((reinterpret_cast<uint64_t>(blk) + 31) & ~31ull);
  const uint64_t pa = psp_cmdbuf_addr_virt2phy(reinterpret_cast<uint64_t>(buf));
  Reqs q(n);
  q.Reset();
  for (auto _ : st) {
    for (uint32_t first = 0; first < kReqs; first += per) {
      const uint32_t k = std::min(per, kReqs - first);
      disable_thread_signal(&psp_old_mask, &psp_sig_disabled);
      void *areas[4] = {};
      uint8_t *data = buf + 64 + 64 * k + 32;
      if (!offset) {
        const size_t sizes[4] = {64ull * k + 32, d * k + 32, 16ull * k + 32, 96ull * k + 512};
        for (int a = 0; a < 4; ++a) areas[a] = psp_mem_alloc(sizes[a]);
        data = static_cast<uint8_t *>(areas[1]);
      }
      const uint32_t head[3] = {static_cast<uint32_t>(bytes), static_cast<uint32_t>(bytes), 0x1110};
      memcpy(buf, head, sizeof head);
      for (uint32_t i = 0; i < k; ++i) qlx_dma_memcpy(data + d * i, q.src[first + i].data(), n);
      uint32_t s = 0;
      if (psp_dispatch_cmd(offset ? 0x128 : 0x120, pa, &s, 0) != 0) st.SkipWithError("dispatch failed");
      for (uint32_t i = 0; i < k; ++i) {
        qlx_dma_memcpy(q.dst[first + i].data(), data + d * i, n);
        qlx_dma_memcpy(q.ivs[first + i].data(), buf + 64, 16);
      }
      for (void *a : areas)
        if (a != nullptr) (void)psp_cmd_release(a);
      memset(buf, 0, bytes);
      enable_thread_signal(&psp_old_mask, &psp_sig_disabled);
    }
    benchmark::ClobberMemory();
  }
  (void)psp_mem_free(blk);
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
      if (ns("SymSingles", "16") > 0)
        std::printf("%s: 128 x 16 B in one call / 128 one-request calls = %.3f (target <= 0.05; %.0f ns / %.0f ns)\n",
                    mode.c_str(), ns("Sym128", "16") / ns("SymSingles", "16"), ns("Sym128", "16"),
                    ns("SymSingles", "16"));
    }
  });
}
