/* shared_cfg.h - the process-shared configuration block qlx_shared_cfg.
 *
 * One block of 0x30F000 bytes per machine, the same layout in every process
 * (little-endian, no pointers). In driver modes 1, 3 and 4 it is the POSIX
 * shared-memory object "qlx_host_share" (foundation/host_share.h); in driver
 * mode 2 it lies 0x20000 bytes into the no-IOMMU configuration object
 * (foundation/noiommu_map.h). Fields are changed with atomic operations by
 * their owners (compare-and-swap on owner words, exchange to release).
 *
 * Attaching (qlx_shared_cfg_init), the one-time queue/CPU initialisation
 * (qlx_init_cfg_vq_share, ccp/ccp_queue_pool.h) and detaching (qlx_close) run under the library's
 * start-up serialisation: one thread of a process at a time.
 *
 * Elections: the process that finds nobody attached clears the block. Both
 * elections use open-file-description record locks: a write lock taken
 * without waiting elects the initialiser, which then converts it in place
 * into a read lock (no moment without a lock, so a late starter can never
 * win in between and clear a live block); everyone else waits (bounded)
 * for a read lock. Attached processes hold the read lock for life. */
#ifndef QLX_FOUNDATION_SHARED_CFG_H
#define QLX_FOUNDATION_SHARED_CFG_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include "qlx_export.h"

#include "foundation/shared_cfg_layout.h"

QLX_BEGIN_DECLS

/* qlx_shared_cfg: the attached block, NULL while detached. */
QLX_EXPORT extern qlx_shared_cfg_t *qlx_shared_cfg;
/* qlx_share_fd: the share descriptor (open = attached in modes 1, 3, 4). */
extern int qlx_share_fd;
/* qlx_shr_cfg_lock_fd: descriptor of "qlx-shr-cfg.lock", -1 when closed. */
extern int qlx_shr_cfg_lock_fd;
/* Per virtual queue: DMA area length rounded down to 16, its slot length,
 * and the smallest slot length of all present queues (0 none yet). */
QLX_EXPORT extern uint32_t vq_dma_mem_size[QLX_MAX_VQ];
QLX_EXPORT extern uint32_t vq_dma_mem_slot_size[QLX_MAX_VQ];
QLX_EXPORT extern uint32_t vq_dma_mem_min_slot_size;

/* qlx_shared_cfg_init: attaches the block for this process (see the file
 * comment). 0; -12 when the process-id bitmap cannot be had; -1 otherwise
 * (everything this call set up is released again). */
QLX_EXPORT int qlx_shared_cfg_init(void);

/* qlx_init_alg_info: writes the algorithm-support defaults once (state
 * 0 -> 1). Logs and returns when the block is detached. */
QLX_EXPORT void qlx_init_alg_info(void);

/* qlx_close: detaches (is_fork_child 1: a forked child dropping what it
 * inherited; the shared IOMMU range is then left mapped and g_id := -1). */
QLX_EXPORT void qlx_close(int is_fork_child);

/* Test hook: when set, called at named points of the clearing election
 * (stage 0: about to try the write lock; stage 1: block just cleared,
 * write lock held; stage 2: read lock held). Tests only. */
extern void (*qlx_shared_cfg_election_hook)(int stage);

QLX_END_DECLS

#endif

