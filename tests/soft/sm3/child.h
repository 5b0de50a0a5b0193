// child.h - runs a test body in a forked child, so per-process probe
// caches and the emulator's signal handler start fresh for every case.
#ifndef QLX_TESTS_SOFT_SM3_CHILD_H
#define QLX_TESTS_SOFT_SM3_CHILD_H

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

namespace qlx::test {

template <class F>
void InChild(F body) {
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    body();
    std::fflush(stdout);
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st)) << "child ended by signal " << WTERMSIG(st);
  EXPECT_EQ(WEXITSTATUS(st), 0) << "child reported failures (see its output above)";
}

// A machine whose processor has the maker's SM3 instructions (emulated).
inline const char *kMakerSm3Machine = R"({"cpu":{"maker_sm3":true}})";

}  // namespace qlx::test

#endif
