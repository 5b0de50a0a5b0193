// The bus scan entry points: the driver table and its lookups, the
// vfio-pci function scan, and removal of every probed device.
#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <time.h>

#include <algorithm>

#include "device/pci_dev.h"
#include "device/pci_dev_ext.h"
#include "device/pci_scan_internal.h"
#include "foundation/log.h"
#include "foundation/pci_sysfs.h"
#include "platform/cpu.h"
#include "platform/path.h"

// Slots 0 to count - 1 are in use. The scans append only devices whose set-up succeeded, and
// pci_table_drop_all brings the count back to 0.
qlx_pci_device_table pci_device_table = {0, {}};
int32_t mdev_claimed_idx[QLX_MAX_CCP_DEV];
// Set to 1 by the process that wins noiommu_elect. pci_remove reads it in mode 1 to choose between
// the primary's full tear-down and the core's own cleanup.
int32_t is_noiommu_primary = 0;

namespace {

// The hook is looked up at each call, not when the table is built, so the row itself can stay
// constant.
int crypto_setup_fwd(void *inst) {
  auto setup = qlx_core_hook(&qlx_core_hooks_t::setup_device);
  return setup != nullptr ? setup(inst) : -1;
}
int crypto_remove_fwd(void *inst) {
  auto remove = qlx_core_hook(&qlx_core_hooks_t::remove_device);
  return remove != nullptr ? remove(inst) : -1;
}

// The crypto-level row forwards to the co-processor core; without it the
// row's setup fails like a missing row.
const ccp_driver_row g_rows[] = {
    {"vfio-pci", vfio_setup_device, vfio_remove_device},
    {"vfio_mdev", vfio_setup_device, vfio_remove_device},
    {"qlx_mdev", vfio_setup_device, vfio_remove_device},
    {"ccp-crypto", crypto_setup_fwd, crypto_remove_fwd},
    {nullptr, nullptr, nullptr},
};

// NULL selects the built-in rows.
const ccp_driver_row *g_table = nullptr;

const ccp_driver_row *builtin_table() { return g_rows; }

}  // namespace

const char *const ccp_crypto_driver_list[] = {"ccp-crypto", nullptr};

extern "C" const ccp_driver_row *qlx_pci_driver_table(void) { return g_table ? g_table : builtin_table(); }

// Returns the rows that were in effect, never NULL, so a caller can restore them by passing the
// result back in.
extern "C" const ccp_driver_row *qlx_pci_driver_table_set(const ccp_driver_row *rows) {
  const ccp_driver_row *old = qlx_pci_driver_table();
  g_table = rows;
  return old;
}

// The loop stops at the first row with any NULL field, so an incomplete row hides every row after
// it.
extern "C" const ccp_driver_row *qlx_pci_driver_find(const char *name) {
  if (name == nullptr) return nullptr;
  for (const ccp_driver_row *r = qlx_pci_driver_table(); r->name && r->setup && r->remove; ++r)
    if (strcmp(r->name, name) == 0) return r;
  return nullptr;
}

// The row of the device's bus driver (its sysfs "driver" link), or NULL.
static const ccp_driver_row *bus_row(const qlx_pci_device *dev) {
  // The link is read afresh at each call, so set-up and removal both follow the driver bound at
  // that moment. A link that cannot be read and a driver without a row both give NULL.
  char path[4096], drv[256];
  const char *base = dev->mdev ? QLX_MDEV_DIR : pci_sysfs_path();
  if (snprintf(path, sizeof path, "%s/%s/driver", base, dev->name) >= static_cast<int>(sizeof path)) return nullptr;
  if (qlx_read_link_last(path, drv, sizeof drv) != 0) return nullptr;
  return qlx_pci_driver_find(drv);
}

extern "C" int pci_driver_dispatch(qlx_pci_device *dev, int setup) {
  if (dev == nullptr) return -1;
  const ccp_driver_row *row = bus_row(dev);
  if (row == nullptr) return -1;
  return setup ? row->setup(dev) : row->remove(dev);
}

