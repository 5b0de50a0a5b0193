// bench_zor_hmac - the HMAC batches against null firmware (every command
// answers 0 and leaves the records as sent), in offset mode (last arg 1)
// and legacy mode (0):
//   Hmac/N        zor_hmac_batch of 128 SM3 requests of N bytes (chained)
//   HmacFloor/N   its floor: the messages copied in (offset mode: into a
//                 DMA buffer taken beforehand; legacy mode: a DMA block for
//                 each area, as the format has them), one null command per
//                 slice, the MAC slots copied out, the areas wiped as the
//                 release wipes them
//   Update        zor_hmac_update_batch of 128 requests of 4 KiB
//   UpdateFloor   its floor: the states and data in, one null command, the
//                 states out, as above
//   Small128      128 one-shot requests of 64 bytes in one call
//   SmallSingles  the same in 128 one-request calls
// Repetitions run in random interleaving (5 unless given); the medians give
// the ratios printed at the end: each batch over its floor (target <= 1.25
// for 1 KiB and for the update) and Small128 / SmallSingles (<= 0.05).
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
#include "qlx_zor_hmac.h"

namespace {

constexpr uint32_t kReqs = 128, kUpdData = 4096;

void Mode(benchmark::State &st, int arg) { set_zor_cmd_mode(static_cast<int>(st.range(arg))); }

std::vector<zor_hmac_req> Reqs(std::vector<std::vector<uint8_t>> &data, std::vector<std::vector<uint8_t>> &macs) {
  std::vector<zor_hmac_req> r(data.size());
  for (size_t i = 0; i < r.size(); ++i) {
    memset(&r[i], 0, sizeof r[i]);
    r[i].key_id = 0x82000001;
    r[i].alg = ZOR_HMAC_SM3;
    r[i].src_data = data[i].data();
    r[i].src_len = static_cast<uint32_t>(data[i].size());
    r[i].dest_data = macs[i].data();
  }
  return r;
}

void Hmac(benchmark::State &st) {
  Mode(st, 1);
  std::vector<std::vector<uint8_t>> data(kReqs, std::vector<uint8_t>(st.range(0), 1)), macs(kReqs, std::vector<uint8_t>(32));
  std::vector<zor_hmac_req> r = Reqs(data, macs);
  for (auto _ : st) {
    for (auto &q : r) q.dest_len = 32;
    if (zor_hmac_batch(r.data(), kReqs) != 0) st.SkipWithError("hmac failed");
  }
}

// Areas: the per-request bytes that travel in (data), the fixed bytes per
// request (entries, slots or contexts, descriptors) and the bytes copied
// back out per request.
struct Shape {
  uint32_t data, fixed, out, sub;
};

// FloorRun: |sh| for 128 requests; offset mode: slices filling one DMA
// buffer taken beforehand; legacy mode: one command with a block per area.
void FloorRun(benchmark::State &st, const Shape &sh, bool offset) {
  const uint64_t max = get_max_mem_alloc_size() - 64;
  const uint64_t per = sh.data + 32 + sh.fixed;
  const uint32_t k = offset ? static_cast<uint32_t>(std::min<uint64_t>(kReqs, (max - 52 - 128 - 65536) / per)) : kReqs;
  const size_t bytes = offset ? 52 + 128 + 65536 + per * k : 4096;
  void *blk = psp_mem_alloc(bytes + 32);
  if (blk == nullptr) return st.SkipWithError("no DMA memory");
  auto *buf = reinterpret_cast<uint8_t *>((reinterpret_cast<uint64_t>(blk) + 31) & ~31ull);
  const uint64_t pa = psp_cmdbuf_addr_virt2phy(reinterpret_cast<uint64_t>(buf));
  std::vector<std::vector<uint8_t>> data(kReqs, std::vector<uint8_t>(sh.data, 1)), outs(kReqs, std::vector<uint8_t>(sh.out));
  std::vector<void *> blocks(kReqs + 3);
  for (auto _ : st) {
    disable_thread_signal(&psp_old_mask, &psp_sig_disabled);
    for (uint32_t at = 0; at < kReqs; at += k) {
      const uint32_t n = std::min(k, kReqs - at);
      const uint32_t head[3] = {static_cast<uint32_t>(bytes), static_cast<uint32_t>(offset ? bytes : 52), sh.sub};
      memcpy(buf, head, sizeof head);
      uint8_t *d = buf + 52 + 64 + uint64_t{sh.fixed} * n;
      if (!offset) {
        blocks[kReqs] = psp_mem_alloc(uint64_t{sh.fixed} * n + 64);
        blocks[kReqs + 1] = psp_mem_alloc(32 * 6 * n + 1024);
        blocks[kReqs + 2] = psp_mem_alloc(uint64_t{sh.out} * n + 32);
      }
      for (uint32_t i = 0; i < n; ++i) {
        if (!offset) d = static_cast<uint8_t *>(blocks[i] = psp_mem_alloc(sh.data + 32));
        if (d == nullptr) {
          enable_thread_signal(&psp_old_mask, &psp_sig_disabled);
          return st.SkipWithError("no DMA memory");
        }
        qlx_dma_memcpy(d, data[at + i].data(), sh.data);
        if (offset) d += sh.data + 32;
      }
      uint32_t s = 0;
      if (psp_dispatch_cmd(offset ? 0x128 : 0x120, pa, &s, 0) != 0) st.SkipWithError("dispatch failed");
      const uint8_t *o = offset ? buf + 52 : static_cast<uint8_t *>(blocks[kReqs + 2]);
      for (uint32_t i = 0; i < n; ++i) memcpy(outs[at + i].data(), o + uint64_t{sh.out} * i, sh.out);
      if (!offset)
        for (uint32_t i = 0; i < n; ++i) (void)psp_mem_free(blocks[i]);
      if (!offset)
        for (uint32_t i = kReqs; i < kReqs + 3; ++i) (void)psp_mem_free(blocks[i]);
      memset(buf, 0, offset ? 52 + 64 + uint64_t{sh.fixed} * n + uint64_t{sh.data + 32} * n : 52);
    }
    enable_thread_signal(&psp_old_mask, &psp_sig_disabled);
    benchmark::ClobberMemory();
  }
  (void)psp_mem_free(blk);
}

void HmacFloor(benchmark::State &st) {
  Mode(st, 1);
  FloorRun(st, {static_cast<uint32_t>(st.range(0)), 64 + 32 + 192, 32, 0x110E}, st.range(1) != 0);
}

void Update(benchmark::State &st) {
  Mode(st, 0);
  std::vector<std::vector<uint8_t>> data(kReqs, std::vector<uint8_t>(kUpdData, 2));
  std::vector<zor_hmac_update_req> r(kReqs);
  for (uint32_t i = 0; i < kReqs; ++i) {
    memset(&r[i], 0, sizeof r[i]);
    r[i].ctx.alg = ZOR_HMAC_SM3;
    r[i].ctx.processed_len = 64;
    r[i].src_data = data[i].data();
    r[i].src_len = kUpdData;
  }
  for (auto _ : st)
    if (zor_hmac_update_batch(r.data(), kReqs) != 0) st.SkipWithError("update failed");
}

void UpdateFloor(benchmark::State &st) {
  Mode(st, 0);
  FloorRun(st, {kUpdData, 20 + 96 + 96, 96, 0x111F}, st.range(0) != 0);
}

void Small(benchmark::State &st, bool singles) {
  Mode(st, 0);
  std::vector<std::vector<uint8_t>> data(kReqs, std::vector<uint8_t>(64, 3)), macs(kReqs, std::vector<uint8_t>(32));
  std::vector<zor_hmac_req> r = Reqs(data, macs);
  for (auto _ : st) {
    for (auto &q : r) q.dest_len = 32;
    if (singles) {
      for (auto &q : r)
        if (zor_hmac_batch(&q, 1) != 0) st.SkipWithError("hmac failed");
    } else if (zor_hmac_batch(r.data(), kReqs) != 0) {
      st.SkipWithError("hmac failed");
    }
  }
}
void Small128(benchmark::State &st) { Small(st, false); }
void SmallSingles(benchmark::State &st) { Small(st, true); }

}  // namespace

