/* vfio_noiommu.h - is the kernel's VFIO in unsafe no-IOMMU mode?
 *
 * vfio_noiommu_is_enabled: reads the first byte of
 * "/sys/module/vfio/parameters/enable_unsafe_noiommu_mode" (through the
 * platform seam). 1 when it is 'Y', else 0. A missing file (VFIO not
 * loaded) is 0 without a message; other failures are logged and give 0.
 * Thread-safe; reads the file on every call. */
#ifndef QLX_FOUNDATION_VFIO_NOIOMMU_H
#define QLX_FOUNDATION_VFIO_NOIOMMU_H

#include "qlx_export.h"

QLX_BEGIN_DECLS
int vfio_noiommu_is_enabled(void);
QLX_END_DECLS

#endif
