// Process ids: the shared id bitmap and the record locks that prove an
// owner alive.
#include "foundation/process_id.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "foundation/bitmap.h"
#include "foundation/core_hooks.h"
#include "foundation/log.h"
#include "foundation/shm_object.h"

extern "C" {
QLX_EXPORT int g_id = -1;
QLX_EXPORT qlx_gid_bitmap *g_qlx_gid_bitmap = nullptr;
}

namespace {

constexpr int kRecord = 8;  // bytes of one id's lock record
int g_atfork_installed = 0;

int OwnGid() { return __atomic_load_n(&g_id, __ATOMIC_RELAXED); }

off_t RecordStart(unsigned id) { return static_cast<off_t>(id - 1) * kRecord; }

// Opens the lock object on a fresh open file description (close-on-exec);
// creates and sizes it when it does not exist yet.
int OpenLockObject() {
  bool created = false;
  int fd = qlx_shm_create_or_open(QLX_GID_LOCKS_NAME, &created);
  if (fd < 0) {
    QLX_LOG(QLX_LOG_ERR, "Failed to shm_open lock file %s, errno %d\n", QLX_GID_LOCKS_NAME, errno);
    return -1;
  }
  if (created && ftruncate(fd, QLX_GID_LOCKS_BYTES) != 0) {
    QLX_LOG(QLX_LOG_ERR, "Failed to ftruncate lock shm %s, errno %d\n", QLX_GID_LOCKS_NAME, errno);
    close(fd);
    return -1;
  }
  return fd;
}

// The lock descriptor, reopened after a fork child dropped its inherited one.
int LockFd(qlx_gid_bitmap *bm) {
  int fd = __atomic_load_n(&bm->lock_fd, __ATOMIC_ACQUIRE);
  if (fd >= 0) return fd;
  int nfd = OpenLockObject();
  if (nfd < 0) return -1;
  int expected = -1;
  if (!__atomic_compare_exchange_n(&bm->lock_fd, &expected, nfd, false, __ATOMIC_ACQ_REL,
                                   __ATOMIC_ACQUIRE)) {
    close(nfd);  // another thread reopened it first
    return expected;
  }
  return nfd;
}

// The stamp of this process's id, written into its record when the id is
// taken (0 before).
uint64_t g_own_stamp = 0;

// A fresh stamp: distinct for every take of an id (the time, the process
// and a counter mixed), never 0.
uint64_t NewStamp() {
  static uint64_t counter = 0;
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  uint64_t x = (static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec)) ^
               (static_cast<uint64_t>(getpid()) << 40) ^ __atomic_add_fetch(&counter, 1, __ATOMIC_RELAXED);
  // splitmix64 finaliser: every input bit reaches every output bit.
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ull;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebull;
  x ^= x >> 31;
  return x == 0 ? 1 : x;
}

void WriteStamp(qlx_gid_bitmap *bm, int gid) {
  const unsigned id = static_cast<unsigned>(gid) >> QLX_GID_SHIFT;
  const int fd = LockFd(bm);
  const uint64_t stamp = NewStamp();
  if (fd < 0 || pwrite(fd, &stamp, sizeof stamp, RecordStart(id)) != static_cast<ssize_t>(sizeof stamp)) {
    QLX_LOG(QLX_LOG_ERR, "Failed to write the stamp of g_id=0x%x, errno=%d\n", static_cast<unsigned>(gid), errno);
    return;
  }
  __atomic_store_n(&g_own_stamp, stamp, __ATOMIC_RELAXED);
}

int OfdLock(int fd, short type, int cmd, unsigned id, struct flock *fl) {
  std::memset(fl, 0, sizeof *fl);
  fl->l_type = type;
  fl->l_whence = SEEK_SET;
  fl->l_start = RecordStart(id);
  fl->l_len = kRecord;
  fl->l_pid = 0;  // required for open-file-description locks
  return fcntl(fd, cmd, fl);
}

