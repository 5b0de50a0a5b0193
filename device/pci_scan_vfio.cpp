// Scan of maker co-processor functions bound to vfio-pci, with the
// election of one scanning process in no-IOMMU mode.
#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

#include "device/pci_dev.h"
#include "device/pci_dev_ext.h"
#include "device/pci_scan_internal.h"
#include "foundation/log.h"
#include "foundation/pci_sysfs.h"
#include "platform/cpu.h"
#include "platform/path.h"

namespace {

// The core's load of the published device records (-1 without the core).
int DevicesInfoLoad() {
  // A missing hook reads as a failed load, so the caller never goes on with an empty device list.
  auto load = qlx_core_hook(&qlx_core_hooks_t::devices_info_load);
  return load != nullptr ? load() : -1;
}

// Address text has fixed-width hex fields, so for names in the same letter case plain text order
// is also address order: "0000:03:00.1" sorts before "0000:0a:00.0".
int pci_name_cmp(const std::string &a, const std::string &b) { return strcmp(a.c_str(), b.c_str()); }

bool read_attr(const char *dir, const char *attr, uint64_t *v) {
  char path[4096];
  // A path that does not fit is reported like an unreadable attribute, so a shortened path is
  // never opened.
  if (snprintf(path, sizeof path, "%s/%s", dir, attr) >= static_cast<int>(sizeof path)) return false;
  return pci_sysfs_value(path, v) == 0;
}

// Probes one function; 1 probed, 0 skipped, -1 the whole scan fails.
int pci_scan_one(const char *base, const std::string &name) {
  // Only a malformed address returns -1 and ends the scan. A function that cannot be read, is not
  // accepted or fails its set-up returns 0, and the scan goes on without it.
  uint32_t domain = 0;
  uint8_t bus = 0, devid = 0, function = 0;
  if (sscanf(name.c_str(), QLX_PCI_ADDR_FMT, &domain, &bus, &devid, &function) != 4 || devid > 31 ||
      function > 7) {
    QLX_LOG(QLX_LOG_ERR, "invalid pci dev address, devid %x function %x\n", devid, function);
    return -1;
  }
  // A count of 127 still passes and fills the last slot, 127; a count of 128 is refused here,
  // before pci_table_append could write past the array.
  if (pci_device_table.count > QLX_PCI_TABLE_LIMIT) {
    QLX_LOG(QLX_LOG_ERR, "can not support %d devices\n", pci_device_table.count);
    return 0;
  }
  char dir[4096];
  if (snprintf(dir, sizeof dir, "%s/%s", base, name.c_str()) >= static_cast<int>(sizeof dir)) return 0;
  uint64_t vendor = 0, device = 0, sv = 0, sd = 0, cls = 0, numa = 0;
  if (!read_attr(dir, "vendor", &vendor) || !read_attr(dir, "device", &device) ||
      !qlx_pci_id_accepted(vendor, device))
    return 0;
  qlx_pci_device *d = pci_dev_new();
  if (d == nullptr) return 0;
  if (!read_attr(dir, "subsystem_vendor", &sv) || !read_attr(dir, "subsystem_device", &sd) ||
      !read_attr(dir, "class", &cls)) {
    free(d);
    return 0;
  }
  d->id = {static_cast<uint32_t>(cls & 0xFFFFFF), static_cast<uint16_t>(vendor), static_cast<uint16_t>(device),
           static_cast<uint16_t>(sv), static_cast<uint16_t>(sd)};
  // A negative node is stored as 0. A value whose low 32 bits are 0xffffffff becomes -1 through
  // the casts and then 0; an unreadable attribute also leaves 0.
  int32_t node = 0;
  if (read_attr(dir, "numa_node", &numa)) node = static_cast<int32_t>(static_cast<uint32_t>(numa));
  d->numa_node = node < 0 ? 0 : node;
  d->addr = {domain, bus, devid, function};
  char res[4096 + 16];
  snprintf(res, sizeof res, "%s/resource", dir);
  if (pci_sysfs_resource(res, d) != 0) {
    QLX_LOG(QLX_LOG_ERR, "cannot parse resource %s\n", res);
    free(d);
    return 0;
  }
  // The name must be set before the dispatch below, because bus_row builds the "driver" link path
  // from it. mdev is still 0 from pci_dev_new, so that path starts at pci_sysfs_path().
  snprintf(d->name, sizeof d->name, QLX_PCI_ADDR_FMT, domain, bus, devid, function);
  // This is the slot the record will take if set-up succeeds. Skipped functions do not advance the
  // count, so indexes have no gaps: if the second of three functions fails, the others get 0 and
  // 1.
  d->dev_idx = pci_device_table.count;
  if (pci_driver_dispatch(d, 1) != 0) {
    free(d);
    return 0;
  }
  // Appending comes last, so the table holds only devices that were set up, and pci_table_drop_all
  // can run the driver's remove on each of them.
  pci_table_append(d);
  return 1;
}

// Collects at most 48 maker functions bound to vfio-pci, in directory
// order, then sorts them by address text. -1 when the directory is gone.
int collect(const char *base, std::vector<std::string> *names) {
  // Names come from |base|, while the maker and driver checks read the kernel's own directory, so
  // a function has to be present in both to be taken.
  char real[4096];
  DIR *dir = qlx_plat_path(base, real, sizeof real) == 0 ? opendir(real) : nullptr;
  if (dir == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "fail to opendir %s\n", base);
    return -1;
  }
  while (struct dirent *e = readdir(dir)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    if (!is_vaqel_ccp_device(e->d_name)) continue;
    if (!is_vfio_bound(e->d_name)) {
      QLX_LOG(QLX_LOG_DEBUG, "Skipping %s - not bound to vfio-pci\n", e->d_name);
      continue;
    }
    // Tested after the filters, so only suitable functions count towards the limit, and the
    // warning appears only when a 49th one exists.
    if (names->size() >= QLX_VFIO_SCAN_MAX) {
      QLX_LOG(QLX_LOG_WARNING, "Found more than %d devices, ignoring the rest.\n", QLX_VFIO_SCAN_MAX);
      break;
    }
    names->emplace_back(e->d_name);
  }
  closedir(dir);
  // readdir promises no order. Sorting makes dev_idx follow the address, so the same set of
  // functions gets the same indexes on each scan.
  std::sort(names->begin(), names->end(),
            [](const std::string &a, const std::string &b) { return pci_name_cmp(a, b) < 0; });
  return 0;
}

