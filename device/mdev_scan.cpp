// Mediated devices of the maker's kernel module: one elected process walks
// "/sys/bus/mdev/devices" into the shared per-co-processor records; every
// process then claims one free mediated device per co-processor.
#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "device/pci_dev.h"
#include "device/pci_dev_ext.h"
#include "device/pci_scan_internal.h"
#include "foundation/bitmap.h"
#include "foundation/log.h"
#include "foundation/pci_sysfs.h"
#include "foundation/version_cmp.h"
#include "platform/path.h"

namespace {

constexpr uint32_t kMaxMdevIdx = 1023;

// Monotonic time, so that setting the wall clock can neither shorten nor stretch the waits
// measured with it.
long now_ns() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000000000L + t.tv_nsec;
}
// A claim waits at most this long for a free mediated device of one
// co-processor before the co-processor is skipped.
constexpr long kClaimWaitNs = 5L * 1000000000L;
// A walk by another process is waited for at most this long.
constexpr long kWalkWaitNs = 30L * 1000000000L;
// Which entries of mdev_claimed_idx hold a claim of this process.
uint64_t g_claim_valid = 0;

qlx_mdev_rec *mdev_rec(int i) {
  return reinterpret_cast<qlx_mdev_rec *>(qlx_scan_cfg_base() + QLX_CFG_MDEV_TABLE +
                                          static_cast<size_t>(i) * QLX_CFG_MDEV_REC_SIZE);
}

// Bitmap in the shared page of co-processor i, where a set bit marks a free mediated device and a
// clear bit a claimed one. Null when the page is not available.
uint64_t *free_map(int i) {
  void *page = qlx_scan_dev_page(i);
  if (page == nullptr) return nullptr;
  return reinterpret_cast<uint64_t *>(static_cast<uint8_t *>(page) + QLX_SHR_PG_MDEV_BITMAP);
}

// Fills the address, ids and NUMA node of a co-processor's record. The mediated device's
// vendor/address attribute names the parent PCI device, whose own sysfs directory then supplies
// the rest. A missing id attribute fails the call, a missing NUMA node does not.
int pci_sysfs_mdev_address(qlx_mdev_rec *rec, const char *name) {
  char path[4096], real[4096], line[64];
  snprintf(path, sizeof path, "%s/%s/vendor/address", QLX_MDEV_DIR, name);
  FILE *f = qlx_plat_path(path, real, sizeof real) == 0 ? fopen(real, "re") : nullptr;
  if (f == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "cannot open %s, %s\n", path, strerror(errno));
    return -22;
  }
  char *got = fgets(line, sizeof line, f);
  fclose(f);
  if (got == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "fail to read %s\n", path);
    return -22;
  }
  uint32_t dom = 0;
  uint8_t bus = 0, dev = 0, fn = 0;
  if (sscanf(line, QLX_PCI_ADDR_FMT, &dom, &bus, &dev, &fn) != 4) {
    QLX_LOG(QLX_LOG_ERR, "fail to format addr %s\n", line);
    return -22;
  }
  rec->domain = dom;
  rec->bus = bus;
  rec->devid = dev;
  rec->function = fn;
  char dir[3072];
  snprintf(dir, sizeof dir, "%.3000s/%04x:%02x:%02x.%x", pci_sysfs_path(), dom, bus, dev, fn);
  const char *attrs[] = {"vendor", "device", "subsystem_vendor", "subsystem_device", "class"};
  uint64_t v[5] = {};
  for (int k = 0; k < 5; ++k) {
    snprintf(path, sizeof path, "%s/%s", dir, attrs[k]);
    if (pci_sysfs_value(path, &v[k]) != 0) return -22;
  }
  rec->vendor_id = static_cast<uint16_t>(v[0]);
  rec->device_id = static_cast<uint16_t>(v[1]);
  rec->subsystem_vendor_id = static_cast<uint16_t>(v[2]);
  rec->subsystem_device_id = static_cast<uint16_t>(v[3]);
  rec->class_id = static_cast<uint32_t>(v[4] & 0xFFFFFF);
  uint64_t numa = 0;
  snprintf(path, sizeof path, "%s/numa_node", dir);
  // A failed read or a negative value, such as the -1 sysfs shows for a device without a node,
  // becomes node 0, since the field is an unsigned byte.
  rec->numa_node = (pci_sysfs_value(path, &numa) == 0 && static_cast<int32_t>(numa) >= 0)
                       ? static_cast<uint8_t>(numa)
                       : 0;
  return 0;
}

int read_mdev_attr(const char *name, const char *attr, uint32_t *v) {
  char path[4096];
  snprintf(path, sizeof path, "%s/%s/vendor/%s", QLX_MDEV_DIR, name, attr);
  return pci_sysfs_mdev_value(path, v);
}

