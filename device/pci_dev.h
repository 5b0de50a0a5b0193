/* pci_dev.h - probed co-processor functions, the driver table and the
 * bus-level set-up: device discovery, VFIO set-up and region mapping.
 *
 * A qlx_pci_device describes one probed function (vfio-pci), mediated
 * device or kernel ccp node. It is private to the process, allocated
 * zero-filled by the scans and freed by them (pci_remove); the layout is
 * fixed because the no-IOMMU primary copies whole records to other
 * processes. Scans, set-up and removal run inside the library's start-up
 * and tear-down, one thread at a time; nothing here takes a lock.
 *
 * Results: 0 success, negative failure (-1 mostly, -22 bad argument). Every
 * failure is logged through foundation/log.h. */
#ifndef QLX_DEVICE_PCI_DEV_H
#define QLX_DEVICE_PCI_DEV_H

#include <stddef.h>
#include <stdint.h>

#include "qlx_broker.h"
#include "qlx_export.h"

#define QLX_PCI_DEVICE_MAGIC 0x8000000000000001ULL
#define QLX_DRIVER_INSTANCE_MAGIC 0x8000000000000002ULL
#define QLX_PCI_MAX_RESOURCE 6
#define QLX_PCI_NAME_LEN 64
#define QLX_PCI_TABLE_SIZE 128   /* pci_device_table slots */
#define QLX_PCI_TABLE_LIMIT 127  /* more records than this are refused */
#define QLX_VFIO_SCAN_MAX 48     /* vfio-pci functions taken per scan */
#define QLX_MAX_CCP_DEV 48       /* co-processor indexes 0..47 */
#define QLX_VFIO_MAX_GROUPS 128
#define QLX_MDEV_DIR "/sys/bus/mdev/devices"
#define QLX_PCI_ADDR_FMT "%04x:%02hhx:%02hhx.%01hhx"
/* File offset of PCI configuration space on a VFIO device descriptor
 * (configuration region 7 at index << 40). */
#define QLX_VFIO_CONFIG_OFFSET 0x70000000000ULL

struct qlx_driver_instance;

/* One BAR: physical start and length (from sysfs "resource", or from VFIO
 * region information for mediated devices and ccp nodes) and the process
 * mapping (NULL until pci_vfio_map_device maps it). */
typedef struct qlx_pci_region {
  uint64_t phys_addr;
  uint64_t len;
  void *addr;
} qlx_pci_region;

typedef struct qlx_pci_addr {
  uint32_t domain;
  uint8_t bus;
  uint8_t devid;
  uint8_t function;
} qlx_pci_addr;

typedef struct qlx_pci_id_rec {
  uint32_t class_id; /* low 24 bits of sysfs "class" */
  uint16_t vendor_id;
  uint16_t device_id;
  uint16_t subsystem_vendor_id;
  uint16_t subsystem_device_id;
} qlx_pci_id_rec;

typedef struct qlx_pci_device {
  uint64_t magic; /* QLX_PCI_DEVICE_MAGIC */
  qlx_pci_addr addr;
  qlx_pci_id_rec id;
  qlx_pci_region mem_resource[QLX_PCI_MAX_RESOURCE];
  int32_t numa_node; /* 0 when unknown or negative */
  char name[QLX_PCI_NAME_LEN]; /* "0000:03:00.1", mdev directory name, or "" */
  int32_t mdev;    /* 1: mediated device or kernel ccp node */
  int32_t dev_idx; /* device index (see the scans) */
  int32_t fd;      /* device descriptor; -1 once closed */
  struct qlx_driver_instance *driver;
} qlx_pci_device;

/* One IOMMU group attached to the process's container. */
typedef struct vfio_group_slot {
  int group_fd;  /* -1: free */
  int group_num; /* -1: free */
  int device_count;
} vfio_group_slot;

struct ccp_device;

/* The bus-level record handed to the crypto-level driver. */
typedef struct qlx_driver_instance {
  uint64_t magic; /* QLX_DRIVER_INSTANCE_MAGIC */
  int device_fd;
  qlx_pci_device *pci;
  vfio_group_slot *group; /* NULL for a kernel ccp node */
  struct ccp_device *ccp_dev;
} qlx_driver_instance;

/* A driver row: bus-level rows take the qlx_pci_device, crypto-level rows
 * ("ccp-crypto") the qlx_driver_instance. A row with any NULL field ends
 * the table. */
typedef int (*qlx_driver_fn)(void *dev);
typedef struct ccp_driver_row {
  const char *name;
  qlx_driver_fn setup;
  qlx_driver_fn remove;
} ccp_driver_row;

typedef struct qlx_pci_device_table {
  int32_t count;
  qlx_pci_device *dev[QLX_PCI_TABLE_SIZE];
} qlx_pci_device_table;

QLX_BEGIN_DECLS

/* ---- scans (pci_scan.cpp, mdev_scan.cpp, kccp_scan.cpp) ---- */