void AtforkChild() { qlx_gid_atfork_child(); }

void InstallAtfork() {
  if (__atomic_exchange_n(&g_atfork_installed, 1, __ATOMIC_ACQ_REL) == 0)
    pthread_atfork(nullptr, nullptr, AtforkChild);
}

// One scan of the bitmap. 1: an id was taken and locked; 0: none free;
// -1: the lock object cannot be used.
int ScanOnce(qlx_gid_bitmap *bm, int *out) {
  for (int bit = 0; bit < QLX_GID_MAX_IDS; ++bit) {
    uint64_t *word = &bm->map[bit / 64];
    uint64_t mask = uint64_t{1} << (bit % 64);
    uint64_t old = __atomic_load_n(word, __ATOMIC_ACQUIRE);
    if (old & mask) continue;
    // A lost compare-and-swap moves on to the next bit.
    if (!__atomic_compare_exchange_n(word, &old, old | mask, false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_ACQUIRE))
      continue;
    int id = bit + 1;
    int gid = id << QLX_GID_SHIFT;
    if (qlx_g_ids_lock_state_lock(bm, gid) == 0) {
      // A walk of another process may have found the record unlocked after
      // our bit went in and cleared the bit; it can no longer (a walk clears
      // only under the record's lock, which is ours now): set it again.
      __atomic_fetch_or(word, mask, __ATOMIC_ACQ_REL);
      *out = gid;
      QLX_LOG(QLX_LOG_DEBUG, "Allocated g_id=0x%x (bit_pos=%d, id=%d) and locked\n", gid, bit, id);
      return 1;
    }
    if (errno != EAGAIN && errno != EACCES) {
      // Not a live owner's lock but a failure of our own: give the bit back.
      qlx_clear_bit(bm->map, bit);
      return -1;
    }
    // The record is locked by a live owner whose bit a walk cleared: the
    // bit stays set (right again) and the scan starts over.
    QLX_LOG(QLX_LOG_INFO, "Retry to alloc gid\n");
    bit = -1;
  }
  return 0;
}

}  // namespace

extern "C" {

void qlx_gid_atfork_child(void) {
  qlx_gid_bitmap *bm = g_qlx_gid_bitmap;
  if (bm != nullptr) {
    int fd = __atomic_exchange_n(&bm->lock_fd, -1, __ATOMIC_ACQ_REL);
    // Closing the inherited descriptor leaves the parent's lock alone (the
    // parent still refers to the open file description).
    if (fd >= 0) close(fd);
  }
  __atomic_store_n(&g_id, -1, __ATOMIC_RELAXED);
}

void qlx_gid_bitmap_free(qlx_gid_bitmap *bm) {
  if (bm == nullptr) return;
  if (bm->map != nullptr) munmap(bm->map, static_cast<size_t>(bm->len));
  if (bm->shm_fd >= 0) close(bm->shm_fd);
  if (bm->lock_fd >= 0) close(bm->lock_fd);
  qlx_gid_bitmap *expected = bm;
  __atomic_compare_exchange_n(&g_qlx_gid_bitmap, &expected, nullptr, false, __ATOMIC_ACQ_REL,
                              __ATOMIC_ACQUIRE);
  std::free(bm);
}

qlx_gid_bitmap *qlx_gid_bitmap_alloc(void) {
  auto *bm = static_cast<qlx_gid_bitmap *>(std::calloc(1, sizeof(qlx_gid_bitmap)));
  if (bm == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "Failed to allocate qlx_gid_bitmap structure\n");
    return nullptr;
  }
  std::strncpy(bm->name, QLX_GID_BITMAP_NAME, sizeof bm->name - 1);
  bm->len = QLX_GID_BITMAP_BYTES;
  bm->shm_fd = bm->lock_fd = -1;
  bm->shm_fd = qlx_shm_create_or_open(QLX_GID_BITMAP_NAME, nullptr);
  if (bm->shm_fd < 0) {
    QLX_LOG(QLX_LOG_ERR, "Failed to create/open shared memory %s, errno %d\n", bm->name, errno);
    qlx_gid_bitmap_free(bm);
    return nullptr;
  }
  // Every process sizes and backs it; a new object reads as zeros.
  if (int r = qlx_shm_allocate(bm->shm_fd, static_cast<unsigned long long>(bm->len), bm->name); r != 0) {
    QLX_LOG(QLX_LOG_ERR, "Failed to set shared memory size, errno %d\n", -r);
    qlx_gid_bitmap_free(bm);
    return nullptr;
  }
  void *p = mmap(nullptr, static_cast<size_t>(bm->len), PROT_READ | PROT_WRITE, MAP_SHARED,
                 bm->shm_fd, 0);
  if (p == MAP_FAILED) {
    QLX_LOG(QLX_LOG_ERR, "Failed to mmap shared memory, errno %d\n", errno);
    qlx_gid_bitmap_free(bm);
    return nullptr;
  }
  bm->map = static_cast<uint64_t *>(p);
  bm->lock_fd = OpenLockObject();
  if (bm->lock_fd < 0) {
    qlx_gid_bitmap_free(bm);
    return nullptr;
  }
  InstallAtfork();
  __atomic_store_n(&g_qlx_gid_bitmap, bm, __ATOMIC_RELEASE);
  return bm;
}

