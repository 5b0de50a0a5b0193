/* pci_dev_ext.h - what the device scans and set-up use from the runtime
 * foundation, and the places of the shared configuration block they use.
 *
 * The co-processor core above is reached through its hooks
 * (foundation/core_hooks.h): a program without the core sees them empty,
 * and every caller treats a missing hook as a failure of that step (never
 * as success). Only device/ sources of the scans, set-up and mapping
 * include this. */
#ifndef QLX_DEVICE_PCI_DEV_EXT_H
#define QLX_DEVICE_PCI_DEV_EXT_H

#include <stdint.h>

#include "device/pci_dev.h"

#include "foundation/core_hooks.h"
#include "foundation/driver_mode.h"
#include "foundation/host_share.h"
#include "foundation/mig_state.h"
#include "foundation/noiommu_map.h"
#include "foundation/shared_cfg.h"

/* Places inside the shared configuration block. */
#define QLX_CFG_MDEV_DEV_COUNT 0x0016C4u
#define QLX_CFG_MDEV_SCAN_STATE 0x0016C8u
#define QLX_CFG_DRIVER_MODE 0x0016CCu
#define QLX_CFG_MDEV_TABLE 0x0023A0u
#define QLX_CFG_MDEV_REC_SIZE 0x10018u
#define QLX_CFG_MODULE_VERSION 0x302820u

/* One co-processor's mediated-device record inside the block. */
struct qlx_mdev_rec {
  char names[1024][64];
  uint32_t cnt;
  uint32_t class_id;
  uint16_t vendor_id;
  uint16_t device_id;
  uint16_t subsystem_vendor_id;
  uint16_t subsystem_device_id;
  uint32_t domain;
  uint8_t bus;
  uint8_t devid;
  uint8_t function;
  uint8_t numa_node;
};
static_assert(sizeof(qlx_mdev_rec) == QLX_CFG_MDEV_REC_SIZE);
static_assert(offsetof(qlx_mdev_rec, cnt) == 65536 && offsetof(qlx_mdev_rec, domain) == 65552);

/* Free-mdev bitmap in each co-processor's shared page: bytes 24..151. */
#define QLX_SHR_PG_MDEV_BITMAP 24u

/* The shared block and device pages the scans use: qlx_shared_cfg and
 * qlx_shr_pg_cfg, unless a test installed its own with
 * qlx_scan_shared_override (NULL block: back to the library's). */
uint8_t *qlx_scan_cfg_base(void);
void *qlx_scan_dev_page(int i);
void qlx_scan_shared_override(uint8_t *block, void *const *pages);

/* The int32 word at |off| of the attached block, or NULL when detached. */
static inline int32_t *qlx_cfg_word(uint32_t off) {
  uint8_t *b = qlx_scan_cfg_base();
  return b == nullptr ? nullptr : reinterpret_cast<int32_t *>(b + off);
}

static inline int qlx_dma_mode(void) { return get_ccp_vfio_mode_type(); }

/* qlx_pci_remove_lock_wait_ms: how long the no-IOMMU primary's pci_remove(0)
 * waits for the other processes to drop their shared lock on the container
 * node before it logs the failure and removes anyway (default 10000; tests
 * shorten it). */
extern int qlx_pci_remove_lock_wait_ms;

#endif
