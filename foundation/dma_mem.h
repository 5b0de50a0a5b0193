/* dma_mem.h - the process's DMA memory: start-up and tear-down of the pools
 * and the IOVA window, the 64 MiB burst area at QLX_VA_BURST (8 buffers of
 * DMA_MEM_SIZE, or the hugepage slots in no-IOMMU mode), and the translation
 * of DMA virtual addresses to device addresses.
 *
 * Device addresses (DMA-mapping modes 2 and 3): QLX_VA_CMD_DMA + x -> x
 * (1 GiB); QLX_VA_USER_DMA + x -> iova_offset + x (iova_size);
 * QLX_VA_BURST + x -> dma_burst_mem_iova + x (64 MiB). Mode 1: physical
 * addresses of the queue's DMA slice or of the hugepage slots.
 *
 * mem_init / mem_destroy run under the library start-up serialisation; the
 * burst buffers and va_to_iova are thread-safe. */
#ifndef QLX_FOUNDATION_DMA_MEM_H
#define QLX_FOUNDATION_DMA_MEM_H

#include <stddef.h>
#include <stdint.h>

#include "qlx_export.h"

#define QLX_BURST_AREA_SIZE 0x4000000ull
#define QLX_BURST_SLOTS 8
#define QLX_SHARED_DMA_SIZE 0x40000000ull
#define QLX_DMA_SIZE_DEFAULT 0x1400000ull
#define QLX_DMA_SIZE_MAX 0x4000000ull

QLX_BEGIN_DECLS

QLX_EXPORT extern void *dma_burst_mem;          /* QLX_VA_BURST once mapped */
QLX_EXPORT extern uint64_t dma_burst_mem_iova;  /* all ones when unset */
QLX_EXPORT extern uint64_t DMA_MEM_SIZE;        /* one burst buffer */

/* mem_init: chooses the DMA memory size (below 0x5000 or not a multiple of
 * 4096: 20 MiB; above 64 MiB: 64 MiB), creates the pools and (outside mode
 * 1) takes the IOVA window. 0; -12 pool mapping failed; -1 no window. */
QLX_EXPORT int mem_init(uint64_t size);
/* mem_destroy: 0 full tear-down, 1 forked child (keeps the window slot,
 * which belongs to the parent). */
QLX_EXPORT void mem_destroy(int flag);
QLX_EXPORT uint64_t mem_get_socket_size(void);

/* ccp_dma_burst_mem_init: maps the burst area (never over an existing
 * mapping). 0; -1 without a window; -12 mapping failed. */
QLX_EXPORT int ccp_dma_burst_mem_init(void);
/* mem_pool_dma_alloc: a burst buffer (waits, sleeping 10 us per pass and
 * logging every 5 s, until one is free), or NULL when len > DMA_MEM_SIZE,
 * there are no buffers, none became free within 10 s (logged), or every
 * buffer was one kept for a timed-out command (below) for 5 s (logged;
 * callers answer -12). In mode 1 the shared slot words hold the taker's
 * process id ((pid << 8) | 1), and a slot whose taker died is taken back. */
QLX_EXPORT void *mem_pool_dma_alloc(size_t len);
/* mem_pool_dma_free: gives a buffer back; other addresses are ignored. A
 * buffer released after a time-out was recorded on some queue since it was
 * taken stays taken until every such queue has passed its timed-out
 * command (foundation/dma_defer.h); claims give it back then. */
QLX_EXPORT void mem_pool_dma_free(void *buf);

/* qlx_dma_va_to_iova: the device address of DMA virtual address |va| in
 * the areas this module maps (command and user DMA windows, burst area; in
 * mode 1 the hugepage slots, with |pasid| or-ed into the physical address),
 * or all ones for an address outside them. A queue's own DMA slice is the
 * co-processor core's (va_to_iova in ccp/ccp_dev.h). A few comparisons;
 * thread-safe. */
QLX_EXPORT uint64_t qlx_dma_va_to_iova(uint64_t va, uint64_t pasid);

/* Hugepage helpers (dma_mem_hugepage.cpp). */
QLX_EXPORT int mem_get_hugepage_dir(uint64_t page_size, char *dir);
QLX_EXPORT uint64_t mem_get_default_hp_size(void);
QLX_EXPORT int get_hp_sysfs_val(const char *dir, const char *name, int verbose);
QLX_EXPORT int mem_set_2mhp_sysfs_value(void);
QLX_EXPORT int _try_to_use_1ghp_type(void);
QLX_EXPORT int _prepare_2mhp_sysfs_value(void);

QLX_END_DECLS

#endif
