// bench_zor_gcm - the GCM batches against null firmware (every command
// answers 0 and leaves the records as sent, so every entry stays -1 and
// nothing is copied back), in offset mode (first argument 1) and legacy
// mode (0), 128 requests of 16 B, 1 KiB or 64 KiB (second argument):
//   Crypt / CryptFloor     zor_gcm_crypt_batch (SM4 key, 12-byte IV, no
//                          AAD) and its floor: the IVs and inputs copied
//                          into one DMA block per slice (legacy: one block
//                          per area), one null command per slice, the block
//                          wiped (legacy: every block given back, which
//                          wipes it)
//   Update / UpdateFloor   zor_gcm_crypt_update_batch (a fresh context, no
//                          held-back bytes) and its floor: the inputs and
//                          the 64 state bytes copied in, likewise
//   CryptSingles           128 one-request calls of 16 B
// Repetitions run in random interleaving (5 unless given); the medians give
// the ratios printed at the end (targets: batch / floor <= 1.25 at 1 KiB,
// 128 requests of 16 B in one call <= 0.05 of 128 calls).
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
#include "qlx_zor_desc.h"
#include "qlx_zor_frame.h"
#include "qlx_zor_gcm.h"

namespace {

constexpr uint32_t kReqs = 128, kAlign = 32;

void Mode(benchmark::State &st) { set_zor_cmd_mode(static_cast<int>(st.range(0))); }

// Inputs: 128 inputs of the benchmark's size and their outputs.
struct Inputs {
  std::vector<std::vector<uint8_t>> in, out;
  uint8_t iv[12] = {1, 2, 3}, tag[16] = {};
  explicit Inputs(size_t n) : in(kReqs, std::vector<uint8_t>(n, 7)), out(kReqs, std::vector<uint8_t>(n)) {}
};

// Floor: the copies one call makes under null firmware for requests whose
// entries are |entry| bytes, each with |pre| bytes (IV, or state in a
// context entry of |ctx| bytes) and |n| input bytes plus |room| in its data
// block, sliced as the batch slices them, with |descs| descriptors per
// request when the slice carries a chain (the command's size, which the
// release wipes, counts their area and its alignment; legacy mode takes it
// as a block of its own).
void Floor(benchmark::State &st, uint32_t head, uint32_t entry, uint32_t pre, uint32_t room, uint32_t ctx,
           uint32_t descs) {
  Mode(st);
  const bool offset = st.range(0) != 0;
  const size_t n = static_cast<size_t>(st.range(1));
  Inputs x(n);
  std::vector<uint8_t> pre_src(pre, 5);
  const size_t per = entry + ctx + (ctx == 0 ? pre + kAlign : 0) + n + room + kAlign;
  auto chain_bytes = [&](uint32_t k) -> size_t {
    if (descs == 0) return 0;
    const uint32_t d = descs * k;
    return size_t{d} * 32 + (2u << (get_logarithm(d) + 6));
  };
  auto size_of = [&](uint32_t k) {
    size_t t = head + kAlign + (ctx ? kAlign : 0) + per * k + chain_bytes(k);
    return t <= 4096 ? size_t{4096} : (t + 15) & ~size_t{15};
  };
  uint32_t slice = kReqs;
  if (offset)
    while (size_of(slice) + kAlign > get_max_mem_alloc_size()) --slice;
  const size_t bytes = offset ? size_of(slice) : 4096;
  void *blk = psp_mem_alloc(bytes + 64);
  if (blk == nullptr) return st.SkipWithError("no DMA memory");
  auto *buf = reinterpret_cast<uint8_t *>((reinterpret_cast<uint64_t>(blk) + 63) & ~63ull);
  const uint64_t pa = psp_cmdbuf_addr_virt2phy(reinterpret_cast<uint64_t>(buf));
  std::vector<void *> blocks;
  std::vector<uint8_t> ent(entry, 0xFF);
  for (auto _ : st) {
    disable_thread_signal(&psp_old_mask, &psp_sig_disabled);
    for (uint32_t done = 0; done < kReqs; done += slice) {
      const uint32_t k = std::min(slice, kReqs - done);
      const uint32_t hd[3] = {static_cast<uint32_t>(bytes), static_cast<uint32_t>(offset ? bytes : head), 0x111A};
      memcpy(buf, hd, sizeof hd);
      uint8_t *area = offset ? buf + head : static_cast<uint8_t *>(psp_mem_alloc(size_t{entry + ctx} * k + kAlign));
      if (!offset) blocks.push_back(area);
      uint8_t *d = offset ? area + size_t{entry + ctx} * k : nullptr;
      for (uint32_t i = 0; i < k && area != nullptr; ++i) {
        memcpy(area + size_t{entry} * i, ent.data(), entry);
        uint8_t *p = ctx ? area + size_t{entry} * k + size_t{ctx} * i : nullptr;
        if (!offset && !ctx) blocks.push_back(p = static_cast<uint8_t *>(psp_mem_alloc(pre + kAlign)));
        if (offset && !ctx) p = d, d += pre + kAlign;
        if (p != nullptr) memcpy(p, pre_src.data(), pre);
        uint8_t *q = offset ? d : static_cast<uint8_t *>(psp_mem_alloc(n + room + kAlign));
        if (!offset) blocks.push_back(q);
        if (q != nullptr) qlx_dma_memcpy(q, x.in[done + i].data(), n);
        if (offset) d += n + room + kAlign;
      }
      if (!offset && descs != 0) blocks.push_back(psp_mem_alloc(chain_bytes(k)));
      uint32_t s = 0;
      if (psp_dispatch_cmd(offset ? 0x128 : 0x120, pa, &s, 0) != 0) st.SkipWithError("dispatch failed");
      memset(buf, 0, bytes);
      for (void *b : blocks) (void)psp_mem_free(b);
      blocks.clear();
    }
    enable_thread_signal(&psp_old_mask, &psp_sig_disabled);
    benchmark::ClobberMemory();
  }
  (void)psp_mem_free(blk);
}

std::vector<zor_gcm_crypt_req> CryptReqs(Inputs &x, size_t n) {
  std::vector<zor_gcm_crypt_req> r(kReqs);
  for (uint32_t i = 0; i < kReqs; ++i) {
    memset(&r[i], 0, sizeof r[i]);
    r[i].key = 0x82000001;
    r[i].iv = x.iv;
    r[i].iv_len = 12;
    r[i].src_data = x.in[i].data();
    r[i].src_len = static_cast<uint32_t>(n);
    r[i].dest_data = x.out[i].data();
    r[i].dest_len = static_cast<uint32_t>(n);
    r[i].tag = x.tag;
    r[i].tag_len = 16;
  }
  return r;
}

void Crypt(benchmark::State &st) {
  Mode(st);
  const size_t n = static_cast<size_t>(st.range(1));
  Inputs x(n);
  std::vector<zor_gcm_crypt_req> r = CryptReqs(x, n);
  for (auto _ : st)
    if (zor_gcm_crypt_batch(r.data(), kReqs) != 0) st.SkipWithError("batch failed");
}

void CryptSingles(benchmark::State &st) {
  Mode(st);
  Inputs x(16);
  std::vector<zor_gcm_crypt_req> r = CryptReqs(x, 16);
  for (auto _ : st)
    for (uint32_t i = 0; i < kReqs; ++i)
      if (zor_gcm_crypt_batch(&r[i], 1) != 0) st.SkipWithError("batch failed");
}

void Update(benchmark::State &st) {
  Mode(st);
  const size_t n = static_cast<size_t>(st.range(1));
  Inputs x(n);
  std::vector<zor_gcm_crypt_update_req> r(kReqs);
  for (uint32_t i = 0; i < kReqs; ++i) {
    memset(&r[i], 0, sizeof r[i]);
    r[i].key = 0x82000001;
    r[i].src_data = x.in[i].data();
    r[i].src_len = static_cast<uint32_t>(n);
    r[i].dest_data = x.out[i].data();
    r[i].dest_len = static_cast<uint32_t>(n);
  }
  for (auto _ : st)
    if (zor_gcm_crypt_update_batch(r.data(), kReqs) != 0) st.SkipWithError("batch failed");
}

// The chain rides along when the engine takes SM4-GCM and the request
// has data to process (update: at least a block).
uint32_t ChainOf(benchmark::State &st, uint32_t per, size_t min) {
  return zor_ccp_sm4_gcm_is_supported() && static_cast<size_t>(st.range(1)) >= min ? per : 0;
}
void CryptFloor(benchmark::State &st) { Floor(st, 40, 84, 12, 16, 0, ChainOf(st, 2, 1)); }
void UpdateFloor(benchmark::State &st) { Floor(st, 52, 60, 64, 0, 96, ChainOf(st, 5, 16)); }

void Sizes(benchmark::internal::Benchmark *b) {
  for (int64_t m : {1, 0})
    for (int64_t n : {16, 1024, 65536}) b->Args({m, n});
}

}  // namespace

