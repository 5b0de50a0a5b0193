/* host_share.h - the user-space share: "qlx_host_share" (the block of
 * foundation/shared_cfg.h) and, on bare metal, "qlx_global_share" (48
 * per-device pages of 4096 bytes), plus the thin wrappers around the maker's
 * kernel module used at device set-up (shared IOMMU range, write-back
 * guest mappings, the memory-encryption mask).
 *
 * Objects are created with mode 0660 and the group of the configuration
 * item "shm_group" (processes of that group attach to them; the process
 * umask is not changed), backed at creation (a full /dev/shm is an error,
 * not a later SIGBUS) and never unlinked. All entry points
 * run during start-up or tear-down, serialised by the library start-up. */
#ifndef QLX_FOUNDATION_HOST_SHARE_H
#define QLX_FOUNDATION_HOST_SHARE_H

#include <stddef.h>
#include <stdint.h>

#include "qlx_export.h"

#define QLX_HOST_SHARE_NAME "qlx_host_share"
#define QLX_GLOBAL_SHARE_NAME "qlx_global_share"
#define QLX_GLOBAL_SHARE_SIZE 0x30000u
#define QLX_SHR_PG_SIZE 4096u

/* Offsets inside a per-device shared page. */
#define QLX_PG_QUEUE_LOCK 0x00      /* int32[5] */
#define QLX_PG_MDEV_FREE 0x18       /* uint64[16] */
#define QLX_PG_QUEUE_STAMP 0x98     /* uint64[5] */
#define QLX_PG_QUEUE_ASYNC_BUSY 0xC0 /* int32[5] */
#define QLX_PG_GUEST_SETUP_LOCK 0xD4
#define QLX_PG_DEV_INIT_STATE 0xD8
#define QLX_PG_NUMA_NODE 0xDC

/* g_user_share_mgr: this process's view of the user-space share. */
typedef struct qlx_user_share_mgr {
  int host_fd;      /* "qlx_host_share", -1 closed */
  int global_fd;    /* "qlx_global_share", -1 closed */
  void *host_map;   /* NULL until mapped */
  void *pages[48];  /* per-device pages (all NULL inside a guest) */
  uint64_t host_size;
  uint64_t global_size;
  int32_t state;    /* 0 inactive, 2 active */
} qlx_user_share_mgr;

QLX_BEGIN_DECLS

QLX_EXPORT extern qlx_user_share_mgr g_user_share_mgr;
/* qlx_shr_pg_cfg: the shared page of co-processor index i, or NULL. */
QLX_EXPORT extern void *qlx_shr_pg_cfg[48];

/* qlx_user_share_active: 1 while g_user_share_mgr.state is 2. */
int qlx_user_share_active(void);

/* qlx_create_user_shared_memory: opens (creating exclusively when absent; a
 * new object reads as zeros) the POSIX object |name| of |len| bytes and maps it shared at
 * an address the kernel chooses. 0, or -1 with *fd -1 and *addr NULL
 * (nothing left open or mapped). */
QLX_EXPORT int qlx_create_user_shared_memory(const char *name, uint64_t len, int *fd, void **addr);

/* qlx_user_shared_cfg_init: maps the host share (sets qlx_shared_cfg) and,
 * on bare metal, the global share (fills qlx_shr_pg_cfg; the first holder
 * zeroes it). 0, or the failing creation's -1 (on bare metal the process id
 * is then given back). */
QLX_EXPORT int qlx_user_shared_cfg_init(void);

/* qlx_user_shared_cfg_cleanup: undoes qlx_user_shared_cfg_init (gives the
 * process id back on bare metal; sets qlx_share_fd to -1 without closing
 * it). Logs and returns when inactive. */
QLX_EXPORT void qlx_user_shared_cfg_cleanup(void);

/* qlx_map_iommu_shared: module op 1 on qlx_share_fd. 0; -1 without a share
 * descriptor; else the module's non-zero result. */
QLX_EXPORT int qlx_map_iommu_shared(void *va, uint64_t iova, uint64_t len);

/* qlx_unmap_iommu_shared: module op 2 in driver modes 3 and 4 (else 0). */
QLX_EXPORT int qlx_unmap_iommu_shared(void);

/* qlx_noiommu_set_memory_wb: guest only (0 on bare metal): module op 1 on
 * "/dev/qlx_noiommu". -1 when the node cannot be opened. */
QLX_EXPORT int qlx_noiommu_set_memory_wb(void *addr);

/* qlx_noiommu_get_sme_mask: module op 2 on "/dev/qlx_noiommu"; *mask is
 * written only on a 0 result. 0 (mask unchanged) when the node is missing. */
QLX_EXPORT int qlx_noiommu_get_sme_mask(uint64_t *mask);

QLX_END_DECLS

#endif
