// psp_init_attach.cpp - the four ways a process attaches to the PSP record:
// initialisation, exclusive re-attach, shared attach and the old attach of
// a record of layout 2 or below; and the release of a failed attach.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <initializer_list>

#include "foundation/log.h"
#include "foundation/shm_object.h"
#include "platform/cpu.h"
#include "platform/device.h"
#include "platform/path.h"
#include "platform/regs.h"
#include "psp/psp_backing.h"
#include "psp/psp_config.h"
#include "psp/psp_guest.h"
#include "psp/psp_guard.h"
#include "psp/psp_heap.h"
#include "psp/psp_init.h"
#include "psp/psp_lock.h"
#include "psp/psp_mmio.h"
#include "psp/psp_ring.h"
#include "psp/psp_state.h"

namespace {

// The test is strictly greater: build 1912 still gets no ring, 1913 is the first that does.
constexpr uint32_t kRingMinFw = 1912;
constexpr uint64_t kSmeBit = 0x800000000000ULL;
constexpr unsigned long kDriverMutexEnable = 0xC0084801ul;

// These two hold this process's own hold on the driver page. MailboxMutex fills them and leaves a
// descriptor here when a later step fails, so psp_init_release_attach has to run after a failed
// attach too.
int g_mutex_fd = -1;
uint64_t *g_mutex_page = nullptr;

// F_OK asks only whether the node exists, not whether it may be opened. A node present but not
// accessible therefore selects the driver's mutex and then fails in MailboxMutex with -256,
// instead of falling back to the record's word.
bool NodeExists(const char *path) {
  char p[PATH_MAX];
  if (qlx_plat_path(path, p, sizeof p) != 0) return false;
  return access(p, F_OK) == 0;
}

// MailboxMutex: the PSP command mutex as kernel_mutex records it (the
// driver's page, enabled once by the initialiser, or the record's word).
int MailboxMutex(bool enable) {
  // The record's word is the default and stays selected if a step below fails; the driver's page
  // replaces it only once it is mapped.
  g_psp_cmd_mutex = &g_psp_config->mailbox_mutex;
  if (g_psp_config->kernel_mutex == 0) return 0;
  g_mutex_fd = qlx_plat_dev_open(PSP_DRIVER_CONFIG_NODE, O_RDWR | O_CLOEXEC);
  if (g_mutex_fd < 0) {
    QLX_LOG(QLX_LOG_ERR, "No Permission to read and write %s\n", PSP_DRIVER_CONFIG_NODE);
    return -256;
  }
  if (enable && qlx_plat_dev_ioctl(g_mutex_fd, kDriverMutexEnable, 0) != 0) {
    QLX_LOG(QLX_LOG_ERR, "psp mutex enable ioctl failed with %s\n", strerror(errno));
    return -259;
  }
  void *p = qlx_plat_dev_mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, g_mutex_fd, 0);
  if (p == MAP_FAILED) {
    QLX_LOG(QLX_LOG_ERR, "mmap on %s failed with %s\n", PSP_DRIVER_CONFIG_NODE, strerror(errno));
    return -261;
  }
  g_mutex_page = static_cast<uint64_t *>(p);
  g_psp_cmd_mutex = g_mutex_page;
  return 0;
}

int MapMmio() {
  if (psp_mmap_mmio() != 0) {
    QLX_LOG(QLX_LOG_ERR, "psp_mmap_mmio failed\n");
    return -261;
  }
  return 0;
}

void SmeBit(psp_heap *h) {
  // The second bound keeps a bad page_count in the shared record from running past the array. OR
  // makes a repeated call harmless.
  for (uint32_t i = 0; i < h->page_count && i < PSP_HEAP_MAX_PAGES; ++i) h->pages[i].pa |= kSmeBit;
}

