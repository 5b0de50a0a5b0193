// sdf_file_dir.cpp - the store directory: lock, load, publish, remove.
#include "sdf/filestore/sdf_file_dir.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "foundation/log.h"
#include "platform/path.h"
#include "qlx_sdf.h"
#include "sdf/sdf_settings.h"

// Publish calls this before linking a new file as well as before a rename, and only if every
// earlier step succeeded. The temporary file is already closed by then.
void (*sdf_file_test_before_rename)(void) = nullptr;

namespace sdf::file {
namespace {

// Temporary names: the prefix, a unique part, '~' up to kTempLen, which no
// name of the store reaches (at most SDF_FILE_NAME_MAX characters).
constexpr char kTempPrefix[] = ".sdf-writing-";
// The fixed length is what tells a temporary file from a stored one. It stays below 255, the usual
// limit for one file name.
constexpr size_t kTempLen = 160;
static_assert(kTempLen > SDF_FILE_NAME_MAX && kTempLen < 255);

// Both tests are needed: a stored file may itself begin with the prefix, but it is too short to
// match and so is not removed as stale.
bool IsTemp(const char *n) {
  return strlen(n) == kTempLen && strncmp(n, kTempPrefix, sizeof kTempPrefix - 1) == 0;
}

// The counter separates threads of one process, the process id separates processes, and the
// nanoseconds make a clash with a leftover of a reused id unlikely. Publish still handles a clash
// by trying again.
void TempName(char out[kTempLen + 1]) {
  static std::atomic<uint64_t> counter{0};
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const uint64_t c = counter.fetch_add(1, std::memory_order_relaxed);
  int n = snprintf(out, kTempLen + 1, "%s%d-%llx-%llx-", kTempPrefix, static_cast<int>(getpid()),
                   static_cast<unsigned long long>(c), static_cast<unsigned long long>(ts.tv_nsec));
  if (n < 0) n = 0;
  // Filling starts on snprintf's terminator. The text before it takes at most about 50 characters,
  // so it is not cut off and the name always reaches kTempLen.
  for (size_t i = static_cast<size_t>(n); i < kTempLen; ++i) out[i] = '~';
  out[kTempLen] = '\0';
}

// Lock: flock |how| on |fd|, polled every millisecond up to the SDF
// time-out (one log line once a wait passes a second); 0 or -1.
int Lock(int fd, int how) {
  const uint64_t limit = sdf_timeout_ms();
  for (uint64_t waited = 0;; ++waited) {
    if (flock(fd, how | LOCK_NB) == 0) return 0;
    // Only a lock held elsewhere or an interrupting signal is worth another try. |waited| counts
    // sleeps, not clock time, and a limit of 0 means a single attempt.
    if ((errno != EWOULDBLOCK && errno != EINTR) || waited >= limit) return -1;
    if (waited == 1000) QLX_LOG(QLX_LOG_INFO, "waiting for the file store's lock (up to %llu ms)\n",
                                static_cast<unsigned long long>(limit));
    timespec ts = {0, 1000000};
    // An interrupted sleep goes on with the time that was left, so signals do not shorten the
    // wait.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
  }
}

int WriteAll(int fd, const uint8_t *p, uint64_t len) {
  while (len > 0) {
    // One call asks for at most 1 GiB, and a short write just moves |p| on and loops again.
    const ssize_t n = write(fd, p, len > (1u << 30) ? (1u << 30) : len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A zero return sets no errno, so one is supplied for the message Publish logs.
      if (n == 0) errno = EIO;
      return -1;
    }
    p += n;
    len -= static_cast<uint64_t>(n);
  }
  return 0;
}

int ReadAll(int fd, uint8_t *p, uint64_t len) {
  while (len > 0) {
    const ssize_t n = read(fd, p, len > (1u << 30) ? (1u << 30) : len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;  // shorter than it was a moment ago
      return -1;
    }
    p += n;
    len -= static_cast<uint64_t>(n);
  }
  return 0;
}

}  // namespace

Store::~Store() {
  if (fd_ >= 0) close(fd_);  // releases the lock
}

// Meant to be called once per Store, because fd_ is overwritten without closing an earlier one.
// When locking fails, the descriptor stays in fd_ for the destructor to close.
int Store::Open(bool exclusive, bool create) {
  if (qlx_plat_path(kStoreDir, path_, sizeof path_) != 0) {
    QLX_LOG(QLX_LOG_ERR, "path of %s too long\n", kStoreDir);
    return SDR_UNKNOWERR;
  }
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  fd_ = open(path_, kFlags);
  // EEXIST from mkdir means another process created the directory in between; that is no error,
  // and the second open picks it up.
  if (fd_ < 0 && errno == ENOENT && create) {
    if (mkdir(path_, kDirMode) == 0) {
      // The mode as asked, whatever the process's umask.
      if (chmod(path_, kDirMode) != 0)
        QLX_LOG(QLX_LOG_WARNING, "chmod %s failed %s\n", path_, strerror(errno));
    } else if (errno != EEXIST) {
      QLX_LOG(QLX_LOG_ERR, "mkdir %s failed %s\n", path_, strerror(errno));
      return SDR_UNKNOWERR;
    }
    fd_ = open(path_, kFlags);
  }
  if (fd_ < 0) {
    if (errno == ENOENT) return SDR_FILENOEXIST;
    QLX_LOG(QLX_LOG_ERR, "open %s failed %s\n", path_, strerror(errno));
    return SDR_UNKNOWERR;
  }
  if (Lock(fd_, exclusive ? LOCK_EX : LOCK_SH) != 0) {
    QLX_LOG(QLX_LOG_ERR, "flock %s failed\n", path_);
    return SDR_UNKNOWERR;
  }
  // Cleaning up needs the exclusive lock, as an unfinished file could otherwise belong to a live
  // writer. Failures in it are ignored, and the next exclusive Open tries again.
  if (exclusive) RemoveStaleTemps();
  return SDR_OK;
}

void Store::RemoveStaleTemps() const {
  // Opening "." gives a separate open file description, so reading the directory and closing it
  // disturb neither fd_ nor its lock. After fdopendir succeeds, closedir closes this descriptor.
  const int dup_fd = openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dup_fd < 0) return;
  DIR *d = fdopendir(dup_fd);
  if (d == nullptr) {
    close(dup_fd);
    return;
  }
  // Under the exclusive lock no writer runs: every temporary file is one a
  // writer left when it died before its rename.
  while (const dirent *e = readdir(d)) {
    if (!IsTemp(e->d_name)) continue;
    if (unlinkat(fd_, e->d_name, 0) == 0)
      QLX_LOG(QLX_LOG_WARNING, "removed a temporary file a dead writer left in %s\n", path_);
  }
  closedir(d);
}

