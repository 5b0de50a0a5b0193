// psp_mmio.cpp - discovery of the master PSP's BAR (driver node or sysfs
// scan), its mapping, and the SEV driver's command ioctl.
#include "psp/psp_mmio.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "foundation/log.h"
#include "platform/device.h"
#include "platform/path.h"
#include "platform/regs.h"
#include "psp/psp_lock.h"

extern "C" {

// Finds the register BAR of the master PSP, maps it for this process and passes commands to the
// SEV driver. Discovery asks the driver node first and scans sysfs when that gives nothing; it
// only fills a psp_mmio_res. psp_mmap_mmio works from the path and size in g_psp_config, so that
// record must be filled before it runs. The register pointers and the static mapping state below
// change together, without a lock. sev_ioctl uses none of this state and opens its own descriptor
// on each call.
const psp_pci_id vaqel_psp_id[4] = {
    {PSP_MAKER_VENDOR_ID, 0x1456}, {PSP_MAKER_VENDOR_ID, 0x1486},
    {PSP_MAKER_VENDOR_ID, 0x14A6}, {PSP_MAKER_VENDOR_ID, 0x14C6}};

volatile uint32_t *PSP_REG_CMDRESP = nullptr;
volatile uint32_t *PSP_REG_ADDR_LO = nullptr;
volatile uint32_t *PSP_REG_ADDR_HI = nullptr;
volatile uint32_t *PSP_REG_FEATURE = nullptr;

}  // extern "C"

