// rootkey_image.cpp - the root-key image file: saved after every command
// that changes internal keys, handed back to the firmware at bring-up.
//
// A save holds an OFD lock on "<image>.lock" (beside the symlink-resolved
// image) from the fetch to the end of the write, so saves follow one
// another and the last one written is the newest fetched. The image goes
// to a temporary file beside the target, is synced and renamed over it; a
// target that cannot be replaced (a bind-mounted file: EBUSY) is written
// in place under the same lock. A crash therefore leaves the old image or
// the new one, never a torn one (except in that in-place fallback).
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <openssl/crypto.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/global_share.h"
#include "foundation/log.h"
#include "foundation/shm_object.h"
#include "lib/zor/frame.h"
#include "lib/zor/rootkey_image.h"
#include "platform/path.h"
#include "psp/psp_config.h"
#include "psp/psp_guest.h"
#include "psp/psp_lock.h"
#include "qlx_zor.h"

void (*zor_save_hook_for_test)(int point) = nullptr;

namespace {

void Hook(int point) {
  if (zor_save_hook_for_test != nullptr) zor_save_hook_for_test(point);
}

bool InContainer() { return !is_guest_machine() && try_get_vid_env_by_container() != 0; }

// Path: |a| followed by |b| into |out| (PATH_MAX bytes); false when it
// does not fit.
bool Path(char *out, const char *a, size_t alen, const char *b) {
  const int n = snprintf(out, PATH_MAX, "%.*s%s", static_cast<int>(alen), a, b);
  return n >= 0 && n < PATH_MAX;
}

// Target: the file the image path names (symlinks resolved, also when the
// final file does not exist yet) into |out| (PATH_MAX bytes); false when
// it cannot be named.
bool Target(const char *sys_path, char *out) {
  char p[PATH_MAX];
  if (qlx_plat_path(sys_path, p, sizeof p) != 0) return false;
  if (realpath(p, out) != nullptr) return true;
  char link[PATH_MAX];
  const ssize_t n = readlink(p, link, sizeof link - 1);
  if (n <= 0) return Path(out, p, strlen(p), "");
  link[n] = '\0';
  if (link[0] == '/') return Path(out, link, static_cast<size_t>(n), "");
  const char *slash = strrchr(p, '/');
  return Path(out, p, slash == nullptr ? 0 : static_cast<size_t>(slash - p) + 1, link);
}

// DirLen: the length of |target|'s directory part with its final slash.
size_t DirLen(const char *target) {
  const char *slash = strrchr(target, '/');
  return slash == nullptr ? 0 : static_cast<size_t>(slash - target) + 1;
}

// ImageLock: an OFD lock on the lock file beside |target|, waited for at
// most the command time-out (qlx_ofd_lock logs every 5 s); released by
// close, also when the process dies.
class ImageLock {
 public:
  explicit ImageLock(const char *target, short type) {
    char path[PATH_MAX];
    if (!Path(path, target, strlen(target), ".lock")) {
      QLX_LOG(QLX_LOG_ERR, "lock file name of %s too long\n", target);
      return;
    }
    fd_ = open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0660);
    if (fd_ >= 0)
      (void)qlx_shm_restrict(fd_, path);
    else if (errno == EEXIST)
      fd_ = open(path, O_RDWR | O_CLOEXEC);
    if (fd_ < 0) {
      QLX_LOG(QLX_LOG_ERR, "open %s failed, %s\n", path, strerror(errno));
      return;
    }
    if (qlx_ofd_lock(fd_, type, 0) != 0) {
      Hook(ZOR_SAVE_WAITING);
      const uint64_t limit = psp_lock_timeout_ms(PSP_CMD_TIMEOUT_MS);
      if (qlx_ofd_lock(fd_, type, static_cast<int>(limit > INT32_MAX ? INT32_MAX : limit)) != 0) {
        QLX_LOG(QLX_LOG_ERR, "lock %s failed after %lu ms, %s\n", path, static_cast<unsigned long>(limit),
                strerror(errno));
        close(fd_);
        fd_ = -1;
        return;
      }
    }
    held_ = true;
  }
  ~ImageLock() {
    if (fd_ >= 0) close(fd_);
  }
  bool held() const { return held_; }

 private:
  int fd_ = -1;
  bool held_ = false;
};

// WriteAll: the whole buffer to |fd|; the half-way hook in between.
int WriteAll(int fd, const uint8_t *p, size_t n, bool hook) {
  const size_t half = n / 2;
  size_t done = 0;
  while (done < n) {
    size_t want = n - done;
    if (hook && done < half) want = half - done;
    const ssize_t w = write(fd, p + done, want);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return -1;
    done += static_cast<size_t>(w);
    if (hook && done == half) Hook(ZOR_SAVE_HALF_WRITTEN);
  }
  return 0;
}