bool Store::Exists(const char *name) const {
  struct stat st;
  // Any error but ENOENT counts as existing, so a name that cannot be examined is not taken for
  // free.
  return fstatat(fd_, name, &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
}

int Store::Load(const char *name, Wiped &out) const {
  // O_NONBLOCK keeps the open from hanging on a FIFO. The type is then checked on the open
  // descriptor, so the file examined is the one that is read.
  const int fd = openat(fd_, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) {
      QLX_LOG(QLX_LOG_ERR, "%s is not exists\n", name);
      return SDR_FILENOEXIST;
    }
    QLX_LOG(QLX_LOG_ERR, "open %s failed\n", name);
    return SDR_UNKNOWERR;
  }
  struct stat st;
  int rc = SDR_OK;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    QLX_LOG(QLX_LOG_ERR, "open %s failed\n", name);
    rc = SDR_UNKNOWERR;
  } else if (static_cast<uint64_t>(st.st_size) > UINT32_MAX) {
    QLX_LOG(QLX_LOG_ERR, "data_len invalid (debug info)\n");
    rc = SDR_UNKNOWERR;
  } else if (!out.Reset(static_cast<size_t>(st.st_size))) {
    QLX_LOG(QLX_LOG_ERR, "malloc failed\n");
    rc = SDR_NOBUFFER;
  } else if (ReadAll(fd, out.get(), out.size()) != 0) {
    QLX_LOG(QLX_LOG_ERR, "read %s failed %s\n", name, strerror(errno));
    rc = SDR_UNKNOWERR;
  }
  close(fd);
  return rc;
}

