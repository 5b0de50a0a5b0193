/*
 * Holds a file lock in a forked child: the constructor reads a one-byte report from a pipe, while
 * the child sleeps with the descriptor open, which keeps the lock until Kill9.
 */
#include "tests/support/lock_holder.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>

#include "tests/support/multiproc.h"

namespace qlx::test {

LockHolder::LockHolder(const std::string &path, short type) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    close(p[0]);
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0660);
    struct flock fl;
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    char c = fd >= 0 && fcntl(fd, F_OFD_SETLK, &fl) == 0 ? '1' : '0';
    (void)!write(p[1], &c, 1);
    for (;;) pause();
  }
  // With the parent's write end closed, a child that dies before reporting gives end of file
  // instead of blocking the read.
  close(p[1]);
  char c = '0';
  if (pid_ > 0 && read(p[0], &c, 1) != 1) c = '0';
  close(p[0]);
  ok_ = c == '1';
}

void LockHolder::Kill9() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  (void)WaitChild(pid_, 10000);
  pid_ = -1;
}

LockHolder::~LockHolder() { Kill9(); }

}  // namespace qlx::test