BENCHMARK(Crypt)->Apply(Sizes);
BENCHMARK(CryptFloor)->Apply(Sizes);
BENCHMARK(Update)->Apply(Sizes);
BENCHMARK(UpdateFloor)->Apply(Sizes);
BENCHMARK(CryptSingles)->Args({1, 16})->Args({0, 16});

int main(int argc, char **argv) {
  qlx::bench::InitializeInterleavedRepeated(argc, argv, 5);
  qlx::bench::MedianKeep keep;
  return qlx::bench::RunOnNullFirmware("bench_zor_gcm", keep, [&](const qlx::bench::MedianKeep &rep) {
    for (const char *m : {"1", "0"}) {
      const std::string mode = *m == '1' ? "offset" : "legacy";
      auto ns = [&](const std::string &name) { return rep.Ns(name); };
      auto ratio = [&](const std::string &what, const std::string &a, const std::string &b, const char *target) {
        if (ns(b) > 0)
          std::printf("%s: %s = %.3f (target %s; %.0f ns / %.0f ns)\n", mode.c_str(), what.c_str(), ns(a) / ns(b),
                      target, ns(a), ns(b));
      };
      for (const char *n : {"16", "1024", "65536"}) {
        const std::string args = std::string("/") + m + "/" + n;
        const char *target = std::string(n) == "1024" ? "<= 1.25" : "reported";
        ratio(std::string("zor_gcm_crypt_batch 128 x ") + n + " B / floor", "Crypt" + args, "CryptFloor" + args, target);
        ratio(std::string("zor_gcm_crypt_update_batch 128 x ") + n + " B / floor", "Update" + args,
              "UpdateFloor" + args, target);
      }
      ratio("128 one-shot requests of 16 B in one call / 128 calls", std::string("Crypt/") + m + "/16",
            std::string("CryptSingles/") + m + "/16", "<= 0.05");
    }
  });
}
