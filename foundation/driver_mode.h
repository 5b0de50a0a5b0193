/* driver_mode.h - driver mode, DMA-mapping mode and the module request.
 *
 * The driver mode says which kernel driver owns the co-processor functions;
 * the DMA-mapping mode says how device addresses are made. Both are decided
 * at start-up; the DMA-mapping mode is process-local (relaxed atomics).
 *
 * qlx_module_ioctl: request 0xC0204301 with a 32-byte argument on a node of
 * the maker's kernel module ("/dev/qlx_share", "/dev/ccp_share",
 * "/dev/qlx_noiommu", "/dev/qlx_mig"), sent through the platform seam. */
#ifndef QLX_FOUNDATION_DRIVER_MODE_H
#define QLX_FOUNDATION_DRIVER_MODE_H

#include <stdint.h>

#include "qlx_export.h"

typedef enum qlx_driver_mode {
  QLX_DRIVER_VFIO_PCI = 1,     /* bound to vfio-pci, IOMMU present */
  QLX_DRIVER_VFIO_NOIOMMU = 2, /* VFIO in unsafe no-IOMMU mode */
  QLX_DRIVER_QLX_MODULE = 3,   /* the maker's kernel module (mediated devices) */
  QLX_DRIVER_KERNEL_CCP = 4,   /* the kernel ccp driver's nodes */
} qlx_driver_mode;

typedef enum ccp_vfio_mode_type {
  CCP_VFIO_MODE_UNSET = 0,
  CCP_VFIO_MODE_HUGEPAGE_PA = 1, /* hugepages, physical addresses */
  CCP_VFIO_MODE_CONTAINER = 2,   /* IOVAs mapped through the VFIO container */
  CCP_VFIO_MODE_SHARED_IOMMU = 3 /* the kernel module's shared IOMMU range */
} ccp_vfio_mode_type;

#define QLX_MODULE_IOCTL 0xC0204301ul

/* The 32-byte argument of qlx_module_ioctl. */
typedef struct qlx_module_arg {
  uint8_t op;
  uint8_t rsvd[7];
  uint64_t v1; /* first value (address, or result) */
  uint64_t v2;
  uint64_t v3;
} qlx_module_arg;

#ifdef __cplusplus
static_assert(sizeof(qlx_module_arg) == 32, "module argument is 32 bytes");
#endif

QLX_BEGIN_DECLS

QLX_EXPORT void set_ccp_vfio_mode_type(int mode);
QLX_EXPORT int get_ccp_vfio_mode_type(void);

/* qlx_module_ioctl: the module request on |fd|; the ioctl's result (-1 with
 * errno on failure). */
int qlx_module_ioctl(int fd, qlx_module_arg *arg);

/* qlx_used_driver_mode_walk: 0 when the PCI driver directory |dir| (system
 * path) holds a maker function in PCI domain 0, -22 when none, -1 when it
 * cannot be opened. */
QLX_EXPORT int qlx_used_driver_mode_walk(const char *dir);

/* qlx_shared_used_driver_mode: the driver mode (1 to 4); sets the
 * DMA-mapping mode as a side effect (unless it is 1 already: then 2). */
QLX_EXPORT int qlx_shared_used_driver_mode(void);

QLX_END_DECLS

#endif