int qlx_g_ids_lock_state_lock(qlx_gid_bitmap *bm, int gid) {
  int fd = (bm == nullptr || bm->map == nullptr) ? -1 : LockFd(bm);
  if (fd < 0) {
    QLX_LOG(QLX_LOG_ERR, "Invalid bitmap\n");
    errno = EINVAL;
    return -EINVAL;
  }
  if (gid == 0) {
    QLX_LOG(QLX_LOG_ERR, "Invalid g_id=0\n");
    errno = EINVAL;
    return -EINVAL;
  }
  unsigned id = static_cast<unsigned>(gid) >> QLX_GID_SHIFT;
  if (id < 1 || id > QLX_GID_MAX_IDS) {
    QLX_LOG(QLX_LOG_ERR, "Invalid g_id=0x%x, extracted id=%u\n", static_cast<unsigned>(gid), id);
    errno = EINVAL;
    return -EINVAL;
  }
  struct flock fl;
  if (OfdLock(fd, F_WRLCK, F_OFD_SETLK, id, &fl) != 0) {
    QLX_LOG(QLX_LOG_INFO, "Failed to lock g_id=0x%x, errno=%d\n", static_cast<unsigned>(gid), errno);
    return -EINVAL;  // errno stays the lock's (EAGAIN: another process holds it)
  }
  long start = static_cast<long>(RecordStart(id));
  QLX_LOG(QLX_LOG_DEBUG, "Successfully locked g_id=0x%x at offset=%ld, start %ld, end %ld\n",
          static_cast<unsigned>(gid), start, start, start + kRecord);
  return 0;
}

int qlx_g_ids_alloc(qlx_gid_bitmap *bm, int *out) {
  if (bm == nullptr || bm->map == nullptr || out == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "Invalid parameters\n");
    return -EINVAL;
  }
  int rc = ScanOnce(bm, out);
  if (rc == 0) {
    QLX_LOG(QLX_LOG_INFO, "try to clean up orphaned g_ids\n");
    qlx_g_ids_lock_state_walk(bm);
    rc = ScanOnce(bm, out);
  }
  if (rc > 0) {
    WriteStamp(bm, *out);
    return 0;
  }
  if (rc < 0) return -EINVAL;
  QLX_LOG(QLX_LOG_ERR, "No available g_id in bitmap or all locks busy after cleanup\n");
  return -EINVAL;
}

