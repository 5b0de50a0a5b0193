/* ccp_setup.h - device set-up and removal (the "ccp-crypto" driver of the
 * bus layer), the burst-area mapping step of start-up, LSB slots, the
 * no-IOMMU device records, and the process state shared by start-up,
 * set-up and the fork handlers.
 *
 * Set-up and removal run only inside qlx_ccp_init / qlx_ccp_destroy or the
 * fork child handler, one thread at a time: the records are process-local
 * and take no lock. Across processes the per-device initialisation state
 * word makes exactly one process program a device. Results: 0, -12 out of
 * memory / common area, -22 bad state, -1 other failures; every failure is
 * logged through foundation/log.h. */
#ifndef QLX_CCP_CCP_SETUP_H
#define QLX_CCP_CCP_SETUP_H

#include <stddef.h>
#include <stdint.h>

#include "ccp/ccp_dev.h"
#include "foundation/shared_cfg_layout.h"
#include "qlx_ccp.h"
#include "qlx_export.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CCP_COMMON_DMA_NAME "qccp-dma-mem"
#define CCP_COMMON_DMA_SIZE 0x6000000ull /* 48 command regions of 2 MiB */
#define CCP_REGION_SIZE 0x200000ull

/* Places in a device's shared page. */
#define CCP_PG_QUEUE_STAMP 0x98u   /* u64[5] */
#define CCP_PG_ASYNC_BUSY 0xC0u    /* int32[5] */
#define CCP_PG_GUEST_LOCK 0xD4u    /* int32 */
#define CCP_PG_INIT_STATE 0xD8u    /* int32 */
#define CCP_PG_NUMA_NODE 0xDCu     /* int32 (guest) */

/* 1 while the fork child handler drops inherited devices (device removal
 * then keeps VFIO mappings the parent still uses). Set by start-up. */
QLX_EXPORT extern int32_t is_forking_child;

/* The crypto-level driver rows; |instance| is a qlx_driver_instance. */
int ccp_setup_device(void *instance);
int ccp_remove_device(void *instance);
/* ccp_dma_mapping: NUMA distances, the calling thread's device choice and
 * the 64 MiB burst area made device-visible; 0 or the failing result. */
int ccp_dma_mapping(void);

QLX_EXPORT ccp_device **ccp_get_devs_info(void);
QLX_EXPORT ccp_crypto_alg_info *ccp_get_crypto_alg_info(void);
QLX_EXPORT int ccp_get_numa_ccp_num(int node);
/* get_cpuid_model: CPUID leaf 1 model (with the extended model when the
 * family field is 0xF) into |*model|; 0. */
int get_cpuid_model(int32_t *model);

/* ccp_lsb_alloc: first slot of a run of |count| free LSB slots, from the
 * queue's private region first, then the device's shared map; 0 (logged
 * "NO LSBs available") when none is free. */
int ccp_lsb_alloc(ccp_cmd_queue *q, int count);
/* Mode-1 command and user regions of |dev| (hugepage slices or files). */
int ccp_init_dma_mem_region(ccp_device *dev);
int ccp_init_usr_mem_region(ccp_device *dev);
/* mem_unmap: munmap(|addr|, |len|); a failure is logged with the system
 * error text. munmap's result. */
int mem_unmap(void *addr, size_t len);
/* ccp_queue_get_gid: the guest id of |dev| (low 32 bits of the u64 at
 * byte 0x400 of BAR 4); -1, logged, when BAR 4 is not mapped. */
int64_t ccp_queue_get_gid(ccp_device *dev);

/* No-IOMMU device records in the shared area (primary stores, later
 * processes load, non-primaries clean up). */
int ccp_devices_info_store(void);
int ccp_devices_info_load(void);
void ccp_devices_info_cleanup(int flag);
/* pci_mem_resource_map: maps BAR 2 (and in a guest BARs 3 and 4) of |dev|
 * from "<sysfs devices>/<name>/resource<b>" at the addresses the record
 * holds; 0, or -1 (logged) with the addresses of the BARs it did not map
 * cleared. */
int pci_mem_resource_map(struct qlx_pci_device *dev);

#ifdef __cplusplus
}
#endif

#endif
