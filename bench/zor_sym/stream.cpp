// stream.cpp - rows of bench_zor_sym for streaming crypt, 128 streams
// each given 4 KiB (SM4-CBC, no padding) in one update call, offset (/1)
// and legacy (/0) mode, against null firmware:
//   Update128    zor_sym_crypt_update_batch of the 128 updates in one call
//   UpdateFloor  its floor: per slice of the library's size, the chaining
//                values and the data copied into the command's areas, one
//                null command, the areas wiped (the firmware's entries stay
//                at -1 under null firmware, so nothing is copied out)
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "bench/zor_sym/floor.h"
#include "foundation/dma_copy.h"
#include "qlx_zor_sym.h"

namespace {

using namespace qlx::bench::zorsym;

constexpr size_t kData = 4096;
constexpr uint32_t kEntry = 68, kSlot = 16;

struct Streams {
  std::vector<std::vector<uint8_t>> src, dst;
  std::vector<zor_sym_crypt_update_req> r = std::vector<zor_sym_crypt_update_req>(kReqs);
  Streams() : src(kReqs, std::vector<uint8_t>(kData, 1)), dst(kReqs, std::vector<uint8_t>(kData)) {}
  void Reset() {
    for (uint32_t i = 0; i < kReqs; ++i) {
      zor_sym_crypt_update_req &q = r[i];
      memset(&q, 0, sizeof q);
      q.ctx.padding = 4;  // none
      q.ctx.crypt_mode = 0x402;
      q.key_id = 0x02000001;
      q.src_data = src[i].data();
      q.src_len = kData;
      q.dest_data = dst[i].data();
      q.dest_len = kData;
    }
  }
};

void Mode(benchmark::State &st) { set_zor_cmd_mode(static_cast<int>(st.range(0))); }

void Update128(benchmark::State &st) {
  Mode(st);
  Streams s;
  for (auto _ : st) {
    s.Reset();
    // Null firmware leaves every entry at -1: the call answers 0 and each
    // request keeps its context.
    if (zor_sym_crypt_update_batch(s.r.data(), kReqs) != 0) return st.SkipWithError("update failed");
  }
}

void UpdateFloor(benchmark::State &st) {
  Mode(st);
  const bool offset = st.range(0) != 0;
  // The library's sizing of one command of n updates.
  const auto total = [&](uint32_t n) {
    uint64_t t = 84 + uint64_t{kEntry} * n + n * (kData + 32);
    if (offset) t += 16ull * (n + 2) + uint64_t{kSlot} * n + 16ull * (n + 3) + ChainBytes(3 * n);
    return t;
  };
  const uint32_t per = Slice(total);
  FloorCommand cmd(offset);
  Streams s;
  s.Reset();
  for (auto _ : st) {
    for (uint32_t first = 0; first < kReqs; first += per) {
      const uint32_t n = std::min(per, kReqs - first);
      // Areas: the chaining values, the entries, each request's data, the
      // chain.
      std::vector<uint64_t> sizes = {uint64_t{kSlot} * n, uint64_t{kEntry} * n};
      for (uint32_t i = 0; i < n; ++i) sizes.push_back(kData + 32);
      sizes.push_back(32ull * 3 * n);
      const bool ok = cmd.Run(
          0x1123, CmdBytes(total(n)), sizes,
          [&](uint8_t *const *a) {
            for (uint32_t i = 0; i < n; ++i) {
              const zor_sym_crypt_update_req &q = s.r[first + i];
              qlx_dma_memcpy(a[0] + size_t{kSlot} * i, q.ctx.chain_iv, kSlot);
              memset(a[1] + size_t{kEntry} * i, 0xFF, 4);
              qlx_dma_memcpy(a[2 + i], q.src_data, kData);
            }
          },
          [](const uint8_t *const *) {});
      if (!ok) return st.SkipWithError("dispatch failed");
    }
    benchmark::ClobberMemory();
  }
}

}  // namespace

BENCHMARK(Update128)->Arg(1)->Arg(0);
BENCHMARK(UpdateFloor)->Arg(1)->Arg(0);
