// shared_cfg.cpp - attaching the shared configuration block, its clearing
// election and detaching.
#include "foundation/shared_cfg.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "foundation/driver_mode.h"
#include "foundation/global_share.h"
#include "foundation/host_share.h"
#include "foundation/log.h"
#include "foundation/mig_state.h"
#include "foundation/noiommu_map.h"
#include "foundation/process_id.h"
#include "foundation/shm_object.h"
#include "foundation/stats_area.h"
#include "foundation/version_cmp.h"
#include "platform/cpu.h"
#include "platform/device.h"
#include "platform/path.h"
#include "qlx_stats.h"

extern "C" {

qlx_shared_cfg_t *qlx_shared_cfg = nullptr;
int qlx_share_fd = -1;
int qlx_shr_cfg_lock_fd = -1;
uint32_t vq_dma_mem_size[QLX_MAX_VQ];
uint32_t vq_dma_mem_slot_size[QLX_MAX_VQ];
uint32_t vq_dma_mem_min_slot_size = 0;
void (*qlx_shared_cfg_election_hook)(int stage) = nullptr;

qlx_shared_cfg_t *qlx_shared_cfg_block(void) { return qlx_shared_cfg; }

void qlx_init_alg_info(void) {
  qlx_shared_cfg_t *cfg = qlx_shared_cfg;
  if (cfg == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "qlx_shared_cfg is null\n");
    return;
  }
  ccp_crypto_alg_info *a = &cfg->alg_info;
  if (__atomic_load_n(&a->state, __ATOMIC_ACQUIRE) != 0) return;
  const int32_t defaults[10] = {1, 1, 1, 1, 0, 0, 0, 0, 0, 1};
  int32_t *flags = &a->sm2;
  for (int i = 0; i < 10; ++i) __atomic_store_n(&flags[i], defaults[i], __ATOMIC_RELAXED);
  int32_t expected = 0;
  // release: the flags above are visible to whoever reads state 1.
  __atomic_compare_exchange_n(&a->state, &expected, 1, false, __ATOMIC_RELEASE, __ATOMIC_RELAXED);
}

}  // extern "C"

namespace {

constexpr int kAttachWaitMs = 10000;  // bound on waiting for a clearing in progress

uint64_t make_stamp() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return ((static_cast<uint64_t>(tv.tv_sec) & 0xFFFFFFFFull) << 20) | static_cast<uint32_t>(tv.tv_usec);
}

void release_attachment() {
  if (g_azn_qlm_head != nullptr) qlx_azn_qlm_detach();
  if (qlx_share_fd >= 0) {
    qlx_plat_dev_close(qlx_share_fd);
    qlx_share_fd = -1;
  }
  qlx_user_shared_cfg_cleanup();
}

// clear_election: the process that gets the lock object's write lock
// without waiting clears the block; the lock is then converted in place.
// Returns 0 when this process holds the read lock (or, without a lock
// object, goes on without the election), -1 when the read lock could not
// be had: attached without it, a later starter would clear a live block.
int clear_election(qlx_shared_cfg_t *cfg) {
  // Owner and shm_group only (0660); the process umask is never changed.
  int fd = qlx_shm_create_or_open(QLX_SHR_CFG_LOCK_NAME, nullptr);
  if (fd < 0) {
    QLX_LOG(QLX_LOG_ERR, "open %s fail, errno %d\n", QLX_SHR_CFG_LOCK_NAME, errno);
    return 0;
  }
  qlx_shr_cfg_lock_fd = fd;
  if (qlx_shared_cfg_election_hook) qlx_shared_cfg_election_hook(0);
  if (qlx_ofd_lock(fd, F_WRLCK, 0) == 0) {
    std::memset(static_cast<void *>(cfg), 0, QLX_SHARED_CFG_SIZE);
    __atomic_store_n(&cfg->init_stamp, make_stamp(), __ATOMIC_RELEASE);
    if (qlx_shared_cfg_election_hook) qlx_shared_cfg_election_hook(1);
  }
  if (qlx_ofd_lock(fd, F_RDLCK, kAttachWaitMs) != 0) {
    QLX_LOG(QLX_LOG_ERR, "lock shared lock error %d\n", errno);
    close(fd);  // drops whatever lock this descriptor held
    qlx_shr_cfg_lock_fd = -1;
    return -1;
  }
  if (qlx_shared_cfg_election_hook) qlx_shared_cfg_election_hook(2);
  return 0;
}

// read_module_version: the module's version text into |text| (16 bytes).
int read_module_version(char *text16) {
  qlx_module_arg a;
  std::memset(&a, 0, sizeof(a));
  a.op = 6;
  std::memcpy(&a.v1, "0.2", 4);
  if (qlx_module_ioctl(qlx_share_fd, &a) != 0) {
    QLX_LOG(QLX_LOG_ERR, "fail to get qlx.ko version, errno %d\n", errno);
    return -1;
  }
  char text[17];
  std::memcpy(text, &a.v1, 16);
  text[16] = '\0';
  // Numeric comparison: "0.10" is newer than "0.6".
  if (qlx_version_cmp(text, "0.6") < 0)
    QLX_LOG(QLX_LOG_INFO, "The qlx.ko version is %s, please upgrade to %s or higher.\n", text, "0.6");
  std::memcpy(text16, &a.v1, 16);
  return 0;
}

