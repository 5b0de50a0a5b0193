// Scan of the kernel ccp driver's device nodes "/dev/ccp%d".
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "device/pci_dev.h"
#include "device/pci_dev_ext.h"
#include "device/pci_scan_internal.h"
#include "foundation/log.h"
#include "platform/device.h"
#include "platform/path.h"
#include "qlx_config.h"

namespace {

constexpr unsigned long kCcpUserMode = 0x3B84;
constexpr unsigned long kCcpGetAddr = 0x3B86;
constexpr unsigned long kCcpGetId = 0x3B87;
constexpr unsigned kUserModeTries = 10001;

struct ccp_node_addr {
  uint32_t domain;
  uint8_t bus, devid, function, numa;
};
// The ioctls below receive only a bare pointer to these structs, so a change of size or padding
// would go unnoticed at run time; the asserts catch it at build time.
static_assert(sizeof(ccp_node_addr) == 8);
static_assert(sizeof(qlx_pci_id_rec) == 12);

// Number of existing nodes to leave alone. An absent setting gives 0, and the callers treat a
// negative value like 0.
int ccp_reserved() {
  qlx_config_item &it = qlx_config_items_get()->item[QLX_CFG_CCP_RESERVED];
  return it.present ? it.value.ival : 0;
}

// Leaves the unresolved "/dev/ccp%d" name in path for the later open, while the existence test
// uses the resolved one.
bool node_exists(int n, char *path, size_t len) {
  snprintf(path, len, "/dev/ccp%d", n);
  char real[4096];
  return qlx_plat_path(path, real, sizeof real) == 0 && access(real, F_OK) == 0;
}

int user_mode(int fd) {
  for (unsigned i = 0; i < kUserModeTries; ++i) {
    if (qlx_plat_dev_ioctl(fd, kCcpUserMode, 1UL) == 0) return 0;
    if (errno != EAGAIN) return -1;
    qlx_sleep_ns(10000);
  }
  QLX_LOG(QLX_LOG_ERR, "loops = %u,configure user mode fail.\n", kUserModeTries);
  // The sleep and the log call may have changed errno, so it is set again for the caller.
  errno = EAGAIN;
  return -1;
}

// Probes node N; 1 set up, 0 skipped.
int pci_ccp_scan_one(int n, const char *path) {
  if (pci_device_table.count > QLX_PCI_TABLE_LIMIT) {
    QLX_LOG(QLX_LOG_ERR, "can not support %d devices\n", pci_device_table.count);
    return 0;
  }
  qlx_pci_device *d = pci_dev_new();
  if (d == nullptr) return 0;
  int fd = qlx_plat_dev_open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    QLX_LOG(QLX_LOG_ERR, "open %s fail, errno %d.\n", path, errno);
    free(d);
    return 0;
  }
  if (user_mode(fd) != 0) {
    QLX_LOG(QLX_LOG_ERR, "configure user mode for %s fail, errno %d.\n", path, errno);
    qlx_plat_dev_close(fd);
    free(d);
    return 0;
  }
  ccp_node_addr a = {};
  qlx_pci_id_rec id = {};
  if (qlx_plat_dev_ioctl(fd, kCcpGetAddr, &a) != 0 || qlx_plat_dev_ioctl(fd, kCcpGetId, &id) != 0) {
    QLX_LOG(QLX_LOG_ERR, "get pci addr fail, errno %d.\n", errno);
    qlx_plat_dev_close(fd);
    free(d);
    return 0;
  }
  d->mdev = 1;
  d->dev_idx = n;
  d->fd = fd;
  d->addr = {a.domain, a.bus, a.devid, a.function};
  d->numa_node = a.numa;
  d->id = id;
  // qlx_ccp_setup_device closes the node itself when it fails.
  if (qlx_ccp_setup_device(d) < 0) {
    free(d);
    return 0;
  }
  // From here the table refers to the record, so it is no longer freed here; the failure paths
  // above free it themselves.
  pci_table_append(d);
  return 1;
}

}  // namespace

// Walks from the highest node number down, and reserved nodes use up their quota first. With nodes
// 0 to 3 and 2 reserved, 3 and 2 are skipped, then 1 and 0 are probed. Numbers without a node do
// not count against the quota. One successful probe is enough for a result of 0.
int pci_ccp_scan_all(void) {
  qlx_config_file_parse();
  int reserved = ccp_reserved();
  int probed = 0;
  char path[64];
  for (int n = QLX_MAX_CCP_DEV - 1; n >= 0; --n) {
    if (!node_exists(n, path, sizeof path)) continue;
    if (reserved > 0) {
      --reserved;
      continue;
    }
    probed += pci_ccp_scan_one(n, path);
  }
  if (probed == 0) {
    QLX_LOG(QLX_LOG_ERR, "no ccp pci device is probed!\n");
    return -1;
  }
  QLX_LOG(QLX_LOG_INFO, "%d ccp pci devices are probed\n", probed);
  return 0;
}

// Applies the same reservation rule as pci_ccp_scan_all but stops at the first unreserved node
// without opening it, so 0 means that a node exists, not that its setup will succeed.
extern "C" int ccp_check_kernel_dev(void) {
  qlx_config_file_parse();
  int reserved = ccp_reserved();
  char path[64];
  for (int n = QLX_MAX_CCP_DEV - 1; n >= 0; --n) {
    if (!node_exists(n, path, sizeof path)) continue;
    if (reserved > 0) {
      --reserved;
      continue;
    }
    return 0;
  }
  return -1;
}
