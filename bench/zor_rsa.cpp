// bench_zor_rsa - the RSA, Aigis and SM2 key-exchange batches against null
// firmware (every command answers 0 and leaves the records as sent), in
// offset mode (/1) and legacy mode (/0):
//   RsaSignPss        zor_rsa_sign_batch, PSS with SHA-256, a 2048-bit key,
//                     a 4 KiB message (one request, one command)
//   RsaSignFloor      its floor: OpenSSL's digest and PSS encoding of the
//                     message, one null command with the block copied in
//                     and the signature out
//   RsaExport128 / RsaExportSingles   0x1111 for 128 keys in one call and
//                     in 128 one-request calls
//   AgreeGen128 / AgreeGenSingles     0x1112 likewise
//   AigisSign128      zor_aigis_sign_batch of 128 64-byte messages
//   AigisSignFloor    its floor: the messages copied in, one null command,
//                     the 3,046-byte signatures copied out, the buffer wiped
// Repetitions run in random interleaving (5 unless given); the medians give
// the ratios printed at the end (targets: the sign batches <= 1.25 of their
// floors, 128 in one call <= 0.05 of 128 calls).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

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
#include "qlx_zor_agree.h"
#include "qlx_zor_aigis.h"
#include "qlx_zor_frame.h"
#include "qlx_zor_rsa.h"

