// bench_dma_copy - the DMA copy routine (qlx_dma_memcpy) beside glibc's
// memcpy and a copy with streaming (non-temporal) stores, into a buffer in
// four states:
//   hot    only this thread touched the destination (it is in this
//          processor's cache, as after a real device's DMA read)
//   read   a thread on another processor read every line since the last
//          copy (as the simulated engine reads a driver's input area)
//   wrote  that thread wrote every line (as the engine writes an output
//          area)
//   cold   the destination's lines were flushed from every cache (clflush)
//          since the last copy
// Rows BM_Copy/<size>/<state>/<routine>: wall time of the copies alone
// (manual time; the other thread's turn and the flush are outside it).
// Routines: 0 qlx_dma_memcpy, 1 memcpy, 2 streaming stores (SSE2 movntdq,
// then sfence: the stores bypass the cache and go to memory, where a device
// reads), 3 qlx_dma_memcpy behind software prefetch-for-write (see
// PrefetchwCopy; 1, 2 and 4 KiB ahead and PREFETCHT0 were tried too, with
// the same outcome). Measured on the 8-core Xeon (Skylake-SP) build
// machine: in the read state the prefetch gains nothing (5.1-6.3 us against
// 5.1-5.3 us for 64 KiB: every line's ownership request still has to
// invalidate the other processor's copy, and the processor already keeps as
// many of them in flight as it can), in the hot state it costs 15-70 %, only
// cold lines gain (about 20 %); so the routine stays as it is. Reading with
// a non-temporal hint (PREFETCHNTA) on the other processor, or its own work
// evicting the lines afterwards, leaves the read-state cost unchanged: the
// caller's lines are shared after any read by another processor.
// Source and destination are page-aligned heap buffers (DMA memory is
// ordinary cacheable memory to the processor; no simulated machine needed).
#include <benchmark/benchmark.h>
#include <emmintrin.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench/support/line_toucher.h"
#include "bench/support/sync_op.h"
#include "foundation/dma_copy.h"

namespace {

// 16-byte aligned |dst|; |n| a multiple of 64.
void *StreamCopy(void *dst, const void *src, size_t n) {
  auto *d = static_cast<__m128i *>(dst);
  const auto *s = static_cast<const __m128i *>(src);
  for (size_t i = 0; i < n / 16; i += 4) {
    const __m128i a = _mm_loadu_si128(s + i), b = _mm_loadu_si128(s + i + 1);
    const __m128i c = _mm_loadu_si128(s + i + 2), e = _mm_loadu_si128(s + i + 3);
    _mm_stream_si128(d + i, a);
    _mm_stream_si128(d + i + 1, b);
    _mm_stream_si128(d + i + 2, c);
    _mm_stream_si128(d + i + 3, e);
  }
  _mm_sfence();
  return dst;
}

// qlx_dma_memcpy in 512-byte pieces, each after a PREFETCHW of the
// destination lines 2 KiB ahead (all of the first 2 KiB up front): the
// ownership requests for lines another processor holds go out early, so
// they overlap instead of waiting behind the stores. (0F 0D /1 is a NOP on
// older Intel processors, which lack it.)
void *PrefetchwCopy(void *dst, const void *src, size_t n) {
  auto *d = static_cast<uint8_t *>(dst);
  const auto *s = static_cast<const uint8_t *>(src);
  constexpr size_t kAhead = 2048, kPiece = 512;
  for (size_t o = 0; o < kAhead && o < n; o += 64) __asm__ volatile("prefetchw %0" ::"m"(d[o]));
  for (size_t off = 0; off < n; off += kPiece) {
    for (size_t o = off + kAhead; o < off + kAhead + kPiece && o < n; o += 64)
      __asm__ volatile("prefetchw %0" ::"m"(d[o]));
    qlx_dma_memcpy(d + off, s + off, n - off < kPiece ? n - off : kPiece);
  }
  return dst;
}

using CopyFn = void *(*)(void *, const void *, size_t);
const CopyFn kRoutines[] = {qlx_dma_memcpy, memcpy, StreamCopy, PrefetchwCopy};
const char *const kRoutineNames[] = {"qlx_dma_memcpy", "memcpy", "streaming", "prefetchw"};
const char *const kStateNames[] = {"hot", "read", "wrote", "cold"};

void BM_Copy(benchmark::State &state) {
  const auto n = static_cast<size_t>(state.range(0));
  const int where = static_cast<int>(state.range(1));
  const CopyFn copy = kRoutines[state.range(2)];
  state.SetLabel(std::string(kStateNames[where]) + " " + kRoutineNames[state.range(2)]);
  // Aligned to 4 KiB, as the drivers' areas are.
  std::vector<uint8_t> src_store(n + 4096, 7), dst_store(n + 4096);
  auto *src = reinterpret_cast<uint8_t *>((reinterpret_cast<uintptr_t>(src_store.data()) + 4095) & ~uintptr_t{4095});
  auto *dst = reinterpret_cast<uint8_t *>((reinterpret_cast<uintptr_t>(dst_store.data()) + 4095) & ~uintptr_t{4095});
  qlx::bench::LineToucher other(where == 1 || where == 2);  // pinned in every state; the helper thread only when it has work
  if (!other.ok()) {
    state.SkipWithError("one processor only, or pinning failed");
    return;
  }
  for (auto _ : state) {
    if (where == 1 || where == 2) other.Touch(dst, n, where == 2);
    if (where == 3) {
      for (size_t i = 0; i < n; i += 64) __builtin_ia32_clflush(dst + i);
      __builtin_ia32_mfence();
    }
    const uint64_t t0 = qlx::bench::NowNs();
    copy(dst, src, n);
    benchmark::DoNotOptimize(dst);
    benchmark::ClobberMemory();
    state.SetIterationTime(static_cast<double>(qlx::bench::NowNs() - t0) * 1e-9);
  }
  if (std::memcmp(dst, src, n) != 0) state.SkipWithError("copy differs");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}
BENCHMARK(BM_Copy)->ArgsProduct({{16384, 65536}, {0, 1, 2, 3}, {0, 1, 2, 3}})->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