int Store::Publish(const char *name, const uint8_t *image, uint64_t len, bool fresh) const {
  char tmp[kTempLen + 1];
  int fd = -1;
  // Only a name clash leads to another attempt, each with a new name and at most 16 in all; other
  // errors end the loop at once.
  for (int tries = 0; fd < 0 && tries < 16; ++tries) {
    TempName(tmp);
    fd = openat(fd_, tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    QLX_LOG(QLX_LOG_ERR, "creat %s failed %s\n", name, strerror(errno));
    return SDR_UNKNOWERR;
  }
  const char *step = nullptr;
  // The first failing step stops the chain. fchmod sets the mode regardless of the umask, and
  // fsync must come before the rename so that the final name does not reach disk ahead of the
  // contents.
  if (fchmod(fd, kFileMode) != 0) step = "fchmod";
  else if (WriteAll(fd, image, len) != 0) step = "write";
  else if (fsync(fd) != 0) step = "fsync";
  // Saved here because close may change errno.
  const int err = errno;
  close(fd);
  if (step == nullptr && sdf_file_test_before_rename != nullptr) sdf_file_test_before_rename();
  if (step == nullptr) {
    if (fresh) {
      // Linking fails when the name exists: the exclusive creation.
      if (linkat(fd_, tmp, fd_, name, 0) != 0) step = "link";
    } else if (renameat(fd_, tmp, fd_, name) != 0) {
      step = "rename";
    }
  }
  if (step != nullptr) {
    // Link and rename fail after |err| was saved, so their errno is read now; the other steps use
    // |err|. The choice goes by the first letter, so a new step's name must not begin with 'l' or
    // 'r' by accident.
    const int e = step[0] == 'l' || step[0] == 'r' ? errno : err;
    (void)unlinkat(fd_, tmp, 0);
    if (fresh && e == EEXIST) {
      QLX_LOG(QLX_LOG_ERR, "%s is exists\n", name);
      return SDR_FILEEXSITS;
    }
    QLX_LOG(QLX_LOG_ERR, "update fcipher failed %s (%s of %s)\n", strerror(e), step, name);
    return SDR_UNKNOWERR;
  }
  // After linking, the file has two names, and this drops the temporary one. Should that fail, a
  // later exclusive Open removes it as stale.
  if (fresh) (void)unlinkat(fd_, tmp, 0);
  if (fsync(fd_) != 0) {
    // The new version is in place and whole; only its durability across a
    // power loss is in doubt, which the caller is told.
    QLX_LOG(QLX_LOG_ERR, "update fcipher failed %s (fsync of %s)\n", strerror(errno), path_);
    return SDR_UNKNOWERR;
  }
  return SDR_OK;
}

int Store::Remove(const char *name) const {
  if (unlinkat(fd_, name, 0) != 0) {
    if (errno == ENOENT) {
      QLX_LOG(QLX_LOG_ERR, "%s is not exists\n", name);
      return SDR_FILENOEXIST;
    }
    QLX_LOG(QLX_LOG_ERR, "remove %s failed %s\n", name, strerror(errno));
    return SDR_UNKNOWERR;
  }
  // The name is already gone, so a failed flush is only logged and the deletion still counts as
  // done.
  if (fsync(fd_) != 0) QLX_LOG(QLX_LOG_WARNING, "fsync %s failed %s\n", path_, strerror(errno));
  return SDR_OK;
}

}  // namespace sdf::file
