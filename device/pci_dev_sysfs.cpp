// sysfs readers of the device scans: BAR resources, maker identity and
// driver binding of a function, mediated-device attributes, driver links,
// and the bind check used by the capability query.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "device/pci_dev.h"
#include "device/pci_dev_ext.h"
#include "foundation/log.h"
#include "foundation/pci_sysfs.h"
#include "platform/path.h"
#include "sim/shared/pci_ids.h"

namespace {

// Opens the system path |path| as a stdio stream (through the seam).
FILE *sys_fopen(const char *path) {
  // A negative return from the open becomes NULL here. The callers test only for NULL, and some
  // give it a result code of their own, as read_hex does with -2.
  int fd = qlx_plat_open(path, O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  FILE *f = fdopen(fd, "r");
  // fdopen takes over the descriptor only when it succeeds, so on failure it must be closed here
  // or it would leak. After success, fclose on the stream closes both.
  if (f == nullptr) close(fd);
  return f;
}

// The PCI devices directory of the kernel itself (not SYSFS_PCI_DEVICES).
constexpr const char *kSysPci = "/sys/bus/pci/devices";

// Cached answer of ccp_check_bind: 0 not known yet, 1 not usable, 2 usable. Once it leaves 0, the
// process does not probe again.
int32_t g_ccp_bind_state = 0;

}  // namespace

// Only the link text is read; the target need not exist. "../../../bus/pci/drivers/vfio-pci" gives
// "vfio-pci", which needs outlen of at least 9 for the terminator. A name that does not fit is
// refused, not cut, because a shortened driver name could match the wrong table row.
extern "C" int qlx_read_link_last(const char *path, char *out, size_t outlen) {
  char real[4096];
  char target[4096];
  if (path == nullptr || out == nullptr || outlen == 0) return -1;
  if (qlx_plat_path(path, real, sizeof real) != 0) return -1;
  ssize_t n = readlink(real, target, sizeof target - 1);
  if (n <= 0) return -1;
  // readlink writes no terminator; the size passed above leaves one byte free for it.
  target[n] = '\0';
  const char *last = strrchr(target, '/');
  last = last ? last + 1 : target;
  if (*last == '\0' || strlen(last) >= outlen) return -1;
  memcpy(out, last, strlen(last) + 1);
  return 0;
}

// A failure part way leaves the entries already parsed in the record, so callers must drop the
// record on -1, as pci_scan_one does.
extern "C" int pci_sysfs_resource(const char *path, qlx_pci_device *dev) {
  FILE *f = sys_fopen(path);
  if (f == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "Cannot open sysfs resource %s\n", path);
    return -1;
  }
  // Static storage keeps 8 KiB off the stack, and thread_local gives each thread its own buffer.
  static thread_local char line[8192];
  int r = 0;
  for (int i = 0; i < QLX_PCI_MAX_RESOURCE; ++i) {
    if (fgets(line, sizeof line, f) == nullptr) {
      QLX_LOG(QLX_LOG_ERR, "cannot read resource %s\n", path);
      r = -1;
      break;
    }
    unsigned long start = 0, end = 0, flags = 0;
    if (sscanf(line, "0x%016lx 0x%016lx 0x%016lx", &start, &end, &flags) != 3) {
      QLX_LOG(QLX_LOG_ERR, "fail to format resource\n");
      r = -1;
      break;
    }
    // The end address is inclusive, hence the + 1: start 0xf0000000 and end 0xf00fffff give a
    // length of 0x100000. Entries without flag bit 0x200 are passed over and keep the zeros of the
    // fresh record, but still use up their index, so mem_resource[i] matches line i of the file.
    if ((flags & 0x200) && end >= start) dev->mem_resource[i] = {start, end - start + 1, nullptr};
  }
  fclose(f);
  return r;
}

// Returns -2 when the file cannot be opened and -1 when it holds no "0x" number, which lets the
// caller log the two cases apart.
static int read_hex(const char *path, unsigned *val) {
  FILE *f = sys_fopen(path);
  if (f == nullptr) return -2;
  int n = fscanf(f, "0x%x", val);
  fclose(f);
  return n == 1 ? 0 : -1;
}

