// ccp_hash_run.h - the common run of the hash engines (contract in
// ccp_hash.h): context load, whole blocks, padding at end-of-message,
// context save. |Algo| supplies kBlock, kImage, kLenField and Iv(),
// Load(image), Blocks(data, n), Store(image).
#ifndef QLX_SIM_CCP_CCP_HASH_RUN_H
#define QLX_SIM_CCP_CCP_HASH_RUN_H

#include <algorithm>
#include <cstring>
#include <vector>

#include "sim/ccp/ccp_hash.h"

namespace qlx::sim::ccp {

template <typename Algo>
EngineStatus RunHash(EngineCall &call, Algo &a) {
  constexpr size_t kChunk = 64 * 1024;  // a multiple of both block sizes
  static_assert(kChunk % Algo::kBlock == 0, "chunk holds whole blocks");
  const Descriptor &d = call.desc;
  const uint64_t ctx_addr = static_cast<uint64_t>(d.lsb_ctx) * kLsbSlotBytes;
  uint8_t image[Algo::kImage];
  if (!d.eom && d.length % Algo::kBlock != 0) return EngineStatus::Error(kErrLength);
  if (d.init) {
    a.Iv();
  } else {
    EngineStatus s = call.Read(ctx_addr, 1, image, sizeof image, kAccKey);
    if (!s.ok()) return s;
    a.Load(image);
  }
  const uint64_t whole = d.length - d.length % Algo::kBlock;
  // The executor thread's staging buffer: grown once, no allocation per
  // descriptor afterwards.
  thread_local std::vector<uint8_t> buf;
  if (whole != 0 && buf.size() < kChunk) buf.resize(kChunk);
  for (uint64_t done = 0; done < whole;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, whole - done));
    EngineStatus s = call.Read(d.src + done, d.src_mem, buf.data(), n, kAccSrc);
    if (!s.ok()) return s;
    a.Blocks(buf.data(), n / Algo::kBlock);
    done += n;
  }
  if (d.eom) {
    uint8_t pad[2 * Algo::kBlock] = {};
    const size_t rest = static_cast<size_t>(d.length - whole);
    EngineStatus s = call.Read(d.src + whole, d.src_mem, pad, rest, kAccSrc);
    if (!s.ok()) return s;
    pad[rest] = 0x80;
    const size_t total = rest + 1 + Algo::kLenField <= Algo::kBlock ? Algo::kBlock : 2 * Algo::kBlock;
    const uint64_t bits = d.dst & ((1ull << 48) - 1);  // dwords 4 and 5
    for (int i = 0; i < 8; ++i) pad[total - 1 - i] = static_cast<uint8_t>(bits >> (8 * i));
    a.Blocks(pad, total / Algo::kBlock);
  }
  a.Store(image);
  return call.Write(ctx_addr, 1, image, sizeof image, kAccKey);
}

inline uint32_t LoadBe32(const uint8_t *p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
inline void StoreBe32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

}  // namespace qlx::sim::ccp

#endif
