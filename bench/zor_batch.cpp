// bench_zor_batch - the key generation and export batches against null
// firmware (every command answers 0 and leaves the records as sent), in
// offset mode (/1) and legacy mode (/0):
//   PubExport128      zor_ecc_pubkey_export_batch of 128 keys in one call
//   PubExportSingles  the same 128 keys in 128 calls of one request
//   SymGen128         zor_sym_keygen_sym_encrypt_batch of 128 requests
//                     (entries of 3,204 bytes; the wrapped keys copied back)
//   SymGenFloor       its floor: 128 entries copied into a DMA buffer taken
//                     beforehand, one null command, the entries copied back
//                     out and the buffer wiped as the release wipes it
//   SymExport128      zor_symkey_encrypt_key_export_batch of 128 requests
//                     (entries of 3,200 bytes)
//   SymExportFloor    its floor, as above
//   Cmac128           zor_cmac_batch of 128 requests of 1 KiB (one command)
//   CmacFloor         its floor: the data copied in (offset mode: into a
//                     DMA buffer taken beforehand; legacy mode: a DMA block
//                     taken for each data and MAC area, as the format has
//                     them), one null command, the MACs copied out and the
//                     areas wiped as the release wipes them
// Repetitions run in random interleaving (5 unless given); the medians give
// the ratios printed at the end: PubExport128 / PubExportSingles (target
// <= 0.05) and each batch over its floor (target <= 1.25).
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
#include "qlx_zor_batch.h"
#include "qlx_zor_frame.h"

