// dma_copy.cpp - the CPU probe and the one-time choice behind
// qlx_dma_memcpy.
#include "foundation/dma_copy.h"

#include <string.h>

#include "foundation/dma_copy/dma_copy_internal.h"
#include "foundation/log.h"
#include "platform/cpu.h"

namespace {

void *PlainCopy(void *dst, const void *src, size_t n) { return n == 0 ? dst : memcpy(dst, src, n); }

constexpr qlx_dma_copy_fn kRoutines[QLX_DMA_COPY_KINDS] = {qlx_dma_copy_avx512, qlx_dma_copy_avx,
                                                           qlx_dma_copy_sse, PlainCopy};

// What the CPU and the OS allow, per variant.
bool Runs(qlx_dma_copy_kind k) {
  switch (k) {
    case QLX_DMA_COPY_AVX512:
      return qlx_plat_cpu_has(QLX_CPU_AVX512F) && qlx_plat_cpu_has(QLX_CPU_OS_ZMM) && qlx_plat_cpu_has(QLX_CPU_AVX2);
    case QLX_DMA_COPY_AVX:
      return qlx_plat_cpu_has(QLX_CPU_AVX) && qlx_plat_cpu_has(QLX_CPU_AVX2) && qlx_plat_cpu_has(QLX_CPU_OS_YMM);
    case QLX_DMA_COPY_SSE:
      return qlx_plat_cpu_has(QLX_CPU_SSE2) && qlx_plat_cpu_has(QLX_CPU_SSSE3);
    case QLX_DMA_COPY_PLAIN:
      return true;
    default:
      return false;
  }
}

// The 512-bit variant is chosen only where 512-bit loads and stores keep
// the core's clock: the first AVX-512 processors (no VPCLMULQDQ; Skylake
// and Cascade Lake servers) lower it for about two milliseconds after
// them, which slows everything the thread does next (a GHASH right after a
// 16 KiB copy took a third longer here) while the 256-bit copy is as fast
// or faster. VPCLMULQDQ marks the later generations, which do not.
bool Wide512KeepsClock() { return qlx_plat_cpu_has(QLX_CPU_VPCLMULQDQ) != 0; }

// The chosen routine; set once (every thread that races computes the same
// answer, so a relaxed store/load pair is enough: the routine's code needs
// no publication).
qlx_dma_copy_fn g_copy = nullptr;

qlx_dma_copy_fn Choose() {
  const qlx_dma_copy_kind k = qlx_dma_copy_choose(Runs(QLX_DMA_COPY_AVX512) && Wide512KeepsClock(),
                                                  Runs(QLX_DMA_COPY_AVX), Runs(QLX_DMA_COPY_SSE));
  __atomic_store_n(&g_copy, kRoutines[k], __ATOMIC_RELAXED);
  return kRoutines[k];
}

}  // namespace

extern "C" {

qlx_dma_copy_kind qlx_dma_copy_choose(int avx512, int avx, int sse) {
  if (avx512) return QLX_DMA_COPY_AVX512;
  if (avx) return QLX_DMA_COPY_AVX;
  if (sse) return QLX_DMA_COPY_SSE;
  QLX_LOG(QLX_LOG_ERR, "Cpu not support current instruction set.\n");
  return QLX_DMA_COPY_PLAIN;
}

void *qlx_dma_memcpy(void *dst, const void *src, size_t n) {
  qlx_dma_copy_fn f = __atomic_load_n(&g_copy, __ATOMIC_RELAXED);
  if (__builtin_expect(f == nullptr, 0)) f = Choose();
  return f(dst, src, n);
}

qlx_dma_copy_kind qlx_dma_copy_chosen(void) {
  qlx_dma_copy_fn f = __atomic_load_n(&g_copy, __ATOMIC_RELAXED);
  if (f == nullptr) f = Choose();
  int k = 0;
  while (k < QLX_DMA_COPY_PLAIN && kRoutines[k] != f) ++k;
  return static_cast<qlx_dma_copy_kind>(k);
}

qlx_dma_copy_fn qlx_dma_copy_variant(qlx_dma_copy_kind kind) {
  if (kind < 0 || kind >= QLX_DMA_COPY_KINDS || !Runs(kind)) return nullptr;
  return kRoutines[kind];
}

}  // extern "C"
