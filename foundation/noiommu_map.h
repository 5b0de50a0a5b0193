/* noiommu_map.h - no-IOMMU mode: the shared configuration object
 * "qlx-shared-cfg" at QLX_VA_NOIOMMU_CFG and the hugepage DMA slots.
 *
 * When the kernel's VFIO runs in unsafe no-IOMMU mode the device reads
 * physical memory: DMA memory lives in hugepages mapped at fixed addresses
 * in every process and the device is given physical addresses (from
 * "/proc/self/pagemap", with the memory-encryption mask).
 *
 * Configuration object (0x32F000 bytes, mode 0600): 0x800 slot words
 * (int32[64]), 0x1000 hugepage type, 0x1004 hugepage size, 0x1800 creation
 * words of the 2 MiB files (int32[64]), 0x1900 preparation word, 0x2000
 * device records, 0x12000 PCI records, 0x20000 the qlx_shared_cfg block.
 * The first process that gets the write lock without waiting zeroes it;
 * every attached process then holds a read lock (converted in place).
 *
 * Creation and preparation words (0 none, 1 working, 3 done) carry the
 * working process's id in their upper bits while 1 is set
 * ((g_id or pid) << 8 | 1): a waiter that finds the worker dead, or that has
 * waited 10 s, takes the word over, so a crashed creator never blocks the
 * machine. Everything runs during start-up or tear-down. */
#ifndef QLX_FOUNDATION_NOIOMMU_MAP_H
#define QLX_FOUNDATION_NOIOMMU_MAP_H

#include <stddef.h>
#include <stdint.h>

#include "qlx_export.h"

#define QLX_NOIOMMU_CFG_NAME "qlx-shared-cfg"
#define QLX_NOIOMMU_CFG_SIZE 0x32F000u
#define QLX_NOIOMMU_SHARED_CFG_OFF 0x20000u
#define QLX_HP_SLOTS 64
#define QLX_HP_1G 0x40000000u
#define QLX_HP_2M 0x200000u

typedef struct mem_hugepage_info {
  char dir[4096];
  uint64_t slot_va[128];
  uint64_t slot_pa[128];
  int32_t slot_fd[128];
  uint64_t cfg_addr, cfg_len;
  uint64_t shared_va, shared_pa;
  uint64_t sme_mask;
  int32_t *burst_state;
  uint32_t slot_count, slot_len;
  int32_t hp_type;
  uint32_t hp_size;
  int32_t cfg_fd, shared_fd, vfio_fd;
} mem_hugepage_info;

QLX_BEGIN_DECLS

/* hp_slot_state / hp_type_info: configuration object + 0x800 / + 0x1000. */
extern int32_t *hp_slot_state;
extern int32_t *hp_type_info;

/* get_mem_hugepage_info: the process's record (never NULL). */
QLX_EXPORT mem_hugepage_info *get_mem_hugepage_info(void);

/* qlx_noiommu_cfg_just_cleared: 1 when this process zeroed the
 * configuration object at its last attachment. */
int qlx_noiommu_cfg_just_cleared(void);

/* mem_vfio_mode_type_scan: 0 when no-IOMMU is off (nothing set) or the
 * mapping is ready (DMA-mapping mode 1); -1 on failure (logged). */
QLX_EXPORT int mem_vfio_mode_type_scan(void);

/* create_shared_memory: opens/creates (0600) |path| (system path), sizes it,
 * takes a shared flock, maps |len| bytes at |addr| (NULL: anywhere; a fixed
 * address is never replaced: MAP_FIXED in |flags| becomes
 * MAP_FIXED_NOREPLACE). The mapped address, or NULL. */
QLX_EXPORT void *create_shared_memory(const char *path, void *addr, size_t len, int flags, int *fd);

/* mem_addr_virt2phy: physical address | sme_mask, or (uint64_t)-1. */
QLX_EXPORT uint64_t mem_addr_virt2phy(const void *va);

QLX_EXPORT int mem_ccp_shared_hugepage_map(void);
QLX_EXPORT int mem_burst_dma_hugepage_map(void);
/* mem_vfio_hugepage_cleanup: unmaps everything; the last process (and not a
 * forked child) removes the unused "qlx-dma-*" files. */
QLX_EXPORT void mem_vfio_hugepage_cleanup(int is_fork_child);

QLX_END_DECLS

#endif
