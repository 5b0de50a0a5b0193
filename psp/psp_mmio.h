/* psp_mmio.h - finding the master PSP's register BAR, mapping it, and the
 * Linux SEV driver's command ioctl.
 *
 * The BAR is found once, when the first process initialises psp_config:
 * through the maker's driver node "/dev/vaqel_psp_resource2" when it
 * exists, else by scanning the PCI functions in sysfs for the PSP's
 * identities (vaqel_psp_id). The result is kept in psp_config (mmio_path,
 * mmio_base, mmio_size) so later processes only map it. Every file and node
 * is reached through the platform seam; every register access of the PSP
 * layer goes through reg_read32/reg_write32 on the pointers set here.
 *
 * None of these calls takes a lock; psp_mmap_mmio is meant to run once per
 * process during its bring-up (not thread-safe against itself). */
#ifndef QLX_PSP_PSP_MMIO_H
#define QLX_PSP_PSP_MMIO_H

#include <stdint.h>

#include "psp/psp_config.h"
#include "qlx_export.h"

QLX_BEGIN_DECLS

#define PSP_MAKER_VENDOR_ID 0x1d94u
#define PSP_MASTER_DEVICE_ID 0x14A6u
#define PSP_RESOURCE_NODE "/dev/vaqel_psp_resource2"
#define PSP_SYSFS_PCI_DIR "/sys/bus/pci/devices"
#define PSP_SEV_NODE "/dev/sev"
#define PSP_IOCTL_BAR_SIZE 0xC0085201ul
#define PSP_SEV_ISSUE_CMD 0xC0105300ul

#define PSP_REG_CMDRESP_OFF 0x10580u
#define PSP_REG_ADDR_LO_OFF 0x105E0u
#define PSP_REG_ADDR_HI_OFF 0x105E4u
#define PSP_REG_FEATURE_OFF 0x105FCu
/* The smallest BAR that holds every register above. */
#define PSP_MMIO_MIN_SIZE 0x10600u

typedef struct psp_pci_id {
  uint16_t vendor;
  uint16_t device;
} psp_pci_id;

/* vaqel_psp_id: the PSP's four PCI identities, in search order. */
QLX_EXPORT extern const psp_pci_id vaqel_psp_id[4];

/* psp_mmio_res: the three fields of psp_config at offset 0x18. */
typedef struct psp_mmio_res {
  char mmio_path[PSP_PATH_LEN];
  uint64_t mmio_base;
  uint64_t mmio_size;
} psp_mmio_res;

/* The SEV driver's command block (packed, as the driver publishes it). */
typedef struct __attribute__((packed)) psp_sev_issue_cmd {
  uint32_t cmd;
  uint64_t data;
  uint32_t error;
} psp_sev_issue_cmd;

/* Register pointers of this process's mapping (null until psp_mmap_mmio). */
extern volatile uint32_t *PSP_REG_CMDRESP;
extern volatile uint32_t *PSP_REG_ADDR_LO;
extern volatile uint32_t *PSP_REG_ADDR_HI;
extern volatile uint32_t *PSP_REG_FEATURE;

/* get_master_psp_mmio_resource: fills |res| from the driver node, else from
 * sysfs. 0, or -1 (logged). */
QLX_EXPORT int get_master_psp_mmio_resource(psp_mmio_res *res);
/* psp_mmap_mmio: maps psp_config's BAR record (the whole BAR, shared) and
 * sets the register pointers; keeps the descriptor. A BAR shorter than
 * PSP_MMIO_MIN_SIZE is refused. 0, or -1 (logged). */
QLX_EXPORT int psp_mmap_mmio(void);
/* psp_munmap_mmio: drops this process's mapping and descriptor (tear-down
 * and failed bring-up). */
void psp_munmap_mmio(void);
/* is_master_psp_device: 1 when the function in sysfs directory |pci_dir|
 * (a system path) reports the master bit, else 0 (also on any error). */
QLX_EXPORT int is_master_psp_device(const char *pci_dir);
/* parse_pci_mmio_resource: BAR 2 of |pci_dir|'s resource file. 0 or -1. */
QLX_EXPORT int parse_pci_mmio_resource(const char *pci_dir, psp_mmio_res *res);
/* sev_ioctl: one command through "/dev/sev"; the ioctl's result, or -256
 * when the node cannot be opened. *error: the firmware error (21 when the
 * ioctl failed without one). */
QLX_EXPORT int sev_ioctl(uint32_t cmd, void *data, uint32_t *error);

QLX_END_DECLS

#ifdef __cplusplus
static_assert(sizeof(psp_sev_issue_cmd) == 16);
static_assert(sizeof(psp_mmio_res) == 0x210);
static_assert(offsetof(psp_config, mmio_size) - offsetof(psp_config, mmio_path) == offsetof(psp_mmio_res, mmio_size));
#endif

#endif
