// ccp_compress.cpp - the compress engine, 0xD (see ccp_zip.h).
#include <zlib.h>

#include <cstring>
#include <vector>

#include "sim/ccp/ccp_deflate_block.h"
#include "sim/ccp/ccp_hw.h"
#include "sim/ccp/ccp_zip.h"
#include "sim/ccp/ccp_zip_internal.h"

namespace qlx::sim::ccp {

// Compresses the source into one block in thread memory, then writes a header and, if the block
// fits, the block behind it.
EngineStatus CompressEngine(EngineCall &call, ZipKnobs &knobs) {
  const Descriptor &d = call.desc;
  const uint32_t fn = d.function;
  // Bit 2 is not tested. For example 0x59 passes and gives |w| = 5.
  if ((fn & 3u) != 1u || (fn & 8u) == 0 || (fn >> 7) != 0) return EngineStatus::Error(kErrIllegalFunction);
  const unsigned w = (fn >> 4) & 7u;
  const uint32_t dst_size = d.raw[6];
  if (dst_size < kCompressHeader || d.length > kZipMaxLength) return EngineStatus::Error(kErrLength);
  // The executor thread's buffers: grown to the largest piece, then reused.
  thread_local std::vector<uint8_t> in, block;
  in.resize(d.length);
  EngineStatus s = call.Read(d.src, d.src_mem, in.data(), in.size(), kAccSrc);
  if (!s.ok()) return s;
  const uint64_t x = EncodeDeflateBlock(in.data(), in.size(), w, true, &block);
  uint8_t head[kCompressHeader] = {};
  PutLe(head, crc32(0L, in.data(), static_cast<uInt>(in.size())), 4);
  PutLe(head + 4, in.size() & 0xFFFFu, 2);
  // |w| fills bits 12-14 and the low 48 bits of |x| bits 15-62, leaving bit 63 for the failure
  // mark: |w| = 5 and |x| = 3 give 0x1D000.
  uint64_t word = static_cast<uint64_t>(w) << 12 | (x & ((1ull << 48) - 1)) << 15;
  const bool forced = knobs.Take(false).kind == ZipKnobKind::kError;
  if (forced || kCompressHeader + block.size() > dst_size) word |= 1ull << 63;
  PutLe(head + 24, word, 8);
  s = call.Write(d.dst, d.dst_mem, head, sizeof head, kAccDst);
  // A block that does not fit still returns Ok; only bit 63 in the header tells the host, and no
  // block bytes are written.
  if (!s.ok() || (word >> 63) != 0) return s;
  return call.Write(d.dst + kCompressHeader, d.dst_mem, block.data(), block.size(), kAccDst);
}

}  // namespace qlx::sim::ccp
