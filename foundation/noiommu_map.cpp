// noiommu_map.cpp - the no-IOMMU configuration object, the hugepage type
// decision and the hugepage DMA slots.
#include "foundation/noiommu_map.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "foundation/dma_mem.h"
#include "foundation/driver_mode.h"
#include "foundation/global_share.h"
#include "foundation/host_share.h"
#include "foundation/log.h"
#include "foundation/process_id.h"
#include "foundation/shm_object.h"
#include "foundation/vfio_noiommu.h"
#include "platform/device.h"
#include "platform/fixed_addr.h"
#include "platform/path.h"

namespace {

// Gives a process DMA buffers with known physical addresses for use when VFIO runs without an
// IOMMU. mem_vfio_mode_type_scan drives start-up: it attaches the shared configuration object,
// settles the hugepage size with the other processes, then maps the single 1 GiB file or, for 2
// MiB pages, only runs the sysfs preparation. The 2 MiB slots need a separate call to
// mem_burst_dma_hugepage_map, which relies on the directory, mask and creation words set up by the
// scan. Processes coordinate through atomic words and file locks. Each keeps its own mappings in
// g_hp, which mem_vfio_hugepage_cleanup undoes and resets.
mem_hugepage_info g_hp = [] {
  mem_hugepage_info h;
  std::memset(&h, 0, sizeof(h));
  h.cfg_fd = h.shared_fd = h.vfio_fd = -1;
  return h;
}();
int g_just_cleared = 0;

constexpr int kFlagsFixedPopulate = MAP_SHARED | MAP_FIXED | MAP_POPULATE;  // 0x8011
constexpr int kTakeoverMs = 10000;
constexpr int kAttachWaitMs = 10000;  // bound on waiting for a clearing in progress

void sleep_100us() {
  struct timespec ts = {0, 100000};
  // nanosleep stores the time left in ts, so after a signal the loop sleeps only the remainder.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// Monotonic time keeps the takeover and logging intervals unaffected by changes to the wall clock.
int64_t now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// take_work_word: takes a 0/1/3 work word. Returns 3 when the work is done
// already, 1 when this process now does it. A word held by a dead process,
// or by one process for kTakeoverMs, is taken over; a word whose low byte
// is none of 0, 1 and 3 (damaged) is repaired by taking it. While it waits
// it logs every 5 s.
int take_work_word(int32_t *w) {
  // The holder's id sits above the state byte: process 1234 (0x4D2) writes 0x4D201, and shifting
  // right by 8 gives 1234 back.
  const int32_t mine = static_cast<int32_t>((static_cast<uint32_t>(getpid()) << 8) | 1u);
  int32_t last = -1;
  int64_t since = now_ms(), logged = since;
  for (;;) {
    int32_t v = __atomic_load_n(w, __ATOMIC_ACQUIRE);
    if ((v & 0xFF) == 3) return 3;
    int32_t expected = v;
    const int64_t t = now_ms();
    // The takeover clock restarts whenever the word changes, so the limit runs against one
    // holder's claim and not the total wait. Three live holders of 4 s each do not trigger it.
    if (v != last) {
      last = v;
      since = t;
    }
    const pid_t holder = static_cast<pid_t>(static_cast<uint32_t>(v) >> 8);
    bool take = v == 0;
    if (!take && (v & 0xFF) != 1) {
      QLX_LOG(QLX_LOG_WARNING, "work word holds 0x%x, which is no state: taking it\n", static_cast<unsigned>(v));
      take = true;
    } else if (!take && (qlx_process_gone(holder) || t - since >= kTakeoverMs)) {
      QLX_LOG(QLX_LOG_WARNING, "taking over a work word left by process %d\n", static_cast<int>(holder));
      take = true;
    }
    // Succeeds only if the word still holds the value judged above. When two waiters both decide
    // to replace a dead holder, one wins and the other loops and finds the winner's id.
    if (take && __atomic_compare_exchange_n(w, &expected, mine, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED))
      return 1;
    if (!take && t - logged >= 5000) {
      QLX_LOG(QLX_LOG_INFO, "waiting %lld ms for process %d to finish a hugepage step\n",
              static_cast<long long>(t - since), static_cast<int>(holder));
      logged = t;
    }
    sleep_100us();
  }
}

void report_free(const char *dir) {
  if (get_hp_sysfs_val(dir, "free_hugepages", 1) < 0) QLX_LOG(QLX_LOG_ERR, "get_hp_sysfs_val fail.\n");
}

void *map_fixed(void *addr, size_t len, int flags, int fd) {
  int f = flags;
  if (addr != nullptr && (f & MAP_FIXED)) f = (f & ~MAP_FIXED) | MAP_FIXED_NOREPLACE;
  void *p = mmap(addr, len, PROT_READ | PROT_WRITE, f, fd, 0);
  if (p == MAP_FAILED) {
    QLX_LOG(QLX_LOG_ERR, "Cannot mmap(%p, 0x%zx, 0x%x, 0x%x, %d, 0x%zx): %s\n", addr, len, 3, flags, fd,
            static_cast<size_t>(0), std::strerror(errno));
    return nullptr;
  }
  // A kernel that does not know MAP_FIXED_NOREPLACE treats the address as a hint and may map
  // elsewhere. Such a mapping is given back and counts as a failure, since callers rely on the
  // fixed address.
  if (addr != nullptr && p != addr) {
    QLX_LOG(QLX_LOG_ERR, "virt = %p reqaddr = %p, not enqual.\n", p, addr);
    munmap(p, len);
    return nullptr;
  }
  return p;
}

void unmap_logged(void *p, size_t len) {
  if (munmap(p, len) != 0) QLX_LOG(QLX_LOG_ERR, "Cannot munmap(%p, 0x%zx): %s\n", p, len, std::strerror(errno));
}

// Sizes and maps the object, opens the container node, and only then deals with the locks. Each
// failure path gives back what was acquired and leaves cfg_fd at -1, so a later scan starts again
// from the beginning.
int map_cfg_object() {
  int fd = qlx_plat_shm_open(QLX_NOIOMMU_CFG_NAME, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    QLX_LOG(QLX_LOG_ERR, "open %s fail, errno %d.\n", QLX_NOIOMMU_CFG_NAME, errno);
    return -1;
  }
  // Backed now: a full /dev/shm fails here, not as a SIGBUS later.
  int r = qlx_shm_allocate(fd, QLX_NOIOMMU_CFG_SIZE, QLX_NOIOMMU_CFG_NAME);
  if (r != 0) {
    QLX_LOG(QLX_LOG_ERR, "resize %s fail, errno %d.\n", QLX_NOIOMMU_CFG_NAME, -r);
    close(fd);
    return -1;
  }
  void *base = map_fixed(reinterpret_cast<void *>(static_cast<uintptr_t>(QLX_VA_NOIOMMU_CFG)), QLX_NOIOMMU_CFG_SIZE,
                         kFlagsFixedPopulate, fd);
  if (base == nullptr) {
    close(fd);
    return -1;
  }
  char *b = static_cast<char *>(base);
  hp_slot_state = reinterpret_cast<int32_t *>(b + 0x800);
  hp_type_info = reinterpret_cast<int32_t *>(b + 0x1000);
  g_hp.burst_state = reinterpret_cast<int32_t *>(b + 0x1800);
  g_hp.cfg_fd = fd;
  g_hp.cfg_addr = reinterpret_cast<uintptr_t>(base);
  g_hp.cfg_len = QLX_NOIOMMU_CFG_SIZE;
  g_hp.vfio_fd = qlx_plat_dev_open("/dev/vfio/vfio", O_RDWR | O_CLOEXEC);
  if (g_hp.vfio_fd < 0) {
    // Without the container node the clean-up could not run later (it
    // needs both descriptors): give the mapping back now and fail.
    QLX_LOG(QLX_LOG_ERR, "open %s fail, errno %d.\n", "/dev/vfio/vfio", errno);
    unmap_logged(base, QLX_NOIOMMU_CFG_SIZE);
    close(fd);
    g_hp.cfg_fd = -1;
    g_hp.cfg_addr = 0;
    g_hp.cfg_len = 0;
    hp_slot_state = nullptr;
    hp_type_info = nullptr;
    g_hp.burst_state = nullptr;
    return -1;
  }
  g_just_cleared = 0;
  // Tries once without waiting. Success means no attached process holds its read lock, so the
  // contents are left over and can be zeroed. On failure others are using the object and its
  // contents stay.
  if (qlx_ofd_lock(fd, F_WRLCK, 0) == 0) {
    std::memset(base, 0, QLX_NOIOMMU_CFG_SIZE);  // nobody else attached
    g_just_cleared = 1;
  }
  // Converted in place (no gap); waits (bounded) for a clearing in
  // progress. Attached without the read lock, this process would let the
  // next starter clear the object under it: the attachment fails instead.
  if (qlx_ofd_lock(fd, F_RDLCK, kAttachWaitMs) != 0) {
    QLX_LOG(QLX_LOG_ERR, "read lock of %s fail, errno %d.\n", QLX_NOIOMMU_CFG_NAME, errno);
    unmap_logged(base, QLX_NOIOMMU_CFG_SIZE);
    close(fd);
    if (g_hp.vfio_fd >= 0) qlx_plat_dev_close(g_hp.vfio_fd);
    g_hp.vfio_fd = -1;
    g_hp.cfg_fd = -1;
    g_hp.cfg_addr = 0;
    g_hp.cfg_len = 0;
    g_hp.burst_state = nullptr;
    hp_slot_state = nullptr;
    hp_type_info = nullptr;
    g_just_cleared = 0;
    return -1;
  }
  return 0;
}

void decide_type() {
  int32_t *type = hp_type_info;
  uint32_t *size = reinterpret_cast<uint32_t *>(hp_type_info + 1);
  int32_t t = __atomic_load_n(type, __ATOMIC_ACQUIRE);
  uint32_t s = __atomic_load_n(size, __ATOMIC_ACQUIRE);
  // Only type 1 with 1 GiB and type 2 with 2 MiB count as a published choice. A freshly zeroed
  // object holds 0 and 0, so the first process to arrive proposes one.
  if (!((t == 1 && s == QLX_HP_1G) || (t == 2 && s == QLX_HP_2M))) {
    int32_t mt = _try_to_use_1ghp_type() == 0 ? 1 : 2;
    uint32_t ms = mt == 1 ? QLX_HP_1G : QLX_HP_2M;
    int32_t e0 = 0;
    uint32_t z0 = 0;
    // Both exchanges write only over 0, so an earlier proposal stands: if this process prefers 2
    // but another has stored 1, the exchange fails and the reload yields 1.
    __atomic_compare_exchange_n(type, &e0, mt, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
    __atomic_compare_exchange_n(size, &z0, ms, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
    // Follow whatever was published, so all processes agree on the type.
    t = __atomic_load_n(type, __ATOMIC_ACQUIRE);
    s = __atomic_load_n(size, __ATOMIC_ACQUIRE);
    if (!((t == 1 && s == QLX_HP_1G) || (t == 2 && s == QLX_HP_2M))) {
      t = mt;
      s = ms;
    }
  }
  g_hp.hp_type = t;
  g_hp.hp_size = s;
}

}  // namespace

extern "C" {

int32_t *hp_slot_state = nullptr;
int32_t *hp_type_info = nullptr;

mem_hugepage_info *get_mem_hugepage_info(void) { return &g_hp; }

int qlx_noiommu_cfg_just_cleared(void) { return g_just_cleared; }

int mem_vfio_mode_type_scan(void) {
  if (vfio_noiommu_is_enabled() == 0) return 0;
  set_ccp_vfio_mode_type(CCP_VFIO_MODE_HUGEPAGE_PA);
  // The object is attached once; a repeated scan keeps the mapping and its lock and goes on with
  // the steps below.
  if (g_hp.cfg_fd < 1 && map_cfg_object() != 0) {
    QLX_LOG(QLX_LOG_ERR, "map ccp shared config fail.\n");
    return -1;
  }
  decide_type();
  QLX_LOG(QLX_LOG_INFO, "vfio noiommu mode enabled, select %s-hp type.\n", g_hp.hp_type == 1 ? "1G" : "2M");
  if (mem_get_hugepage_dir(g_hp.hp_size, g_hp.dir) != 0) {
    QLX_LOG(QLX_LOG_ERR, "get hugepage directory fail.\n");
    return -1;
  }
  if (qlx_noiommu_get_sme_mask(&g_hp.sme_mask) != 0) {
    QLX_LOG(QLX_LOG_ERR, "get memory encryption info failed.\n");
    return -1;
  }
  if (g_hp.hp_type == 1) return mem_ccp_shared_hugepage_map();
  // This word directly follows the 64 creation words: 0x1800 + 64 * 4 = 0x1900. The process that
  // takes it does the sysfs step for the others, which find 3 and skip it.
  int32_t *prep = reinterpret_cast<int32_t *>(g_hp.cfg_addr + 0x1900);
  if (take_work_word(prep) == 3) return 0;
  if (_prepare_2mhp_sysfs_value() != 0) {
    QLX_LOG(QLX_LOG_ERR, "_prepare_2mhp_sysfs_value fail.\n");
    // Back to 0 so that a waiter or a later scan can retry at once. Left in the working state, the
    // word would block them until the takeover rules apply.
    __atomic_store_n(prep, 0, __ATOMIC_RELEASE);
    return -1;
  }
  __atomic_store_n(prep, 3, __ATOMIC_RELEASE);
  return 0;
}

// The shared flock lasts as long as the descriptor stored in *fd and tells a cleaning process that
// the file is in use, so the caller must keep it open while it uses the mapping. On failure *fd is
// not written.
void *create_shared_memory(const char *path, void *addr, size_t len, int flags, int *fd) {
  int f = qlx_plat_open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (f < 0) {
    QLX_LOG(QLX_LOG_ERR, "open %s fail, errno %d.\n", path, errno);
    return nullptr;
  }
  if (ftruncate(f, static_cast<off_t>(len)) != 0) {
    QLX_LOG(QLX_LOG_ERR, "resize %s fail, errno %d.\n", path, errno);
    close(f);
    return nullptr;
  }
  // Does not wait: while a cleaning process holds the exclusive lock, the call fails rather than
  // map a file about to be unlinked.
  if (flock(f, LOCK_SH | LOCK_NB) != 0) {
    QLX_LOG(QLX_LOG_ERR, "flock %s failed, errno %d.\n", path, errno);
    close(f);
    return nullptr;
  }
  void *p = map_fixed(addr, len, flags, f);
  if (p == nullptr) {
    close(f);
    return nullptr;
  }
  *fd = f;
  return p;
}

// The pagemap file holds one 8-byte entry per virtual page. With 4 KiB pages, address 0x201234
// lies in page 0x201, so its entry is at file offset 0x1008 and 0x234 is added to the frame's
// address. The page must already be present, which MAP_POPULATE arranges for the mappings made
// here.
uint64_t mem_addr_virt2phy(const void *va) {
  int fd = qlx_plat_dev_open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    QLX_LOG(QLX_LOG_ERR, "open %s fail, errno %d.\n", "/proc/self/pagemap", errno);
    return ~0ull;
  }
  long pg = sysconf(_SC_PAGESIZE);
  uint64_t psz = pg > 0 ? static_cast<uint64_t>(pg) : 4096u;
  uint64_t a = reinterpret_cast<uintptr_t>(va);
  if (qlx_plat_dev_lseek(fd, static_cast<off_t>((a / psz) * 8), SEEK_SET) < 0) {
    QLX_LOG(QLX_LOG_ERR, "seek error in %s, errno %d.\n", "/proc/self/pagemap", errno);
    qlx_plat_dev_close(fd);
    return ~0ull;
  }
  uint64_t entry = 0;
  if (qlx_plat_dev_read(fd, &entry, 8) != 8) {
    QLX_LOG(QLX_LOG_ERR, "read %s fail, errno %d.\n", "/proc/self/pagemap", errno);
    qlx_plat_dev_close(fd);
    return ~0ull;
  }
  qlx_plat_dev_close(fd);
  uint64_t frame = entry & 0x7FFFFFFFFFFFull;
  // Linux shows frame 0 to a reader without the needed privilege, so 0 is reported as a failure
  // and never becomes a device address.
  if (frame == 0) return ~0ull;
  return (frame * psz + a % psz) | g_hp.sme_mask;
}

int mem_ccp_shared_hugepage_map(void) {
  if (g_hp.shared_fd > 0) return 0;
  const char *dir1g = "/sys/kernel/mm/hugepages/hugepages-1048576kB";
  char path[4096];
  int n = std::snprintf(path, sizeof(path), "%s/%s", g_hp.dir, "qlx-dma-shared");
  if (n < 0 || n > 4095) {
    QLX_LOG(QLX_LOG_ERR, "snprintf fail, ret = %d.\n", n);
    return -1;
  }
  int fd = -1;
  void *a = create_shared_memory(path, reinterpret_cast<void *>(static_cast<uintptr_t>(QLX_VA_CMD_DMA)), QLX_HP_1G,
                                 kFlagsFixedPopulate, &fd);
  if (a == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "vaddr is null.\n");
    report_free(dir1g);
    return -1;
  }
  // One lookup is enough because the mapping is a single 1 GiB page and therefore physically
  // contiguous.
  uint64_t p = mem_addr_virt2phy(a);
  if (p == ~0ull) {
    QLX_LOG(QLX_LOG_ERR, "mem_addr_virt2phy fail.\n");
    report_free(dir1g);
    unmap_logged(a, QLX_HP_1G);
    close(fd);
    return -1;
  }
  g_hp.shared_va = reinterpret_cast<uintptr_t>(a);
  g_hp.shared_pa = p;
  // The slots fill the upper half of the page: 64 slots of 8 MiB start at 512 MiB and end exactly
  // at 1 GiB. Slot 1 lies at offset 0x20800000 in both the virtual and the physical range.
  for (uint64_t i = 0; i < QLX_HP_SLOTS; ++i) {
    g_hp.slot_va[i] = g_hp.shared_va + 0x20000000ull + i * 0x800000ull;
    g_hp.slot_pa[i] = p + 0x20000000ull + i * 0x800000ull;
  }
  g_hp.shared_fd = fd;
  g_hp.slot_count = QLX_HP_SLOTS;
  g_hp.slot_len = 0x800000u;
  __atomic_store_n(&DMA_MEM_SIZE, 0x800000ull, __ATOMIC_RELAXED);
  return 0;
}

int mem_burst_dma_hugepage_map(void) {
  const char *dir2m = "/sys/kernel/mm/hugepages/hugepages-2048kB";
  for (uint32_t i = 0; i < QLX_HP_SLOTS; ++i) {
    char path[4096];
    int n = std::snprintf(path, sizeof(path), "%s/qlx-dma-burst-%02x", g_hp.dir, i);
    if (n < 0 || n > 4095) {
      QLX_LOG(QLX_LOG_ERR, "snprintf fail, ret = %d.\n", n);
      return -1;
    }
    int32_t *word = &g_hp.burst_state[i];
    // The creator goes on at once, while other processes wait here until the file is done and then
    // map the existing one.
    bool creator = take_work_word(word) == 1;
    char real[4096];
    // The tests stop at the first that fails, so the number of hugepages is raised only when the
    // file does not exist yet and no free page is reported.
    if (qlx_plat_path(path, real, sizeof(real)) == 0 && access(real, F_OK) != 0 &&
        get_hp_sysfs_val(dir2m, "free_hugepages", 0) <= 0 && mem_set_2mhp_sysfs_value() != 0) {
      QLX_LOG(QLX_LOG_ERR, "set 2m-hp nr_hugepages fail.\n");
      if (creator) __atomic_store_n(word, 0, __ATOMIC_RELEASE);
      return -1;
    }
    int fd = -1;
    // The address follows from the slot number alone, so it is the same in each process: slot 3 is
    // at QLX_VA_BURST + 0x600000.
    void *want = reinterpret_cast<void *>(static_cast<uintptr_t>(QLX_VA_BURST + static_cast<uint64_t>(i) * QLX_HP_2M));
    void *v = create_shared_memory(path, want, QLX_HP_2M, kFlagsFixedPopulate, &fd);
    if (v == nullptr) {
      QLX_LOG(QLX_LOG_ERR, "virtaddr is null.\n");
      report_free(dir2m);
      if (creator) __atomic_store_n(word, 0, __ATOMIC_RELEASE);  // let another process create it
      return -1;
    }
    __atomic_fetch_or(word, 3, __ATOMIC_RELEASE);
    // The OR above keeps the id bits, turning 0x4D201 into 0x4D203, whose low byte already reads
    // as done. This store clears them and leaves a plain 3.
    if (creator) __atomic_store_n(word, 3, __ATOMIC_RELEASE);
    uint64_t p = mem_addr_virt2phy(v);
    if (p == ~0ull) {
      QLX_LOG(QLX_LOG_ERR, "mem_addr_virt2phy fail.\n");
      report_free(dir2m);
      unmap_logged(v, QLX_HP_2M);
      close(fd);
      return -1;
    }
    g_hp.slot_fd[i] = fd;
    g_hp.slot_va[i] = reinterpret_cast<uintptr_t>(v);
    g_hp.slot_pa[i] = p;
  }
  g_hp.slot_count = QLX_HP_SLOTS;
  g_hp.slot_len = QLX_HP_2M;
  __atomic_store_n(&DMA_MEM_SIZE, static_cast<uint64_t>(QLX_HP_2M), __ATOMIC_RELAXED);
  return 0;
}

void mem_vfio_hugepage_cleanup(int is_fork_child) {
  if (g_hp.cfg_fd <= 0 || g_hp.vfio_fd <= 0 || g_hp.cfg_addr == 0) return;
  // This process's own files are closed before the directory scan. Their shared flocks would
  // otherwise defeat the exclusive attempt below and the files would stay behind.
  if (g_hp.hp_type == 1) {
    if (g_hp.shared_va != 0) unmap_logged(reinterpret_cast<void *>(static_cast<uintptr_t>(g_hp.shared_va)), QLX_HP_1G);
    if (g_hp.shared_fd >= 0) close(g_hp.shared_fd);
  } else {
    for (uint32_t i = 0; i < g_hp.slot_count && i < QLX_HP_SLOTS; ++i) {
      unmap_logged(reinterpret_cast<void *>(static_cast<uintptr_t>(g_hp.slot_va[i])), QLX_HP_2M);
      close(g_hp.slot_fd[i]);
    }
  }
  // The write lock is granted at once only when no other process holds a read lock, so the last
  // one to leave removes the files. A forked child skips this because its parent may still use
  // them.
  if (!is_fork_child && qlx_ofd_lock(g_hp.cfg_fd, F_WRLCK, 0) == 0) {
    char real[4096];
    DIR *d = qlx_plat_path(g_hp.dir, real, sizeof(real)) == 0 ? opendir(real) : nullptr;
    if (d == nullptr) {
      QLX_LOG(QLX_LOG_ERR, "open hugedir %s fail, errno %d.\n", g_hp.dir, errno);
    } else {
      while (struct dirent *e = readdir(d)) {
        if (fnmatch("qlx-dma-*", e->d_name, 0) != 0) continue;
        // A fresh open has its own flock ownership, so the exclusive attempt conflicts with a
        // shared lock held through another open of the file.
        int f = openat(dirfd(d), e->d_name, O_RDONLY | O_CLOEXEC);
        if (f < 0) continue;
        if (flock(f, LOCK_EX | LOCK_NB) == 0) unlinkat(dirfd(d), e->d_name, 0);  // nobody maps it
        close(f);
      }
      closedir(d);
    }
  }
  // The object is released after the files are removed. Until its descriptor closes, a starting
  // process waits for its read lock in map_cfg_object.
  unmap_logged(reinterpret_cast<void *>(static_cast<uintptr_t>(g_hp.cfg_addr)), g_hp.cfg_len);
  close(g_hp.cfg_fd);
  qlx_plat_dev_close(g_hp.vfio_fd);
  std::memset(&g_hp, 0, sizeof(g_hp));
  // The memset leaves 0 here, which is a valid descriptor number, so the unattached value is
  // restored.
  g_hp.cfg_fd = -1;
  g_hp.vfio_fd = -1;
  g_hp.shared_fd = -1;
  hp_slot_state = nullptr;
  hp_type_info = nullptr;
}

}  // extern "C"