void qlx_g_ids_free(qlx_gid_bitmap *bm, int gid) {
  if (bm == nullptr || bm->map == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "Invalid bitmap parameters\n");
    return;
  }
  if (gid == 0) {
    QLX_LOG(QLX_LOG_INFO, "Invalid g_id 0x%x\n", 0u);
    return;
  }
  unsigned id = static_cast<unsigned>(gid) >> QLX_GID_SHIFT;
  if (id - 1u >= QLX_GID_MAX_IDS) {
    QLX_LOG(QLX_LOG_ERR, "Invalid g_id=0x%x, extracted id=%u\n", static_cast<unsigned>(gid), id);
    return;
  }
  int fd = __atomic_load_n(&bm->lock_fd, __ATOMIC_ACQUIRE);
  struct flock fl;
  if (fd >= 0) (void)OfdLock(fd, F_UNLCK, F_OFD_SETLK, id, &fl);
  qlx_clear_bit(bm->map, static_cast<int>(id - 1));
  QLX_LOG(QLX_LOG_DEBUG, "Freed g_id=0x%x (bit_pos=%u, id=%u) and unlocked offset=%ld\n",
          static_cast<unsigned>(gid), id - 1, id, static_cast<long>(RecordStart(id)));
}

void qlx_g_ids_lock_state_walk(qlx_gid_bitmap *bm) {
  int fd = (bm == nullptr || bm->map == nullptr) ? -1 : LockFd(bm);
  if (fd < 0) {
    QLX_LOG(QLX_LOG_ERR, "Invalid bitmap parameters\n");
    return;
  }
  for (int bit = 0; bit < QLX_GID_MAX_IDS; ++bit) {
    if (!qlx_get_bit(bm->map, bit)) continue;
    unsigned id = static_cast<unsigned>(bit) + 1;
    int gid = static_cast<int>(id << QLX_GID_SHIFT);
    if (gid == OwnGid()) continue;  // our own lock never shows as a conflict
    // Take the record ourselves: a live owner holds it (we skip it), and
    // while we hold it no process can take this id afresh, so the clean-up
    // and the cleared bit below concern the dead owner only (a check
    // without the lock could clear the bit of a process that took the id
    // after the check, or free the queues it holds).
    struct flock fl;
    if (OfdLock(fd, F_WRLCK, F_OFD_SETLK, id, &fl) != 0) {
      if (errno == EAGAIN || errno == EACCES) continue;  // a live owner holds the record
      QLX_LOG(QLX_LOG_ERR, "Failed to get lock\n");
      return;
    }
    long start = static_cast<long>(RecordStart(id));
    QLX_LOG(QLX_LOG_DEBUG, "Detected orphaned g_id=0x%x, start %ld, end %ld, cleaning up\n",
            static_cast<unsigned>(gid), start, start + kRecord);
    // The co-processor core frees the queue words naming |gid| (hook
    // cleanup_gid_queue_states); without the core the walk goes on.
    auto cleanup = qlx_core_hook(&qlx_core_hooks_t::cleanup_gid_queue_states);
    if (cleanup != nullptr && cleanup(gid) != 0) {
      // Queue words may still name the dead owner: keep the id taken until
      // a walk that can clean them up runs.
      QLX_LOG(QLX_LOG_DEBUG, "orphaned g_id=0x%x kept: its queue states cannot be cleaned yet\n",
              static_cast<unsigned>(gid));
    } else {
      qlx_clear_bit(bm->map, bit);
    }
    (void)OfdLock(fd, F_UNLCK, F_OFD_SETLK, id, &fl);
  }
}