namespace {

// The one mapping of this process. -1 and null stand for none, which lets psp_munmap_mmio run when
// nothing is mapped.
int g_mmio_fd = -1;
void *g_mmio = nullptr;
uint64_t g_mmio_len = 0;

// ReadNumber: the first line of the sysfs attribute |path| as a number (any
// base prefix) followed directly by a newline.
bool ReadNumber(const char *path, long *out) {
  const int fd = qlx_plat_open(path, O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return false;
  char buf[64];
  // One byte is kept back for the terminator that strtol needs.
  const ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  char *end = nullptr;
  errno = 0;
  const long v = strtol(buf, &end, 0);
  // Base 0 accepts a prefix, so "0x14a6\n" gives 5286. errno is cleared beforehand because an
  // overflow shows only there; text without the newline, such as a cut value, is refused.
  if (errno != 0 || end == buf || *end != '\n') return false;
  *out = v;
  return true;
}

// EnableDevice: writes 1 into the function's enable attribute when it reads
// 0. false after logging.
bool EnableDevice(const char *dir) {
  char path[PSP_PATH_LEN];
  const int n = snprintf(path, sizeof path, "%s/enable", dir);
  if (n < 0 || static_cast<size_t>(n) >= sizeof path) {
    QLX_LOG(QLX_LOG_ERR, "snprintf psp_dirname failed\n");
    return false;
  }
  long enabled = 0;
  if (!ReadNumber(path, &enabled)) {
    QLX_LOG(QLX_LOG_ERR, "parse enable status failed\n");
    return false;
  }
  // A function that is already enabled is not written to again.
  if (enabled != 0) return true;
  const int fd = qlx_plat_open(path, O_WRONLY | O_CLOEXEC, 0);
  char one[24];
  const int len = snprintf(one, sizeof one, "%ld", 1L);
  // A short write counts as a failure, as does a failed open.
  const bool ok = fd >= 0 && write(fd, one, static_cast<size_t>(len)) == len;
  if (fd >= 0) close(fd);
  if (!ok) QLX_LOG(QLX_LOG_ERR, "enable psp device failed\n");
  return ok;
}

bool IsPspId(long vendor, long device) {
  for (const psp_pci_id &id : vaqel_psp_id)
    if (vendor == id.vendor && device == id.device) return true;
  return false;
}

// ParseBdf: "domain:bus:slot.function"; false for anything else.
bool ParseBdf(const char *name, unsigned *dom, unsigned *bus, unsigned *slot) {
  // strtok_r writes into its input, so the directory entry's name is copied first.
  char copy[256];
  if (strlen(name) >= sizeof copy) return false;
  strcpy(copy, name);
  char *fields[3];
  int count = 0;
  char *save = nullptr;
  for (char *t = strtok_r(copy, ":", &save); t != nullptr; t = strtok_r(nullptr, ":", &save)) {
    if (count == 3) return false;
    fields[count++] = t;
  }
  if (count != 3) return false;
  char *dot = strchr(fields[2], '.');
  if (dot == nullptr) return false;
  *dot = '\0';
  const char *func = dot + 1;
  const char *hex[3] = {fields[0], fields[1], fields[2]};
  unsigned long v[3];
  // Domain, bus and slot are hexadecimal. "0000:03:00.1" gives 0, 3 and 0; the function number 1
  // is checked as decimal below but not handed back.
  for (int i = 0; i < 3; ++i) {
    char *end = nullptr;
    errno = 0;
    v[i] = strtoul(hex[i], &end, 16);
    if (errno != 0 || end == hex[i] || *end != '\0') return false;
  }
  char *end = nullptr;
  errno = 0;
  (void)strtoul(func, &end, 10);
  if (errno != 0 || end == func || *end != '\0') return false;
  *dom = v[0] & 0xFF;
  *bus = v[1] & 0xFF;
  *slot = v[2] & 0xFF;
  return true;
}

int ByDevice(psp_mmio_res *res) {
  char real[PSP_PATH_LEN];
  // A return of 1 means that the node can't be used and sends get_master_psp_mmio_resource on to
  // the sysfs scan.
  if (qlx_plat_path(PSP_RESOURCE_NODE, real, sizeof real) < 0 || access(real, F_OK) != 0) return 1;
  const int fd = qlx_plat_dev_open(PSP_RESOURCE_NODE, O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    QLX_LOG(QLX_LOG_ERR, "open %s failed, %s\n", PSP_RESOURCE_NODE, strerror(errno));
    return 1;
  }
  uint64_t size = 0;
  if (qlx_plat_dev_ioctl(fd, PSP_IOCTL_BAR_SIZE, &size) != 0) {
    // errno is saved because the first log call may change it before the second message uses it.
    const int e = errno;
    QLX_LOG(QLX_LOG_DEBUG, "get pci bar range failed, %s\n", strerror(e));
    PSP_DBG("get pci bar range failed, %s", strerror(e));
    qlx_plat_dev_close(fd);
    return 1;
  }
  qlx_plat_dev_close(fd);
  res->mmio_size = size;
  // The node reports only a size, so the base is recorded as 0.
  res->mmio_base = 0;
  snprintf(res->mmio_path, sizeof res->mmio_path, "%s", PSP_RESOURCE_NODE);
  return 0;
}

// MapBar: maps |len| bytes of |path| shared read-write; MAP_FAILED logged.
void *MapBar(const char *path, uint64_t len, int *fd_out) {
  const int fd = qlx_plat_dev_open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    QLX_LOG(QLX_LOG_ERR, "open mmio %s failed with %s\n", path, strerror(errno));
    return MAP_FAILED;
  }
  // Offset 0 maps the BAR from its start, so the PSP_REG_ offsets apply directly to the result. On
  // success the caller owns both the mapping and the descriptor; on failure the descriptor is
  // closed here.
  void *p = qlx_plat_dev_mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    QLX_LOG(QLX_LOG_ERR, "mmap mmio failed with %s\n", strerror(errno));
    qlx_plat_dev_close(fd);
    return MAP_FAILED;
  }
  *fd_out = fd;
  return p;
}

bool BarLongEnough(uint64_t size) {
  // The highest register, at 0x105FC, is 4 bytes long and ends at 0x10600, so a shorter mapping
  // would leave it outside.
  if (size >= PSP_MMIO_MIN_SIZE) return true;
  QLX_LOG(QLX_LOG_ERR, "mmio bar size 0x%llx too small\n", static_cast<unsigned long long>(size));
  return false;
}

