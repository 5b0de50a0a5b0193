// psp_hugepage.cpp - hugepage files behind the PSP heaps: the mount and
// page size, the pools' counters, creating and mapping page files, their
// physical addresses, pinning, NUMA nodes and removal.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/log.h"
#include "foundation/shm_object.h"
#include "platform/device.h"
#include "platform/path.h"
#include "psp/psp_backing.h"
#include "psp/psp_heap.h"
#include "psp/psp_lock.h"

extern "C" {
// Turns page records into hugepage memory mapped at fixed addresses, with physical addresses for
// the firmware. map_hugepages runs MmapOne on each record and undoes the earlier ones when one
// fails. find_numanode has to come afterwards, as it looks up the mapped addresses in numa_maps
// and puts each page on a node's list. The config version decides both how a page counts as
// already in use and whether its descriptor stays open in this array, which is indexed by the
// page's index and holds 0 for none.
int local_hugepage_fds[PSP_HEAP_MAX_PAGES];
}

namespace {

constexpr unsigned long kPinIoctl = 0xC0084804UL;
// Bit 47, set in a page's recorded physical address when the shared record's sme_state is 1.
constexpr uint64_t kSmeBit = 0x800000000000ULL;
constexpr uint64_t kSysPage = 4096;
constexpr int kMaxCreateRounds = 16;  // pages created while waiting for a free one

// A path that qlx_plat_path cannot translate counts as missing, the same as a file that is not
// there.
bool SystemPathExists(const char *path) {
  char real[4096];
  return qlx_plat_path(path, real, sizeof real) == 0 && access(real, F_OK) == 0;
}

void UnlinkSystemPath(const char *path) {
  char real[4096];
  if (qlx_plat_path(path, real, sizeof real) == 0) unlink(real);
}

// A known page already has its place in the shared record, so MmapOne only maps it and its file
// must survive. From version 1 on, a physical address alone is not enough: the page stays unknown
// until added is 1.
bool KnownPage(const psp_page *p) { return get_psp_config_version() == 0 ? p->pa != 0 : p->added == 1; }

// Takes ownership of fd. The mapping outlives the descriptor, so version 0 can close it at once;
// later versions keep it until CloseFd.
void KeepFd(const psp_page *p, int fd) {
  if (get_psp_config_version() >= 1) {
    local_hugepage_fds[p->index] = fd;
  } else {
    close(fd);
  }
}

// Clearing the slot makes a second call harmless, where closing twice could hit a descriptor
// reused elsewhere.
void CloseFd(const psp_page *p) {
  if (get_psp_config_version() < 1) return;
  int &slot = local_hugepage_fds[p->index];
  if (slot > 0) close(slot);
  slot = 0;
}

// Physical address of the mapped byte at |va| from the page map; 0 when it
// cannot be learnt (logged).
uint64_t VirtToPhys(uint64_t va) {
  const int fd = qlx_plat_dev_open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    QLX_LOG(QLX_LOG_ERR, "open /proc/self/pagemap failed with %s\n", strerror(errno));
    return 0;
  }
  uint64_t entry = 0;
  // The page map has one 8-byte entry per 4096-byte page: va 0x200000 is page 512, so its entry
  // starts at byte 4096.
  const off_t at = static_cast<off_t>(va / kSysPage * 8);
  uint64_t pa = 0;
  if (qlx_plat_dev_lseek(fd, at, SEEK_SET) != at) {
    QLX_LOG(QLX_LOG_ERR, "lseek /proc/self/pagemap failed with %s\n", strerror(errno));
  } else {
    const ssize_t n = qlx_plat_dev_read(fd, &entry, sizeof entry);
    if (n < 0) {
      QLX_LOG(QLX_LOG_ERR, "read /proc/self/pagemap failed with %s\n", strerror(errno));
    } else if (n != sizeof entry) {
      QLX_LOG(QLX_LOG_ERR, "read %d bytes from /proc/self/pagemap, but %d expected\n", static_cast<int>(n),
              static_cast<int>(sizeof entry));
    } else {
      // Bits 0 to 54 hold the frame number and bit 63 says the page is present. The kernel shows a
      // frame number of 0 to a reader without the needed privilege, so 0 is refused as well.
      const uint64_t pfn = entry & ((1ULL << 55) - 1);
      if (pfn == 0 || (entry >> 63) == 0) {
        QLX_LOG(QLX_LOG_ERR, "invalid pfn %lx\n", static_cast<unsigned long>(pfn));
      } else {
        // Frame 0x12345 with an offset of 0x10 in the page gives 0x12345010.
        pa = pfn * kSysPage + va % kSysPage;
      }
    }
  }
  qlx_plat_dev_close(fd);
  return pa;
}