/* pci_scan: finds the functions of the current DMA-mapping mode and sets
 * each up through its driver. 0 when at least one device was set up, else
 * -1 (logged "no vfio/mdev ccp device"). */
int pci_scan(void);
/* pci_remove: removes every device of pci_device_table; flag 0 normal
 * tear-down (claimed mediated devices are given back), 1 a forked child
 * dropping inherited records. */
void pci_remove(int flag);
/* pci_driver_dispatch: bus-level setup (flag != 0) or remove (0) of the
 * row named by the device's sysfs "driver" link; -1 when none matches. */
int pci_driver_dispatch(qlx_pci_device *dev, int setup);
/* ccp_check_bind: 1 when co-processor functions are usable or a migration
 * runs, else 0; a definite answer is cached. */
int ccp_check_bind(void);
/* ccp_check_kernel_dev: 0 when an unreserved "/dev/ccp%d" node exists. */
int ccp_check_kernel_dev(void);

/* The process's probed devices and per-co-processor mediated claims. */
extern qlx_pci_device_table pci_device_table;
extern int32_t mdev_claimed_idx[QLX_MAX_CCP_DEV];
extern int32_t is_noiommu_primary;

/* The driver rows used by lookups: ccp_driver_table, or the rows installed
 * with qlx_pci_driver_table_set (tests give their own crypto-level row).
 * NULL restores the built-in table; returns the previous rows. */
const ccp_driver_row *qlx_pci_driver_table(void);
const ccp_driver_row *qlx_pci_driver_table_set(const ccp_driver_row *rows);
/* ccp_crypto_driver_list: NULL-ended, holds "ccp-crypto". */
extern const char *const ccp_crypto_driver_list[];
/* qlx_pci_driver_find: the first row named |name| before the end row. */
const ccp_driver_row *qlx_pci_driver_find(const char *name);

/* ---- sysfs helpers of the scans (pci_dev_sysfs.cpp) ---- */

/* pci_sysfs_resource: fills the memory BAR entries of |dev| from the first
 * six lines of the sysfs resource file |path|; 0 or -1. */
int pci_sysfs_resource(const char *path, qlx_pci_device *dev);
/* is_vaqel_ccp_device / is_vfio_bound: see the scans; 1 yes, 0 no. Both
 * read "/sys/bus/pci/devices" whatever SYSFS_PCI_DEVICES says. */
int is_vaqel_ccp_device(const char *pci_addr);
int is_vfio_bound(const char *pci_addr);
/* pci_sysfs_mdev_value: first line of |path| as unsigned decimal; 0 or -22. */
int pci_sysfs_mdev_value(const char *path, uint32_t *val);
/* qlx_read_link_last: the last component of the link at the system path
 * |path| into |out| (|outlen| bytes); 0 or -1. */
int qlx_read_link_last(const char *path, char *out, size_t outlen);

/* ---- VFIO set-up (vfio_setup.cpp, vfio_container.cpp) ---- */

int vfio_setup_device(void *pci_dev);
int vfio_remove_device(void *pci_dev);
int qlx_ccp_setup_device(qlx_pci_device *dev);
int qlx_ccp_remove_device(qlx_pci_device *dev);
int vfio_container_dma_map(void *vaddr, uint64_t iova, uint64_t size);
int vfio_container_dma_unmap(uint64_t iova, uint64_t size);

/* Process-wide container state (no lock; start-up/tear-down only). */
typedef struct vfio_container_state {
  int container_fd; /* -1: none */
  int active_groups;
  vfio_group_slot groups[QLX_VFIO_MAX_GROUPS];
} vfio_container_state;
extern vfio_container_state qlx_vfio_container;
extern int vfio_daemon_mode;
extern qlx_client vfio_daemon_client;

/* ---- region mapping (region_map.cpp) ---- */

/* pci_vfio_map_device: maps the regions of |dev| on |fd|, checks the
 * command queues, enables memory and bus mastering and resets; 0 or -1
 * (then no region stays mapped). */
int pci_vfio_map_device(qlx_pci_device *dev, int fd);
/* pci_vfio_unmap_device: unmaps every mapped region; NULL is ignored. */
void pci_vfio_unmap_device(qlx_pci_device *dev, int fd);

QLX_END_DECLS

#ifdef __cplusplus
static_assert(offsetof(qlx_pci_device, addr) == 8);
static_assert(offsetof(qlx_pci_device, id) == 16);
static_assert(offsetof(qlx_pci_device, mem_resource) == 32);
static_assert(offsetof(qlx_pci_device, numa_node) == 176);
static_assert(offsetof(qlx_pci_device, name) == 180);
static_assert(offsetof(qlx_pci_device, mdev) == 244);
static_assert(offsetof(qlx_pci_device, dev_idx) == 248);
static_assert(offsetof(qlx_pci_device, fd) == 252);
static_assert(offsetof(qlx_pci_device, driver) == 256);
static_assert(sizeof(qlx_pci_device) == 264);
#endif

#endif
