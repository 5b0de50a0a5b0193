/* ccp_dev.h - the co-processor core's records: device table, device,
 * hardware command queue, virtual-queue table and the places in the shared
 * configuration block that the queue layer reads and writes.
 *
 * All records here are process-local (heap or static); the words they point
 * at (registers, rings, shared block) are shared with the device and with
 * other processes. Fields are named as the rest of the library uses them;
 * units are given per field. Nothing here allocates. */
#ifndef QLX_CCP_CCP_DEV_H
#define QLX_CCP_CCP_DEV_H

#include <stddef.h>
#include <stdint.h>

#include "foundation/shared_cfg.h"
#include "qlx_export.h"

#define QLX_CCP_WEAK __attribute__((weak))

#define CCP_MAX_DEVS 48
#define CCP_MAX_HW_QUEUES 5
#define CCP_MAX_VQ 240 /* queue slot x 48 + device slot */
#define CCP_RING_ENTRIES 8192u
#define CCP_RING_MASK 0x1FFFu
#define CCP_DESC_SIZE 32u
#define CCP_RING_BYTES (CCP_RING_ENTRIES * CCP_DESC_SIZE) /* 0x40000 */

/* Queue register block, offsets from the queue's reg_base
 * (device registers + 0x1000 x (id + 1)). 32-bit words. */
#define CCP_Q_CONTROL 0x000u
#define CCP_Q_TAIL_LO 0x004u
#define CCP_Q_HEAD_LO 0x008u
#define CCP_Q_INT_ENABLE 0x00Cu
#define CCP_Q_INT_STATUS 0x010u
#define CCP_Q_STATUS 0x100u
#define CCP_Q_INT_STAT 0x104u
#define CCP_Q_DMA_STATUS 0x108u
#define CCP_Q_DMA_RD_STATUS 0x10Cu
#define CCP_Q_DMA_WT_STATUS 0x110u
#define CCP_Q_CONTROL_RUN 0x1u

/* Places inside the shared configuration block (bytes from its start). */
#define QLX_CFG_QUEUE_RING_IDX 0x0016E0u   /* u64[240], element d x 5 + q */
#define QLX_CFG_CPU_LOAD 0x302830u         /* int32[4096] */
#define QLX_CFG_CPU_LOAD_WORDS 4096
#define QLX_CFG_PROCESSOR_LOAD_LOCK 0x306830u /* int32 owner word (ccp_owner_lock.h) */
#define QLX_CFG_VQ_SUBMIT_COUNT 0x30A460u  /* u64[240], ring lap counter per vq */

