// psp_sme.cpp - get_sme_stat: whether the host's memory encryption is
// active, asked of each source in turn until one decides.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "foundation/log.h"
#include "platform/cpu.h"
#include "platform/path.h"
#include "psp/psp_backing.h"
#include "psp/psp_init.h"
#include "psp/psp_lock.h"
#include "psp/psp_platform.h"

namespace {

constexpr char kSmePhrase[] = "Encryption Features active: SME";
constexpr char kMsrNode[] = "/dev/cpu/0/msr";

bool Exists(const char *path) {
  char p[PATH_MAX];
  if (qlx_plat_path(path, p, sizeof p) != 0) return false;
  return access(p, F_OK) == 0;
}

// KmsgHasPhrase: the kernel's record stream, read without blocking up to
// its present end.
bool KmsgHasPhrase() {
  const int fd = qlx_plat_open("/dev/kmsg", O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0);
  if (fd < 0) return false;
  char rec[1024];
  bool found = false;
  for (;;) {
    const ssize_t n = read(fd, rec, sizeof rec - 1);
    if (n < 0 && errno == EPIPE) continue;  // a record was overwritten
    if (n <= 0) break;
    rec[n] = '\0';
    if (strstr(rec, kSmePhrase) != nullptr) {
      found = true;
      break;
    }
  }
  close(fd);
  return found;
}

// HardwareSupports: CPUID leaf 0x8000001F bit 0, and the MSR's bit 23 when
// the MSR can be read.
bool HardwareSupports() {
  uint32_t r[4];
  qlx_plat_cpuid(0x80000000u, 0, r);
  if (r[0] < 0x8000001Fu) return false;
  qlx_plat_cpuid(0x8000001Fu, 0, r);
  if ((r[0] & 1) == 0) return false;
  const int fd = qlx_plat_open(kMsrNode, O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) {
    QLX_LOG(QLX_LOG_WARNING, "open msr device: %s\n", strerror(errno));
    return true;
  }
  uint64_t msr = 0;
  const ssize_t n = pread(fd, &msr, sizeof msr, 0xC0010010);
  close(fd);
  if (n != static_cast<ssize_t>(sizeof msr)) {
    QLX_LOG(QLX_LOG_WARNING, "pread msr device: %s\n", strerror(n < 0 ? errno : EIO));
    return true;
  }
  return (msr >> 23) & 1;
}

}  // namespace

extern "C" {

int get_sme_stat(void) {
  if (read_file_match("/var/sme.active", "enable")) return 1;
  if (read_file_match("/var/sme.active", "disable")) return 2;
  uint32_t state = 0;
  if (psp_get_sme_state(&state) == 0 && state != 0) return static_cast<int>(state);
  if (read_file_match("/var/log/dmesg", kSmePhrase)) {
    PSP_DBG("Quick check: SME is enabled!\n");
    return 1;
  }
  if (KmsgHasPhrase()) {
    PSP_DBG("Quick check for kmsg: SME is enabled!\n");
    return 1;
  }
  // The msr module is not loaded by this library: a missing node counts as
  // an unknown MSR below.
  struct utsname u;
  char config[PATH_MAX] = "";
  if (uname(&u) == 0) snprintf(config, sizeof config, "/boot/config-%s", u.release);
  if (config[0] == '\0' || !Exists(config) || !Exists(kMsrNode)) {
    if (read_file_match("/proc/cmdline", "mem_encrypt=off")) return 2;
    QLX_LOG(QLX_LOG_ERR, "msr not loaded or kernel config file not exist, unknown SME\n");
    return 0;
  }
  if (!HardwareSupports()) {
    PSP_DBG("SME is disabled for HW not support!\n");
    return 2;
  }
  if (read_file_match(config, "CONFIG_AMD_MEM_ENCRYPT=y")) {
    const bool d = read_file_match(config, "CONFIG_AMD_MEM_ENCRYPT_ACTIVE_BY_DEFAULT=y");
    const bool off = read_file_match("/proc/cmdline", "mem_encrypt=off");
    const bool on = read_file_match("/proc/cmdline", "mem_encrypt=on");
    if ((d && !off) || (!d && on)) {
      PSP_DBG("Check both HW and OS: SME is enabled!\n");
      return 1;
    }
    PSP_DBG("SME is disabled by CMDLINE!\n");
    return 2;
  }
  PSP_DBG("SME is disabled for kernel not support!\n");
  return 2;
}

}  // extern "C"