namespace {

// Sets library batch calls beside hand-built floors that do the bare copying around one null
// command, so that each ratio shows what the library adds. Each row sets the command mode from its
// argument before its timed loop, prepares its main buffers outside the loop and repeats the calls
// inside it. The key for the PSS floor is made in main before any row runs and freed after the
// last one. Medians are then looked up by row name plus mode suffix and divided in the report
// callback.
constexpr uint32_t kReqs = 128;
RSA *g_rsa = nullptr;  // the floor's PSS encoding needs a key of the size

// Rows of both modes run interleaved, so each row sets the mode itself and cannot rely on the one
// before it. It reads argument 0, so every registration needs an Arg.
void Mode(benchmark::State &st) { set_zor_cmd_mode(static_cast<int>(st.range(0))); }

// NullCommand: |bytes| of command in a DMA block taken beforehand: |in|
// copied in at |at|, one null command, |out_len| bytes copied out, wiped.
struct NullCmd {
  void *blk = nullptr;
  uint8_t *buf = nullptr;
  uint64_t pa = 0;
  // The usable length, without the alignment padding: Run puts it in the header and wipes exactly
  // this much.
  size_t bytes = 0;
  explicit NullCmd(size_t n) : bytes(n) {
    // The 64 spare bytes pay for the rounding below, which moves the start by at most 63, so n
    // bytes still fit. A block at an address ending in 0x10 gives a start ending in 0x40.
    blk = psp_mem_alloc(n + 64);
    // A failed allocation leaves buf null. Callers must test buf before Run, which writes through
    // it without a check.
    if (blk == nullptr) return;
    buf = reinterpret_cast<uint8_t *>((reinterpret_cast<uint64_t>(blk) + 63) & ~63ull);
    pa = psp_cmdbuf_addr_virt2phy(reinterpret_cast<uint64_t>(buf));
  }
  ~NullCmd() {
    // The heap gets back the address it handed out, not the rounded one in buf.
    if (blk != nullptr) (void)psp_mem_free(blk);
  }
  // Input and output share the offset |at|, so the result is read from where the payload went in.
  // Both at + in_len and at + out_len must stay within |bytes|; the sign floor reaches 160 + 256 =
  // 416. The return value tells only whether the dispatch call gave 0, and the copy out and the
  // wipe run even when it did not.
  bool Run(benchmark::State &st, uint32_t sub, const uint8_t *in, size_t in_len, size_t at, uint8_t *out,
           size_t out_len) {
    const uint32_t head[3] = {static_cast<uint32_t>(bytes), static_cast<uint32_t>(bytes), sub};
    memcpy(buf, head, sizeof head);
    qlx_dma_memcpy(buf + at, in, in_len);
    uint32_t s = 0;
    const bool ok = psp_dispatch_cmd(st.range(0) ? 0x128 : 0x120, pa, &s, 0) == 0;
    qlx_dma_memcpy(out, buf + at, out_len);
    memset(buf, 0, bytes);
    // Makes the compiler treat the stores above as observed, so it cannot drop them from the timed
    // loop.
    benchmark::ClobberMemory();
    return ok;
  }
};

void RsaSignPss(benchmark::State &st) {
  Mode(st);
  std::vector<uint8_t> m(4096, 7), sig(256);
  zor_rsa_sign_req r{};
  r.key = 0x90000001;
  r.hash_alg = ZOR_RSA_HASH_SHA256;
  r.padding = ZOR_RSA_PSS;
  r.salt_len = ZOR_RSA_SALT_DIGEST;
  r.src = m.data();
  r.src_len = 4096;
  r.sign_data = sig.data();
  for (auto _ : st) {
    // Set again on every pass, so each call is offered the full 256 bytes (2048 bits / 8) whatever
    // the previous call left in the field.
    r.sign_data_len = 256;
    if (zor_rsa_sign_batch(&r, 1) != 0) st.SkipWithError("sign failed");
  }
}

void RsaSignFloor(benchmark::State &st) {
  Mode(st);
  NullCmd c(st.range(0) ? 1224 : 4096);
  if (c.buf == nullptr) return st.SkipWithError("no DMA memory");
  std::vector<uint8_t> m(4096, 7), em(256), sig(256);
  uint8_t dg[32];
  for (auto _ : st) {
    unsigned n = 0;
    EVP_Digest(m.data(), m.size(), dg, &n, EVP_sha256(), nullptr);
    // Salt length -1 means a salt as long as the digest, 32 bytes here, and the null MGF1 digest
    // falls back to SHA-256. The encoding is as long as the modulus, so em must hold 256 bytes. No
    // private-key operation is done with g_rsa.
    if (RSA_padding_add_PKCS1_PSS_mgf1(g_rsa, em.data(), dg, EVP_sha256(), nullptr, -1) != 1)
      st.SkipWithError("PSS failed");
    if (!c.Run(st, ZOR_SUB_RSA_SIGN_BATCH, em.data(), em.size(), 160, sig.data(), sig.size()))
      st.SkipWithError("dispatch failed");
  }
}

// Sends the same 128 requests either in one call or one by one, so a pass does equal work both
// ways and the two times can be divided directly. |call| takes a pointer and a count and returns 0
// on success. Nothing is reset between passes, so a request type with a field to restore needs its
// own loop, as AgreeGen has.
template <typename R, typename F>
void Batch(benchmark::State &st, std::vector<R> &r, bool singles, F call) {
  Mode(st);
  for (auto _ : st) {
    if (!singles) {
      if (call(r.data(), kReqs) != 0) st.SkipWithError("batch failed");
      continue;
    }
    for (uint32_t i = 0; i < kReqs; ++i)
      if (call(&r[i], 1) != 0) st.SkipWithError("batch failed");
  }
}

void RsaExport(benchmark::State &st, bool singles) {
  std::vector<zor_rsa_pubkey> out(kReqs);
  std::vector<zor_rsa_pubkey_export_req> r(kReqs);
  // The keys run from 0x90000001 to 0x90000080, each with its own output slot. |out| must not be
  // resized while the requests point into it.
  for (uint32_t i = 0; i < kReqs; ++i) r[i] = {0, 0x90000001 + i, &out[i]};
  Batch(st, r, singles, zor_rsa_pubkey_export_batch);
}
void RsaExport128(benchmark::State &st) { RsaExport(st, false); }
void RsaExportSingles(benchmark::State &st) { RsaExport(st, true); }

void AgreeGen(benchmark::State &st, bool singles) {
  zor_ecc_pubkey p{};
  p.bits = 256;
  std::vector<zor_ecc_sharedkey_gen_req> r(kReqs);
  for (uint32_t i = 0; i < kReqs; ++i) {
    memset(&r[i], 0, sizeof r[i]);
    r[i].key = 0x0B000001;
    r[i].tmp_key = 0x89000001 + i;
    // Both points refer to the one local |p|, which is zero except for its bit count; it has to
    // outlive the timed loop.
    r[i].ecc_pub1 = &p;
    r[i].ecc_pub2 = &p;
  }
  Mode(st);
  for (auto _ : st) {
    // Restores the field before every pass. It is timed in both variants, so it adds the same cost
    // to each side of the ratio.
    for (auto &q : r) q.new_key = 0x82000000;
    if (!singles) {
      if (zor_ecc_sharedkey_gen_batch(r.data(), kReqs) != 0) st.SkipWithError("batch failed");
      continue;
    }
    for (uint32_t i = 0; i < kReqs; ++i)
      if (zor_ecc_sharedkey_gen_batch(&r[i], 1) != 0) st.SkipWithError("batch failed");
  }
}
void AgreeGen128(benchmark::State &st) { AgreeGen(st, false); }
void AgreeGenSingles(benchmark::State &st) { AgreeGen(st, true); }

constexpr uint32_t kMsg = 64;

void AigisSign128(benchmark::State &st) {
  Mode(st);
  std::vector<std::vector<uint8_t>> msgs(kReqs, std::vector<uint8_t>(kMsg, 3));
  std::vector<zor_aigis_sig> sigs(kReqs);
  std::vector<zor_aigis_sign_req> r(kReqs);
  for (uint32_t i = 0; i < kReqs; ++i) {
    memset(&r[i], 0, sizeof r[i]);
    r[i].key = 0x1E000001;
    r[i].msg = msgs[i].data();
    r[i].msg_len = kMsg;
    r[i].sign_data = &sigs[i];
  }
  for (auto _ : st)
    if (zor_aigis_sign_batch(r.data(), kReqs) != 0) st.SkipWithError("sign failed");
}

void AigisSignFloor(benchmark::State &st) {
  Mode(st);
  const bool offset = st.range(0) != 0;
  // kRecs is 28 + 68 * 128 + 32 = 8,764 bytes. After it, offset mode lays out a message area of 96
  // bytes and a signature area for each request, alternating.
  constexpr size_t kMsgArea = kMsg + 32, kSigArea = ZOR_AIGIS_SIG_MAX + 32, kRecs = 28 + 68 * kReqs + 32;
  const size_t bytes = kRecs + (kMsgArea + kSigArea) * kReqs;
  NullCmd c(bytes);
  if (c.buf == nullptr) return st.SkipWithError("no DMA memory");
  std::vector<std::vector<uint8_t>> msgs(kReqs, std::vector<uint8_t>(kMsg, 3));
  std::vector<zor_aigis_sig> sigs(kReqs);
  // Used in legacy mode only: entry 2 * i is the message block of request i, entry 2 * i + 1 its
  // signature block.
  std::vector<void *> blocks(2 * kReqs);
  for (auto _ : st) {
    // Signals stay off until the wipe is done. Nothing may return between here and the enable
    // below, or the thread would keep them blocked; a failed block allocation is therefore passed
    // over, not returned on.
    disable_thread_signal(&psp_old_mask, &psp_sig_disabled);
    const uint32_t head[3] = {static_cast<uint32_t>(bytes), static_cast<uint32_t>(offset ? bytes : 28),
                              ZOR_SUB_AIGIS_SIGN_BATCH};
    memcpy(c.buf, head, sizeof head);
    uint8_t *d = c.buf + kRecs;
    for (uint32_t i = 0; i < kReqs; ++i) {
      if (!offset) {
        blocks[2 * i] = psp_mem_alloc(kMsgArea);
        blocks[2 * i + 1] = psp_mem_alloc(kSigArea);
        d = static_cast<uint8_t *>(blocks[2 * i]);
      }
      if (d != nullptr) qlx_dma_memcpy(d, msgs[i].data(), kMsg);
      // Steps over the signature area too. With 3,046-byte signatures the stride is 96 + 3,078 =
      // 3,174, so message 1 lies at 8,764 + 3,174 = 11,938.
      if (offset) d += kMsgArea + kSigArea;
    }
    uint32_t s = 0;
    if (psp_dispatch_cmd(offset ? 0x128 : 0x120, c.pa, &s, 0) != 0) st.SkipWithError("dispatch failed");
    // Starts again at the first signature area, one message area past the records, and then moves
    // by the same stride.
    d = c.buf + kRecs + kMsgArea;
    for (uint32_t i = 0; i < kReqs; ++i) {
      const uint8_t *src = offset ? d : static_cast<uint8_t *>(blocks[2 * i + 1]);
      if (src != nullptr) qlx_dma_memcpy(sigs[i].sig, src, ZOR_AIGIS_SIG_MAX);
      d += kMsgArea + kSigArea;
    }
    if (!offset)
      for (void *b : blocks) (void)psp_mem_free(b);
    memset(c.buf, 0, bytes);
    enable_thread_signal(&psp_old_mask, &psp_sig_disabled);
    benchmark::ClobberMemory();
  }
}

}  // namespace