// Records one entry; 0 recorded or ignored, -1 the walk fails.
int walk_entry(const char *name, int *highest, bool read_use) {
  if (strlen(name) >= QLX_PCI_NAME_LEN) {
    QLX_LOG(QLX_LOG_ERR, "e->d_name = %s, too long.\n", name);
    return -1;
  }
  uint32_t id = 0, idx = 0, use = 0;
  // The id selects the shared record and the bitmap page, so it is range-checked before either is
  // touched.
  if (read_mdev_attr(name, "id", &id) != 0 || id >= QLX_MAX_CCP_DEV) return -1;
  int dev = static_cast<int>(id);
  if (dev > *highest) *highest = dev;
  qlx_mdev_rec *rec = mdev_rec(dev);
  // Entries of one co-processor share its PCI address, so it is read only while the count is still
  // 0.
  if (rec->cnt == 0 && pci_sysfs_mdev_address(rec, name) != 0) return -1;
  if (read_mdev_attr(name, "idx", &idx) != 0) return -1;
  // An index beyond the name table and bitmap is ignored without failing the walk, and it is not
  // counted.
  if (idx > kMaxMdevIdx) return 0;
  if (read_use && read_mdev_attr(name, "use", &use) != 0) return -1;
  uint64_t *map = free_map(dev);
  if (map == nullptr) return -1;
  memcpy(rec->names[idx], name, strlen(name) + 1);
  // When the module is too old for the "use" attribute to be read, use stays 0 and the entry is
  // recorded as free.
  if (use == 0) qlx_set_bit(map, static_cast<int>(idx));
  else qlx_clear_bit(map, static_cast<int>(idx));
  // claim searches only the bits below this count, so it relies on indices running from 0 without
  // gaps.
  ++rec->cnt;
  return 0;
}

int __pci_sysfs_mdev_device_walk() {
  char real[4096];
  DIR *d = qlx_plat_path(QLX_MDEV_DIR, real, sizeof real) == 0 ? opendir(real) : nullptr;
  if (d == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "fail to opendir %s\n", QLX_MDEV_DIR);
    return -1;
  }
  // Module versions compare numerically ("0.10" is newer than "0.6").
  char ver[17] = {};
  // The field is copied as 16 bytes that need not end in a NUL; the 17th byte of ver stays zero
  // and ends the string.
  memcpy(ver, qlx_scan_cfg_base() + QLX_CFG_MODULE_VERSION, 16);
  bool read_use = qlx_version_cmp(ver, "0.6") >= 0;
  int highest = -1, r = 0;
  while (struct dirent *e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    if ((r = walk_entry(e->d_name, &highest, read_use)) != 0) break;
  }
  closedir(d);
  // The walk counts as failed unless co-processor 0 has at least one recorded entry.
  if (r != 0 || mdev_rec(0)->cnt == 0) return -1;
  // The count is stored before the state is published. The state goes from 1 to 3 with release
  // order, and a waiter that reads 3 with acquire order therefore sees the count, records and
  // bitmaps. Swapping the two lines would let it read an old count.
  __atomic_store_n(qlx_cfg_word(QLX_CFG_MDEV_DEV_COUNT), highest + 1, __ATOMIC_RELAXED);
  __atomic_fetch_or(qlx_cfg_word(QLX_CFG_MDEV_SCAN_STATE), 3, __ATOMIC_ACQ_REL);
  return 0;
}

