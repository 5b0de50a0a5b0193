// pci_sysfs.cpp - sysfs number readers and writers and the accepted PCI ids.
#include "foundation/pci_sysfs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/log.h"
#include "platform/path.h"
#include "sim/shared/pci_ids.h"

extern "C" {

// Reads and writes single sysfs values and decides from a function's vendor and device files
// whether it is an accepted device. pci_ccp_dev_valid builds both paths, parses them through
// pci_sysfs_value and looks the pair up in this table. The zero row ends the search, so new ids
// belong before it.
const qlx_pci_id vaqel_ccp_pci_ids[] = {
    {QLX_PCI_VENDOR_ID, QLX_PCI_DEVICE_ROW1}, {QLX_PCI_VENDOR_ID, QLX_PCI_DEVICE_ROW2},
    {QLX_PCI_VENDOR_ID, QLX_PCI_DEVICE_ROW3}, {QLX_PCI_VENDOR_ID, QLX_PCI_DEVICE_ROW4},
    {QLX_PCI_VENDOR_ID, QLX_PCI_DEVICE_ROW5}, {QLX_PCI_VENDOR_ID, QLX_PCI_DEVICE_ROW6},
    {QLX_PCI_VENDOR_ID, QLX_PCI_DEVICE_ROW7}, {0, 0},
};

int qlx_pci_id_accepted(uint64_t vendor, uint64_t device) {
  for (const qlx_pci_id *r = vaqel_ccp_pci_ids; r->vendor != 0 && r->device != 0; ++r) {
    if (r->vendor == vendor && r->device == device) return 1;
  }
  return 0;
}

const char *pci_sysfs_path(void) {
  // secure_getenv ignores the variable in a set-user-ID program, which then gets the default
  // directory.
  const char *e = secure_getenv("SYSFS_PCI_DEVICES");
  return e != nullptr ? e : "/sys/bus/pci/devices";
}

int pci_sysfs_value(const char *path, uint64_t *val) {
  if (path == nullptr || val == nullptr) return -1;
  int fd = qlx_plat_open(path, O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) {
    QLX_LOG(QLX_LOG_ERR, "fail to open sysfs %s\n", path);
    return -1;
  }
  // From here the stream owns fd, and fclose closes both; only a failed fdopen needs a separate
  // close.
  FILE *f = fdopen(fd, "r");
  if (f == nullptr) {
    close(fd);
    QLX_LOG(QLX_LOG_ERR, "fail to open sysfs %s\n", path);
    return -1;
  }
  char buf[8192];
  if (std::fgets(buf, sizeof(buf), f) == nullptr) {
    std::fclose(f);
    QLX_LOG(QLX_LOG_ERR, "cannot read sysfs value %s\n", path);
    return -1;
  }
  std::fclose(f);
  char *end = nullptr;
  errno = 0;
  *val = std::strtoull(buf, &end, 0);
  // The number must be followed directly by a newline: "0x10\n" gives 16, while "12 kB\n" is
  // refused. Errno was cleared first because strtoull sets it only on overflow. *val may already
  // be changed when this fails.
  if (buf[0] == '\0' || end == buf || *end != '\n' || errno == ERANGE) {
    QLX_LOG(QLX_LOG_ERR, "cannot parse sysfs value %s\n", path);
    return -1;
  }
  return 0;
}

int pci_sysfs_set_value(const char *path, const char *val) {
  if (path == nullptr || val == nullptr) return -22;
  int fd = qlx_plat_open(path, O_WRONLY | O_TRUNC | O_CLOEXEC, 0);
  if (fd < 0) {
    QLX_LOG(QLX_LOG_ERR, "open %s fail, errno %d.\n", path, errno);
    return -1;
  }
  size_t len = std::strlen(val);
  // The value goes out in one write, and a short count is an error, not continued with a second
  // write.
  ssize_t n = write(fd, val, len);
  close(fd);
  if (n < 0 || static_cast<size_t>(n) < len) {
    QLX_LOG(QLX_LOG_ERR, "bytes_written: %ld strlen(val): %ld, write error.\n", static_cast<long>(n),
            static_cast<long>(len));
    return -1;
  }
  return 0;
}

int pci_ccp_dev_valid(const char *dir, const char *name) {
  if (dir == nullptr || name == nullptr) return 0;
  char p[4096];
  uint64_t vendor = 0, device = 0;
  int n = std::snprintf(p, sizeof(p), "%s/%s/vendor", dir, name);
  // A truncated path or an unreadable value counts as not valid, so callers cannot tell a read
  // failure from a foreign device.
  if (n < 0 || static_cast<size_t>(n) >= sizeof(p) || pci_sysfs_value(p, &vendor) != 0) return 0;
  n = std::snprintf(p, sizeof(p), "%s/%s/device", dir, name);
  if (n < 0 || static_cast<size_t>(n) >= sizeof(p) || pci_sysfs_value(p, &device) != 0) return 0;
  return qlx_pci_id_accepted(vendor, device);
}

}  // extern "C"