namespace {

constexpr uint32_t kReqs = 128;

void Mode(benchmark::State &st) { set_zor_cmd_mode(static_cast<int>(st.range(0))); }

void PubExport128(benchmark::State &st) {
  Mode(st);
  std::vector<zor_ecc_pubkey> out(kReqs);
  std::vector<zor_ecc_pubkey_export_req> r(kReqs);
  for (uint32_t i = 0; i < kReqs; ++i) r[i] = {0, 0x89000001 + i, &out[i]};
  for (auto _ : st)
    if (zor_ecc_pubkey_export_batch(r.data(), kReqs) != 0) st.SkipWithError("export failed");
}

void PubExportSingles(benchmark::State &st) {
  Mode(st);
  std::vector<zor_ecc_pubkey> out(kReqs);
  std::vector<zor_ecc_pubkey_export_req> r(kReqs);
  for (uint32_t i = 0; i < kReqs; ++i) r[i] = {0, 0x89000001 + i, &out[i]};
  for (auto _ : st)
    for (uint32_t i = 0; i < kReqs; ++i)
      if (zor_ecc_pubkey_export_batch(&r[i], 1) != 0) st.SkipWithError("export failed");
}

void SymGen128(benchmark::State &st) {
  Mode(st);
  std::vector<zor_key_cipher> blobs(kReqs);
  std::vector<zor_sym_keygen_req> r(kReqs);
  for (uint32_t i = 0; i < kReqs; ++i) {
    memset(&r[i], 0, sizeof r[i]);
    r[i].flags = 0x10000;
    r[i].wrap_key = 0x02000001;
    r[i].key = 0x82000000;
    r[i].padding = ZOR_PADDING_NONE;
    r[i].enc_key = &blobs[i];
  }
  for (auto _ : st)
    if (zor_sym_keygen_sym_encrypt_batch(r.data(), kReqs) != 0) st.SkipWithError("generation failed");
}

void SymExport128(benchmark::State &st) {
  Mode(st);
  std::vector<zor_key_cipher> blobs(kReqs);
  std::vector<zor_key_wrap_req> r(kReqs);
  for (uint32_t i = 0; i < kReqs; ++i) {
    memset(&r[i], 0, sizeof r[i]);
    r[i].wrap_key = 0x02000001;
    r[i].key = 0x86000001 + i;
    r[i].padding = ZOR_PADDING_NONE;
    r[i].enc_key = &blobs[i];
  }
  for (auto _ : st)
    if (zor_symkey_encrypt_key_export_batch(r.data(), kReqs) != 0) st.SkipWithError("export failed");
}

// Floor: |entry|-byte entries copied into a DMA buffer taken beforehand,
// one null command, the entries copied back out, the buffer wiped.
void Floor(benchmark::State &st, uint32_t entry, uint32_t sub) {
  Mode(st);
  const size_t bytes = 24 + size_t{entry} * kReqs;
  void *blk = psp_mem_alloc(bytes + 64);
  if (blk == nullptr) {
    st.SkipWithError("no DMA memory");
    return;
  }
  auto *buf = reinterpret_cast<uint8_t *>((reinterpret_cast<uint64_t>(blk) + 63) & ~63ull);
  const uint64_t pa = psp_cmdbuf_addr_virt2phy(reinterpret_cast<uint64_t>(buf));
  std::vector<uint8_t> recs(size_t{entry} * kReqs, 1);
  for (auto _ : st) {
    const uint32_t head[3] = {static_cast<uint32_t>(bytes), static_cast<uint32_t>(bytes), sub};
    memcpy(buf, head, sizeof head);
    qlx_dma_memcpy(buf + 24, recs.data(), recs.size());
    uint32_t s = 0;
    if (psp_dispatch_cmd(st.range(0) ? 0x128 : 0x120, pa, &s, 0) != 0) st.SkipWithError("dispatch failed");
    qlx_dma_memcpy(recs.data(), buf + 24, recs.size());
    memset(buf, 0, bytes);
    benchmark::ClobberMemory();
  }
  (void)psp_mem_free(blk);
}
void SymGenFloor(benchmark::State &st) { Floor(st, 3204, ZOR_SUB_SYM_KEYGEN_BATCH); }
void SymExportFloor(benchmark::State &st) { Floor(st, 3200, ZOR_SUB_SYMKEY_EXPORT_BATCH); }

constexpr uint32_t kCmacData = 1024;

void Cmac128(benchmark::State &st) {
  Mode(st);
  std::vector<std::vector<uint8_t>> data(kReqs, std::vector<uint8_t>(kCmacData, 1)), macs(kReqs, std::vector<uint8_t>(16));
  const uint8_t iv[16] = {};
  std::vector<zor_cmac_req> r(kReqs);
  for (uint32_t i = 0; i < kReqs; ++i) {
    memset(&r[i], 0, sizeof r[i]);
    r[i].key = 0x82000001;
    r[i].alg_id = 1024;
    r[i].iv = iv;
    r[i].src_data = data[i].data();
    r[i].src_len = kCmacData;
    r[i].mac = macs[i].data();
  }
  for (auto _ : st) {
    for (auto &q : r) q.mac_len = 16;
    if (zor_cmac_batch(r.data(), kReqs) != 0) st.SkipWithError("cmac failed");
  }
}

void CmacFloor(benchmark::State &st) {
  Mode(st);
  const bool offset = st.range(0) != 0;
  constexpr size_t kArea = kCmacData + 32, kMacArea = 16 + 32, kRecs = 28 + 88 * kReqs + 32;
  const size_t bytes = offset ? kRecs + (kArea + kMacArea) * kReqs : 4096;
  void *blk = psp_mem_alloc(bytes + 32);
  if (blk == nullptr) return st.SkipWithError("no DMA memory");
  auto *buf = reinterpret_cast<uint8_t *>((reinterpret_cast<uint64_t>(blk) + 31) & ~31ull);
  const uint64_t pa = psp_cmdbuf_addr_virt2phy(reinterpret_cast<uint64_t>(buf));
  std::vector<std::vector<uint8_t>> data(kReqs, std::vector<uint8_t>(kCmacData, 1)), macs(kReqs, std::vector<uint8_t>(16));
  std::vector<void *> blocks(2 * kReqs);
  // One signal guard around the round, as a command keeps one from its
  // first block to its last release (the heap calls nest inside it).
  for (auto _ : st) {
    disable_thread_signal(&psp_old_mask, &psp_sig_disabled);
    const uint32_t head[3] = {static_cast<uint32_t>(bytes), static_cast<uint32_t>(offset ? bytes : 28),
                              ZOR_SUB_CMAC_BATCH};
    memcpy(buf, head, sizeof head);
    uint8_t *d = buf + kRecs;
    for (uint32_t i = 0; i < kReqs; ++i) {
      if (!offset) {
        blocks[2 * i] = psp_mem_alloc(kArea);
        blocks[2 * i + 1] = psp_mem_alloc(kMacArea);
        if (blocks[2 * i] == nullptr || blocks[2 * i + 1] == nullptr) {
          enable_thread_signal(&psp_old_mask, &psp_sig_disabled);
          return st.SkipWithError("no DMA memory");
        }
        d = static_cast<uint8_t *>(blocks[2 * i]);
      }
      qlx_dma_memcpy(d, data[i].data(), kCmacData);
      if (offset) d += kArea + kMacArea;
    }
    uint32_t s = 0;
    if (psp_dispatch_cmd(offset ? 0x128 : 0x120, pa, &s, 0) != 0) st.SkipWithError("dispatch failed");
    d = buf + kRecs + kArea;
    for (uint32_t i = 0; i < kReqs; ++i) {
      qlx_dma_memcpy(macs[i].data(), offset ? d : static_cast<uint8_t *>(blocks[2 * i + 1]), 16);
      d += kArea + kMacArea;
    }
    if (!offset)
      for (void *b : blocks) (void)psp_mem_free(b);
    memset(buf, 0, bytes);
    enable_thread_signal(&psp_old_mask, &psp_sig_disabled);
    benchmark::ClobberMemory();
  }
  (void)psp_mem_free(blk);
}

}  // namespace