// Pins the page through the PSP driver when the driver is present.
int Pin(uint64_t va) {
  // Without the driver node there is nothing to pin through, and bring-up goes on as if pinning
  // had worked.
  if (!SystemPathExists(PSP_DRIVER_CONFIG_NODE)) return 0;
  const int fd = qlx_plat_dev_open(PSP_DRIVER_CONFIG_NODE, O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    QLX_LOG(QLX_LOG_ERR, "No Permission to read and write %s\n", PSP_DRIVER_CONFIG_NODE);
    return -256;
  }
  uint64_t arg = va;
  int rc = 0;
  // EINVAL from the driver is accepted as success; other errors give -259 and make MmapOne drop
  // the page.
  if (qlx_plat_dev_ioctl(fd, kPinIoctl, &arg) != 0 && errno != EINVAL) {
    QLX_LOG(QLX_LOG_ERR, "psp ioctl failed with %s\n", strerror(errno));
    rc = -259;
  }
  qlx_plat_dev_close(fd);
  return rc;
}

}  // namespace

// True when this process already maps [va, va + size) from the file of
// |fd| (a re-attach maps the pages again; a fixed-address mapping never
// replaces one, so an identical one already there counts as done).
bool psp_mapped_here(uint64_t va, uint64_t size, int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  FILE *f = fopen("/proc/self/maps", "r");
  if (f == nullptr) return false;
  char line[4096];
  bool found = false;
  while (!found && fgets(line, sizeof line, f) != nullptr) {
    unsigned long long a = 0, b = 0, off = 0, ino = 0;
    char perms[8];
    unsigned maj = 0, min = 0;
    if (sscanf(line, "%llx-%llx %7s %llx %x:%x %llu", &a, &b, perms, &off, &maj, &min, &ino) != 7) continue;
    // A mapping larger than the asked range also counts, as long as it covers the range whole and
    // has the file's inode.
    found = a <= va && b >= va + size && ino == st.st_ino;
  }
  fclose(f);
  return found;
}

namespace {

// Opens the page file, creating it (0660, configured group) when missing.
int OpenPageFile(const char *path) {
  // O_EXCL tells a new file from an existing one, so only the process that creates it sets its
  // access. Errors other than EEXIST go back to the caller with errno intact.
  int fd = qlx_plat_open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0660);
  if (fd >= 0) {
    (void)qlx_shm_restrict(fd, path);
    return fd;
  }
  if (errno != EEXIST) return -1;
  return qlx_plat_open(path, O_RDWR | O_CLOEXEC, 0);
}

// Returns 0, -1, or the code from Pin. On success fd has been kept or closed; on failure the
// mapping made here is gone too.
int MmapOne(psp_page *p, uint32_t size) {
  const int fd = OpenPageFile(p->path);
  if (fd < 0) {
    QLX_LOG(QLX_LOG_ERR, "open %s failed with %s\n", p->path, strerror(errno));
    return -1;
  }
  int rc = -1;
  if (ftruncate(fd, size) != 0) {
    QLX_LOG(QLX_LOG_ERR, "truncate size to %lu failed with %s\n", static_cast<unsigned long>(size), strerror(errno));
  } else {
    void *want = reinterpret_cast<void *>(p->va);
    // MAP_FIXED_NOREPLACE fails rather than overwrite another mapping at the address. MAP_POPULATE
    // brings the page in now, so that VirtToPhys finds a present entry for it.
    void *m = mmap(want, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED_NOREPLACE | MAP_POPULATE, fd, 0);
    if (m == MAP_FAILED && errno == EEXIST && KnownPage(p) && psp_mapped_here(p->va, size, fd)) {
      close(fd);
      return 0;
    }
    // A kernel that does not know MAP_FIXED_NOREPLACE treats the address as a hint and may map
    // elsewhere. Such a mapping is useless, as all processes share the same addresses, so it is
    // undone and reported as EEXIST.
    if (m != want) {
      const int e = m == MAP_FAILED ? errno : EEXIST;
      if (m != MAP_FAILED) munmap(m, size);
      QLX_LOG(QLX_LOG_ERR, "mmap 1 %s failed with %s\n", p->path, strerror(e));
    } else if (KnownPage(p)) {
      KeepFd(p, fd);
      return 0;
    } else {
      const uint64_t pa = VirtToPhys(p->va);
      if (pa == 0) {
        // Never hand the firmware address 0.
        QLX_LOG(QLX_LOG_ERR, "no physical address for %s: page refused\n", p->path);
        munmap(want, size);
      } else {
        // With sme_state 1, a page at 0x40000000 is recorded as 0x800040000000.
        p->pa = pa | (g_psp_config != nullptr && g_psp_config->sme_state == 1 ? kSmeBit : 0);
        p->len = size;
        rc = Pin(p->va);
        if (rc == 0) {
          KeepFd(p, fd);
          return 0;
        }
        munmap(want, size);
      }
    }
  }
  close(fd);
  if (get_psp_config_version() >= 1) local_hugepage_fds[p->index] = 0;
  // The file of a known page stays, since other processes may hold the same memory.
  if (!KnownPage(p)) {
    UnlinkSystemPath(p->path);
    p->pa = 0;
  }
  return rc;
}

}  // namespace