int BySysfs(psp_mmio_res *res) {
  char real[PSP_PATH_LEN];
  DIR *d = nullptr;
  if (qlx_plat_path(PSP_SYSFS_PCI_DIR, real, sizeof real) >= 0) d = opendir(real);
  if (d == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "open sysfs pci dir failed with %s\n", strerror(errno));
    return -1;
  }
  char best[PSP_PATH_LEN] = "";
  // The starting domain is above anything ParseBdf returns, so the first matching function always
  // becomes the candidate.
  unsigned bdom = 0xFFFF, bbus = 0xFF, bslot = 0xFF;
  for (struct dirent *e = readdir(d); e != nullptr; e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    unsigned dom, bus, slot;
    if (!ParseBdf(e->d_name, &dom, &bus, &slot)) continue;
    char dir[PSP_PATH_LEN], attr[PSP_PATH_LEN + 16];
    if (snprintf(dir, sizeof dir, "%s/%s", PSP_SYSFS_PCI_DIR, e->d_name) >= static_cast<int>(sizeof dir)) continue;
    long vendor = 0, device = 0;
    snprintf(attr, sizeof attr, "%s/vendor", dir);
    if (!ReadNumber(attr, &vendor)) continue;
    snprintf(attr, sizeof attr, "%s/device", dir);
    if (!ReadNumber(attr, &device)) continue;
    if (!IsPspId(vendor, device)) continue;
    // Only a function with the master's device id is enabled and probed here. One that reports the
    // master bit ends the scan at once, whatever its address.
    if (device == PSP_MASTER_DEVICE_ID && is_master_psp_device(dir) == 1) {
      strcpy(best, dir);
      break;
    }
    // readdir gives no fixed order, so without a confirmed master the lowest domain, bus and slot
    // win: 0000:03:00 beats 0000:43:00.
    if (dom < bdom || (dom == bdom && (bus < bbus || (bus == bbus && slot < bslot)))) {
      bdom = dom;
      bbus = bus;
      bslot = slot;
      strcpy(best, dir);
    }
  }
  closedir(d);
  if (best[0] == '\0') {
    QLX_LOG(QLX_LOG_ERR, "no psp device found\n");
    return -1;
  }
  // A candidate chosen by address may never have been enabled; for a confirmed master this finds
  // the device enabled and writes nothing.
  if (!EnableDevice(best)) return -1;
  const int r = parse_pci_mmio_resource(best, res);
  if (r < 0) QLX_LOG(QLX_LOG_ERR, "psp resource parse failed\n");
  return r;
}

}  // namespace

extern "C" {

int parse_pci_mmio_resource(const char *pci_dir, psp_mmio_res *res) {
  char path[PSP_PATH_LEN];
  const int n = snprintf(path, sizeof path, "%s/resource", pci_dir);
  if (n < 0 || static_cast<size_t>(n) >= sizeof path) {
    QLX_LOG(QLX_LOG_ERR, "resource path too long\n");
    return -1;
  }
  const int fd = qlx_plat_open(path, O_RDONLY | O_CLOEXEC, 0);
  FILE *f = fd < 0 ? nullptr : fdopen(fd, "r");
  if (f == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "fopen %s failed with %s\n", path, strerror(errno));
    if (fd >= 0) close(fd);
    return -1;
  }
  char line[256];
  // The resource file has one line per BAR, counted from 0, so after three reads the buffer holds
  // BAR 2.
  for (int i = 0; i < 3; ++i) {
    if (fgets(line, sizeof line, f) == nullptr) {
      QLX_LOG(QLX_LOG_ERR, "fgets loop %d failed with %s\n", i, strerror(errno));
      fclose(f);
      return -1;
    }
  }
  fclose(f);
  unsigned long long start = 0, end = 0, flags = 0;
  char extra = 0;
  // The final %c must find nothing: a result of 4 means extra text after the flags. The space
  // before it skips the newline.
  if (sscanf(line, "%llx %llx %llx %c", &start, &end, &flags, &extra) != 3 || end < start) {
    QLX_LOG(QLX_LOG_ERR, "resource parse failed with %s\n", line);
    return -1;
  }
  // 0x200 is Linux's flag for a memory resource. An I/O port BAR fails here, as does an unused
  // BAR, whose line is all zeros.
  if ((flags & 0x200) == 0) {
    QLX_LOG(QLX_LOG_ERR, "invalid resource type %llx\n", flags);
    return -1;
  }
  const int m = snprintf(res->mmio_path, sizeof res->mmio_path, "%s/resource%u", pci_dir, 2u);
  if (m < 0 || static_cast<size_t>(m) >= sizeof res->mmio_path) {
    QLX_LOG(QLX_LOG_ERR, "resource%u path too long\n", 2u);
    return -1;
  }
  res->mmio_base = start;
  // The end is inclusive: fd000000 to fd0fffff is 0x100000 bytes.
  res->mmio_size = end - start + 1;
  return 0;
}

