/* pci_sysfs.h - small sysfs readers and writers and the accepted PCI ids.
 *
 * Paths are system paths ("/sys/bus/pci/devices/0000:05:00.2/vendor"); they
 * are resolved through the platform seam (platform/path.h), so tests run
 * inside a simulated machine's root. All functions are thread-safe; every
 * failure is logged through foundation/log.h. */
#ifndef QLX_FOUNDATION_PCI_SYSFS_H
#define QLX_FOUNDATION_PCI_SYSFS_H

#include <stdint.h>

#include "qlx_export.h"

QLX_BEGIN_DECLS

/* qlx_pci_id: one row of vaqel_ccp_pci_ids. */
typedef struct qlx_pci_id {
  uint16_t vendor;
  uint16_t device;
} qlx_pci_id;

/* vaqel_ccp_pci_ids: the seven accepted {vendor, device} pairs in the order
 * of sim/shared/pci_ids.h, ended by {0, 0}. */
extern const qlx_pci_id vaqel_ccp_pci_ids[];

/* qlx_pci_id_accepted: 1 when some row before the end row (the walk stops
 * at the first row whose vendor or device is 0) equals the pair, else 0. */
int qlx_pci_id_accepted(uint64_t vendor, uint64_t device);

/* pci_sysfs_path: $SYSFS_PCI_DEVICES when set, else "/sys/bus/pci/devices".
 * The text is static (or the environment's); do not free it. */
const char *pci_sysfs_path(void);

/* pci_sysfs_value: reads the first line of |path| (up to 8191 bytes) and
 * converts it with base 0 into *val (stored even when the line is then
 * rejected). 0 when the line is not empty and the number is followed
 * directly by a newline; -1 otherwise (can't open, can't read, no parse). */
int pci_sysfs_value(const char *path, uint64_t *val);

/* pci_sysfs_set_value: writes |val| to |path| (opened write-only,
 * truncating). 0; -1 when the file cannot be opened or the write is short;
 * -22 when either argument is NULL. */
int pci_sysfs_set_value(const char *path, const char *val);

/* pci_ccp_dev_valid: 1 when "<dir>/<name>/vendor" and ".../device" read as
 * an accepted pair, else 0 (unreadable files count as no). */
int pci_ccp_dev_valid(const char *dir, const char *name);

QLX_END_DECLS

#endif
