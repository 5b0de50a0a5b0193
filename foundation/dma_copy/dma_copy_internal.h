// dma_copy_internal.h - the per-instruction-set copies behind
// qlx_dma_memcpy (foundation/dma_copy.h). Each may run only on a CPU that
// has its instruction set.
#ifndef QLX_FOUNDATION_DMA_COPY_DMA_COPY_INTERNAL_H
#define QLX_FOUNDATION_DMA_COPY_DMA_COPY_INTERNAL_H

#include <stddef.h>

extern "C" {
void *qlx_dma_copy_avx512(void *dst, const void *src, size_t n);
void *qlx_dma_copy_avx(void *dst, const void *src, size_t n);
void *qlx_dma_copy_sse(void *dst, const void *src, size_t n);
}

#endif
