// child.h - runs a test body in a fresh child process (the test binary
// re-executed by GoogleTest's "threadsafe" death-test style), so the
// per-process probe caches, the row selection and the emulator's signal
// handler start from nothing in every case, whatever ran before in the
// parent. The child exits 0 when the body recorded no failure.
#ifndef QLX_TESTS_SOFT_SM3_CHILD_H
#define QLX_TESTS_SOFT_SM3_CHILD_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

namespace qlx::test {

#define QLX_IN_FRESH_CHILD(body)                                                        \
  do {                                                                                  \
    GTEST_FLAG_SET(death_test_style, "threadsafe");                                     \
    EXPECT_EXIT(                                                                        \
        {                                                                               \
          body();                                                                       \
          std::fflush(stdout);                                                          \
          if (::testing::Test::HasFailure()) std::fprintf(stderr, "child failures\n"); \
          _exit(::testing::Test::HasFailure() ? 1 : 0);                                 \
        },                                                                              \
        ::testing::ExitedWithCode(0), "");                                              \
  } while (0)

template <class F>
void InChild(F body) {
  QLX_IN_FRESH_CHILD(body);
}

// A machine whose processor has the maker's SM3 instructions (emulated).
inline const char *kMakerSm3Machine = R"({"cpu":{"maker_sm3":true}})";

}  // namespace qlx::test

#endif
