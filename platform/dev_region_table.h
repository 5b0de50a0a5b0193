// dev_region_table.h - writers of the simulated region registry
// (dev_regions.h), used by the device half of the seam.
#ifndef QLX_PLATFORM_DEV_REGION_TABLE_H
#define QLX_PLATFORM_DEV_REGION_TABLE_H

#include <cstddef>

#include "platform/dev_regions.h"

namespace qlx::plat {

// RegisterSimRegion records a mapped region and the control-page mapping
// made with it. Returns false when the table is full.
bool RegisterSimRegion(const qlx_sim_region &r, void *ctl_map, size_t ctl_len);

// UnregisterSimRegion forgets the region mapped at |base| and hands back its
// control-page mapping. Returns false when |base| is not a region.
bool UnregisterSimRegion(void *base, void **ctl_map, size_t *ctl_len);

}  // namespace qlx::plat

#endif
