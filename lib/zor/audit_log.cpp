// audit_log.cpp - the audit logs: one record per security-relevant
// operation, appended to "/var/log/qlx/zor.log" (key management) or, through
// the same writer, to the SDF layer's "/var/log/qlx/sdf.log".
//
// A record (time line, origin line, message) is formatted whole and
// written with one write on an O_APPEND descriptor, so the records of
// several threads and processes never interleave. The origin line names
// the program (its short name), the process and the thread, never the
// arguments: a password given on a command line stays out of the log.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "foundation/log.h"
#include "foundation/shm_object.h"
#include "lib/zor/audit_log.h"
#include "platform/path.h"
#include "qlx_zor.h"

namespace {

constexpr const char *kLogDir = "/var/log/qlx/";
constexpr const char *kZorLogFile = "/var/log/qlx/zor.log";

// OpenAppend: the log opened for appending, never through a symbolic
// link (ELOOP); a file made here gets mode 0660 and the configured group,
// as the other shared objects. -1 with errno set.
int OpenAppend(const char *path) {
  int fd = qlx_plat_open(path, O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0660);
  if (fd >= 0) {
    (void)qlx_shm_restrict(fd, path);  // a failed fchmod is logged; the record still goes in
    return fd;
  }
  if (errno != EEXIST) return -1;
  return qlx_plat_open(path, O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0);
}

// MakeLogDir: the log directory, 0775, given to the audit owner.
void MakeLogDir() {
  char dir[4096];
  if (qlx_plat_path(kLogDir, dir, sizeof dir) != 0) return;
  uid_t uid;
  gid_t gid;
  zor_audit_owner(&uid, &gid);
  if (mkdir(dir, 0775) != 0 && errno != EEXIST) return;
  (void)chmod(dir, 0775);  // the umask may have taken bits; never change the umask itself
  if (chown(dir, uid, gid) != 0) QLX_LOG(QLX_LOG_WARNING, "chown failed %s\n", strerror(errno));
}

}  // namespace

extern "C" {

void zor_audit_owner(uid_t *uid, gid_t *gid) {
  *uid = 0;
  *gid = 0;
  char buf[4096];
  struct passwd pw, *pwp = nullptr;
  struct group gr, *grp = nullptr;
  if (getpwnam_r("syslog", &pw, buf, sizeof buf, &pwp) != 0 || pwp == nullptr) return;
  const uid_t u = pwp->pw_uid;
  if (getgrnam_r("root", &gr, buf, sizeof buf, &grp) != 0 || grp == nullptr) return;
  *uid = u;
  *gid = grp->gr_gid;
}

int get_cmdline_by_pid(int pid, char *out, size_t outlen) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/cmdline", pid);
  // The process's own command line: a fact of this process, not of the
  // machine, so read directly rather than through the machine's paths.
  FILE *f = fopen(path, "re");
  if (f == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "fopen %s failed\n", path);
    return -1;
  }
  const size_t n = fread(out, 1, outlen - 1, f);
  fclose(f);
  if (n == 0) {
    QLX_LOG(QLX_LOG_ERR, "fread %s failed\n", path);
    return -1;
  }
  for (size_t i = 0; i < n; ++i)
    if (out[i] == '\0') out[i] = ' ';
  out[n] = '\0';
  return 0;
}

int qlx_audit_vwrite(const char *path, const char *fmt, va_list ap) {
  char stamp[64];
  const time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  strftime(stamp, sizeof stamp, "[%Y-%m-%d %H:%M:%S]\n", &tm);
  // The program's short name only (at most ZOR_CMDLINE_MAX bytes): its
  // arguments may carry passwords.
  char head[ZOR_CMDLINE_MAX + 128];
  snprintf(head, sizeof head, "\tCMDLINE: %.*s, PID: %d, TID: %ld\n\t", ZOR_CMDLINE_MAX,
           program_invocation_short_name, getpid(), static_cast<long>(syscall(SYS_gettid)));
  std::string rec = std::string(stamp);
  rec += head;
  va_list ap2;
  va_copy(ap2, ap);
  const int m = vsnprintf(nullptr, 0, fmt, ap);
  if (m > 0) {
    const size_t at = rec.size();
    rec.resize(at + static_cast<size_t>(m) + 1);
    vsnprintf(&rec[at], static_cast<size_t>(m) + 1, fmt, ap2);
    rec.resize(at + static_cast<size_t>(m));
  }
  va_end(ap2);

  int fd = OpenAppend(path);
  if (fd < 0 && errno == ENOENT) {
    MakeLogDir();
    fd = OpenAppend(path);
  }
  if (fd < 0) {
    QLX_LOG(QLX_LOG_ERR, "fopen %s failed, %s\n", path, strerror(errno));
    return -256;
  }
  const char *p = rec.data();
  size_t left = rec.size();
  int rc = 0;
  while (left > 0) {
    const ssize_t w = write(fd, p, left);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      QLX_LOG(QLX_LOG_ERR, "write %s failed, %s\n", path, strerror(errno));
      rc = -256;
      break;
    }
    p += w;
    left -= static_cast<size_t>(w);
  }
  close(fd);
  return rc;
}

int zor_write_log_to_file(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const int rc = qlx_audit_vwrite(kZorLogFile, fmt, ap);
  va_end(ap);
  return rc;
}

}  // extern "C"
