/*
 * Turns system paths and POSIX object names into places inside the simulated machine's root, or
 * hands them to the system unchanged when no root is set. In simulation, shared memory objects and
 * semaphores are plain files under the root's /dev/shm, and log entries are appended to a file
 * there. The path helpers return a negative errno; the calls built on them set errno and return -1
 * or SEM_FAILED, as the system's own calls do.
 */
#include "platform/path.h"

#include <fcntl.h>
#include <semaphore.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/sim_root.h"

namespace {

// Strips any leading '/' from a POSIX object name.
const char *bare_name(const char *name) {
  while (*name == '/') ++name;
  return name;
}

// With prefix "sem." and name "/x" this builds "/dev/shm/sem.x", which qlx_plat_path then puts
// under the root.
int shm_file_path(const char *prefix, const char *name, char *out, size_t outlen) {
  char sys[512];
  int n = std::snprintf(sys, sizeof sys, "/dev/shm/%s%s", prefix, bare_name(name));
  if (n < 0 || static_cast<size_t>(n) >= sizeof sys) return -ENAMETOOLONG;
  return qlx_plat_path(sys, out, outlen);
}

}  // namespace

extern "C" int qlx_plat_path(const char *path, char *out, size_t outlen) {
  if (path == nullptr || out == nullptr || path[0] != '/') return -EINVAL;
  if (qlx_plat_sim_refused()) return -ENOENT;  // a refused simulation has nothing
  const char *root = qlx_plat_sim_root();
  int n = root ? std::snprintf(out, outlen, "%s%s", root, path)
               : std::snprintf(out, outlen, "%s", path);
  // snprintf returns the length the full text needs, so a result equal to outlen already means the
  // terminator did not fit and the path was cut.
  if (n < 0 || static_cast<size_t>(n) >= outlen) return -ENAMETOOLONG;
  return 0;
}

extern "C" int qlx_plat_open(const char *path, int flags, mode_t mode) {
  char p[4096];
  int rc = qlx_plat_path(path, p, sizeof p);
  if (rc < 0) {
    errno = -rc;
    return -1;
  }
  return open(p, flags, mode);
}

extern "C" int qlx_plat_shm_open(const char *name, int oflag, mode_t mode) {
  if (qlx_plat_sim_root() == nullptr) return shm_open(name, oflag, mode);
  char p[4096];
  int rc = shm_file_path("", name, p, sizeof p);
  if (rc < 0) {
    errno = -rc;
    return -1;
  }
  return open(p, oflag | O_CLOEXEC | O_NOFOLLOW, mode);
}

extern "C" int qlx_plat_shm_unlink(const char *name) {
  if (qlx_plat_sim_root() == nullptr) return shm_unlink(name);
  char p[4096];
  int rc = shm_file_path("", name, p, sizeof p);
  if (rc < 0) {
    errno = -rc;
    return -1;
  }
  return unlink(p);
}

namespace {

// Maps an initialised semaphore file of the simulated machine.
sem_t *map_sem_fd(int fd) {
  void *p = mmap(nullptr, sizeof(sem_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  // The mapping stays valid after the close; errno is saved so that close cannot replace mmap's
  // error.
  int saved = errno;
  close(fd);
  errno = saved;
  return p == MAP_FAILED ? SEM_FAILED : static_cast<sem_t *>(p);
}

// Creates the semaphore the way the C library does: initialise a private
// file, then link it under its name, so no process sees it half made.
sem_t *sim_sem_create(const char *path, int oflag, mode_t mode, unsigned value) {
  char tmp[4200];
  std::snprintf(tmp, sizeof tmp, "%s.XXXXXX", path);
  // The temporary name sits in the same directory as the final one, because link cannot cross file
  // systems.
  int fd = mkostemp(tmp, O_CLOEXEC);
  if (fd < 0) return SEM_FAILED;
  fchmod(fd, mode);
  sem_t init;
  // The 1 makes the semaphore process-shared, which it must be because each process maps the file
  // for itself.
  sem_init(&init, 1, value);
  if (write(fd, &init, sizeof init) != static_cast<ssize_t>(sizeof init)) {
    int saved = errno;
    close(fd);
    unlink(tmp);
    errno = saved;
    return SEM_FAILED;
  }
  if (link(tmp, path) != 0) {
    int saved = errno;
    close(fd);
    unlink(tmp);
    // Another creator linked its semaphore first. Without O_EXCL that one is used, and this call's
    // value and mode are dropped.
    if (saved == EEXIST && !(oflag & O_EXCL)) {
      int efd = open(path, O_RDWR | O_CLOEXEC | O_NOFOLLOW);
      return efd < 0 ? SEM_FAILED : map_sem_fd(efd);
    }
    errno = saved;
    return SEM_FAILED;
  }
  unlink(tmp);
  return map_sem_fd(fd);
}

}  // namespace

extern "C" sem_t *qlx_plat_sem_open(const char *name, int oflag, mode_t mode, unsigned value) {
  if (qlx_plat_sim_root() == nullptr) {
    return (oflag & O_CREAT) ? sem_open(name, oflag, mode, value) : sem_open(name, oflag);
  }
  char p[4096];
  int rc = shm_file_path("sem.", name, p, sizeof p);
  if (rc < 0) {
    errno = -rc;
    return SEM_FAILED;
  }
  int fd = open(p, O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd >= 0) {
    if (oflag & O_CREAT && oflag & O_EXCL) {
      close(fd);
      errno = EEXIST;
      return SEM_FAILED;
    }
    return map_sem_fd(fd);
  }
  // Only a missing file leads to creation; after other errors the caller sees the errno that open
  // left.
  if (errno != ENOENT || !(oflag & O_CREAT)) return SEM_FAILED;
  return sim_sem_create(p, oflag, mode, value);
}

extern "C" int qlx_plat_sem_close(sem_t *sem) {
  if (qlx_plat_sim_root() == nullptr) return sem_close(sem);
  // Each simulated open makes a mapping of its own, so one close removes exactly one of them.
  return munmap(sem, sizeof(sem_t));
}

extern "C" int qlx_plat_sem_unlink(const char *name) {
  if (qlx_plat_sim_root() == nullptr) return sem_unlink(name);
  char p[4096];
  int rc = shm_file_path("sem.", name, p, sizeof p);
  if (rc < 0) {
    errno = -rc;
    return -1;
  }
  return unlink(p);
}

extern "C" void qlx_plat_syslog(int priority, const char *text) {
  if (qlx_plat_sim_root() == nullptr) {
    syslog(priority, "%s", text);
    return;
  }
  // errno is put back at the end, so a caller can log on an error path and still report the
  // original error.
  int saved = errno;
  int fd = qlx_plat_open("/var/log/syslog", O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd >= 0) {
    char line[4096];
    int n = std::snprintf(line, sizeof line, "%d %s", priority, text);
    if (n > 0) {
      // snprintf reports the uncut length, so the count is held to the 4095 characters that are
      // really in the buffer.
      size_t len = static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1;
      if (len == 0 || line[len - 1] != '\n') {
        if (len < sizeof line - 1) line[len++] = '\n';
      }
      // One write per entry: O_APPEND keeps entries of concurrent processes whole.
      ssize_t w = write(fd, line, len);
      (void)w;
    }
    close(fd);
  }
  errno = saved;
}
