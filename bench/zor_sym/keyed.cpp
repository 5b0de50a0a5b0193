// keyed.cpp - rows of bench_zor_sym for the crypt with a key the library
// never sees, 128 requests of 1 KiB (SM4-CBC, no padding), offset (/1) and
// legacy (/0) mode, against null firmware:
//   Kdf128, Enc128, Env128   zor_sym_crypt_with_kdf_batch (0x1116),
//                            zor_sym_crypt_with_enckey_batch (0x1115),
//                            zor_encrypt_envelope_batch (0x1114), one call
//   KdfFloor, EncFloor, EnvFloor
//                            their floors: per slice of the library's size,
//                            the data, IVs and per-request records (KDF
//                            parameters and data, wrapped keys, public keys)
//                            copied into the command's areas, one null
//                            command, the data, IVs and (envelope) wrapped
//                            keys copied out, the areas wiped
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "bench/zor_sym/floor.h"
#include "foundation/dma_copy.h"
#include "qlx_zor_batch.h"
#include "qlx_zor_sym.h"

namespace {

using namespace qlx::bench::zorsym;

constexpr size_t kData = 1024, kKdfData = 32, kBlob = sizeof(zor_key_cipher), kPub = sizeof(zor_ecc_pubkey);
constexpr uint32_t kCbc = 0x402, kNoPad = 4;

enum Kind { kKdf, kEnc, kEnv };

// Shape: the command's sizes as the format has them: entry bytes, the
// per-request record before the data (KDF parameters, wrapped key, public
// key) and after it (the envelope's key slot), and the library's sizing of
// an offset-mode command (fixed part, per request, per byte of data).
struct Shape {
  uint32_t sub, entry, before, after, base, per_req;
  uint64_t extra;  // per request beyond its data (the KDF data)
};
constexpr Shape kShapes[3] = {
    {0x1116, 64, sizeof(zor_kdf_para), 0, 116, 120, kKdfData + ZOR_BATCH_ALIGN},
    {0x1115, 96, kBlob, 0, 116, 3208, 0},
    {0x1114, 56, kPub, kBlob, 160, 3300, 0},
};

struct Data {
  std::vector<std::vector<uint8_t>> src, dst, ivs;
  std::vector<uint8_t> kdf_data = std::vector<uint8_t>(kKdfData, 7);
  std::vector<zor_key_cipher> blobs = std::vector<zor_key_cipher>(kReqs);
  zor_ecc_pubkey pub{};
  zor_kdf_para para{};
  std::vector<zor_sym_crypt_with_kdf_req> kdf = std::vector<zor_sym_crypt_with_kdf_req>(kReqs);
  std::vector<zor_sym_crypt_with_enckey_req> enc = std::vector<zor_sym_crypt_with_enckey_req>(kReqs);
  std::vector<zor_encrypt_envelope_req> env = std::vector<zor_encrypt_envelope_req>(kReqs);
  Data()
      : src(kReqs, std::vector<uint8_t>(kData, 1)), dst(kReqs, std::vector<uint8_t>(kData)),
        ivs(kReqs, std::vector<uint8_t>(16)) {
    for (auto &b : blobs) b.key_code = 2, b.length = 16;
    pub.bits = 256;
  }
  void Reset(Kind k) {
    for (uint32_t i = 0; i < kReqs; ++i) {
      if (k == kKdf) {
        zor_sym_crypt_with_kdf_req &q = kdf[i];
        memset(&q, 0, sizeof q);
        q.alg_id = 0x400, q.key_bits = 128, q.kdf_alg = 0x20211, q.kdf_key_id = 0x83000001;
        q.kdf_data = kdf_data.data(), q.kdf_len = kKdfData;
        q.padding = kNoPad, q.crypt_mode = kCbc, q.iv = ivs[i].data();
        q.src_data = src[i].data(), q.src_len = kData, q.dest_data = dst[i].data(), q.dest_len = kData;
      } else if (k == kEnc) {
        zor_sym_crypt_with_enckey_req &q = enc[i];
        memset(&q, 0, sizeof q);
        q.key_id = 0x83000001, q.wrap_param = 4, q.enc_key = &blobs[i];
        q.padding = kNoPad, q.crypt_mode = kCbc, q.iv = ivs[i].data();
        q.src_data = src[i].data(), q.src_len = kData, q.dest_data = dst[i].data(), q.dest_len = kData;
      } else {
        zor_encrypt_envelope_req &q = env[i];
        memset(&q, 0, sizeof q);
        q.ecc_pub = &pub, q.alg_id = 0x400, q.key_bits = 128, q.enc_key = &blobs[i];
        q.padding = kNoPad, q.crypt_mode = kCbc, q.iv = ivs[i].data();
        q.src_data = src[i].data(), q.src_len = kData, q.dest_data = dst[i].data(), q.dest_len = kData;
      }
    }
  }
  int Call(Kind k) {
    return k == kKdf ? zor_sym_crypt_with_kdf_batch(kdf.data(), kReqs)
           : k == kEnc ? zor_sym_crypt_with_enckey_batch(enc.data(), kReqs)
                       : zor_encrypt_envelope_batch(env.data(), kReqs);
  }
};

void Mode(benchmark::State &st) { set_zor_cmd_mode(static_cast<int>(st.range(0))); }

void Keyed(benchmark::State &st, Kind k) {
  Mode(st);
  Data d;
  for (auto _ : st) {
    d.Reset(k);
    if (d.Call(k) != 0) return st.SkipWithError("batch failed");
  }
}

void Floor(benchmark::State &st, Kind k) {
  Mode(st);
  const bool offset = st.range(0) != 0;
  const Shape &s = kShapes[k];
  const uint64_t room = kData + 16;  // a request's data area
  // Offset mode: the library's sizing decides the slice; legacy mode: one
  // command takes the 128 requests.
  const auto total = [&](uint32_t n) {
    return s.base + uint64_t{s.per_req} * n + n * (s.extra + kData + 48) + ChainBytes(3 * n);
  };
  const uint32_t per = offset ? Slice(total) : kReqs;
  FloorCommand cmd(offset);
  Data d;
  for (auto _ : st) {
    for (uint32_t first = 0; first < kReqs; first += per) {
      const uint32_t n = std::min(per, kReqs - first);
      // Areas: entries, the records before the data, per request its KDF
      // data (0x1116) and its data, the records after, the chain.
      std::vector<uint64_t> sizes = {uint64_t{s.entry} * n, uint64_t{s.before} * n};
      for (uint32_t i = 0; i < n; ++i) {
        if (k == kKdf) sizes.push_back(kKdfData);
        sizes.push_back(room);
      }
      if (s.after != 0) sizes.push_back(uint64_t{s.after} * n);
      sizes.push_back(32ull * 3 * n);
      const size_t per_area = k == kKdf ? 2 : 1, data_at = 2 + per_area - 1;
      const bool ok = cmd.Run(
          s.sub, offset ? CmdBytes(total(n)) : 4096, sizes,
          [&](uint8_t *const *a) {
            for (uint32_t i = 0; i < n; ++i) {
              const uint32_t q = first + i;
              qlx_dma_memcpy(a[0] + size_t{s.entry} * i + 16, d.ivs[q].data(), 16);
              if (k == kKdf) {
                qlx_dma_memcpy(a[1] + size_t{s.before} * i, &d.para, sizeof d.para);
                qlx_dma_memcpy(a[2 + per_area * i], d.kdf_data.data(), kKdfData);
              } else if (k == kEnc) {
                qlx_dma_memcpy(a[1] + size_t{s.before} * i, &d.blobs[q], kBlob);
              } else {
                qlx_dma_memcpy(a[1] + size_t{s.before} * i, &d.pub, kPub);
              }
              qlx_dma_memcpy(a[data_at + per_area * i], d.src[q].data(), kData);
            }
          },
          [&](const uint8_t *const *a) {
            for (uint32_t i = 0; i < n; ++i) {
              const uint32_t q = first + i;
              qlx_dma_memcpy(d.dst[q].data(), a[data_at + per_area * i], kData);
              qlx_dma_memcpy(d.ivs[q].data(), a[0] + size_t{s.entry} * i + 16, 16);
              if (s.after != 0) qlx_dma_memcpy(&d.blobs[q], a[2 + per_area * n] + size_t{s.after} * i, kBlob);
            }
          });
      if (!ok) return st.SkipWithError("dispatch failed");
    }
    benchmark::ClobberMemory();
  }
}

void Kdf128(benchmark::State &st) { Keyed(st, kKdf); }
void Enc128(benchmark::State &st) { Keyed(st, kEnc); }
void Env128(benchmark::State &st) { Keyed(st, kEnv); }
void KdfFloor(benchmark::State &st) { Floor(st, kKdf); }
void EncFloor(benchmark::State &st) { Floor(st, kEnc); }
void EnvFloor(benchmark::State &st) { Floor(st, kEnv); }

}  // namespace

BENCHMARK(Kdf128)->Arg(1)->Arg(0);
BENCHMARK(KdfFloor)->Arg(1)->Arg(0);
BENCHMARK(Enc128)->Arg(1)->Arg(0);
BENCHMARK(EncFloor)->Arg(1)->Arg(0);
BENCHMARK(Env128)->Arg(1)->Arg(0);
BENCHMARK(EnvFloor)->Arg(1)->Arg(0);
