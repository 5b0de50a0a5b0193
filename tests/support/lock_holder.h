// lock_holder.h - a forked process that holds a file lock until it is
// killed, standing for a process stalled (or killed) inside an election.
//
// LockHolder(path, type) forks a child that opens |path| (creating it),
// takes an open-file-description record lock of |type| (F_WRLCK or
// F_RDLCK) over the whole file and then waits. The constructor returns
// once the lock is held (ok() says whether it was). Kill9() ends the child
// with SIGKILL and reaps it (the kernel drops its lock); the destructor
// does the same if the test did not.
#ifndef QLX_TESTS_SUPPORT_LOCK_HOLDER_H
#define QLX_TESTS_SUPPORT_LOCK_HOLDER_H

#include <sys/types.h>

#include <string>

namespace qlx::test {

class LockHolder {
 public:
  LockHolder(const std::string &path, short type);
  ~LockHolder();
  LockHolder(const LockHolder &) = delete;
  LockHolder &operator=(const LockHolder &) = delete;
  bool ok() const { return ok_; }
  void Kill9();

 private:
  pid_t pid_ = -1;
  bool ok_ = false;
};

}  // namespace qlx::test

#endif
