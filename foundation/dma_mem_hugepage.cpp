// dma_mem_hugepage.cpp - hugetlbfs mounts, hugepage counters and raising
// the number of 2 MiB hugepages.
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/dma_mem.h"
#include "foundation/log.h"
#include "foundation/noiommu_map.h"
#include "foundation/pci_sysfs.h"
#include "platform/path.h"
#include "platform/topology.h"

namespace {

constexpr const char k1G[] = "/sys/kernel/mm/hugepages/hugepages-1048576kB";
constexpr const char k2M[] = "/sys/kernel/mm/hugepages/hugepages-2048kB";

// parse_size: a number with base detection and an optional K/M/G suffix
// (after at most one blank); 0 for a leading '-' or no number.
uint64_t parse_size(const char *s) {
  while (*s == ' ' || *s == '\t') ++s;
  // strtoull accepts a minus sign and wraps the value to a huge unsigned number, so a negative
  // size is turned away before the conversion.
  if (*s == '-') return 0;
  char *end = nullptr;
  // Base 0 takes decimal, 0x hexadecimal and leading-zero octal. Conversion stops at the first
  // character that is not a digit, which leaves |end| on the suffix or on the blank before it.
  uint64_t v = std::strtoull(s, &end, 0);
  if (end == s) return 0;
  if (*end == ' ') ++end;
  // Only the first suffix letter counts: "2048 kB" gives 2048, the blank is skipped, and 'k' makes
  // it 2097152. Text after the letter, such as further mount options, is ignored.
  switch (*end) {
    case 'K': case 'k': return v * 1024ull;
    case 'M': case 'm': return v * 1024ull * 1024ull;
    case 'G': case 'g': return v * 1024ull * 1024ull * 1024ull;
    default: return v;
  }
}

// Opens a system path after qlx_plat_path has turned it into the real one. The stream is
// close-on-exec, and nullptr stands for a failed translation as well as a failed open.
FILE *open_sys(const char *path) {
  char real[4096];
  if (qlx_plat_path(path, real, sizeof(real)) != 0) return nullptr;
  return std::fopen(real, "re");
}

int write_number(const char *dir, const char *name, long value) {
  char p[4096], text[32];
  std::snprintf(p, sizeof(p), "%s/%s", dir, name);
  std::snprintf(text, sizeof(text), "%ld", value);
  if (pci_sysfs_set_value(p, text) != 0) {
    QLX_LOG(QLX_LOG_ERR, "system fail, errno %d.\n", errno);
    return -1;
  }
  return 0;
}

// count_qlx_files: entries "qlx-dma-*" of the hugetlbfs directory.
int count_qlx_files(const char *dir) {
  char real[4096];
  DIR *d = qlx_plat_path(dir, real, sizeof(real)) == 0 ? opendir(real) : nullptr;
  if (d == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "open hugedir %s fail, errno %d.\n", dir, errno);
    return 0;
  }
  int n = 0;
  while (struct dirent *e = readdir(d)) n += fnmatch("qlx-dma-*", e->d_name, 0) == 0;
  closedir(d);
  return n;
}

}  // namespace

extern "C" {

// Returns bytes, or 0 when the file cannot be opened or has no such line. A line "Hugepagesize:
// 2048 kB" yields 2097152, the same unit mem_get_hugepage_dir compares in.
uint64_t mem_get_default_hp_size(void) {
  FILE *f = open_sys("/proc/meminfo");
  if (f == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "open %s fail, errno %d.\n", "/proc/meminfo", errno);
    return 0;
  }
  char line[8192];
  uint64_t v = 0;
  while (std::fgets(line, sizeof(line), f)) {
    if (std::strncmp(line, "Hugepagesize:", 13) == 0) {
      v = parse_size(line + 13);
      break;
    }
  }
  std::fclose(f);
  return v;
}

// |dir| must have room for 4096 bytes. The first hugetlbfs mount with the wanted page size wins,
// and |dir| is written only when the result is 0.
int mem_get_hugepage_dir(uint64_t page_size, char *dir) {
  FILE *f = open_sys("/proc/mounts");
  if (f == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "open %s fail, errno %d.\n", "/proc/mounts", errno);
    return -1;
  }
  char line[8192];
  while (std::fgets(line, sizeof(line), f)) {
    char *save = nullptr;
    char *fld[4];
    int n = 0;
    // strtok_r cuts |line| in place, so the fields point into it and last only until the next
    // fgets. They are the device, mount point, file system type and options, in that order.
    for (char *t = strtok_r(line, " \t\n", &save); t && n < 4; t = strtok_r(nullptr, " \t\n", &save)) fld[n++] = t;
    if (n < 4) {
      QLX_LOG(QLX_LOG_ERR, "parse %s fail.\n", "/proc/mounts");
      std::fclose(f);
      return -1;
    }
    if (std::strncmp(fld[2], "hugetlbfs", 9) != 0) continue;
    const char *ps = std::strstr(fld[3], "pagesize=");
    // A mount without a pagesize= option uses the system's default size. Sizes are compared as
    // bytes, so "pagesize=1024M" and "pagesize=1G" both match 1073741824.
    uint64_t size = ps ? parse_size(ps + 9) : mem_get_default_hp_size();
    if (size == page_size) {
      std::snprintf(dir, 4096, "%s", fld[1]);
      std::fclose(f);
      return 0;
    }
  }
  std::fclose(f);
  return -1;
}