int32_t *scan_word() { return qlx_cfg_word(QLX_CFG_MDEV_SCAN_STATE); }

void scan_word_set(int32_t v) {
  if (int32_t *w = scan_word()) __atomic_store_n(w, v, __ATOMIC_RELEASE);
}

int hp_vfio_fd() {
  mem_hugepage_info *info = get_mem_hugepage_info();
  return info != nullptr ? info->vfio_fd : -1;
}

// No-IOMMU election: 1 this process scans, 0 it loaded the published
// devices, -1 failure. Bounded: a primary that never publishes is given
// up after about 60 s.
int noiommu_elect() {
  // Values of the word as used here: 0 no scanner, 1 a process is scanning, 3 devices published, 7
  // the primary is leaving. Without the shared block there is nothing to elect through, so the
  // scan fails at once.
  int32_t *w = scan_word();
  if (w == nullptr) return -1;
  struct timespec t0;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  for (;;) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec - t0.tv_sec > 60) break;
    // Set again on each pass, because a failed compare-exchange overwrites it with the value
    // found; reusing that value would let the next attempt replace a state other than 0.
    int32_t zero = 0;
    if (__atomic_compare_exchange_n(w, &zero, 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
      is_noiommu_primary = 1;
      return 1;
    }
    // A process that lost the election takes the shared lock before it reads the state. On success
    // it returns with the lock still held, and this is what pci_remove in the primary waits for
    // before it takes the devices down.
    int fd = hp_vfio_fd();
    if (fd < 0 || flock(fd, LOCK_SH | LOCK_NB) != 0) {
      // The leaving primary holds the lock exclusively: try again.
      qlx_sleep_ns(10000);
      continue;
    }
    int32_t v = __atomic_load_n(w, __ATOMIC_ACQUIRE);
    if (v == 3) {
      if (DevicesInfoLoad() == 0) return 0;
      QLX_LOG(QLX_LOG_ERR, "load ccp devices info fail.\n");
      return -1;
    }
    // The lock is let go only for 7, so that the leaving primary can get its exclusive lock. In
    // the other states it is kept while waiting; taking it again on the next pass does no harm.
    if (v == 7) flock(fd, LOCK_UN);
    qlx_sleep_ns(1000000);
  }
  QLX_LOG(QLX_LOG_ERR, "no-IOMMU device scan: the scanning process did not finish\n");
  return -1;
}