extern "C" {

// Writes the directory of the first hugetlbfs mount whose page size equals size and returns 0, or
// -1 when there is none. The default size from meminfo is read first because a mount without a
// pagesize= option uses it.
int get_hugepage_dir(uint64_t size, char out[PSP_PATH_LEN]) {
  FILE *f = nullptr;
  int fd = qlx_plat_open("/proc/meminfo", O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0 || (f = fdopen(fd, "r")) == nullptr) {
    if (fd >= 0) close(fd);
    QLX_LOG(QLX_LOG_ERR, "open %s fail\n", "/proc/meminfo");
    return -1;
  }
  char line[1024];
  uint64_t def = 0;
  while (def == 0 && fgets(line, sizeof line, f) != nullptr)
    if (strncmp(line, "Hugepagesize:", 13) == 0) def = parse_size(line + 13);
  fclose(f);
  if (def == 0) return -1;
  fd = qlx_plat_open("/proc/mounts", O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0 || (f = fdopen(fd, "r")) == nullptr) {
    if (fd >= 0) close(fd);
    QLX_LOG(QLX_LOG_ERR, "open %s fail\n", "/proc/mounts");
    return -1;
  }
  int rc = -1;
  while (rc != 0 && fgets(line, sizeof line, f) != nullptr) {
    // A quick filter only: the word may also occur in a device or directory name, so the type
    // field is tested again after parsing.
    if (strstr(line, "hugetlbfs") == nullptr) continue;
    char dev[512], dir[PSP_PATH_LEN], type[128], opts[512];
    if (sscanf(line, "%511s %511s %127s %511s", dev, dir, type, opts) < 4) {
      QLX_LOG(QLX_LOG_ERR, "Error parsing %s\n", "/proc/mounts");
      break;
    }
    if (strncmp(type, "hugetlbfs", 9) != 0) continue;
    const char *ps = strstr(opts, "pagesize=");
    const uint64_t msize = ps != nullptr ? parse_size(ps + 9) : def;
    if (msize != size) continue;
    snprintf(out, PSP_PATH_LEN, "%s", dir);
    rc = 0;
  }
  fclose(f);
  return rc;
}

// Returns the change in the node's free count, not the number asked for. It can be smaller than
// count, or even negative when others take pages meanwhile; 0 also covers errors.
int create_2MB_page_by_numa_node(int node, int count) {
  if (count < 1 || count > PSP_HEAP_MAX_PAGES) {
    QLX_LOG(QLX_LOG_ERR, "page_num %d invalid\n", count);
    return 0;
  }
  char nr_path[160], free_path[160];
  snprintf(nr_path, sizeof nr_path, "/sys/bus/node/devices/node%d/hugepages/hugepages-2048kB/nr_hugepages", node);
  snprintf(free_path, sizeof free_path, "/sys/bus/node/devices/node%d/hugepages/hugepages-2048kB/free_hugepages",
           node);
  if (!SystemPathExists(nr_path) || !SystemPathExists(free_path)) {
    QLX_LOG(QLX_LOG_DEBUG, "node%d's hugepage is invalid\n", node);
    return 0;
  }
  const int nr = read_file_to_num(nr_path);
  const int before = read_file_to_num(free_path);
  if (nr < 0 || before < 0) {
    QLX_LOG(QLX_LOG_ERR, "read %s result is invalid\n", nr < 0 ? nr_path : free_path);
    return 0;
  }
  char text[16];
  // nr_hugepages is the pool's total, so the request is added to it: 10 pages and a count of 4
  // write "14". The kernel may accept the write yet find fewer pages, which is why the free count
  // is read again; 3 before and 5 after return 2.
  const int len = snprintf(text, sizeof text, "%d", nr + count);
  const int fd = qlx_plat_dev_open(nr_path, O_RDWR | O_CLOEXEC);
  bool ok = fd >= 0;
  if (!ok) {
    QLX_LOG(QLX_LOG_ERR, "open %s failed with %s\n", nr_path, strerror(errno));
  } else {
    ok = qlx_plat_dev_pwrite(fd, text, static_cast<size_t>(len), 0) == len;
    if (!ok) QLX_LOG(QLX_LOG_ERR, "write %s failed with %s\n", nr_path, strerror(errno));
    qlx_plat_dev_close(fd);
  }
  if (!ok) {
    QLX_LOG(QLX_LOG_ERR, "write %s to file %s failed\n", text, nr_path);
    return 0;
  }
  const int after = read_file_to_num(free_path);
  if (after < 0) {
    QLX_LOG(QLX_LOG_ERR, "read %s result is invalid\n", free_path);
    return 0;
  }
  return after - before;
}

int create_2MB_page(int count) {
  for (int node = 0; node < PSP_NUMA_LISTS; ++node) {
    const int got = create_2MB_page_by_numa_node(node, count);
    // The first node whose free count changed ends the search, even if it gave fewer pages than
    // asked.
    if (got != 0) return got;
  }
  QLX_LOG(QLX_LOG_ERR, "no available numa node\n");
  return 0;
}

uint32_t get_avail_hugepages_num(int size) {
  const char *dir;
  if (static_cast<uint64_t>(static_cast<uint32_t>(size)) == PSP_PAGE_1G) {
    dir = "/sys/kernel/mm/hugepages/hugepages-1048576kB";
  } else if (static_cast<uint64_t>(static_cast<uint32_t>(size)) == PSP_PIECE_SIZE) {
    dir = "/sys/kernel/mm/hugepages/hugepages-2048kB";
  } else {
    return 0;
  }
  char fpath[128], rpath[128];
  snprintf(fpath, sizeof fpath, "%s/free_hugepages", dir);
  snprintf(rpath, sizeof rpath, "%s/resv_hugepages", dir);
  uint64_t fr = 0, rs = 0;
  // Rounds 0 to 15 may each ask for one page; round 16 only reads the counters a last time before
  // giving up.
  for (int round = 0;; ++round) {
    if (read_file_u64(fpath, &fr) != 0) {
      QLX_LOG(QLX_LOG_ERR, "parse hugepage free count failed\n");
      return 0;
    }
    if (read_file_u64(rpath, &rs) != 0) {
      QLX_LOG(QLX_LOG_ERR, "parse hugepage reserved count failed\n");
      return 0;
    }
    // Reserved pages are still counted as free though already promised: 5 free and 3 reserved
    // leave 2. The comparison also keeps the unsigned subtraction from wrapping.
    if (fr > rs) return static_cast<uint32_t>(fr - rs);
    // Only the 2 MiB pool is grown here; a 1 GiB pool with nothing to spare returns 0.
    if (static_cast<uint64_t>(static_cast<uint32_t>(size)) == PSP_PAGE_1G) return 0;
    // Bounded: a pool whose free count never rises (pages taken as fast as
    // they come) ends the wait.
    if (round == kMaxCreateRounds || create_2MB_page(1) == 0) {
      QLX_LOG(QLX_LOG_ERR, "create 2MB hugepage failed\n");
      return 0;
    }
  }
}

int map_hugepages(psp_page *first, uint32_t size, int n) {
  if (n == 0) {
    QLX_LOG(QLX_LOG_ERR, "nr_huge_num is 0\n");
    return 0;
  }
  for (int i = 0; i < n; ++i) {
    const int rc = MmapOne(&first[i], size);
    if (rc == 0) continue;
    QLX_LOG(QLX_LOG_ERR, "hugepage_mmap_one failed\n");
    // Page i has cleaned up after itself in MmapOne, so only the pages before it are undone. Those
    // in use lose just this process's mapping and descriptor; the others go through
    // remove_hugepage.
    for (int j = 0; j < i; ++j) {
      psp_page *p = &first[j];
      if (KnownPage(p) && p->added) {
        munmap(reinterpret_cast<void *>(p->va), size);
        CloseFd(p);
      } else {
        remove_hugepage(p);
      }
    }
    return rc;
  }
  return 0;
}

// From version 1 on, the caller must clear added first if the file is to go; otherwise the page is
// only unmapped here and a warning is logged.
void remove_hugepage(psp_page *page) {
  if (page->len != 0) munmap(reinterpret_cast<void *>(page->va), page->len);
  CloseFd(page);
  // In this mode the step ends here, with no file unlinked and pa left as it is.
  if (is_mem2_mode()) return;
  const bool used = get_psp_config_version() == 0 ? page->pa != 0 : page->added == 1;
  if (!used) {
    UnlinkSystemPath(page->path);
    page->pa = 0;
  } else {
    QLX_LOG(QLX_LOG_WARNING, "Attempting to remove a huge page that has already been used.");
  }
}

static int g_fail_numa = 0;
void psp_backing_fail_numa_for_test(int n) { __atomic_store_n(&g_fail_numa, n, __ATOMIC_RELAXED); }

int find_numanode(psp_heap *heap, psp_page *first, int n) {
  // Each of the next n calls takes one off the counter and fails as if NUMA information were
  // missing.
  int left = __atomic_load_n(&g_fail_numa, __ATOMIC_RELAXED);
  if (left > 0 && __atomic_compare_exchange_n(&g_fail_numa, &left, left - 1, false, __ATOMIC_RELAXED,
                                              __ATOMIC_RELAXED)) {
    QLX_LOG(QLX_LOG_ERR, "NUMA support not available\n");
    return -1;
  }
  const int fd = qlx_plat_dev_open("/proc/self/numa_maps", O_RDONLY | O_CLOEXEC);
  FILE *f = fd < 0 ? nullptr : fdopen(fd, "r");
  if (f == nullptr) {
    if (fd >= 0) qlx_plat_dev_close(fd);
    QLX_LOG(QLX_LOG_ERR, "NUMA support not available\n");
    return -1;
  }
  const bool mem2 = is_mem2_mode() != 0;
  static thread_local char line[8192];
  int matched = 0, rc = 0;
  while (rc == 0 && fgets(line, sizeof line, f) != nullptr) {
    if (strstr(line, heap->dir) == nullptr) continue;
    char *end = nullptr;
    const uint64_t addr = strtoull(line, &end, 16);
    if (end == line || addr == 0) {
      QLX_LOG(QLX_LOG_ERR, "error in numa_maps parsing\n");
      rc = -1;
      break;
    }
    long node = 0;
    if (!mem2) {
      // The node is the number after the first " N": in " N1=1" strtol reads 1 and must stop at
      // the equals sign, or the line is refused.
      const char *np = strstr(line, " N");
      char *nend = nullptr;
      node = np == nullptr ? -1 : strtol(np + 2, &nend, 10);
      if (np == nullptr || nend == np + 2 || *nend != '=' || node < 0) {
        QLX_LOG(QLX_LOG_ERR, "error in numa_maps parsing\n");
        rc = -1;
        break;
      }
    }
    for (int i = 0; i < n; ++i) {
      psp_page *p = &first[i];
      if (p->va != addr) continue;
      long list = node;
      if (list >= PSP_NUMA_LISTS) {  // no list of its own: node 0's
        QLX_LOG(QLX_LOG_WARNING, "page %s on node %ld goes on node 0's list\n", p->path, node);
        list = 0;
      }
      // The record keeps the real node number even when the page goes on node 0's list, so node
      // and list can differ.
      p->node = static_cast<uint32_t>(node);
      p->list = &heap->nodes[list];
      // The whole page becomes one element, so p->len must already be set; MmapOne sets it for a
      // new page.
      elem_init(reinterpret_cast<heap_elem *>(p->va), p->len, p);
      heap->nodes[list].pages_num += 1;
      ++matched;
    }
  }
  fclose(f);
  // A page that numa_maps did not show has no list and no element, so a partial match fails the
  // whole call.
  if (rc == 0 && matched != n) {
    QLX_LOG(QLX_LOG_ERR, "total pages num %d, hp_count %d\n", matched, n);
    rc = -1;
  }
  return rc;
}

}  // extern "C"