int attach_noiommu() {
  mem_hugepage_info *hp = get_mem_hugepage_info();
  if (hp->cfg_addr == 0) {
    QLX_LOG(QLX_LOG_ERR, "qlx_shared_cfg is null\n");
    return -1;
  }
  qlx_shared_cfg = reinterpret_cast<qlx_shared_cfg_t *>(hp->cfg_addr + QLX_NOIOMMU_SHARED_CFG_OFF);
  qlx_init_alg_info();
  // The object was zeroed by its clearing process (a zero lock is unlocked);
  // re-initialising here could reset a lock another process holds.
  if (qlx_noiommu_cfg_just_cleared()) __atomic_store_n(&qlx_shared_cfg->processor_load_lock, 0, __ATOMIC_RELAXED);
  if (qlx_plat_is_guest() == 0) return 0;
  return qlx_shared_migrate_state_mmap();
}

}  // namespace

extern "C" {

int qlx_shared_cfg_init(void) {
  if (qlx_share_fd >= 0) return 0;
  if (g_azn_qlm_head == nullptr) (void)qlx_azn_qlm_attach();
  int mode = qlx_shared_used_driver_mode();
  if (mode == QLX_DRIVER_VFIO_NOIOMMU) return attach_noiommu();

  // Reuse the process's handle: a second one would leak the first and its
  // descriptors (a re-attachment after qlx_close, or in a forked child).
  if (g_qlx_gid_bitmap == nullptr && qlx_gid_bitmap_alloc() == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "Failed to allocate qlx_gid_bitmap\n");
    release_attachment();
    return -12;
  }
  if (qlx_plat_is_guest() == 0 && static_cast<unsigned>(g_id) > 1023u)
    (void)qlx_g_ids_alloc(g_qlx_gid_bitmap, &g_id);
  int r = qlx_user_shared_cfg_init();
  if (r != 0) {
    QLX_LOG(QLX_LOG_ERR, "User-space shared memory init failed with ret=%d, fallback to kernel mode\n", r);
    release_attachment();
    return -1;
  }
  for (int i = 0; i < QLX_MAX_DEVS; ++i)
    if (qlx_shr_pg_cfg[i] != nullptr) QLX_LOG(QLX_LOG_DEBUG, "Global qlx_shr_pg_cfg[%d]=%p\n", i, qlx_shr_pg_cfg[i]);
  char version[16] = {};
  const char *node = mode == QLX_DRIVER_QLX_MODULE ? "/dev/qlx_share" : "/dev/ccp_share";
  if (mode == QLX_DRIVER_VFIO_PCI) {
    qlx_share_fd = qlx_plat_shm_open(QLX_HOST_SHARE_NAME, O_RDWR | O_CLOEXEC, 0);
    if (qlx_share_fd < 0) {
      QLX_LOG(QLX_LOG_ERR, "fail to open /dev/shm/%s, errno %d\n", QLX_HOST_SHARE_NAME, errno);
      release_attachment();
      return -1;
    }
  } else {
    qlx_share_fd = qlx_plat_dev_open(node, O_RDWR | O_CLOEXEC);
    if (qlx_share_fd < 0) {
      const int err = errno;
      QLX_LOG(QLX_LOG_ERR, "fail to open %s, errno %d\n", node, err);
      // The kernel driver's node is the last place looked: nothing found.
      if (err == ENOENT && mode == QLX_DRIVER_KERNEL_CCP)
        QLX_LOG(QLX_LOG_ERR, "no co-processor found: no PCI function bound to the qlx or vfio-pci driver "
                "(/sys/bus/pci/drivers/qlx, /sys/bus/pci/drivers/vfio-pci) and no kernel ccp node %s\n", node);
      release_attachment();
      return -1;
    }
    if (read_module_version(version) != 0) {
      release_attachment();
      return -1;
    }
  }
  if (clear_election(qlx_shared_cfg) != 0) {
    release_attachment();
    return -1;
  }
  // Stored after the election, so the clearing cannot wipe it.
  if (mode != QLX_DRIVER_VFIO_PCI) std::memcpy(qlx_shared_cfg->module_version, version, sizeof(version));
  __atomic_store_n(&qlx_shared_cfg->dev_count, static_cast<uint32_t>(QLX_MAX_DEVS), __ATOMIC_RELAXED);
  __atomic_store_n(&qlx_shared_cfg->shr_pg_size, QLX_GLOBAL_SHARE_SIZE, __ATOMIC_RELAXED);
  __atomic_store_n(&qlx_shared_cfg->driver_mode, mode, __ATOMIC_RELAXED);
  qlx_init_alg_info();
  return 0;
}

void qlx_close(int is_fork_child) {
  if (qlx_share_fd >= 0) {
    // The module keeps mappings per open file: this drops only this
    // process's own (a forked child leaves the parent's alone).
    if (!is_fork_child) (void)qlx_unmap_iommu_shared();
    if (qlx_shared_cfg != nullptr) {
      // The per-device pages and the block belong to the user-space share,
      // which the cleanup below unmaps; here only the lock object goes.
      if (qlx_shr_cfg_lock_fd > 0) {
        close(qlx_shr_cfg_lock_fd);
        qlx_shr_cfg_lock_fd = -1;
      }
    }
    if (qlx_share_fd >= 0) qlx_plat_dev_close(qlx_share_fd);
  }
  if (qlx_mig_fd >= 0) {
    qlx_migrate_state_release();
    g_id = -1;
  }
  qlx_share_fd = -1;
  if (is_fork_child) g_id = -1;
  qlx_user_shared_cfg_cleanup();
  if (get_ccp_vfio_mode_type() == CCP_VFIO_MODE_HUGEPAGE_PA) qlx_shared_cfg = nullptr;
}

}  // extern "C"
