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

namespace {

// The calling thread's start-up record (see shm_object.h).
struct Record {
  bool on = false;
  int count = 0;
  char names[QLX_SHM_RECORD_MAX][64];  // the library's object names are short
};
thread_local Record t_record;

void Note(const char *name) {
  Record &r = t_record;
  if (!r.on) return;
  if (r.count == QLX_SHM_RECORD_MAX || std::strlen(name) >= sizeof r.names[0]) {
    QLX_LOG(QLX_LOG_WARNING, "%s is not noted for removal after a failed start-up\n", name);
    return;
  }
  std::strcpy(r.names[r.count++], name);
}

}  // namespace

void qlx_shm_record_begin(void) {
  t_record.on = true;
  t_record.count = 0;
}

int qlx_shm_in_use(const char *name) {
  // A fresh open file description: every lock shows, this process's too.
  int fd = qlx_plat_shm_open(name, O_RDWR | O_CLOEXEC, 0);
  if (fd < 0) {
    if (errno == ENOENT) return 0;
    QLX_LOG(QLX_LOG_ERR, "cannot open %s: %s\n", name, std::strerror(errno));
    return -1;
  }
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_len = 0;  // the whole object
  int used = -1;
  if (fcntl(fd, F_OFD_GETLK, &fl) != 0) {
    QLX_LOG(QLX_LOG_ERR, "cannot test the locks of %s: %s\n", name, std::strerror(errno));
  } else if (fl.l_type != F_UNLCK) {
    used = 1;
  } else if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
    used = 0;
    flock(fd, LOCK_UN);
  } else {
    used = errno == EWOULDBLOCK ? 1 : -1;
  }
  close(fd);
  return used;
}

int qlx_shm_record_end(bool remove) {
  Record &r = t_record;
  int removed = 0;
  for (int i = 0; remove && i < r.count; ++i) {
    if (qlx_shm_in_use(r.names[i]) == 0 && qlx_plat_shm_unlink(r.names[i]) == 0) {
      ++removed;
      QLX_LOG(QLX_LOG_DEBUG, "removed %s, made by the failed start-up\n", r.names[i]);
    }
  }
  r.on = false;
  r.count = 0;
  return removed;
}

int qlx_shm_create_or_open(const char *name, bool *created) {
  if (created != nullptr) *created = false;
  int fd = qlx_plat_shm_open(name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, QLX_SHM_MODE);
  if (fd >= 0) {
    if (created != nullptr) *created = true;
    Note(name);
    // The object exists now whatever happens; a failed fchmod only leaves
    // it stricter (umask-reduced), so it is not fatal.
    (void)qlx_shm_restrict(fd, name);
    return fd;
  }
  if (errno != EEXIST) return -1;
  fd = qlx_plat_shm_open(name, O_RDWR | O_CLOEXEC, 0);
  // An object of this user in another mode: left open to others by an
  // older release, or just made by a process that has not restricted it
  // yet (it stays umask-reduced until then, and this process may be done
  // with it first).
  struct stat st;
  if (fd >= 0 && fstat(fd, &st) == 0 && (st.st_mode & 0777) != QLX_SHM_MODE && st.st_uid == geteuid())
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