BENCHMARK(Hmac)->ArgsProduct({{64, 1024, 65536}, {1, 0}});
BENCHMARK(HmacFloor)->ArgsProduct({{64, 1024, 65536}, {1, 0}});
BENCHMARK(Update)->Arg(1)->Arg(0);
BENCHMARK(UpdateFloor)->Arg(1)->Arg(0);
BENCHMARK(Small128)->Arg(1)->Arg(0);
BENCHMARK(SmallSingles)->Arg(1)->Arg(0);

int main(int argc, char **argv) {
  qlx::bench::InitializeInterleavedRepeated(argc, argv, 5);
  qlx::bench::MedianKeep keep;
  return qlx::bench::RunOnNullFirmware("bench_zor_hmac", keep, [&](const qlx::bench::MedianKeep &rep) {
    for (const char *m : {"1", "0"}) {
      const std::string mode = *m == '1' ? "offset" : "legacy";
      auto ns = [&](const std::string &name) { return rep.Ns(name + "/" + m); };
      for (const char *n : {"64", "1024", "65536"}) {
        const std::string a = std::string("Hmac/") + n, b = std::string("HmacFloor/") + n;
        if (ns(b) > 0)
          std::printf("%s: zor_hmac_batch 128 x %s B / floor = %.2f (%s%.0f ns / %.0f ns)\n", mode.c_str(), n,
                      ns(a) / ns(b), std::strcmp(n, "1024") == 0 ? "target <= 1.25; " : "", ns(a), ns(b));
      }
      if (ns("UpdateFloor") > 0)
        std::printf("%s: zor_hmac_update_batch 128 x 4 KiB / floor = %.2f (target <= 1.25; %.0f ns / %.0f ns)\n",
                    mode.c_str(), ns("Update") / ns("UpdateFloor"), ns("Update"), ns("UpdateFloor"));
      if (ns("SmallSingles") > 0)
        std::printf("%s: 128 x 64 B in one call / 128 calls = %.3f (target <= 0.05; %.0f ns / %.0f ns)\n", mode.c_str(),
                    ns("Small128") / ns("SmallSingles"), ns("Small128"), ns("SmallSingles"));
    }
  });
}
