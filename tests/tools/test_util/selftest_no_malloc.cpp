// The sanitizer builds' stand-in: their run-time owns malloc, so there is
// no interposer to crash in.
#include "tests/tools/test_util/selftest_malloc.h"

bool selftest_arm_malloc_crash() { return false; }
