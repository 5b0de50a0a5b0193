/* sm3_internal.h - what the software SM3 files share inside the library:
 * the GB/T 32905 constants, the per-process row selection, the processor
 * probes and the multi-lane compression entry.
 *
 * Nothing here allocates or fails; the probes are thread-safe (relaxed
 * atomics for the caches, release/acquire for the selection). */
#ifndef QLX_SOFT_SM3_INTERNAL_H
#define QLX_SOFT_SM3_INTERNAL_H

#include <cstddef>
#include <cstdint>

#include "qlx_sm3.h"

namespace qlx::sm3 {

// The helpers below have internal linkage: files built with wider
// instruction sets include them too, and a shared inline copy compiled for
// AVX-512 must never be the one that plain files end up calling.
namespace {

// Initial value of GB/T 32905, A..H.
inline constexpr uint32_t kIv[8] = {0x7380166Fu, 0x4914B2B9u, 0x172442D7u, 0xDA8A0600u,
                                    0xA96F30BCu, 0x163138AAu, 0xE38DEE4Du, 0xB0FB0E4Eu};

inline constexpr uint32_t Rol(uint32_t x, unsigned n) {
  n &= 31;
  return n == 0 ? x : (x << n) | (x >> (32 - n));
}

// T_j rotated left by j mod 32: the constant of round j.
inline constexpr uint32_t RoundConst(unsigned j) {
  return Rol(j < 16 ? 0x79CC4519u : 0x7A879D8Au, j % 32);
}

inline uint32_t LoadBe32(const uint8_t *p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
inline void StoreBe32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
inline void StoreBe64(uint8_t *p, uint64_t v) {
  StoreBe32(p, static_cast<uint32_t>(v >> 32));
  StoreBe32(p + 4, static_cast<uint32_t>(v));
}

}  // namespace

// Size of every software state the front end allocates: the larger of the
// two records, so a context misused with both families (plain state, then
// HMAC calls) cannot write past its allocation.
inline constexpr size_t kStateAlloc = sizeof(sm3_hmac_ctx_t);
static_assert(sizeof(sm3_hmac_ctx_t) >= sizeof(sm3_ctx_t));

// SM3's message limit: the length in bits must fit 64 bits, so a message
// is at most 2^61 - 1 bytes.
inline constexpr uint64_t kMaxMessageBytes = (1ull << 61) - 1;

// LengthFits: true when |count| more bytes keep the message of state |s|
// (nblocks whole blocks and num pending bytes so far) within the limit.
// Checked before any byte is read, so a length near SIZE_MAX is refused
// instead of walking past the caller's buffer.
inline bool LengthFits(const sm3_ctx_t *s, size_t count) {
  if (s->nblocks > kMaxMessageBytes / 64 || s->num > 64) return false;
  const uint64_t done = s->nblocks * 64 + s->num;
  return done <= kMaxMessageBytes && count <= kMaxMessageBytes - done;
}

// One family's chosen row (plain SM3 or SM3-HMAC). The function pointers
// are written with relaxed stores and published by a release store of
// `chosen`; readers load `chosen` with acquire (or rely on an earlier
// acquire in the same thread, as update and final do after init).
struct PlainOps {
  int chosen;
  int (*init)(sm3_ctx_t *);
  int (*update)(sm3_ctx_t *, const uint8_t *, size_t);
  int (*final)(sm3_ctx_t *, uint8_t *);
};
struct HmacOps {
  int chosen;
  int (*init)(sm3_hmac_ctx_t *, const uint8_t *, size_t);
  int (*update)(sm3_hmac_ctx_t *, const uint8_t *, size_t);
  int (*final)(sm3_hmac_ctx_t *, uint8_t *);
};

// Selected rows, made on first use (thread-safe, idempotent).
const PlainOps &PlainSelection();
const HmacOps &HmacSelection();

// Processor probes with per-process caches (relaxed atomics).
int CpuHasSm3Instructions();
int CpuHasAvx512f();
// Kernel availability: AVX2 (8 lanes); AVX-512F with BW (16 lanes).
int CpuHasAvx2();
int CpuHasAvx512fBw();
// AVX-512F with VL (the single-stream expansion's VPROLD/VPTERNLOGD).
int CpuHasAvx512Vl();

}  // namespace qlx::sm3

extern "C" {
// Multi-lane compression (qlx_sm3_compress_blocks): |lanes| is 1..4, 8 or
// 16, |blocks| >= 1; other lane counts log and compress nothing. The
// kernels take exactly their lane count.
int cpu_has_sm3_instructions(void);
int cpu_has_avx512f(void);
void qlx_sm3_compress_blocks(uint32_t *const *digests, const uint8_t *const *data, uint64_t blocks,
                             uint32_t lanes);
void sm3_compress_blocks_4parl(uint32_t *const *digests, const uint8_t *const *data, uint64_t blocks);
void sm3_compress_blocks_8parl(uint32_t *const *digests, const uint8_t *const *data, uint64_t blocks);
// The AVX-512VL build of sm3_transform_avx's blocks (n >= 1).
void qlx_sm3_transform_avx512vl(sm3_ctx_t *s, const uint8_t *p, int64_t n);
// The AVX-512VL build of the 8-lane kernel (blocks >= 1).
void qlx_sm3_compress_blocks_8parl_vl(uint32_t *const *digests, const uint8_t *const *data, uint64_t blocks);
// The AVX2-only build of the 8-lane kernel, whatever else the processor
// has (blocks >= 1); the benchmark times it on machines with AVX-512VL.
void qlx_sm3_compress_blocks_8parl_avx2(uint32_t *const *digests, const uint8_t *const *data, uint64_t blocks);
void sm3_compress_blocks_16parl(uint32_t *const *digests, const uint8_t *const *data, uint64_t blocks);
}

#endif
