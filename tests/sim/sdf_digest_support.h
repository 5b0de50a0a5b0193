// sdf_digest_support.h - what the SDF MAC, hash and HMAC tests share: the
// table of ways to cut a message into Updates, and the count of session
// keys the firmware's store holds.
#ifndef QLX_TESTS_SIM_SDF_DIGEST_SUPPORT_H
#define QLX_TESTS_SIM_SDF_DIGEST_SUPPORT_H

#include <cstdint>
#include <string>
#include <vector>

#include "tests/sim/sdf_sym_support.h"

namespace qlx::test::sdf::digest {

// One way to cut a message: the lengths of its Updates.
struct Split {
  const char *name;
  std::vector<uint32_t> parts;
  uint32_t Total() const {
    uint32_t t = 0;
    for (uint32_t p : parts) t += p;
    return t;
  }
};

inline const std::vector<Split> &Splits() {
  static const std::vector<Split> s = {
      {"16+24", {16, 24}},        {"10+22+16", {10, 22, 16}}, {"1+63+200", {1, 63, 200}},
      {"65536", {65536}},         {"65537", {65537}},         {"3 MiB + 16", {3u << 20, 16}},
  };
  return s;
}

// Feeds |msg| to |update| cut as |split|; false at the first refusal.
template <class Update>
bool Feed(const Split &split, const sym::Bytes &msg, Update update) {
  uint32_t at = 0;
  for (uint32_t p : split.parts) {
    if (update(msg.data() + at, p) != SDR_OK) return false;
    at += p;
  }
  return true;
}

// Session keys in the firmware's store now.
inline size_t StoreKeys(const sym::SymMachine &m) { return SessionKeyCount(m.Ctl("psp km dump")); }

}  // namespace qlx::test::sdf::digest

#endif