#ifdef __cplusplus
extern "C" {
#endif

struct ccp_device;
struct ccp_actions;
struct qlx_pci_device;

/* ccp_cmd_queue: one present hardware queue of a device. */
typedef struct ccp_cmd_queue {
  struct ccp_device *ccp; /* owning device */
  uint64_t id;            /* hardware queue number 0..4 */
  uint64_t ring_idx;      /* next free descriptor slot 0..8191 */
  uint64_t qsize;         /* ring bytes, 0x40000 */
  int32_t efd;            /* interrupt eventfd (mediated devices), else -1 */
  int32_t key_info;       /* 1: SM2/ECC key-information descriptor layout */
  uint32_t ring_mask;     /* 0x1FFF */
  int32_t cur_vq;         /* vq through which the queue was last taken */
  uint64_t ring_va;       /* virtual address of ring entry 0 */
  uint64_t ring_va_copy;
  uint64_t ring_iova;     /* device address of the ring (low 32 bits: positions) */
  volatile uint8_t *reg_base; /* the queue's register block */
  uint32_t qcontrol;      /* control value without the run bit */
  int32_t lsb;            /* private LSB region, -1 none */
  uint64_t lsbmask;
  uint64_t lsb_private_map;
  int32_t lsb_pt_slot;
  int32_t lsb_cipher_slot;
  int32_t lsb_hash_slot;
  int32_t lsb_spare_slot;
  uint64_t owner_stamp;
  uint64_t usr_va, usr_iova;
  uint64_t usr_half_size;
  uint32_t tail;          /* position written by this process's last doorbell */
  int32_t running;        /* 1 once this process set the run bit */
  volatile uint32_t *head_reg; /* reg_base + 8 */
  int32_t vq_idx;         /* the queue's own vq */
  /* A wait on this queue timed out while the device may still run the
   * submission [start, end): the queue's DMA slice stays out of use until
   * ccp_queue_timeout_pending() sees head past end or the lap counter
   * moved (re-programming). One word, read and written atomically: a
   * reach waiter records its timeout after it released the queue, while
   * the next holder of the process tests it (ccp_doorbell.h has the
   * layout and the accessors). */
  uint64_t to_record;
  /* 1 after a descriptor writer gave up waiting for ring space (the
   * device did not move for the watchdog's time): the holder's further
   * writes of this submission go nowhere, its doorbell rolls ring_idx back
   * to the tail register and does not ring, and its wait fails. Written
   * by the holder only. */
  int32_t ring_full_fault;
} ccp_cmd_queue;

/* ccp_device: one set-up co-processor function. */
typedef struct ccp_device {
  ccp_cmd_queue queues[CCP_MAX_HW_QUEUES];
  int32_t dev_num;
  int32_t q_count;
  struct qlx_pci_device *pci;
  uint64_t lsbmap[4];
  uint64_t cmd_region_va, cmd_region_iova, cmd_region_size;
  uint64_t usr_region_va, usr_region_iova, usr_region_size;
  uint64_t pasid_bits;
  int32_t vm_gid;
  int32_t hypervisor;
  int32_t cmd_region_fd, usr_region_fd;
  uint32_t version; /* version register; low six bits 5 or 6 */
  const struct ccp_actions *actions;
} ccp_device;

/* ccp_devs: the process's device table. */
typedef struct ccp_devs_t {
  uint32_t dev_count;
  uint32_t q_dev_count;
  uint32_t mdev_q_count;
  uint32_t pci_q_count;
  uint64_t dma_va, dma_iova, dma_size;
  int32_t shm_fd;
  ccp_device *devs[CCP_MAX_DEVS];
} ccp_devs_t;

/* The process-wide virtual-queue table (built by the queue pool): entry vq
 * is the queue in slot vq / 48 of the device in slot vq % 48, or NULL.
 * Weak: absent until the pool module is linked. */
QLX_CCP_WEAK extern ccp_cmd_queue *ccp_vq_table[CCP_MAX_VQ];

/* va_to_iova: device address of a DMA virtual address for |cmd_q| (may be
 * NULL): the queue's own DMA slice in mode 1, the DMA memory module's areas
 * otherwise (ccp/ccp_iova.cpp); all ones for an address outside every DMA
 * range, which the device rejects with a DMA fault. Thread-safe. */
QLX_EXPORT uint64_t va_to_iova(ccp_cmd_queue *cmd_q, uint64_t va);

/* DMA-mapping mode (0 undecided, 1 no-IOMMU, 2 VFIO container, 3 module),
 * from foundation/driver_mode.h. Weak here because a driver's module
 * object may be linked into a program without the DMA-mapping module
 * (the callers then read mode 0). */
QLX_CCP_WEAK int get_ccp_vfio_mode_type(void);

/* ccp_cfg_at: the shared block's byte |off|, or NULL while detached. */
static inline uint8_t *ccp_cfg_at(uint32_t off) {
  if (qlx_shared_cfg == NULL) return NULL;
  return (uint8_t *)qlx_shared_cfg + off;
}

/* ccp_vq_queue: ccp_vq_table[vq], NULL outside 0..239 or without a table. */
static inline ccp_cmd_queue *ccp_vq_queue(int vq) {
  ccp_cmd_queue **t = ccp_vq_table;
  __asm__("" : "+r"(t)); /* weak: the table may be absent */
  if (vq < 0 || vq >= CCP_MAX_VQ || t == NULL) return NULL;
  return __atomic_load_n(&t[vq], __ATOMIC_ACQUIRE);
}

#ifdef __cplusplus
}
static_assert(sizeof(uint32_t) * 8 == CCP_DESC_SIZE, "descriptor size");
static_assert(CCP_RING_BYTES == 0x40000, "ring size");
#endif

#endif
