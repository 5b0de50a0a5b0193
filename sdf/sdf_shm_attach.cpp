// sdf_shm_attach.cpp - the election of one initialiser and the fixed
// mapping of the SDF layer's shared objects.
#include "sdf/sdf_shm_attach.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/global_share.h"
#include "foundation/log.h"
#include "foundation/shm_object.h"
#include "sdf/sdf_settings.h"

namespace {

// The object at |addr|, or anywhere for 0 (an object that holds no
// pointers); nullptr on failure (errno set).
void *Map(int fd, uint64_t len, uint64_t addr) {
  if (addr != 0) return qlx_shm_map_fixed(fd, len, addr);
  void *m = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return m == MAP_FAILED ? nullptr : m;
}

}  // namespace

void *sdf_shm_attach(const char *name, uint64_t len, uint64_t addr, void (*initialise)(void *, void *),
                     bool (*prepared)(const void *, void *), void *arg, void (*stop)(int), int *fd_out) {
  const int fd = qlx_shm_create_or_open(name, nullptr);
  if (fd < 0) {
    QLX_LOG(QLX_LOG_ERR, "shm_open %s\n", std::strerror(errno));
    return nullptr;
  }
  void *m = nullptr;
  auto fail = [&](const char *fmt, const char *what) -> void * {
    QLX_LOG(QLX_LOG_ERR, fmt, what);
    if (m != nullptr) munmap(m, len);
    close(fd);  // drops this process's lock, whichever it was
    return nullptr;
  };
  auto at = [&](int point) {
    if (stop != nullptr) stop(point);
  };
  if (qlx_ofd_lock(fd, F_WRLCK, 0) == 0) {
    at(SDF_SHM_STOP_ELECTED);
    const int r = qlx_shm_allocate(fd, len, name);  // backed now, never a SIGBUS later
    if (r != 0) return fail("ftruncate failed %s\n", std::strerror(-r));
    m = Map(fd, len, addr);
    if (m == nullptr) return fail("mmap failed %s\n", std::strerror(errno));
    initialise(m, arg);
    at(SDF_SHM_STOP_INITIALISED);
    // In place: no gap in which a late starter could be elected.
    if (qlx_ofd_lock(fd, F_RDLCK, 0) != 0) return fail("flock with LOCK_SH %s\n", std::strerror(errno));
  } else {
    if (qlx_ofd_lock(fd, F_RDLCK, 0) != 0) {
      at(SDF_SHM_STOP_ATTACH_WAIT);
      if (qlx_ofd_lock(fd, F_RDLCK, static_cast<int>(sdf_timeout_ms())) != 0)
        return fail("flock with LOCK_SH %s\n", std::strerror(errno));
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_size) < len)
      return fail("mmap failed %s\n", "object smaller than expected");
    m = Map(fd, len, addr);
    if (m == nullptr) return fail("mmap failed %s\n", std::strerror(errno));
    // An initialiser that failed leaves an object nobody prepared.
    if (!prepared(m, arg)) return fail("%s was never initialised\n", name);
  }
  *fd_out = fd;
  return m;
}
