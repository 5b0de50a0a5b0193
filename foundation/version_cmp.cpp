// version_cmp.cpp - numeric comparison of dotted version texts.
#include "foundation/version_cmp.h"

#include <cstdint>

namespace {

// next_component reads one decimal component starting at *p (saturating at
// UINT64_MAX) and moves *p past it and its following '.', if any.
uint64_t next_component(const char **p) {
  uint64_t v = 0;
  const char *s = *p;
  while (*s >= '0' && *s <= '9') {
    uint64_t d = static_cast<uint64_t>(*s - '0');
    v = (v > (UINT64_MAX - d) / 10) ? UINT64_MAX : v * 10 + d;
    ++s;
  }
  while (*s != '\0' && *s != '.') ++s;  // ignore a suffix such as "-rc1"
  if (*s == '.') ++s;
  *p = s;
  return v;
}

}  // namespace

extern "C" int qlx_version_cmp(const char *a, const char *b) {
  const char *pa = a ? a : "0";
  const char *pb = b ? b : "0";
  while (*pa != '\0' || *pb != '\0') {
    uint64_t x = *pa ? next_component(&pa) : 0;
    uint64_t y = *pb ? next_component(&pb) : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}
