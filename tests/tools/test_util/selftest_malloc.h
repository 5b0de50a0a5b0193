// selftest_malloc.h - the selftest's malloc interposer (absent in the
// sanitizer builds, whose run-time owns malloc).
#ifndef QLX_TESTS_TOOLS_TEST_UTIL_SELFTEST_MALLOC_H
#define QLX_TESTS_TOOLS_TEST_UTIL_SELFTEST_MALLOC_H

// selftest_arm_malloc_crash: makes the next malloc fault while it holds the
// interposer's lock; false when the interposer is not built in.
bool selftest_arm_malloc_crash();

#endif
