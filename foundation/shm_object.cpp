// Creation, permissions and attachment locks of shared control objects.
#include "foundation/shm_object.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "foundation/log.h"
#include "platform/path.h"
#include "qlx_config.h"

int qlx_shm_restrict(int fd, const char *name) {
  gid_t gid = qlx_config_shm_group();
  struct stat st;
  if (fstat(fd, &st) == 0 && st.st_gid != gid && fchown(fd, static_cast<uid_t>(-1), gid) != 0) {
    QLX_LOG(QLX_LOG_WARNING, "cannot give %s to group %u: %s\n", name, static_cast<unsigned>(gid),
            std::strerror(errno));
  }
  if (fchmod(fd, QLX_SHM_MODE) != 0) {
    int e = errno;
    QLX_LOG(QLX_LOG_ERR, "fchmod %s failed %s\n", name, std::strerror(e));
    return -e;
  }
  return 0;
}

int qlx_shm_create_or_open(const char *name, bool *created) {
  if (created != nullptr) *created = false;
  int fd = qlx_plat_shm_open(name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, QLX_SHM_MODE);
  if (fd >= 0) {
    if (created != nullptr) *created = true;
    // The object exists now whatever happens; a failed fchmod only leaves
    // it stricter (umask-reduced), so it is not fatal.
    (void)qlx_shm_restrict(fd, name);
    return fd;
  }
  if (errno != EEXIST) return -1;
  fd = qlx_plat_shm_open(name, O_RDWR | O_CLOEXEC, 0);
  struct stat st;
  if (fd >= 0 && fstat(fd, &st) == 0 && (st.st_mode & 0007) != 0 && st.st_uid == geteuid())
    (void)qlx_shm_restrict(fd, name);
  return fd;
}

int qlx_shm_allocate(int fd, unsigned long long len, const char *name) {
  int r;
  do {
    r = posix_fallocate(fd, 0, static_cast<off_t>(len));
  } while (r == EINTR);
  if (r == 0) return 0;
  if (r == ENOSPC)
    QLX_LOG(QLX_LOG_ERR, "no space for %s (%llu bytes) in the shared-memory file system\n", name, len);
  else
    QLX_LOG(QLX_LOG_ERR, "cannot allocate %s (%llu bytes): %s\n", name, len, std::strerror(r));
  return -r;
}

int qlx_flock_shared_timed(int fd, int timeout_ms) {
  struct timespec start, now;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    if (flock(fd, LOCK_SH | LOCK_NB) == 0) return 0;
    if (errno != EWOULDBLOCK && errno != EINTR) return -1;
    clock_gettime(CLOCK_MONOTONIC, &now);
    int64_t ms = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    if (ms >= timeout_ms) {
      errno = EWOULDBLOCK;
      return -1;
    }
    usleep(1000);
  }
}

void *qlx_shm_map_fixed(int fd, unsigned long long len, unsigned long long addr) {
  void *want = reinterpret_cast<void *>(static_cast<uintptr_t>(addr));
  void *p = mmap(want, len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED_NOREPLACE, fd, 0);
  if (p == MAP_FAILED) return nullptr;
  if (p != want) {  // a kernel without MAP_FIXED_NOREPLACE took it as a hint
    munmap(p, len);
    errno = EEXIST;
    return nullptr;
  }
  return p;
}
