// mig_state.cpp - the guest's migration page and the re-initialisation
// after a migration.
#include "foundation/mig_state.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "foundation/core_hooks.h"
#include "foundation/driver_mode.h"
#include "foundation/log.h"
#include "foundation/pci_sysfs.h"
#include "platform/cpu.h"
#include "platform/device.h"
#include "platform/path.h"
#include "sim/shared/pci_ids.h"

extern "C" {
void *qlx_migrate_state = nullptr;
int qlx_mig_fd = -1;
int32_t qlx_mig_pidx = 0;
int32_t qlx_mig_epoch = 0;
}

namespace {

constexpr int kQuiesceWaitMs = 5000;
constexpr int kReinitWaitMs = 60000;

int32_t *word(uint32_t off) {
  void *p = __atomic_load_n(&qlx_migrate_state, __ATOMIC_ACQUIRE);
  return p ? reinterpret_cast<int32_t *>(static_cast<char *>(p) + off) : nullptr;
}
int32_t load(uint32_t off) { return __atomic_load_n(word(off), __ATOMIC_ACQUIRE); }

void sleep_us(long us) {
  struct timespec ts = {0, us * 1000};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// resume_election: one process of the guest re-enumerates the functions.
// 0 when resumed (by anyone), else the failed resume's result.
int resume_election() {
  int32_t *rs = word(QLX_MIG_RESUME_OFF);
  for (;;) {
    int32_t v = __atomic_load_n(rs, __ATOMIC_ACQUIRE);
    if (v == 0xFF) return 0;
    int32_t expected = 0;
    if (v == 0 && __atomic_compare_exchange_n(rs, &expected, 0xF, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED)) break;
    sleep_us(100);
  }
  int r = qlx_pci_enumeration_resume();
  if (r == 0) {
    __atomic_fetch_or(rs, 0xFF, __ATOMIC_RELEASE);
    return 0;
  }
  __atomic_exchange_n(rs, 0, __ATOMIC_ACQ_REL);
  return r == 0 ? -1 : r;
}

// The mapping first: without one (every process outside a migrating guest)
// the guest probe, two calls on every balanced request, is skipped.
bool attached() { return __atomic_load_n(&qlx_migrate_state, __ATOMIC_ACQUIRE) != nullptr && qlx_plat_is_guest() != 0; }

// wait_quiesced: waits until no operation of this process is in flight,
// at most kQuiesceWaitMs of real time (counting sleeps would stretch the
// bound on a loaded machine, where each short sleep lasts much longer).
bool wait_quiesced() {
  int32_t *cnt = word(static_cast<uint32_t>(qlx_mig_pidx) * 4u);
  struct timespec t0, now;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  for (;;) {
    if (__atomic_load_n(cnt, __ATOMIC_SEQ_CST) <= 0) return true;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const int64_t ms = (now.tv_sec - t0.tv_sec) * 1000 + (now.tv_nsec - t0.tv_nsec) / 1000000;
    if (ms >= kQuiesceWaitMs) return false;
    sleep_us(100);
  }
}

// wait_reinit_done: waits while this process re-initialises after a
// migration (bounded: the re-initialisation's own steps are bounded; a log
// line every 5 s, and after kReinitWaitMs the operation goes on and says
// so).
void wait_reinit_done() {
  struct timespec t0, now;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  int64_t next_log = 5000;
  while (__atomic_load_n(&qlx_mig_epoch, __ATOMIC_SEQ_CST) == QLX_MIG_EPOCH_REINIT) {
    clock_gettime(CLOCK_MONOTONIC, &now);
    const int64_t ms = (now.tv_sec - t0.tv_sec) * 1000 + (now.tv_nsec - t0.tv_nsec) / 1000000;
    if (ms >= kReinitWaitMs) {
      QLX_LOG(QLX_LOG_ERR, "re-initialisation still running after %d ms, operation goes on\n", kReinitWaitMs);
      return;
    }
    if (ms >= next_log) {
      QLX_LOG(QLX_LOG_WARNING, "waiting %lld ms for the re-initialisation after a migration\n",
              static_cast<long long>(ms));
      next_log += 5000;
    }
    sleep_us(100);
  }
}

}  // namespace

extern "C" {

int qlx_pci_enumeration_resume(void) {
  const char *devdir = "/sys/bus/pci/devices";
  char real[4096];
  DIR *d = qlx_plat_path(devdir, real, sizeof(real)) == 0 ? opendir(real) : nullptr;
  if (d == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "open %s failed, errno %d.\n", devdir, errno);
    return -1;
  }
  int rc = 0;
  while (struct dirent *e = readdir(d)) {
    if (e->d_name[0] == '.' || fnmatch("0000:*", e->d_name, 0) != 0) continue;
    char p[4096];
    uint64_t vendor = 0, device = 0;
    std::snprintf(p, sizeof(p), "%s/%s/vendor", devdir, e->d_name);
    if (pci_sysfs_value(p, &vendor) != 0) { rc = -22; break; }
    std::snprintf(p, sizeof(p), "%s/%s/device", devdir, e->d_name);
    if (pci_sysfs_value(p, &device) != 0) { rc = -22; break; }
    if (vendor == vaqel_ccp_pci_ids[4].vendor && device == vaqel_ccp_pci_ids[4].device) {
      std::snprintf(p, sizeof(p), "%s/%s/remove", devdir, e->d_name);
      if (pci_sysfs_set_value(p, "1") != 0) { rc = -22; break; }
    }
  }
  closedir(d);
  if (rc != 0) return rc;
  char ids[32];
  std::snprintf(ids, sizeof(ids), "0x%04x 0x%04x", vaqel_ccp_pci_ids[4].vendor, vaqel_ccp_pci_ids[4].device);
  if (pci_sysfs_set_value("/sys/bus/pci/drivers/vfio-pci/new_id", ids) != 0) return -22;
  if (pci_sysfs_set_value("/sys/bus/pci/rescan", "1") != 0) return -22;
  return 0;
}

int qlx_shared_migrate_state_mmap(void) {
  if (qlx_mig_fd > 0) return 0;
  char real[4096];
  if (qlx_plat_path(QLX_MIG_NODE, real, sizeof(real)) != 0 || access(real, F_OK) != 0) {
    QLX_LOG(QLX_LOG_DEBUG, "The file %s not exist, please install a newer qlx.ko for the virtual machine.\n",
            QLX_MIG_NODE);
    return 0;
  }
  int fd = qlx_plat_dev_open(QLX_MIG_NODE, O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    QLX_LOG(QLX_LOG_ERR, "open %s fail, errno %d.\n", QLX_MIG_NODE, errno);
    return -1;
  }
  void *p = qlx_plat_dev_mmap(nullptr, QLX_MIG_PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    QLX_LOG(QLX_LOG_ERR, "mmap %s fail, errno %d.\n", QLX_MIG_NODE, errno);
    qlx_plat_dev_close(fd);
    return -1;
  }
  qlx_module_arg a;
  std::memset(&a, 0, sizeof(a));
  a.op = QLX_MIG_OP_GET_PIDX;
  int r = qlx_module_ioctl(fd, &a);
  uint32_t pidx = static_cast<uint32_t>(a.v1);
  if (r < 0 || pidx >= QLX_MIG_MAX_PIDX) {
    // An index outside the page would count into the running word or
    // beyond the mapping: refuse it, and do not keep the page.
    QLX_LOG(QLX_LOG_ERR, "ioctl QLX_MIG_OP_GET_PIDX failed.\n");
    qlx_plat_dev_munmap(p, QLX_MIG_PAGE_SIZE);
    qlx_plat_dev_close(fd);
    return -1;
  }
  qlx_mig_fd = fd;
  qlx_mig_pidx = static_cast<int32_t>(pidx);
  __atomic_store_n(&qlx_migrate_state, p, __ATOMIC_RELEASE);
  int32_t epoch = load(QLX_MIG_EPOCH_OFF);
  __atomic_store_n(&qlx_mig_epoch, epoch, __ATOMIC_RELEASE);
  if (epoch == 0 || load(QLX_MIG_RESUME_OFF) == 0xFF) return 0;
  if (resume_election() == 0) return 0;
  qlx_migrate_state_release();
  return -1;
}

void qlx_migrate_state_release(void) {
  if (qlx_mig_fd < 0) return;
  void *p = __atomic_exchange_n(&qlx_migrate_state, nullptr, __ATOMIC_ACQ_REL);
  if (p != nullptr) qlx_plat_dev_munmap(p, QLX_MIG_PAGE_SIZE);
  qlx_plat_dev_close(qlx_mig_fd);
  qlx_mig_fd = -1;
}

// An operation announces itself and only then looks whether a
// re-initialisation has begun; the re-initialisation announces itself (the
// epoch word set to QLX_MIG_EPOCH_REINIT) and only then reads the count.
// Both sides use sequentially consistent accesses, so at least one sees the
// other: either the re-initialisation counts this operation and waits for
// it, or this operation steps back and waits until the library has been
// set up again. Without this, a thread that had its method before the
// re-initialisation but took its count after the quiesce check would run
// on a library being torn down.
void qlx_process_used_count_inc(void) {
  if (!attached()) return;
  int32_t *cnt = word(static_cast<uint32_t>(qlx_mig_pidx) * 4u);
  __atomic_fetch_add(cnt, 1, __ATOMIC_SEQ_CST);
  if (__atomic_load_n(&qlx_mig_epoch, __ATOMIC_SEQ_CST) != QLX_MIG_EPOCH_REINIT) return;
  __atomic_fetch_sub(cnt, 1, __ATOMIC_SEQ_CST);
  wait_reinit_done();
  __atomic_fetch_add(cnt, 1, __ATOMIC_SEQ_CST);
}

void qlx_process_used_count_dec(void) {
  if (attached()) __atomic_fetch_sub(word(static_cast<uint32_t>(qlx_mig_pidx) * 4u), 1, __ATOMIC_ACQ_REL);
}

int qlx_migrate_in_progress(void) {
  if (!attached()) return 0;
  if (load(QLX_MIG_RUNNING_OFF) != 0) return 1;
  int32_t e = load(QLX_MIG_EPOCH_OFF);
  if (e == 0) return 0;
  return e != __atomic_load_n(&qlx_mig_epoch, __ATOMIC_ACQUIRE) ? 1 : 0;
}

int qlx_ccp_initialize_suspend(void) {
  if (!attached()) return 0;
  if (load(QLX_MIG_EPOCH_OFF) != 0 && __atomic_load_n(&qlx_mig_epoch, __ATOMIC_ACQUIRE) == QLX_MIG_EPOCH_REINIT)
    return 0;
  return qlx_migrate_in_progress();
}

int qlx_get_method_from_migrate_state(void) {
  if (!attached()) return 0;
  if (load(QLX_MIG_RUNNING_OFF) != 0) return 3;
  if (load(QLX_MIG_EPOCH_OFF) == 0) return 0;
  if (load(QLX_MIG_RESUME_OFF) != 0xFF && resume_election() != 0) return 3;
  int32_t e = load(QLX_MIG_EPOCH_OFF);
  int32_t seen = __atomic_load_n(&qlx_mig_epoch, __ATOMIC_ACQUIRE);
  if (e == seen) return 0;
  if (seen == QLX_MIG_EPOCH_REINIT) return 3;
  for (;;) {
    int32_t cur = __atomic_load_n(&qlx_mig_epoch, __ATOMIC_ACQUIRE);
    if (cur == e) return 0;
    int32_t expected = seen;
    if (__atomic_compare_exchange_n(&qlx_mig_epoch, &expected, QLX_MIG_EPOCH_REINIT, false, __ATOMIC_SEQ_CST,
                                    __ATOMIC_RELAXED))
      break;
    sleep_us(100);
  }
  // No thread of this process may be inside an operation while the library
  // is torn down under it.
  if (!wait_quiesced()) {
    QLX_LOG(QLX_LOG_ERR, "operations still in flight, re-initialisation deferred\n");
    __atomic_store_n(&qlx_mig_epoch, seen, __ATOMIC_RELEASE);
    return 3;
  }
  if (auto destroy = qlx_core_hook(&qlx_core_hooks_t::ccp_destroy)) destroy();
  if (auto init = qlx_core_hook(&qlx_core_hooks_t::ccp_init)) (void)init(0);
  __atomic_store_n(&qlx_mig_epoch, e, __ATOMIC_RELEASE);
  return 0;
}

}  // extern "C"