// A negative result means failure, while 0 is a valid count. Callers therefore test for < 0 where
// an empty pool is acceptable and for <= 0 where it is not.
int get_hp_sysfs_val(const char *dir, const char *name, int verbose) {
  char p[4096];
  int n = std::snprintf(p, sizeof(p), "%s/%s", dir, name);
  if (n < 0 || static_cast<size_t>(n) >= sizeof(p)) {
    QLX_LOG(QLX_LOG_ERR, "snprintf fail, ret = %d.\n", n);
    return -1;
  }
  uint64_t v = 0;
  if (pci_sysfs_value(p, &v) != 0) {
    QLX_LOG(QLX_LOG_ERR, "get %s fail, errno = %d.\n", p, errno);
    return -1;
  }
  if (verbose) QLX_LOG(QLX_LOG_INFO, "path: %s, value = %lu.\n", p, static_cast<unsigned long>(v));
  return static_cast<int>(v);
}

// nr_hugepages is a total, not an increment, so the current value is read first and one page per
// configured NUMA node is added. With 10 pages and 2 nodes it writes 12; a node count of 0 or less
// still adds one page.
int mem_set_2mhp_sysfs_value(void) {
  int nr = get_hp_sysfs_val(k2M, "nr_hugepages", 0);
  if (nr < 0) {
    QLX_LOG(QLX_LOG_ERR, "get_hp_sysfs_val fail.\n");
    return -1;
  }
  int nodes = qlx_plat_numa_num_configured_nodes();
  return write_number(k2M, "nr_hugepages", static_cast<long>(nr) + (nodes > 0 ? nodes : 1));
}

int _try_to_use_1ghp_type(void) {
  if (get_hp_sysfs_val(k1G, "nr_hugepages", 0) <= 0) return -1;
  char dir[4096];
  if (mem_get_hugepage_dir(QLX_HP_1G, dir) != 0) return -1;
  // One free page is enough. With none free, the 1 GiB type is still usable if the shared file
  // already exists in the mount, because that file may be what holds the page.
  if (get_hp_sysfs_val(k1G, "free_hugepages", 0) > 0) return 0;
  char p[4096];
  int n = std::snprintf(p, sizeof(p), "%s/%s", dir, "qlx-dma-shared");
  if (n < 0 || static_cast<size_t>(n) >= sizeof(p)) {
    QLX_LOG(QLX_LOG_ERR, "snprintf fail, ret = %d.\n", n);
    return -1;
  }
  char real[4096];
  if (qlx_plat_path(p, real, sizeof(real)) != 0) return -1;
  return access(real, F_OK) == 0 ? 0 : -1;
}

int _prepare_2mhp_sysfs_value(void) {
  int free_pages = get_hp_sysfs_val(k2M, "free_hugepages", 0);
  if (free_pages < 0) {
    QLX_LOG(QLX_LOG_ERR, "get_hp_sysfs_val fail.\n");
    return -1;
  }
  if (free_pages >= QLX_HP_SLOTS) return 0;
  // Pages behind existing qlx-dma-* files are no longer free but still serve the slots, so they
  // count towards the need. The directory comes from get_mem_hugepage_info(), which must be filled
  // in before this call for the files to be found.
  int sum = free_pages + count_qlx_files(get_mem_hugepage_info()->dir);
  if (sum >= QLX_HP_SLOTS) return 0;
  int nr = get_hp_sysfs_val(k2M, "nr_hugepages", 0);
  if (nr < 0) {
    QLX_LOG(QLX_LOG_ERR, "get_hp_sysfs_val fail.\n");
    return -1;
  }
  // Only the shortfall is added to the total: with 2 free pages and 1 file, |sum| is 3 and the
  // total grows by QLX_HP_SLOTS - 3. The earlier returns keep this difference above zero.
  return write_number(k2M, "nr_hugepages", static_cast<long>(nr) + QLX_HP_SLOTS - sum);
}

}  // extern "C"
