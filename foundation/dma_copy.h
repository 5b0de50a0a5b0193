/* dma_copy.h - the one routine for copies into and out of DMA memory.
 *
 * qlx_dma_memcpy copies |n| bytes from |src| to |dst| (the ranges must not
 * overlap) with DPDK's rte_memcpy, compiled once per instruction set:
 * AVX-512F, AVX (DPDK's 256-bit path, which also needs AVX2) and SSE (its
 * 128-bit path, which needs SSSE3). The variant is chosen once per process
 * (per module object) by a CPU probe on the first call: the widest the CPU
 * and the OS support, except that AVX-512F is taken only on processors
 * whose clock 512-bit instructions do not lower (those with VPCLMULQDQ;
 * the first AVX-512 generations get the 256-bit copy). A CPU with none of
 * them logs "Cpu not support current instruction set." once and gets
 * plain memcpy. Returns |dst|. Thread-safe, allocates nothing, never
 * fails; n == 0 copies nothing (the pointers are then not read). */
#ifndef QLX_FOUNDATION_DMA_COPY_H
#define QLX_FOUNDATION_DMA_COPY_H

#include <stddef.h>

#include "qlx_export.h"

QLX_BEGIN_DECLS

void *qlx_dma_memcpy(void *dst, const void *src, size_t n);

/* The variants, widest first. */
typedef enum qlx_dma_copy_kind {
  QLX_DMA_COPY_AVX512 = 0,
  QLX_DMA_COPY_AVX = 1,
  QLX_DMA_COPY_SSE = 2,
  QLX_DMA_COPY_PLAIN = 3, /* memcpy: no supported instruction set */
  QLX_DMA_COPY_KINDS = 4
} qlx_dma_copy_kind;

typedef void *(*qlx_dma_copy_fn)(void *dst, const void *src, size_t n);

/* qlx_dma_copy_chosen: the variant qlx_dma_memcpy uses (chooses it when
 * no call did yet). */
qlx_dma_copy_kind qlx_dma_copy_chosen(void);

/* qlx_dma_copy_variant: the routine of |kind| when this CPU can run it,
 * NULL otherwise (for tests and benchmarks; callers use qlx_dma_memcpy). */
qlx_dma_copy_fn qlx_dma_copy_variant(qlx_dma_copy_kind kind);

/* qlx_dma_copy_choose: the probe's answer for a CPU with the given
 * support (1/0 per variant, widest first; avx512 already 0 where the
 * clock rule refuses it); logs the "none" line when all are 0. Pure apart
 * from that line. */
qlx_dma_copy_kind qlx_dma_copy_choose(int avx512, int avx, int sse);

QLX_END_DECLS

#endif
