/* pci_ids.h - the PCI identities of the maker's co-processor functions.
 *
 * One definition, shared by the library (vaqel_ccp_pci_ids) and the
 * simulated machine (its default function identity). Row order matters:
 *  - rows 1 to 3: physical functions of the first generations (their
 *    queue-choice weights differ from the others);
 *  - row 5: the function a virtual machine is given (the migration resume
 *    removes and re-probes every function with this id);
 *  - rows 5 to 7: functions whose device-global registers the initialiser
 *    programs in full. */
#ifndef QLX_SIM_SHARED_PCI_IDS_H
#define QLX_SIM_SHARED_PCI_IDS_H

#define QLX_PCI_VENDOR_ID 0x1d94u

#define QLX_PCI_DEVICE_ROW1 0x14b8u /* default function of the simulator */
#define QLX_PCI_DEVICE_ROW2 0x14b9u
#define QLX_PCI_DEVICE_ROW3 0x14bau
#define QLX_PCI_DEVICE_ROW4 0x14bbu
#define QLX_PCI_DEVICE_ROW5 0x14bcu /* the function given to a guest */
#define QLX_PCI_DEVICE_ROW6 0x14bdu
#define QLX_PCI_DEVICE_ROW7 0x14beu

#define QLX_PCI_DEVICE_GUEST QLX_PCI_DEVICE_ROW5
#define QLX_PCI_ID_ROWS 7

#endif