// The shared state word is 0 when no walk is done, 1 while one runs and 3 once the records are
// ready. Whoever changes 0 to 1 walks; the others poll until they see 3. A failed walker puts back
// 0, so a process still waiting can take over.
int elect_and_walk() {
  int32_t *w = qlx_cfg_word(QLX_CFG_MDEV_SCAN_STATE);
  for (long start = now_ns(); now_ns() - start < kWalkWaitNs;) {
    // Reset on every pass, because a failed compare-exchange overwrites it with the current state.
    int32_t zero = 0;
    if (__atomic_compare_exchange_n(w, &zero, 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
      if (__pci_sysfs_mdev_device_walk() == 0) return 0;
      __atomic_store_n(w, 0, __ATOMIC_RELEASE);
      return -1;
    }
    if (__atomic_load_n(w, __ATOMIC_ACQUIRE) == 3) return 0;
    qlx_sleep_ns(10000);
  }
  QLX_LOG(QLX_LOG_ERR, "mediated-device walk of another process did not finish\n");
  return -1;
}

// Claims a free mediated device of co-processor |dev|; its index or -1
// when none became free within the bound.
int claim(int visit, int dev) {
  qlx_mdev_rec *rec = mdev_rec(dev);
  uint64_t *map = free_map(dev);
  uint32_t cnt = __atomic_load_n(&rec->cnt, __ATOMIC_RELAXED);
  // The count comes from shared memory and bounds the bit search and the name index, so a value
  // above 1024 is refused.
  if (map == nullptr || cnt == 0 || cnt > kMaxMdevIdx + 1) return -1;
  for (long start = now_ns();;) {
    unsigned f = qlx_find_first_bit(map, cnt);
    if (f >= cnt) {
      if (now_ns() - start >= kClaimWaitNs) {
        QLX_LOG(QLX_LOG_ERR, "no free mediated device on co-processor %d\n", dev);
        return -1;
      }
      QLX_LOG(QLX_LOG_DEBUG, "i:%d first_bit:%u map->cnt:%u, continue.\n", visit, f, cnt);
      qlx_sleep_ns(10000);
      continue;
    }
    // Device 70, for example, is bit 6 of word 1.
    uint64_t *word = &map[f / 64];
    uint64_t bit = 1ULL << (f % 64);
    // The expected value is forced to have the bit set. If another process cleared it after the
    // search, the exchange fails and the loop searches again, so two processes cannot both take
    // the same device. A change to another bit of the word also just causes a retry.
    uint64_t old = __atomic_load_n(word, __ATOMIC_RELAXED) | bit;
    if (__atomic_compare_exchange_n(word, &old, old & ~bit, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED))
      return static_cast<int>(f);
  }
}

// Builds and sets up the record of claimed device |f| of co-processor
// |dev|; 1 probed, 0 not.
int pci_mdev_scan_one(int dev, int f) {
  if (pci_device_table.count > QLX_PCI_TABLE_LIMIT) {
    QLX_LOG(QLX_LOG_ERR, "can not support %d devices\n", pci_device_table.count);
    return 0;
  }
  qlx_pci_device *d = pci_dev_new();
  if (d == nullptr) return 0;
  const qlx_mdev_rec *rec = mdev_rec(dev);
  d->mdev = 1;
  d->dev_idx = dev;
  d->numa_node = rec->numa_node;
  // The whole name field is copied from shared memory, so its last byte is forced to NUL
  // afterwards.
  memcpy(d->name, rec->names[f], QLX_PCI_NAME_LEN);
  d->name[QLX_PCI_NAME_LEN - 1] = '\0';
  d->addr = {rec->domain, rec->bus, rec->devid, rec->function};
  d->id = {rec->class_id, rec->vendor_id, rec->device_id, rec->subsystem_vendor_id, rec->subsystem_device_id};
  // A rejected id or failed setup frees only the local record. The claim in the bitmap stays until
  // mdev_release_claims.
  if (!qlx_pci_id_accepted(rec->vendor_id, rec->device_id) || pci_driver_dispatch(d, 1) != 0) {
    free(d);
    return 0;
  }
  pci_table_append(d);
  return 1;
}

}  // namespace

// Needs the shared configuration area, then a finished walk, before it claims anything. It tries
// to claim one device on each co-processor and skips those where that fails, so the result is 0 as
// soon as one device was set up.
int pci_mdev_scan_all(void) {
  if (qlx_cfg_word(0) == nullptr) return -1;
  if (elect_and_walk() != 0) return -1;
  // Seeding with the process id lets processes start at different co-processors instead of all
  // competing for the first.
  srand(static_cast<unsigned>(getpid()));
  int r = rand();
  int n = __atomic_load_n(qlx_cfg_word(QLX_CFG_MDEV_DEV_COUNT), __ATOMIC_RELAXED);
  if (n <= 0 || n > QLX_MAX_CCP_DEV) {
    QLX_LOG(QLX_LOG_ERR, "no ccp mdev device is probed!\n");
    return -1;
  }
  int probed = 0;
  for (int i = 0; i < n; ++i) {
    // Visits each co-processor once from a varying start: with n = 4 and r % n = 3 the order is 3,
    // 0, 1, 2.
    int dev = (r % n + i) % n;
    int f = claim(i, dev);
    if (f < 0) continue;
    // Recorded before the probe, so that mdev_release_claims also gives back a device whose setup
    // fails.
    mdev_claimed_idx[dev] = f;
    g_claim_valid |= 1ULL << dev;
    probed += pci_mdev_scan_one(dev, f);
  }
  if (probed == 0) {
    QLX_LOG(QLX_LOG_ERR, "no ccp mdev device is probed!\n");
    return -1;
  }
  QLX_LOG(QLX_LOG_INFO, "%d ccp mdev devices are probed\n", probed);
  return 0;
}

// Sets the free bit again for each claim this process holds. The g_claim_valid bit decides,
// because index 0 is a real device and cannot stand for "no claim". Clearing that bit afterwards
// makes a second call harmless: it cannot free a device that another process has claimed in the
// meantime.
void mdev_release_claims(void) {
  int32_t *cnt = qlx_cfg_word(QLX_CFG_MDEV_DEV_COUNT);
  if (cnt == nullptr) return;
  int n = __atomic_load_n(cnt, __ATOMIC_RELAXED);
  for (int i = 0; i < n && i < QLX_MAX_CCP_DEV; ++i) {
    int f = mdev_claimed_idx[i];
    uint64_t *map = free_map(i);
    if (!(g_claim_valid & (1ULL << i)) || f < 0 || f > static_cast<int>(kMaxMdevIdx) || map == nullptr) continue;
    // The update must be atomic, since other processes change bits of the same word. Release order
    // makes this process's earlier writes visible to the next claimant, whose exchange acquires.
    __atomic_fetch_or(&map[f / 64], 1ULL << (f % 64), __ATOMIC_RELEASE);
    g_claim_valid &= ~(1ULL << i);
  }
}
