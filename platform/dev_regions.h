/* dev_regions.h - which simulated device region does an address belong to?
 *
 * When a process maps a region (BAR) of a simulated device through
 * qlx_plat_dev_mmap, the device half of the seam records the mapping here,
 * so register access (platform/regs.cpp) can find, for a register address,
 * the device it belongs to and that device's control page (doorbell futex,
 * register-write trace). Entries are removed by qlx_plat_dev_munmap.
 *
 * qlx_plat_sim_find_region returns the record whose [base, base+len) holds
 * |addr|, or NULL on the real machine and for memory that is not a mapped
 * region of a simulated device. The record stays valid until the region is
 * unmapped; lookups are lock-free and safe from any thread (and from a
 * signal handler), registration is serialised internally. */
#ifndef QLX_PLATFORM_DEV_REGIONS_H
#define QLX_PLATFORM_DEV_REGIONS_H

#include <stddef.h>
#include <stdint.h>

#include "qlx_export.h"

QLX_BEGIN_DECLS

struct qlx_sim_region {
  uint8_t *base;          /* first byte of the mapping in this process */
  size_t len;             /* bytes mapped */
  int dev;                /* device index within the simulated machine */
  uint32_t region_index;  /* VFIO region index (2 for BAR 2) */
  void *ctl_page;         /* the device's control page, mapped in this process */
  uint32_t kind;          /* QLX_SIM_REGION_CCP or QLX_SIM_REGION_PSP */
};

/* Region kinds: what the control page of a region is. */
#define QLX_SIM_REGION_CCP 0u /* co-processor BAR: sim/shared/ccp_ctl_page.h */
#define QLX_SIM_REGION_PSP 1u /* PSP register BAR: sim/shared/psp_ctl_page.h */

const struct qlx_sim_region *qlx_plat_sim_find_region(const volatile void *addr);

QLX_END_DECLS

#endif
