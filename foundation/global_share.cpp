// global_share.cpp - the per-device pages of "qlx_global_share".
#include "foundation/global_share.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "foundation/host_share.h"
#include "foundation/log.h"

int qlx_ofd_lock(int fd, short type, int wait_ms) {
  struct flock fl;
  // Zeroed l_start and l_len make the lock cover the whole file however long it grows, and
  // open-file-description locks require l_pid to be 0.
  std::memset(&fl, 0, sizeof(fl));
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  for (int waited = 0;; ++waited) {
    if (fcntl(fd, F_OFD_SETLK, &fl) == 0) return 0;
    // |waited| counts sleeps of one millisecond, so the real wait can be longer than |wait_ms|. An
    // error other than "held" ends the loop at once.
    if ((errno != EAGAIN && errno != EACCES) || waited >= wait_ms) {
      if (errno == EACCES) errno = EAGAIN;
      return -1;
    }
    // This is reached only while waiting goes on: a limit of 12000 warns at 5000 and 10000, but a
    // limit of 5000 returns before it would warn.
    if (waited > 0 && waited % 5000 == 0)
      QLX_LOG(QLX_LOG_WARNING, "waiting %d ms for a lock another process holds\n", waited);
    struct timespec ts = {0, 1000000};
    // nanosleep writes the remaining time back into |ts|, so a signal does not shorten the pause.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
  }
}

int qlx_init_global_share(void) {
  qlx_user_share_mgr &m = g_user_share_mgr;
  void *g = nullptr;
  int r = qlx_create_user_shared_memory(QLX_GLOBAL_SHARE_NAME, QLX_GLOBAL_SHARE_SIZE, &m.global_fd, &g);
  if (r != 0) {
    QLX_LOG(QLX_LOG_ERR, "Failed to create global share memory, ret=%d\n", r);
    QLX_LOG(QLX_LOG_ERR, "Failed to init global share, ret=%d\n", r);
    return r;
  }
  // The write lock is granted only if no other process holds its read lock. A failure here is
  // normal and means the area is in use and must not be cleared.
  if (qlx_ofd_lock(m.global_fd, F_WRLCK, 0) == 0) {
    std::memset(g, 0, QLX_GLOBAL_SHARE_SIZE);  // nobody else attached
  }
  // In place: a held write lock becomes a read lock atomically.
  if (qlx_ofd_lock(m.global_fd, F_RDLCK, 5000) != 0) {
    QLX_LOG(QLX_LOG_ERR, "Failed to init global share, ret=%d\n", -1);
    munmap(g, QLX_GLOBAL_SHARE_SIZE);
    close(m.global_fd);
    m.global_fd = -1;
    return -1;
  }
  m.global_size = QLX_GLOBAL_SHARE_SIZE;
  for (int i = 0; i < 48; ++i) {
    // Page 47 starts at 0x2F000 and ends at 0x30000, exactly the size of the object.
    void *pg = static_cast<char *>(g) + static_cast<size_t>(i) * QLX_SHR_PG_SIZE;
    m.pages[i] = pg;
    qlx_shr_pg_cfg[i] = pg;
    QLX_LOG(QLX_LOG_DEBUG, "Device %d: global_shared_cfg[%d] = %p\n", i, i, pg);
  }
  return 0;
}

void qlx_release_global_share(void) {
  qlx_user_share_mgr &m = g_user_share_mgr;
  if (m.pages[0] != nullptr) {
    QLX_LOG(QLX_LOG_DEBUG, "Unmapping global shared memory at %p, size=%zu\n", m.pages[0],
            static_cast<size_t>(m.global_size));
    // pages[0] is also the start of the single mapping, so this one call removes all 48 pages.
    munmap(m.pages[0], m.global_size);
    for (void *&p : m.pages) p = nullptr;
  }
  if (m.global_fd >= 0) {
    QLX_LOG(QLX_LOG_DEBUG, "Closing global shared memory fd=%d\n", m.global_fd);
    // Closing gives up the read lock, unless a forked child still shares the descriptor. It comes
    // after the unmapping because a later starter may then zero the object.
    close(m.global_fd);
    m.global_fd = -1;
  }
}
