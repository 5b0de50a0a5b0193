/* dma_mem_map.h - making this process's DMA memory visible to the device,
 * with the rule for mappings that already exist.
 *
 * qlx_dma_map_checked: maps [va, va + len) at device address |iova| with
 * |map| (0, or a negative errno; -EEXIST when the range is mapped already).
 * An existing mapping counts as success only for the common DMA area at
 * device address 0 (the same shared object in every process). Inside this
 * process's own IOVA window (user regions, burst area) an existing mapping
 * was left behind by an earlier holder of the window slot: the range is
 * unmapped with |unmap| and mapped again, once; if that fails, the result
 * is the failure (logged). Returns 0 or the negative errno. */
#ifndef QLX_FOUNDATION_DMA_MEM_MAP_H
#define QLX_FOUNDATION_DMA_MEM_MAP_H

#include <stdint.h>

typedef int (*qlx_dma_map_fn)(void *ctx, uint64_t va, uint64_t iova, uint64_t len);
typedef int (*qlx_dma_unmap_fn)(void *ctx, uint64_t iova, uint64_t len);

int qlx_dma_map_checked(qlx_dma_map_fn map, qlx_dma_unmap_fn unmap, void *ctx, uint64_t va, uint64_t iova,
                        uint64_t len);

#endif