// Mode 1, after a successful scan: publish; a guest primary then takes
// the published records back like any later process.
int noiommu_publish() {
  // The records are stored before the state becomes 3, since a waiting process loads them as soon
  // as it sees that value. If the store fails, the devices are removed here and the caller resets
  // the state.
  auto store = qlx_core_hook(&qlx_core_hooks_t::devices_info_store);
  if (store == nullptr || store() != 0) {
    QLX_LOG(QLX_LOG_ERR, "store ccp devices info fail.\n");
    pci_table_drop_all(true);
    return -1;
  }
  if (qlx_plat_is_guest()) {
    // The drivers' remove runs here, so the drop that follows passes false and only frees the
    // records; passing true would remove each device a second time. From then on this process is
    // no longer primary, and its pci_remove takes the core's cleanup path.
    for (int i = 0; i < pci_device_table.count; ++i) pci_driver_dispatch(pci_device_table.dev[i], 0);
    pci_table_drop_all(false);
    is_noiommu_primary = 0;
    if (DevicesInfoLoad() != 0) {
      QLX_LOG(QLX_LOG_ERR, "load ccp devices info fail.\n");
      if (auto cleanup = qlx_core_hook(&qlx_core_hooks_t::devices_info_cleanup)) cleanup(0);
      return -1;
    }
  }
  // Turns the scanning state 1 into 3. The release half of the operation makes the stored records
  // visible to a process that reads 3 with acquire order.
  if (int32_t *w = scan_word()) __atomic_fetch_or(w, 3, __ATOMIC_ACQ_REL);
  return 0;
}

}  // namespace

int pci_vfio_scan_all(int dma_mode) {
  if (dma_mode == 1) {
    int e = noiommu_elect();
    // 0 means the devices were loaded from the primary's records and there is nothing to scan; -1
    // is passed on as the failure.
    if (e <= 0) return e;
  }
  const char *base = pci_sysfs_path();
  std::vector<std::string> names;
  int r = collect(base, &names);
  int probed = 0;
  // The condition on r skips the loop when collect failed and ends it after the first malformed
  // address.
  for (size_t i = 0; r == 0 && i < names.size(); ++i) {
    int one = pci_scan_one(base, names[i]);
    if (one < 0) r = -1;
    else probed += one;
  }
  if (r == 0 && probed == 0) {
    QLX_LOG(QLX_LOG_ERR, "no ccp vfio device is probed!\n");
    r = -1;
  }
  if (r != 0) {
    // A failed scan leaves nothing set up (an invalid address may come
    // after devices that were).
    pci_table_drop_all(true);
    if (dma_mode == 1) {
      // Reset only after the devices are removed, because a waiting process may win the election
      // the moment it sees 0 and start setting up the same functions.
      scan_word_set(0);
      is_noiommu_primary = 0;
    }
    return -1;
  }
  QLX_LOG(QLX_LOG_INFO, "%d ccp vfio devices are probed\n", probed);
  if (dma_mode == 1 && noiommu_publish() != 0) {
    // noiommu_publish has already emptied the table on its failure paths, so only the election is
    // undone here and another process can try.
    scan_word_set(0);
    is_noiommu_primary = 0;
    return -1;
  }
  return 0;
}
