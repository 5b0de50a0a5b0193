/* vfio_setup_internal.h - container and group-slot helpers shared by the
 * VFIO set-up files. Process-wide state, start-up/tear-down thread only. */
#ifndef QLX_DEVICE_VFIO_SETUP_INTERNAL_H
#define QLX_DEVICE_VFIO_SETUP_INTERNAL_H

#include "device/pci_dev.h"

/* vfio_container_open: 0 when a container is open (kept, asked from the
 * broker on bare metal outside DMA-mapping mode 3, else opened); -1. */
int vfio_container_open(void);
/* vfio_container_release: when no group is left, closes the container (or
 * cleans the broker's reply) and marks it closed. */
void vfio_container_release(void);
void vfio_groups_reset(void);
vfio_group_slot *vfio_group_find(int group_num);
vfio_group_slot *vfio_group_free_slot(void);
/* vfio_group_release: marks the slot free and counts it out. */
void vfio_group_release(vfio_group_slot *g);

#endif