BENCHMARK(Cmac128)->Arg(1)->Arg(0);
BENCHMARK(CmacFloor)->Arg(1)->Arg(0);
BENCHMARK(PubExport128)->Arg(1)->Arg(0);
BENCHMARK(PubExportSingles)->Arg(1)->Arg(0);
BENCHMARK(SymGen128)->Arg(1)->Arg(0);
BENCHMARK(SymGenFloor)->Arg(1)->Arg(0);
BENCHMARK(SymExport128)->Arg(1)->Arg(0);
BENCHMARK(SymExportFloor)->Arg(1)->Arg(0);

int main(int argc, char **argv) {
  qlx::bench::InitializeInterleavedRepeated(argc, argv, 5);
  qlx::bench::MedianKeep keep;
  const int rc = qlx::bench::RunOnNullFirmware("bench_zor_batch", keep, [&](const qlx::bench::MedianKeep &rep) {
    for (const char *m : {"1", "0"}) {
      const std::string mode = std::string(*m == '1' ? "offset" : "legacy");
      auto ns = [&](const char *name) { return rep.Ns(std::string(name) + "/" + m); };
      if (ns("PubExportSingles") > 0)
        std::printf("%s: 0x1101 128 keys in one call / 128 one-request calls = %.3f (target <= 0.05; %.0f ns / %.0f ns)\n",
                    mode.c_str(), ns("PubExport128") / ns("PubExportSingles"), ns("PubExport128"), ns("PubExportSingles"));
      if (ns("SymGenFloor") > 0)
        std::printf("%s: 0x1102 128 x 3,204 bytes / floor = %.2f (target <= 1.25; %.0f ns / %.0f ns)\n", mode.c_str(),
                    ns("SymGen128") / ns("SymGenFloor"), ns("SymGen128"), ns("SymGenFloor"));
      if (ns("CmacFloor") > 0)
        std::printf("%s: zor_cmac_batch 128 x 1 KiB / floor = %.2f (target <= 1.25; %.0f ns / %.0f ns)\n", mode.c_str(),
                    ns("Cmac128") / ns("CmacFloor"), ns("Cmac128"), ns("CmacFloor"));
      if (ns("SymExportFloor") > 0)
        std::printf("%s: 0x1107 128 x 3,200 bytes / floor = %.2f (target <= 1.25; %.0f ns / %.0f ns)\n", mode.c_str(),
                    ns("SymExport128") / ns("SymExportFloor"), ns("SymExport128"), ns("SymExportFloor"));
    }
  });
  return rc;
}
