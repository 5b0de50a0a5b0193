// dir_reaper.h - removal of a test's private directory that survives the
// test process.
//
// DirReaper starts a small watcher process (a shell reading a pipe) for
// |dir|. The creating process, and every process it forks afterwards,
// holds the pipe's write end; when the last of them is gone without the
// directory having been given back (a test or child that ended with _exit,
// crashed or was killed), the watcher removes the directory. Release()
// removes the directory at once and lets the watcher go; only the creating
// process does that (a forked child that unwinds leaves it alone).
#ifndef QLX_TESTS_SUPPORT_DIR_REAPER_H
#define QLX_TESTS_SUPPORT_DIR_REAPER_H

#include <sys/types.h>

#include <string>

namespace qlx::test {

class DirReaper {
 public:
  explicit DirReaper(const std::string &dir);
  ~DirReaper() { Release(); }
  DirReaper(const DirReaper &) = delete;
  DirReaper &operator=(const DirReaper &) = delete;

  // Removes the directory (retrying while a server still writes into it)
  // and ends the watcher. No effect in another process than the creator,
  // or a second time.
  void Release();

 private:
  std::string dir_;
  pid_t creator_ = -1;
  pid_t watcher_ = -1;
  int fd_ = -1;  // write end of the watcher's pipe
};

// TestTmpBase: where test roots are made: $QLX_TEST_SHM_DIR when it names
// a writable directory (a run that wants to check it leaves nothing
// behind), else /dev/shm when writable, else /tmp.
std::string TestTmpBase();

// RemoveTree removes |dir| and everything below it, retrying a few times
// when entries appear meanwhile; true when it is gone.
bool RemoveTree(const std::string &dir);

}  // namespace qlx::test

#endif