// Only for a caller that has the record to itself: the queue mutex is cleared without looking at
// who holds it, which would break a live holder. That is why psp_attach_shared sets the pointer
// but never comes here.
int Ring() {
  if (psp_ring_buffer_queue_init() != 0) {
    QLX_LOG(QLX_LOG_ERR, "ring buffer create failed\n");
    return -259;
  }
  g_psp_queue_mutex = &g_psp_config->queue_mutex;
  g_psp_config->queue_mutex = 0;
  return 0;
}

int CheckLegacy() {
  const int r = check_use_legacy_mapping();
  if (r != 0) {
    QLX_LOG(QLX_LOG_ERR, "check_use_legacy_mapping failed %d\n", r);
    return -261;
  }
  return 0;
}

}  // namespace

extern "C" {

int psp_init_exclusive(void) {
  psp_config *c = g_psp_config;
  memset(c, 0, PSP_CONFIG_SIZE);
  // Bit 0 stays clear while the record is being built, and the layout sits above it. A layout of
  // 3, say, is stored as 6 and becomes 7 when the last step sets the bit.
  c->ver_inited = PSP_CONFIG_LAYOUT_VERSION << 1;
  if (psp_guards_init() != 0) return -1;
  uint32_t r4[4];
  qlx_plat_cpuid(1, 0, r4);
  // CPUID leaf 1 reports a hypervisor in ECX bit 31, so a set bit means this is a guest; the
  // driver mutex, MMIO window, global heap and ring are then all skipped.
  c->guest = (r4[2] >> 31) & 1;
  int r = 0;
  if (c->guest) {
    c->mem2_mode = check_mem2_memory_config_valid() == 0 ? 1 : 0;
    PSP_DBG("check mem2 memory config result: %s\n", c->mem2_mode ? "success" : "failed");
  } else {
    c->kernel_mutex = NodeExists(PSP_DRIVER_CONFIG_NODE) ? 1 : 0;
    c->mailbox_mutex = 0;
    if ((r = MailboxMutex(true)) != 0) return r;
    c->user_locked = 0;
    p_user_locked = &c->user_locked;
    if (get_master_psp_mmio_resource(reinterpret_cast<psp_mmio_res *>(c->mmio_path)) != 0) {
      QLX_LOG(QLX_LOG_ERR, "get master psp mmio base failed\n");
      return -263;
    }
    if ((r = MapMmio()) != 0) return r;
    if ((reg_read32(PSP_REG_FEATURE) & 1) == 0) {
      QLX_LOG(QLX_LOG_ERR, "PSP Secure FW not loaded\n");
      return -265;
    }
    // An absent PCI device reads as all ones. The feature test above cannot catch that, because
    // 0xFFFFFFFF has bit 0 set and passes.
    if (reg_read32(PSP_REG_CMDRESP) == 0xFFFFFFFFu) {
      QLX_LOG(QLX_LOG_ERR, "psp pci_device failed\n");
      return -261;
    }
  }
  c->heap.mutex = 0;
  if (psp_memory_init(&c->heap, 0) != 0) {
    QLX_LOG(QLX_LOG_ERR, "psp_memory_init failed\n");
    return -258;
  }
  if (heap_init(&c->heap, 0, 0) != 0) {
    QLX_LOG(QLX_LOG_ERR, "heap_init failed\n");
    return -258;
  }
  if (c->guest) {
    c->sme_state = 2;
  } else {
    c->sme_state = static_cast<uint32_t>(get_sme_stat());
    // 0 means unknown and has to stop the start: the heap's physical addresses could be given out
    // without the encryption bit they need.
    if (c->sme_state == 0) {
      QLX_LOG(QLX_LOG_ERR, "get_sme_stat failed\n");
      return -259;
    }
  }
  if (c->sme_state == 1) SmeBit(&c->heap);
  // Commands before the record is complete go through the mailbox.
  g_psp_queue_mutex = &c->queue_mutex;
  // Must come before the ring decision, since the memset left fw_version 0. If the query fails it
  // stays 0, which is not above 1912, and the start goes on without a ring.
  record_psp_fw_version();
  if (!c->guest) {
    c->global_heap.mutex = 0;
    if (psp_memory_init(&c->global_heap, 1) != 0) {
      QLX_LOG(QLX_LOG_ERR, "psp_memory_init failed\n");
      return -258;
    }
    if (heap_init(&c->global_heap, 0, 1) != 0) {
      QLX_LOG(QLX_LOG_ERR, "heap_init for global_heap failed\n");
      return -258;
    }
    if (c->sme_state == 1) SmeBit(&c->global_heap);
    if (c->fw_version > kRingMinFw && (r = Ring()) != 0) return r;
  }
  const int fd = qlx_plat_open(PSP_INITED_PATH, O_RDWR | O_CREAT | O_CLOEXEC, 0660);
  if (fd < 0) {
    QLX_LOG(QLX_LOG_ERR, "No Permission to read and write %s\n", PSP_INITED_PATH);
    return -256;
  }
  (void)qlx_shm_restrict(fd, PSP_INITED_PATH);
  close(fd);
  // Last step, with release order: a process that reads the bit with acquire order also sees the
  // complete record. Any earlier failure returns with the bit still clear.
  __atomic_or_fetch(&c->ver_inited, 1, __ATOMIC_RELEASE);
  return 0;
}

int psp_attach_exclusive(void) {
  int r = CheckLegacy();
  if (r != 0) return r;
  psp_config *c = g_psp_config;
  // Nobody else is attached: guards a dead process held are made afresh.
  if (psp_guards_init() != 0) return -1;
  // A start left half done goes back to the state it was taken from: 3 becomes 1 (done before), 2
  // becomes 0 (never done). A failed exchange overwrites v, so it is set again before the second
  // one.
  uint32_t v = 3;
  __atomic_compare_exchange_n(&c->zor_init_state, &v, 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
  v = 2;
  __atomic_compare_exchange_n(&c->zor_init_state, &v, 0, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
  c->zor_init_pid = 0;
  if (!c->guest) {
    if ((r = MailboxMutex(false)) != 0) return r;
    p_user_locked = &c->user_locked;
    // user_locked tells that a process of this library took the command word. Without it the word
    // may belong to the kernel driver and is left alone. p_user_locked has to be set first,
    // because psp_mutex_unlock clears the flag through it.
    if (c->user_locked != 0 && __atomic_load_n(g_psp_cmd_mutex, __ATOMIC_ACQUIRE) != 0) {
      (void)psp_mutex_unlock(g_psp_cmd_mutex);
      c->user_locked = 0;
    }
    if ((r = MapMmio()) != 0) return r;
    // Nobody else is attached: a mutex a dead process left would keep the
    // permanent heap dead until reboot, and the lists may be half changed.
    c->global_heap.mutex = 0;
    if (heap_init(&c->global_heap, 1, 1) != 0) {
      QLX_LOG(QLX_LOG_ERR, "heap_init for global_heap failed\n");
      return -258;
    }
    // The global heap only has its free lists rebuilt, whereas the ordinary heap below is reset.
    // The record's keybuf comes from psp_mem_alloc_global and is reused by later starts.
    if (heap_rebuild_free_lists(&c->global_heap) != 0) {
      QLX_LOG(QLX_LOG_ERR, "heap_reset failed\n");
      return -258;
    }
  }
  c->heap.mutex = 0;
  if (heap_reset(&c->heap, 0) != 0) {
    QLX_LOG(QLX_LOG_ERR, "heap_reset failed\n");
    return -258;
  }
  if (!c->guest && c->fw_version > kRingMinFw) {
    g_psp_queue_mutex = &c->queue_mutex;
    if ((r = Ring()) != 0) return r;
  }
  return 0;
}

// Other processes may be live here, so nothing shared is repaired: no guard, mutex word, heap list
// or ring is reset, and both heaps are only attached (second argument 1, where the initialiser
// passes 0).
int psp_attach_shared(void) {
  int r = CheckLegacy();
  if (r != 0) return r;
  psp_config *c = g_psp_config;
  if (!c->guest) {
    if ((r = MailboxMutex(false)) != 0) return r;
    g_psp_queue_mutex = &c->queue_mutex;
    p_user_locked = &c->user_locked;
    if ((r = MapMmio()) != 0) return r;
    if (heap_init(&c->global_heap, 1, 1) != 0) {
      QLX_LOG(QLX_LOG_ERR, "heap_init for global_heap failed\n");
      return -258;
    }
  }
  if (heap_init(&c->heap, 1, 0) != 0) {
    QLX_LOG(QLX_LOG_ERR, "heap_init failed\n");
    return -258;
  }
  return 0;
}

int psp_init_old(void) {
  psp_config *c = g_psp_config;
  if (c->guest) {
    QLX_LOG(QLX_LOG_ERR, "config_version %d is incompatible with libqlx\n", get_psp_config_version());
    return -1;
  }
  const int wait_ms = psp_init_wait_ms();
  // Polls about once per millisecond, so the counter approximates the time waited. Only
  // EWOULDBLOCK is retried; another error ends the wait at once with -262.
  for (int waited = 0; flock(psp_config_fd, LOCK_EX | LOCK_NB) != 0; ++waited) {
    if (errno != EWOULDBLOCK || waited >= wait_ms) {
      QLX_LOG(QLX_LOG_ERR, "flock exclusive failed with %s\n", strerror(errno));
      return -262;
    }
    if (waited > 0 && waited % 5000 == 0) QLX_LOG(QLX_LOG_WARNING, "waiting %d ms for the PSP state file\n", waited);
    struct timespec ts = {0, 1000000};
    nanosleep(&ts, nullptr);
  }
  // From here errors are carried in r rather than returned, so that the exclusive flock is dropped
  // on each path.
  int r = MailboxMutex(false);
  if (r == 0) {
    g_psp_queue_mutex = &c->queue_mutex;
    p_user_locked = &c->user_locked;
    r = MapMmio();
  }
  if (r == 0 && heap_init(&c->heap, 1, 0) != 0) {
    QLX_LOG(QLX_LOG_ERR, "heap_init failed\n");
    r = -258;
  }
  // The unlock runs whatever r is, but its own failure is reported only if nothing failed before,
  // which keeps the first error.
  if (flock(psp_config_fd, LOCK_UN) != 0 && r == 0) {
    QLX_LOG(QLX_LOG_ERR, "flock unlock failed with %s\n", strerror(errno));
    r = -262;
  }
  return r;
}

// Works after an attach that stopped at any step, and can be repeated, because each handle is
// tested and then put back to its empty value.
void psp_init_release_attach(void) {
  psp_munmap_mmio();
  if (g_mutex_page != nullptr) qlx_plat_dev_munmap(g_mutex_page, 4096);
  if (g_mutex_fd >= 0) qlx_plat_dev_close(g_mutex_fd);
  g_mutex_page = nullptr;
  g_mutex_fd = -1;
  // The page addresses are read from the record itself, so this has to run while the record is
  // still mapped.
  if (g_psp_config != nullptr) {
    // Pages this process mapped at their fixed addresses: a retry maps them
    // again and must not meet its own old mappings.
    // (The heaps' address windows hold nothing else.)
    for (psp_heap *h : {&g_psp_config->heap, &g_psp_config->global_heap})
      for (uint32_t i = 0; i < h->page_count && i < PSP_HEAP_MAX_PAGES; ++i)
        if (h->pages[i].len != 0 && h->pages[i].va != 0) munmap(reinterpret_cast<void *>(h->pages[i].va), h->pages[i].len);
  }
  heap_forget();
  // 0 marks an empty slot in this table, unlike g_mutex_fd, where it is -1. The reference lets the
  // loop clear the slot itself, so a second call does not close a number that has since been
  // reused.
  for (int &fd : local_hugepage_fds) {
    if (fd > 0) close(fd);
    fd = 0;
  }
}

}  // extern "C"
