// ccp_passthru.cpp - the pass-through engine (see ccp_engine.h).
#include <algorithm>
#include <cstring>
#include <vector>

#include "sim/ccp/ccp_engine.h"

namespace qlx::sim::ccp {
namespace {

// Copies a descriptor's source to its destination in pieces of at most 64 KiB, optionally
// reversing the bytes of each 32-byte unit and then combining them with a 32-byte mask. The mask
// is read from the LSB before any data moves. Since the chunk size is a multiple of 32, no unit
// straddles two chunks. A read or write error ends the copy, leaving earlier chunks in the
// destination.
constexpr size_t kChunk = 64 * 1024;  // multiple of 32

void ApplyUnitOps(uint8_t *buf, size_t n, uint32_t mode, uint32_t op, const uint8_t mask[32]) {
  for (size_t u = 0; u < n; u += 32) {
    // Only the last unit can be short: 40 bytes give units of 32 and 8, the latter using mask
    // bytes 0-7.
    size_t m = std::min<size_t>(32, n - u);
    uint8_t *p = buf + u;
    if (mode == 1) std::reverse(p, p + m);
    for (size_t i = 0; i < m; ++i) {
      if (op == 1) p[i] &= mask[i];
      else if (op == 2) p[i] |= mask[i];
      else if (op == 3) p[i] ^= mask[i];
    }
  }
}

}  // namespace

EngineStatus PassthroughEngine(EngineCall &call) {
  const Descriptor &d = call.desc;
  const uint32_t mode = d.function & 3u;
  const uint32_t op = (d.function >> 2) & 7u;
  // For example, function 0x0D decodes to mode 1 and op 3: reverse, then XOR.
  if (mode > 1 || op > 3 || (d.function >> 5) != 0) return EngineStatus::Error(kErrIllegalFunction);
  if (mode == 1 && d.length % 32 != 0) return EngineStatus::Error(kErrLength);
  uint8_t mask[32] = {};
  if (op != 0) {
    EngineStatus s = call.Read(static_cast<uint64_t>(d.lsb_ctx) * kLsbSlotBytes, 1, mask, 32, kAccKey);
    if (!s.ok()) return s;
  }
  // The executor thread's staging buffer: grown once, then no allocation
  // per descriptor.
  thread_local std::vector<uint8_t> buf;
  const size_t need = std::min<size_t>(kChunk, d.length);
  if (buf.size() < need) buf.resize(need);
  for (uint64_t done = 0; done < d.length;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, d.length - done));
    EngineStatus s = call.Read(d.src + done, d.src_mem, buf.data(), n, kAccSrc);
    if (!s.ok()) return s;
    if (mode != 0 || op != 0) ApplyUnitOps(buf.data(), n, mode, op, mask);
    s = call.Write(d.dst + done, d.dst_mem, buf.data(), n, kAccDst);
    if (!s.ok()) return s;
    done += n;
  }
  return EngineStatus::Ok();
}

}  // namespace qlx::sim::ccp
