// ccp_fork.cpp - the fork handlers of the co-processor side.
//
// prepare: serialises forks of this process (ccp_fork_lock), waits for a
// start-up or tear-down in another thread to finish, sets the fork byte of
// qlx_ccp_state (0 -> 0x100 or 2 -> 0x102) and, when the library is in
// use, creates the semaphore "g_sem_<parent pid>" (exclusively, mode 0600);
// it takes the syslog lock last so no thread holds it across the fork.
// child: drops the inherited devices, shared configuration and DMA memory
// without touching what the parent still uses, leaves the library
// uninitialised and posts the semaphore.
// parent: removes the name and waits (bounded) for the child's post; the
// handler also runs when fork() failed, when no child will ever post.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include "ccp/ccp_affinity.h"
#include "ccp/ccp_init_internal.h"
#include "ccp/ccp_queue_pool.h"
#include "ccp/ccp_setup.h"
#include "device/pci_dev.h"
#include "foundation/dma_mem.h"
#include "foundation/driver_mode.h"
#include "foundation/log.h"
#include "foundation/shared_cfg.h"
#include "platform/path.h"
#include "qlx_ccp.h"

extern "C" {
int32_t is_forking_child = 0;
int32_t ccp_fork_lock = 0;
sem_t *ccp_fork_sem = nullptr;
uint32_t ccp_fork_wait_ms = CCP_FORK_WAIT_MS_DEFAULT;
void (*ccp_fork_child_hook)(void) = nullptr;
}

namespace {

bool CasState(int32_t from, int32_t to) {
  return __atomic_compare_exchange_n(&qlx_ccp_state, &from, to, false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_ACQUIRE);
}

void ClearForkByte() { __atomic_fetch_and(&qlx_ccp_state, CCP_STATE_LOW_MASK, __ATOMIC_ACQ_REL); }

// Creates the fork semaphore exclusively; a stale name of an earlier
// process with the same id is removed and the creation tried once more.
sem_t *CreateForkSem() {
  char name[64];
  if (ccp_fork_sem_name(getpid(), name, sizeof(name)) != 0) return nullptr;
  for (int attempt = 0; attempt < 2; attempt++) {
    sem_t *s = qlx_plat_sem_open(name, O_CREAT | O_EXCL, 0600, 0);
    if (s != SEM_FAILED) return s;
    if (errno != EEXIST || attempt == 1) break;
    QLX_LOG(QLX_LOG_WARNING, "removing stale semaphore %s\n", name);
    if (qlx_plat_sem_unlink(name) != 0 && errno != ENOENT) break;
  }
  QLX_LOG(QLX_LOG_ERR, "fail to create semaphore %s, errno %d\n", name, errno);
  return nullptr;
}

// Waits for the child's post, at most ccp_fork_wait_ms; false on timeout.
bool WaitChild(sem_t *s) {
  timespec dl{};
  clock_gettime(CLOCK_MONOTONIC, &dl);
  const uint32_t ms = __atomic_load_n(&ccp_fork_wait_ms, __ATOMIC_RELAXED);
  dl.tv_sec += static_cast<time_t>(ms / 1000u);
  dl.tv_nsec += static_cast<long>(ms % 1000u) * 1000000L;
  if (dl.tv_nsec >= 1000000000L) {
    dl.tv_sec += 1;
    dl.tv_nsec -= 1000000000L;
  }
  for (;;) {
    if (sem_clockwait(s, CLOCK_MONOTONIC, &dl) == 0) return true;
    if (errno != EINTR) return false;
  }
}

}  // namespace

extern "C" {

int ccp_fork_sem_name(pid_t pid, char *out, size_t len) {
  const int n = snprintf(out, len, CCP_FORK_SEM_FMT, static_cast<int>(pid));
  return (n < 0 || static_cast<size_t>(n) >= len) ? -1 : 0;
}

void qlx_ccp_fork_prepare(void) {
  int32_t free_word = 0;
  while (!__atomic_compare_exchange_n(&ccp_fork_lock, &free_word, 1, false, __ATOMIC_ACQUIRE,
                                      __ATOMIC_RELAXED)) {
    free_word = 0;
    ccp_state_nap();
  }
  for (;;) {
    if (CasState(CCP_STATE_READY, CCP_STATE_FORK_BIT | CCP_STATE_READY)) break;
    if (CasState(CCP_STATE_IDLE, CCP_STATE_FORK_BIT | CCP_STATE_IDLE)) {
      qlx_lock_syslog();
      return;
    }
    while (__atomic_load_n(&qlx_ccp_state, __ATOMIC_ACQUIRE) == CCP_STATE_STARTING) ccp_state_nap();
    while (__atomic_load_n(&qlx_ccp_state, __ATOMIC_ACQUIRE) == CCP_STATE_STOPPING) ccp_state_nap();
  }
  // A secondary process of DMA-mapping mode 1 does not wait for its child.
  if (!(get_ccp_vfio_mode_type() == CCP_VFIO_MODE_HUGEPAGE_PA && is_noiommu_primary == 0))
    ccp_fork_sem = CreateForkSem();
  qlx_lock_syslog();
}

void qlx_ccp_fork_parent(void) {
  qlx_unlock_syslog();
  sem_t *s = ccp_fork_sem;
  if (s != nullptr) {
    char name[64];
    // The child holds the semaphore through its inherited mapping: the name
    // can go before the wait, so it never outlives this handler.
    if (ccp_fork_sem_name(getpid(), name, sizeof(name)) == 0) (void)qlx_plat_sem_unlink(name);
    if (!WaitChild(s))
      QLX_LOG(QLX_LOG_ERR, "fork: no word from the child within %u ms, going on\n",
              __atomic_load_n(&ccp_fork_wait_ms, __ATOMIC_RELAXED));
    (void)qlx_plat_sem_close(s);
    ccp_fork_sem = nullptr;
  }
  ClearForkByte();
  __atomic_store_n(&ccp_fork_lock, 0, __ATOMIC_RELEASE);
}

void qlx_ccp_fork_child(void) {
  qlx_unlock_syslog();
  __atomic_store_n(&ccp_fork_lock, 0, __ATOMIC_RELEASE);
  ClearForkByte();
  if (__atomic_load_n(&qlx_ccp_state, __ATOMIC_ACQUIRE) == CCP_STATE_IDLE) return;
  ccp_clear_local_ref();
  // The inherited CPU-load shares belong to the parent's pinned threads,
  // which live on: forget them here instead of subtracting them.
  ccp_forget_load_processor();
  __atomic_store_n(&is_forking_child, 1, __ATOMIC_RELEASE);
  pci_remove(1);
  qlx_close(1);
  mem_destroy(1);
  __atomic_exchange_n(&qlx_ccp_state, CCP_STATE_IDLE, __ATOMIC_ACQ_REL);
  if (ccp_fork_child_hook != nullptr) ccp_fork_child_hook();
  sem_t *s = ccp_fork_sem;
  if (s != nullptr) {
    sem_post(s);
    (void)qlx_plat_sem_close(s);
    ccp_fork_sem = nullptr;
  }
  __atomic_store_n(&is_forking_child, 0, __ATOMIC_RELEASE);
}

}  // extern "C"