// TempStem: the name of |target|'s temporary files without their six
// random characters (".<name>.").
bool TempStem(const char *target, char *out) {
  const int n = snprintf(out, PATH_MAX, ".%s.", target + DirLen(target));
  return n >= 0 && n < PATH_MAX;
}

// RemoveStaleTemps: a temporary file beside |target| exists only while its
// writer holds the image lock for writing. The caller holds the lock (for
// reading or writing), so no writer is running: every such file is left by
// a saver that died mid-write, and holds a full copy of the image.
void RemoveStaleTemps(const char *target) {
  char dir[PATH_MAX], stem[PATH_MAX];
  const size_t dlen = DirLen(target);
  if (!Path(dir, target, dlen, "") || !TempStem(target, stem)) return;
  DIR *d = opendir(dir);
  if (d == nullptr) return;
  const size_t slen = strlen(stem);
  while (const struct dirent *e = readdir(d)) {
    const size_t n = strlen(e->d_name);
    if (n != slen + 6 || strncmp(e->d_name, stem, slen) != 0) continue;
    if (unlinkat(dirfd(d), e->d_name, 0) == 0)
      QLX_LOG(QLX_LOG_WARNING, "removed %s%s left by a saver that died\n", dir, e->d_name);
    else if (errno != ENOENT)
      QLX_LOG(QLX_LOG_ERR, "remove %s%s failed, %s\n", dir, e->d_name, strerror(errno));
  }
  closedir(d);
}

// Replace: |img| becomes the content of |target|.
int Replace(const char *target, const uint8_t *img, size_t n) {
  const size_t dlen = DirLen(target);
  char stem[PATH_MAX], tmp[PATH_MAX];
  const int tn = TempStem(target, stem) ? snprintf(tmp, sizeof tmp, "%.*s%sXXXXXX", static_cast<int>(dlen), target, stem) : -1;
  if (tn < 0 || tn >= PATH_MAX) {
    QLX_LOG(QLX_LOG_ERR, "temporary name beside %s too long\n", target);
    return -2;
  }
  const int fd = mkostemp(tmp, O_CLOEXEC);
  if (fd < 0) {
    QLX_LOG(QLX_LOG_ERR, "save open %s file failed\n", tmp);
    return -2;
  }
  (void)qlx_shm_restrict(fd, tmp);
  if (WriteAll(fd, img, n, true) != 0 || fsync(fd) != 0) {
    QLX_LOG(QLX_LOG_ERR, "writex zor rootkey file failed\n");
    close(fd);
    unlink(tmp);
    return -1;
  }
  close(fd);
  if (rename(tmp, target) == 0) {
    char dir[PATH_MAX];
    const int dfd = Path(dir, target, dlen, "") ? open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    if (dfd >= 0) {
      (void)fsync(dfd);
      close(dfd);
    }
    return 0;
  }
  QLX_LOG(QLX_LOG_WARNING, "rename to %s failed (%s), writing in place\n", target, strerror(errno));
  unlink(tmp);
  const int out = open(target, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0660);
  if (out < 0) {
    QLX_LOG(QLX_LOG_ERR, "save open %s file failed\n", target);
    return -2;
  }
  int r = 0;
  if (WriteAll(out, img, n, false) != 0 || fsync(out) != 0) {
    QLX_LOG(QLX_LOG_ERR, "writex zor rootkey file failed\n");
    r = -1;
  }
  close(out);
  return r;
}

void Wipe(void *p, size_t n) {
  if (p != nullptr) OPENSSL_cleanse(p, n);
  free(p);
}

}  // namespace

extern "C" {

const char *zor_rootkey_path(void) { return InContainer() ? ZOR_ROOTKEY_CONTAINER : ZOR_ROOTKEY_IMG; }

int zor_save_rootkey_image(void) {
  char target[PATH_MAX];
  if (!Target(zor_rootkey_path(), target)) return -2;
  ImageLock lock(target, F_WRLCK);
  if (!lock.held()) return -ZOR_ERR_TIMEOUT;
  RemoveStaleTemps(target);
  uint32_t len = 0;
  int r = zor_key_image_save(nullptr, &len);
  if (r != 0) {
    QLX_LOG(QLX_LOG_ERR, "zor_key_image_save get len failed with ret: %d\n", r);
    return r;
  }
  // The fetch carries at most one DMA block: a larger answer is refused
  // before anything of its size is allocated (or wiped).
  if (len > qlx::zor::MaxBlock()) {
    QLX_LOG(QLX_LOG_ERR, "zor rootkey image of %u bytes exceeds one DMA block (%lu)\n", len,
            static_cast<unsigned long>(qlx::zor::MaxBlock()));
    return -10;
  }
  auto *img = static_cast<uint8_t *>(malloc(len == 0 ? 1 : len));
  if (img == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "save img malloc failed\n");
    return -10;
  }
  r = zor_key_image_save(img, &len);
  const size_t cap = len;
  if (r != 0) {
    QLX_LOG(QLX_LOG_ERR, "zor_key_image_save failed with ret:%d, len: 0x%x\n", r, len);
    Wipe(img, cap);
    return r;
  }
  Hook(ZOR_SAVE_FETCHED);
  r = Replace(target, img, len);
  Wipe(img, cap);
  return r;
}

