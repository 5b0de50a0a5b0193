// dir_reaper.cpp - see dir_reaper.h.
#include "support/dir_reaper.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

extern char **environ;

namespace qlx::test {

std::string TestTmpBase() {
  const char *dir = getenv("QLX_TEST_SHM_DIR");
  if (dir != nullptr && *dir == '/' && access(dir, W_OK) == 0) return dir;
  return access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
}

bool RemoveTree(const std::string &dir) {
  for (int i = 0; i < 50; ++i) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (!std::filesystem::exists(dir, ec)) return true;
    usleep(20000);  // a server or daemon still writing: once more
  }
  return false;
}

DirReaper::DirReaper(const std::string &dir) : dir_(dir), creator_(getpid()) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[0], 0);  // dup2 clears close-on-exec
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  // The path is an argument, never part of the script. "done" ends the
  // watcher quietly; end of input (every holder gone) removes the tree,
  // repeating briefly while a server that lost its owner still writes.
  const char *script =
      "read x; [ \"$x\" = done ] && exit 0; "
      "for i in 1 2 3 4 5 6 7 8 9 10; do rm -rf -- \"$1\" 2>/dev/null; [ -e \"$1\" ] || exit 0; sleep 1; done";
  char *argv[] = {const_cast<char *>("sh"), const_cast<char *>("-c"), const_cast<char *>(script),
                  const_cast<char *>("qlx-dir-reaper"), const_cast<char *>(dir_.c_str()), nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, "/bin/sh", &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  close(p[0]);
  if (rc != 0) {
    close(p[1]);
    return;
  }
  watcher_ = pid;
  fd_ = p[1];
}

void DirReaper::Release() {
  if (getpid() != creator_ || creator_ < 0) return;
  creator_ = -1;
  RemoveTree(dir_);
  if (fd_ >= 0) {
    (void)!write(fd_, "done\n", 5);
    close(fd_);
    fd_ = -1;
  }
  if (watcher_ > 0) {
    while (waitpid(watcher_, nullptr, 0) < 0 && errno == EINTR) {
    }
    watcher_ = -1;
  }
}

}  // namespace qlx::test