// The argument becomes the suffix "/1" or "/0" of the row name, which the report in main uses for
// its lookups. Renaming a row means changing the string there as well.
BENCHMARK(RsaSignPss)->Arg(1)->Arg(0);
BENCHMARK(RsaSignFloor)->Arg(1)->Arg(0);
BENCHMARK(RsaExport128)->Arg(1)->Arg(0);
BENCHMARK(RsaExportSingles)->Arg(1)->Arg(0);
BENCHMARK(AgreeGen128)->Arg(1)->Arg(0);
BENCHMARK(AgreeGenSingles)->Arg(1)->Arg(0);
BENCHMARK(AigisSign128)->Arg(1)->Arg(0);
BENCHMARK(AigisSignFloor)->Arg(1)->Arg(0);

int main(int argc, char **argv) {
  qlx::bench::InitializeInterleavedRepeated(argc, argv, 5);
  // The bit count is read as a size_t from a variable argument list, so a plain int literal would
  // have the wrong type.
  EVP_PKEY *pk = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048});
  // Takes a reference of its own, which is why both g_rsa and pk are released at the end.
  g_rsa = pk != nullptr ? EVP_PKEY_get1_RSA(pk) : nullptr;
  if (g_rsa == nullptr) return 1;
  qlx::bench::MedianKeep keep;
  const int rc = qlx::bench::RunOnNullFirmware("bench_zor_rsa", keep, [&](const qlx::bench::MedianKeep &rep) {
    for (const char *m : {"1", "0"}) {
      const std::string mode = std::string(*m == '1' ? "offset" : "legacy");
      auto ns = [&](const char *name) { return rep.Ns(std::string(name) + "/" + m); };
      auto ratio = [&](const char *what, const char *a, const char *b, const char *target) {
        // A row without a positive median prints nothing, which also avoids dividing by zero.
        // Targets are only printed: a missed one does not change the exit code.
        if (ns(b) > 0)
          std::printf("%s: %s = %.3f (target %s; %.0f ns / %.0f ns)\n", mode.c_str(), what, ns(a) / ns(b), target, ns(a),
                      ns(b));
      };
      ratio("zor_rsa_sign_batch PSS 4 KiB / floor", "RsaSignPss", "RsaSignFloor", "<= 1.25");
      ratio("0x1111 128 keys in one call / 128 calls", "RsaExport128", "RsaExportSingles", "<= 0.05");
      ratio("0x1112 128 requests in one call / 128 calls", "AgreeGen128", "AgreeGenSingles", "<= 0.05");
      ratio("zor_aigis_sign_batch 128 x 64 bytes / floor", "AigisSign128", "AigisSignFloor", "<= 1.25");
    }
  });
  // Only now is the key unused, since RunOnNullFirmware has finished the rows; its result is kept
  // in rc until the frees are done.
  RSA_free(g_rsa);
  EVP_PKEY_free(pk);
  return rc;
}