// Any read failure counts as "no" and is logged only at debug level, since the scan asks this of
// every function in the directory. The vendor is compared first, so the device file is not opened
// for other makers.
extern "C" int is_vaqel_ccp_device(const char *pci_addr) {
  char path[4096];
  unsigned vendor = 0, device = 0;
  snprintf(path, sizeof path, "%s/%s/vendor", kSysPci, pci_addr);
  int r = read_hex(path, &vendor);
  if (r != 0) {
    if (r == -2) QLX_LOG(QLX_LOG_DEBUG, "Failed to open vendor file for %s\n", pci_addr);
    else QLX_LOG(QLX_LOG_DEBUG, "Failed to read vendor for %s\n", pci_addr);
    return 0;
  }
  if (vendor != QLX_PCI_VENDOR_ID) {
    QLX_LOG(QLX_LOG_DEBUG, "Device %s is not VAQEL (vendor: 0x%04x)\n", pci_addr, vendor);
    return 0;
  }
  snprintf(path, sizeof path, "%s/%s/device", kSysPci, pci_addr);
  r = read_hex(path, &device);
  if (r != 0) {
    if (r == -2) QLX_LOG(QLX_LOG_DEBUG, "Failed to open device file for %s\n", pci_addr);
    else QLX_LOG(QLX_LOG_DEBUG, "Failed to read device ID for %s\n", pci_addr);
    return 0;
  }
  return qlx_pci_id_accepted(vendor, device);
}

extern "C" int is_vfio_bound(const char *pci_addr) {
  char path[4096], real[4096], target[256];
  snprintf(path, sizeof path, "%s/%s/driver", kSysPci, pci_addr);
  ssize_t n = -1;
  if (qlx_plat_path(path, real, sizeof real) == 0) n = readlink(real, target, sizeof target - 1);
  if (n <= 0) {
    QLX_LOG(QLX_LOG_DEBUG, "Device %s has no driver bound\n", pci_addr);
    return 0;
  }
  target[n] = '\0';
  const char *last = strrchr(target, '/');
  last = last ? last + 1 : target;
  // The driver's own name must be vfio-pci (a text merely containing it,
  // such as "not-vfio-pci", is another driver).
  if (strcmp(last, "vfio-pci") != 0) {
    QLX_LOG(QLX_LOG_DEBUG, "Device %s is not bound to vfio-pci (current driver: %s)\n", pci_addr, target);
    return 0;
  }
  QLX_LOG(QLX_LOG_DEBUG, "Device %s is bound to vfio-pci\n", pci_addr);
  return 1;
}

// *val is written only on success. errno is cleared before strtoull because the function sets it
// on overflow but never resets it. One trailing newline is accepted, so "16\n" gives 16, while
// "16x" and an empty line are refused.
extern "C" int pci_sysfs_mdev_value(const char *path, uint32_t *val) {
  FILE *f = sys_fopen(path);
  if (f == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "cannot open %s\n", path);
    return -22;
  }
  char line[128];
  char *got = fgets(line, sizeof line, f);
  fclose(f);
  if (got == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "fail to read %s\n", path);
    return -22;
  }
  char *end = nullptr;
  errno = 0;
  unsigned long long v = strtoull(line, &end, 10);
  if (end == line || errno != 0 || line[0] == '-' || (*end != '\0' && *end != '\n')) {
    QLX_LOG(QLX_LOG_ERR, "fail to get mdev value %s\n", path);
    return -22;
  }
  *val = static_cast<uint32_t>(v);
  QLX_LOG(QLX_LOG_DEBUG, "mdev value %d\n", static_cast<int>(*val));
  return 0;
}

// A running migration answers 1 without storing it, so the real probe still takes place on a later
// call. The two driver directories are tried first, and the kernel node only when neither matches.
// Two threads that both find state 0 would each probe and store their own result.
extern "C" int ccp_check_bind(void) {
  int s = __atomic_load_n(&g_ccp_bind_state, __ATOMIC_RELAXED);
  if (s == 2) return 1;
  if (s == 1) return 0;
  if (qlx_migrate_in_progress()) return 1;
  int found = qlx_used_driver_mode_walk("/sys/bus/pci/drivers/qlx") == 0 ||
              qlx_used_driver_mode_walk("/sys/bus/pci/drivers/vfio-pci") == 0;
  if (!found) found = ccp_check_kernel_dev() == 0;
  __atomic_store_n(&g_ccp_bind_state, found ? 2 : 1, __ATOMIC_RELAXED);
  return found;
}
