// dma_copy_avx.cpp - rte_memcpy compiled for the AVX variant (flags in
// foundation/local.cmake); called only after the CPU probe chose it.
#include <stddef.h>

#include <rte_memcpy.h>

#include "foundation/dma_copy/dma_copy_internal.h"

void *qlx_dma_copy_avx(void *dst, const void *src, size_t n) { return rte_memcpy(dst, src, n); }