int qlx_g_id_record_held(qlx_gid_bitmap *bm, int gid) {
  const unsigned id = static_cast<unsigned>(gid) >> QLX_GID_SHIFT;
  if ((static_cast<unsigned>(gid) & ((1u << QLX_GID_SHIFT) - 1u)) != 0 || id < 1 || id > QLX_GID_MAX_IDS) {
    QLX_LOG(QLX_LOG_ERR, "Invalid g_id=0x%x\n", static_cast<unsigned>(gid));
    return -1;
  }
  // Our own lock never shows as a conflict on our own descriptor.
  if (gid == OwnGid()) return 1;
  int fd = (bm == nullptr || bm->map == nullptr) ? -1 : LockFd(bm);
  struct flock fl;
  if (fd < 0 || OfdLock(fd, F_WRLCK, F_OFD_GETLK, id, &fl) != 0) {
    QLX_LOG(QLX_LOG_ERR, "Failed to get lock of g_id=0x%x\n", static_cast<unsigned>(gid));
    return -1;
  }
  return fl.l_type != F_UNLCK ? 1 : 0;
}

int qlx_g_id_keep_own(qlx_gid_bitmap *bm, int gid) {
  // Our own write lock converts in place; another process's lock refuses.
  if (qlx_g_ids_lock_state_lock(bm, gid) != 0) return -EINVAL;
  const unsigned id = static_cast<unsigned>(gid) >> QLX_GID_SHIFT;
  qlx_set_bit(bm->map, static_cast<int>(id - 1));
  QLX_LOG(QLX_LOG_INFO, "own g_id=0x%x found with its bit clear, set again\n", static_cast<unsigned>(gid));
  return 0;
}

void qlx_g_id_release(void) {
  int gid = OwnGid();
  QLX_LOG(QLX_LOG_DEBUG, "release gid %x\n", static_cast<unsigned>(gid));
  qlx_gid_bitmap *bm = __atomic_load_n(&g_qlx_gid_bitmap, __ATOMIC_ACQUIRE);
  // -1 (never allocated, or a fork child) has nothing to release.
  if (bm != nullptr && gid > 0) {
    qlx_g_ids_free(bm, gid);
    __atomic_store_n(&g_id, 0, __ATOMIC_RELAXED);
  }
}

int qlx_user_gid_is_valid(unsigned gid) {
  qlx_gid_bitmap *bm = __atomic_load_n(&g_qlx_gid_bitmap, __ATOMIC_ACQUIRE);
  unsigned id = gid >> QLX_GID_SHIFT;
  if (bm == nullptr || bm->map == nullptr || gid >= ((QLX_GID_MAX_IDS + 1u) << QLX_GID_SHIFT)) {
    QLX_LOG(QLX_LOG_ERR, "g_qlx_gid_bitmap %p, offset %d, gid %u\n", static_cast<void *>(bm),
            static_cast<int>(id) - 1, gid);
    return 0;
  }
  if (id == 0) {  // below 0x100: no record
    QLX_LOG(QLX_LOG_ERR, "Invalid gid %u, bitgmap len %d, word %lu\n", gid, bm->len,
            static_cast<unsigned long>((id - 1u) / 64u));
    return 0;
  }
  return qlx_get_bit(bm->map, static_cast<int>(id - 1));
}

uint64_t qlx_g_id_own_stamp(void) {
  return OwnGid() > 0 ? __atomic_load_n(&g_own_stamp, __ATOMIC_RELAXED) : 0;
}

int qlx_g_id_stamp(qlx_gid_bitmap *bm, int gid, uint64_t *out) {
  const unsigned id = static_cast<unsigned>(gid) >> QLX_GID_SHIFT;
  if (out == nullptr || (static_cast<unsigned>(gid) & ((1u << QLX_GID_SHIFT) - 1u)) != 0 || id < 1 ||
      id > QLX_GID_MAX_IDS)
    return -EINVAL;
  const int fd = (bm == nullptr || bm->map == nullptr) ? -1 : LockFd(bm);
  uint64_t v = 0;
  if (fd < 0 || pread(fd, &v, sizeof v, RecordStart(id)) != static_cast<ssize_t>(sizeof v)) return -EINVAL;
  *out = v;
  return 0;
}

int qlx_process_gone(int pid) { return pid > 0 && kill(pid, 0) != 0 && errno == ESRCH ? 1 : 0; }

}  // extern "C"
