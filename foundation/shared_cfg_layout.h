/* shared_cfg_layout.h - the byte layout of the shared configuration block
 * (see foundation/shared_cfg.h). Usable beside the co-processor core's
 * headers, which see the block as bytes. */
#ifndef QLX_FOUNDATION_SHARED_CFG_LAYOUT_H
#define QLX_FOUNDATION_SHARED_CFG_LAYOUT_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#define QLX_SHARED_CFG_SIZE 0x30F000u
#define QLX_IOVA_SLOTS 1024
#define QLX_MAX_DEVS 48
#define QLX_HW_QUEUES 5
#define QLX_MAX_VQ 240
#define QLX_VQ_DMA_SLOTS 16
#define QLX_MAX_CPUS 4096
#define QLX_MDEV_REC_SIZE 0x10018u
#define QLX_SHR_CFG_LOCK_NAME "qlx-shr-cfg.lock"

/* ccp_crypto_alg_info: algorithm-support state and flags (1 supported). */
typedef struct ccp_crypto_alg_info {
  int32_t state; /* 0 none, 1 defaults written, 2 filled from the device */
  int32_t sm2, sm3, sm4, sm4_ctr, sm4_gcm, sm4_xts, ecc, aes, sha2, trng;
} ccp_crypto_alg_info;

typedef struct qlx_shared_cfg_t {
  int32_t iova_owner[QLX_IOVA_SLOTS];                   /* 0x000000 */
  int32_t cfg_queue_lock[QLX_MAX_DEVS][8];              /* 0x001000 */
  int32_t dev_prefer_count[QLX_MAX_DEVS];               /* 0x001600 */
  int32_t vq_prefer_lock;                               /* 0x0016C0 */
  int32_t mdev_dev_count;                               /* 0x0016C4 */
  int32_t mdev_scan_state;                              /* 0x0016C8 */
  int32_t driver_mode;                                  /* 0x0016CC */
  uint32_t dev_count;                                   /* 0x0016D0 */
  uint32_t shr_pg_size;                                 /* 0x0016D4 */
  uint64_t init_stamp;                                  /* 0x0016D8 */
  uint64_t queue_ring_idx[QLX_MAX_DEVS * QLX_HW_QUEUES]; /* 0x0016E0 */
  uint8_t rsvd0[0x480];                                 /* 0x001E60 */
  int32_t dev_init_state[QLX_MAX_DEVS];                 /* 0x0022E0 */
  uint8_t qlx_mdev_table[QLX_MAX_DEVS][QLX_MDEV_REC_SIZE]; /* 0x0023A0 */
  char module_version[16];                              /* 0x302820 */
  int32_t cpu_load[QLX_MAX_CPUS];                       /* 0x302830 */
  int32_t processor_load_lock; /* 0x306830 owner word: 0 free, else the holder's g_id */
  int32_t dma_mem_state[QLX_MAX_VQ][QLX_VQ_DMA_SLOTS];  /* 0x306834 */
  ccp_crypto_alg_info alg_info;                         /* 0x30A434 */
  uint64_t vq_submit_count[QLX_MAX_VQ];                 /* 0x30A460 (4-aligned start: see packing) */
  uint8_t rsvd1[0x500];                                 /* 0x30ABE0 */
  int32_t vq_chunk_pos[QLX_MAX_VQ][QLX_VQ_DMA_SLOTS];   /* 0x30B0E0 */
  uint8_t rsvd2[0x320];                                 /* 0x30ECE0 */
} __attribute__((packed, aligned(8))) qlx_shared_cfg_t;

#ifdef __cplusplus
static_assert(offsetof(qlx_shared_cfg_t, cfg_queue_lock) == 0x1000, "layout");
static_assert(offsetof(qlx_shared_cfg_t, dev_prefer_count) == 0x1600, "layout");
static_assert(offsetof(qlx_shared_cfg_t, vq_prefer_lock) == 0x16C0, "layout");
static_assert(offsetof(qlx_shared_cfg_t, driver_mode) == 0x16CC, "layout");
static_assert(offsetof(qlx_shared_cfg_t, init_stamp) == 0x16D8, "layout");
static_assert(offsetof(qlx_shared_cfg_t, queue_ring_idx) == 0x16E0, "layout");
static_assert(offsetof(qlx_shared_cfg_t, dev_init_state) == 0x22E0, "layout");
static_assert(offsetof(qlx_shared_cfg_t, qlx_mdev_table) == 0x23A0, "layout");
static_assert(offsetof(qlx_shared_cfg_t, module_version) == 0x302820, "layout");
static_assert(offsetof(qlx_shared_cfg_t, cpu_load) == 0x302830, "layout");
static_assert(offsetof(qlx_shared_cfg_t, processor_load_lock) == 0x306830, "layout");
static_assert(offsetof(qlx_shared_cfg_t, dma_mem_state) == 0x306834, "layout");
static_assert(offsetof(qlx_shared_cfg_t, alg_info) == 0x30A434, "layout");
static_assert(offsetof(qlx_shared_cfg_t, vq_submit_count) == 0x30A460, "layout");
static_assert(offsetof(qlx_shared_cfg_t, vq_chunk_pos) == 0x30B0E0, "layout");
static_assert(sizeof(qlx_shared_cfg_t) == QLX_SHARED_CFG_SIZE, "layout");
#ifdef __cplusplus
extern "C" {
#endif
/* qlx_shared_cfg_block: the attached block (qlx_shared_cfg), NULL while
 * detached; for files that see the block through other headers. */
qlx_shared_cfg_t *qlx_shared_cfg_block(void);
#ifdef __cplusplus
}
#endif

#endif

#ifdef __cplusplus
extern "C" {
#endif
/* qlx_shared_cfg_block: the attached block (qlx_shared_cfg), NULL while
 * detached; for files that see the block through other headers. */
qlx_shared_cfg_t *qlx_shared_cfg_block(void);
#ifdef __cplusplus
}
#endif

#endif
