/* pci_scan_internal.h - helpers shared by the scan files (start-up and
 * tear-down thread only). */
#ifndef QLX_DEVICE_PCI_SCAN_INTERNAL_H
#define QLX_DEVICE_PCI_SCAN_INTERNAL_H

#include "device/pci_dev.h"

/* The three scans: 0 when at least one device was set up, else -1. */
int pci_vfio_scan_all(int dma_mode);
int pci_ccp_scan_all(void);
int pci_mdev_scan_all(void);
/* mdev_release_claims: gives back this process's claimed mediated devices
 * (only those it holds) and forgets them. */
void mdev_release_claims(void);

/* A zero-filled record with magic and fd -1; NULL when memory is short. */
qlx_pci_device *pci_dev_new(void);
/* Appends to pci_device_table (the caller checked the limit). */
void pci_table_append(qlx_pci_device *d);
/* Removes (through the drivers when asked) and frees every record. */
void pci_table_drop_all(bool through_driver);
/* 1 when the shared block says driver mode 4 (kernel ccp driver). */
int driver_mode_is_ccp(void);
/* nanosleep resumed after signals. */
void qlx_sleep_ns(long ns);

#endif