void qlx_sleep_ns(long ns) {
  // nanosleep stores the time left in the same ts when a signal interrupts it, so the loop sleeps
  // only the remainder. 1000000 ns becomes {0, 1000000}.
  struct timespec ts = {ns / 1000000000L, ns % 1000000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

qlx_pci_device *pci_dev_new(void) {
  auto *d = static_cast<qlx_pci_device *>(calloc(1, sizeof(qlx_pci_device)));
  if (d != nullptr) {
    d->magic = QLX_PCI_DEVICE_MAGIC;
    // calloc leaves 0 here, which is a valid descriptor number; -1 marks the record as having
    // none.
    d->fd = -1;
  }
  return d;
}

// The table takes ownership of the record. There is no bound check here: the caller must have seen
// count at 127 or less, which makes 127 the last slot written.
void pci_table_append(qlx_pci_device *d) { pci_device_table.dev[pci_device_table.count++] = d; }

// Removes and frees every record of the table.
void pci_table_drop_all(bool through_driver) {
  // With through_driver false the records are only freed, for use after the drivers have already
  // removed the devices. Results of the removal calls are ignored, so one failure does not stop
  // the rest from being released.
  for (int i = 0; i < pci_device_table.count; ++i) {
    qlx_pci_device *d = pci_device_table.dev[i];
    if (d == nullptr) continue;
    if (through_driver) {
      // Kernel ccp nodes (mode 3, driver mode 4) carry no name and no
      // sysfs entry of their own.
      if ((qlx_dma_mode() == 3 && driver_mode_is_ccp()) || (d->mdev && d->name[0] == '\0'))
        qlx_ccp_remove_device(d);
      else if (const ccp_driver_row *row = bus_row(d)) row->remove(d);
    }
    free(d);
    pci_device_table.dev[i] = nullptr;
  }
  pci_device_table.count = 0;
}

// A detached block counts as "not the ccp driver", so the callers then take the ordinary vfio or
// mdev path.
int driver_mode_is_ccp(void) {
  int32_t *w = qlx_cfg_word(QLX_CFG_DRIVER_MODE);
  return w != nullptr && __atomic_load_n(w, __ATOMIC_ACQUIRE) == 4;
}

static uint8_t *g_cfg_override = nullptr;
static void *const *g_pages_override = nullptr;

uint8_t *qlx_scan_cfg_base(void) {
  if (g_cfg_override != nullptr) return g_cfg_override;
  return reinterpret_cast<uint8_t *>(qlx_shared_cfg);
}

void *qlx_scan_dev_page(int i) {
  // Only indexes 0 to 47 have a page; anything else gives NULL before either array is touched.
  if (i < 0 || i >= QLX_MAX_CCP_DEV) return nullptr;
  if (g_pages_override != nullptr) return g_pages_override[i];
  return qlx_shr_pg_cfg[i];
}

void qlx_scan_shared_override(uint8_t *block, void *const *pages) {
  g_cfg_override = block;
  // The pages are dropped together with the block, so a NULL block never leaves test pages in use
  // beside the library's own block.
  g_pages_override = block != nullptr ? pages : nullptr;
}

// A mode other than 1, 2 or 3 runs no scan and fails through the initial -1.
extern "C" int pci_scan(void) {
  int mode = qlx_dma_mode();
  int r = -1;
  if (mode == 3) r = driver_mode_is_ccp() ? pci_ccp_scan_all() : pci_mdev_scan_all();
  else if (mode == 1 || mode == 2) r = pci_vfio_scan_all(mode);
  if (r != 0) QLX_LOG(QLX_LOG_ERR, "no vfio/mdev ccp device\n");
  return r;
}

static int hp_vfio_fd(void) {
  mem_hugepage_info *info = get_mem_hugepage_info();
  return info != nullptr ? info->vfio_fd : -1;
}

int qlx_pci_remove_lock_wait_ms = 10000;

// Exclusive lock on the no-IOMMU container node, which waits until every
// other process has dropped its shared lock. Bounded: a process that never
// lets go (it keeps the lock for its life) must not keep the primary's
// tear-down for ever. Logs every 5 s while it waits; 0 locked, -1 not.
static int lock_container_exclusive(int fd) {
  if (fd < 0) return -1;
  struct timespec t0;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  // With the default limit of 10000 ms, one warning appears at about 5 s. At 10 s the limit is
  // tested first, so the error is logged instead of a second warning.
  int64_t next_log_ms = 5000;
  for (;;) {
    // The non-blocking form is polled about every millisecond, because a blocking flock could not
    // honour the time limit. The lock is tried before the limit is tested, so even a limit of 0
    // gets one attempt.
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    if (errno != EWOULDBLOCK && errno != EINTR) return -1;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The nanosecond part may be negative and still works out: from 10.9 s to 12.1 s it is 2 *
    // 1000 - 800 = 1200 ms.
    const int64_t ms = (now.tv_sec - t0.tv_sec) * 1000 + (now.tv_nsec - t0.tv_nsec) / 1000000;
    if (ms >= __atomic_load_n(&qlx_pci_remove_lock_wait_ms, __ATOMIC_RELAXED)) {
      QLX_LOG(QLX_LOG_ERR, "other processes still use the no-IOMMU devices after %lld ms, removing anyway\n",
              static_cast<long long>(ms));
      return -1;
    }
    if (ms >= next_log_ms) {
      QLX_LOG(QLX_LOG_WARNING, "waiting %lld s for other processes to leave the no-IOMMU devices\n",
              static_cast<long long>(ms / 1000));
      next_log_ms += 5000;
    }
    qlx_sleep_ns(1000000);
  }
}

static void scan_state_set(int32_t v) {
  if (int32_t *w = qlx_cfg_word(QLX_CFG_MDEV_SCAN_STATE)) __atomic_store_n(w, v, __ATOMIC_RELEASE);
}

extern "C" void pci_remove(int flag) {
  int mode = qlx_dma_mode();
  // A mode 1 process that is not the primary works on loaded records, so it leaves the table, the
  // scan state and the container lock alone and hands the flag to the core's cleanup.
  if (mode == 1 && !is_noiommu_primary) {
    if (auto cleanup = qlx_core_hook(&qlx_core_hooks_t::devices_info_cleanup)) cleanup(flag);
    return;
  }
  // A child forked from the primary drops its inherited records without touching the scan state or
  // waiting for the lock, since both concern the primary that is still running.
  if (mode == 1 && flag == 1) {
    pci_table_drop_all(true);
    mem_vfio_hugepage_cleanup(1);
    is_noiommu_primary = 0;
    qlx_shared_cfg = nullptr;
    return;
  }
  if (mode == 1) {
    // The state goes to 7 before the lock is requested. Processes waiting in noiommu_elect hold
    // the shared lock and release it when they see 7; without this step they would keep the
    // exclusive lock from being granted.
    if (int32_t *w = qlx_cfg_word(QLX_CFG_MDEV_SCAN_STATE)) __atomic_fetch_or(w, 7, __ATOMIC_ACQ_REL);
    if (lock_container_exclusive(hp_vfio_fd()) != 0) QLX_LOG(QLX_LOG_ERR, "lock_ex container_fd fail.\n");
  }
  pci_table_drop_all(true);
  if (mode == 1) {
    // This has to come before qlx_shared_cfg is cleared: qlx_cfg_word would then normally return
    // NULL and the store would be skipped without notice. State 0 is what lets another process win
    // the next election.
    scan_state_set(0);
    mem_vfio_hugepage_cleanup(0);
    qlx_shared_cfg = nullptr;
    is_noiommu_primary = 0;
    return;
  }
  // Claims are given back only on a normal tear-down. A forked child (flag 1) must not release
  // what its parent still uses.
  if (flag == 0 && !driver_mode_is_ccp()) mdev_release_claims();
}