int zor_load_rootkey_image(void) {
  char target[PATH_MAX];
  if (!Target(zor_rootkey_path(), target)) return 0;
  // No image, nothing to load (and no lock file made for it).
  if (access(target, F_OK) != 0) return 0;
  ImageLock lock(target, F_RDLCK);  // a save writing in place finishes first
  if (!lock.held()) {
    QLX_LOG(QLX_LOG_ERR, "zor rootkey file not read: its lock was not obtained\n");
    return -ZOR_ERR_TIMEOUT;
  }
  RemoveStaleTemps(target);
  // Opened under the lock: a saver that renamed its image over the target
  // while this load waited has its new file read, never the replaced one.
  const int fd = open(target, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    QLX_LOG(QLX_LOG_ERR, "fseek zor rootkey file failed\n");
    close(fd);
    return -1;
  }
  if (st.st_size == 0) {
    close(fd);
    return 0;
  }
  // One command carries the image: a file beyond one DMA block (never a
  // count cut to 32 bits) is refused.
  const uint64_t max = qlx::zor::MaxBlock() - 128;
  if (static_cast<uint64_t>(st.st_size) > max) {
    QLX_LOG(QLX_LOG_ERR, "zor rootkey file too large: %lld bytes (at most %lu)\n", static_cast<long long>(st.st_size),
            static_cast<unsigned long>(max));
    close(fd);
    return -27;
  }
  const uint32_t len = static_cast<uint32_t>(st.st_size);
  auto *img = static_cast<uint8_t *>(malloc(len));
  if (img == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "load img malloc failed\n");
    close(fd);
    return -10;
  }
  size_t got = 0;
  while (got < len) {
    const ssize_t n = read(fd, img + got, len - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  if (got != len) {
    QLX_LOG(QLX_LOG_ERR, "readx zor rootkey file failed\n");
    Wipe(img, len);
    return -1;
  }
  const int r = zor_key_image_load(img, len);
  Wipe(img, len);
  if (r == -ZOR_KEY_FILE_DAMAGED && InContainer()) {
    char from[PATH_MAX], to[PATH_MAX];
    if (qlx_plat_path(ZOR_ROOTKEY_CONTAINER, from, sizeof from) == 0 &&
        qlx_plat_path(ZOR_ROOTKEY_CONTAINER_BAK, to, sizeof to) == 0 && rename(from, to) != 0)
      QLX_LOG(QLX_LOG_ERR, "rename %s failed, %s\n", from, strerror(errno));
  }
  if (r != 0) QLX_LOG(QLX_LOG_ERR, "zor_key_image_load failed with ret: %d\n", r);
  return r;
}

int zor_finish(uint32_t sub_cmd) {
  bool save;
  switch (sub_cmd) {
    case ZOR_SUB_UK_TRANSMIT_CIPHER_DATA:
    case ZOR_SUB_KEY_GEN:
    case ZOR_SUB_KEY_REFRESH:
    case ZOR_SUB_CHANGE_SYSAUTH:
    case ZOR_SUB_KEY_RESTORE:
    case ZOR_SUB_INTERNAL_KEY_GEN:
    case ZOR_SUB_CHANGE_KEYAUTH:
    case ZOR_SUB_KEY_IMPORT_BATCH:
    case ZOR_SUB_KEY_DESTROY_BATCH:
      save = true;
      break;
    case ZOR_SUB_TP_CERT_IMPORT:
    case ZOR_SUB_DEVICE_CONFIG_SET:
      save = get_psp_fw_version() >= 2095;
      break;
    default:
      save = false;
  }
  if (!save) return 0;
  // The key store changed: every process's cached keys are now suspect.
  psp_key_store_gen_advance();
  const int r = zor_save_rootkey_image();
  if (r != 0) QLX_LOG(QLX_LOG_ERR, "zor_save_rootkey_image failed\n");
  return r;
}

int zor_api_example(uint32_t value) {
  qlx::zor::ZorCmd c(__func__);
  if (c.Alloc(16, ZOR_SUB_API_EXAMPLE, 16) != 0) return -1;
  qlx::zor::Put32(c.buf() + 4, 16);  // length 16 in both modes
  qlx::zor::Put32(c.buf() + 12, value);
  uint32_t st = 0;
  const int r = c.Dispatch(&st);
  if (r < 0)
    QLX_LOG(QLX_LOG_ERR, "psp_dispatch_cmd failed with ret: %d[%s], pspret: %d\n", r, get_zor_rc_str(-r),
            static_cast<int>(st));
  else
    QLX_LOG(QLX_LOG_INFO, "ZOR testcode returned %x\n", qlx::zor::Get32(c.buf() + 12));
  return r;
}

}  // extern "C"