int is_master_psp_device(const char *pci_dir) {
  // The function is enabled before its registers are read through the BAR.
  if (!EnableDevice(pci_dir)) return 0;
  psp_mmio_res res;
  if (parse_pci_mmio_resource(pci_dir, &res) != 0) {
    QLX_LOG(QLX_LOG_ERR, "psp resource parse failed\n");
    return 0;
  }
  if (!BarLongEnough(res.mmio_size)) return 0;
  // This short-lived mapping is separate from g_mmio, so probing leaves the process's register
  // pointers alone.
  int fd = -1;
  void *p = MapBar(res.mmio_path, res.mmio_size, &fd);
  if (p == MAP_FAILED) return 0;
  const uint32_t feature = reg_read32(static_cast<uint8_t *>(p) + PSP_REG_FEATURE_OFF);
  qlx_plat_dev_munmap(p, res.mmio_size);
  qlx_plat_dev_close(fd);
  return static_cast<int>(feature & 1u);
}

int get_master_psp_mmio_resource(psp_mmio_res *res) {
  int r = ByDevice(res);
  // The scan's 0 or -1 replaces the 1 from ByDevice, so callers never see that value.
  if (r != 0) r = BySysfs(res);
  QLX_LOG(QLX_LOG_DEBUG, "mmio path %s\n", res->mmio_path);
  QLX_LOG(QLX_LOG_DEBUG, "mmio bar size %ld\n", static_cast<long>(res->mmio_size));
  PSP_DBG("mmio path %s", res->mmio_path);
  PSP_DBG("mmio bar size %ld", static_cast<long>(res->mmio_size));
  return r;
}

int psp_mmap_mmio(void) {
  if (g_psp_config == nullptr) return -1;
  const uint64_t size = g_psp_config->mmio_size;
  if (!BarLongEnough(size)) return -1;
  // An earlier mapping is dropped first, so a repeated call leaks nothing. If MapBar then fails,
  // the register pointers stay null.
  psp_munmap_mmio();
  int fd = -1;
  void *p = MapBar(g_psp_config->mmio_path, size, &fd);
  if (p == MAP_FAILED) return -1;
  g_mmio_fd = fd;
  g_mmio = p;
  g_mmio_len = size;
  auto *b = static_cast<uint8_t *>(p);
  PSP_REG_CMDRESP = reinterpret_cast<volatile uint32_t *>(b + PSP_REG_CMDRESP_OFF);
  PSP_REG_ADDR_LO = reinterpret_cast<volatile uint32_t *>(b + PSP_REG_ADDR_LO_OFF);
  PSP_REG_ADDR_HI = reinterpret_cast<volatile uint32_t *>(b + PSP_REG_ADDR_HI_OFF);
  PSP_REG_FEATURE = reinterpret_cast<volatile uint32_t *>(b + PSP_REG_FEATURE_OFF);
  return 0;
}

void psp_munmap_mmio(void) {
  // The pointers are cleared before unmapping, so they never hold an address that is already gone.
  PSP_REG_CMDRESP = PSP_REG_ADDR_LO = PSP_REG_ADDR_HI = PSP_REG_FEATURE = nullptr;
  if (g_mmio != nullptr) qlx_plat_dev_munmap(g_mmio, g_mmio_len);
  if (g_mmio_fd >= 0) qlx_plat_dev_close(g_mmio_fd);
  g_mmio = nullptr;
  g_mmio_fd = -1;
  g_mmio_len = 0;
}

int sev_ioctl(uint32_t cmd, void *data, uint32_t *error) {
  const int fd = qlx_plat_dev_open(PSP_SEV_NODE, O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    QLX_LOG(QLX_LOG_ERR, "open %s, failed, error %s\n", PSP_SEV_NODE, strerror(errno));
    // On this path *error keeps the caller's value.
    return -256;
  }
  psp_sev_issue_cmd blk;
  blk.cmd = cmd;
  blk.data = reinterpret_cast<uint64_t>(data);
  // Cleared first, so that a zero after a failed ioctl shows that no firmware error was reported,
  // the case the 21 below stands for.
  blk.error = 0;
  const int r = qlx_plat_dev_ioctl(fd, PSP_SEV_ISSUE_CMD, &blk);
  uint32_t err = blk.error;
  if (r != 0 && err == 0) err = 21;
  if (error != nullptr) *error = err;
  qlx_plat_dev_close(fd);
  return r;
}

}  // extern "C"
