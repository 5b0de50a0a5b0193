// fault_preload.h - the environment that puts the fault library
// (fault_preload.cpp) in front of a verification program: LD_PRELOAD, the
// fault list, and (for a sanitizer build, whose runtime would otherwise
// refuse a library loaded before it) ASan's link-order check off.
#ifndef QLX_TESTS_TOOLS_PRELOAD_FAULT_PRELOAD_H
#define QLX_TESTS_TOOLS_PRELOAD_FAULT_PRELOAD_H

#include <stdlib.h>

#include <string>
#include <vector>

namespace qlx::test {

// "NAME=value" entries for the program's environment; |faults| is the
// comma-separated list of fault_preload.cpp's faults.
inline std::vector<std::string> FaultPreloadEnv(const std::string &faults) {
  std::string asan = "verify_asan_link_order=0";
  if (const char *a = getenv("ASAN_OPTIONS"); a != nullptr && *a != '\0') asan = std::string(a) + ":" + asan;
  return {std::string("LD_PRELOAD=") + QLX_FAULT_PRELOAD_PATH, "QLX_PRELOAD_FAULT=" + faults, "ASAN_OPTIONS=" + asan};
}

}  // namespace qlx::test

#endif
