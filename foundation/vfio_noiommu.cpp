// vfio_noiommu.cpp - the no-IOMMU parameter of the kernel's VFIO module.
#include "foundation/vfio_noiommu.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/log.h"
#include "platform/path.h"

namespace {
constexpr const char kParam[] = "/sys/module/vfio/parameters/enable_unsafe_noiommu_mode";
}

extern "C" int vfio_noiommu_is_enabled(void) {
  // O_CLOEXEC keeps the descriptor out of a program that another thread may exec before the close.
  int fd = qlx_plat_open(kParam, O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) {
    if (errno != ENOENT) QLX_LOG(QLX_LOG_ERR, "open %s fail, errno %d.\n", kParam, errno);
    return 0;
  }
  char c = 0;
  // The kernel prints a bool parameter as Y or N and a newline, so one byte decides.
  ssize_t n = read(fd, &c, 1);
  if (n != 1) {
    QLX_LOG(QLX_LOG_ERR, "fail to read vfio noiommu file, (%s).\n", std::strerror(errno));
    // Closed only after logging, since close may overwrite errno.
    close(fd);
    return 0;
  }
  close(fd);
  return c == 'Y' ? 1 : 0;
}
