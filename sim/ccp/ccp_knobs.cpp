// ccp_knobs.cpp - the dispatch knobs (see ccp_knobs.h).
#include "sim/ccp/ccp_knobs.h"

#include <cerrno>
#include <cstdlib>

#include "sim/ccp/ccp_hw.h"

namespace qlx::sim::ccp {

bool CtlNum(const std::string &s, uint64_t *out) {
  // strtoull accepts a leading minus and negates the value, so "-1" would otherwise pass as a huge
  // number.
  if (s.empty() || s[0] == '-') return false;
  char *end = nullptr;
  // strtoull reports overflow only through errno and leaves it untouched on success, so a stale
  // value must be cleared first.
  errno = 0;
  unsigned long long v = std::strtoull(s.c_str(), &end, 0);
  if (errno != 0 || end == s.c_str() || *end != '\0') return false;
  *out = v;
  return true;
}

namespace {

constexpr auto Num = CtlNum;

// "<eng> <fn|any>" at t[i], t[i+1].
bool Target(const std::vector<std::string> &t, size_t i, uint32_t *engine, int64_t *function) {
  uint64_t e = 0, f = 0;
  if (!Num(t[i], &e) || e > 15) return false;
  // All ones cannot clash with a typed number, since those above 0x7FFF are rejected; it becomes
  // -1 below.
  if (t[i + 1] == "any") f = ~0ull;
  else if (!Num(t[i + 1], &f) || f > 0x7FFF) return false;
  *engine = static_cast<uint32_t>(e);
  *function = f == ~0ull ? -1 : static_cast<int64_t>(f);
  return true;
}

}  // namespace

// Null mode is decided before the early return, so it works with no rules set. One descriptor
// counts against every matching rule, for instance one for its function and one for "any"; where
// two set the same field, the later rule in the list wins.
EngineKnobs::Plan EngineKnobs::Take(const Descriptor &d) {
  Plan p;
  p.null = d.engine != kEngPassthru && null_.load(std::memory_order_relaxed);
  if (!any_.load(std::memory_order_acquire)) return p;
  std::lock_guard<std::mutex> g(mu_);
  for (size_t i = 0; i < rules_.size();) {
    Rule &r = rules_[i];
    if (r.engine != d.engine || (r.function >= 0 && static_cast<uint32_t>(r.function) != d.function)) {
      ++i;
      continue;
    }
    bool used = true;
    if (r.late) {
      p.late_us = r.us;
      p.hold = r.us == 0;
      // Only a release after this point raises the count above the ticket: taken at 4, it is
      // released at 5.
      p.ticket = releases_.load();
    }
    else if (--r.left == 0) p.status = true, p.value = r.value;
    else used = false;
    if (used) rules_.erase(rules_.begin() + static_cast<std::ptrdiff_t>(i));
    else ++i;
  }
  // Updated under the mutex, as in Control, so the flag cannot disagree with the list.
  any_.store(!rules_.empty(), std::memory_order_release);
  return p;
}

int EngineKnobs::Control(const std::vector<std::string> &t, std::string *reply) {
  if (t.size() == 2 && t[0] == "null" && (t[1] == "on" || t[1] == "off")) {
    null_.store(t[1] == "on");
    *reply = "ok\n";
    return 0;
  }
  if (t.empty() || t[0] != "status") return -EINVAL;
  Rule r{};
  uint64_t a = 0, b = 0;
  if (t.size() == 2 && t[1] == "release") {
    releases_.fetch_add(1);
    *reply = "ok\n";
    return 0;
  }
  if (t.size() == 2 && t[1] == "clear") {
    std::lock_guard<std::mutex> g(mu_);
    rules_.clear();
    any_.store(false, std::memory_order_release);
    *reply = "ok\n";
    return 0;
  }
  // The size test comes first because Target reads t[i + 1] unchecked. A malformed "after" line
  // falls through to the counted form, where "after" fails as an engine number.
  if (t.size() == 5 && t[1] == "after" && Target(t, 2, &r.engine, &r.function) && Num(t[4], &a) && a > 0 &&
      a <= 60000000) {
    r.late = true;
    r.us = a;
  } else if (t.size() == 4 && t[1] == "hold" && Target(t, 2, &r.engine, &r.function)) {
    r.late = true;
    // Zero marks a hold, which is why "after" requires a delay above 0.
    r.us = 0;
  } else if (t.size() == 5 && Target(t, 1, &r.engine, &r.function) && Num(t[3], &a) && a > 0 &&
             Num(t[4], &b) && b <= 0xFFFFFFFFu) {
    r.left = a;
    r.value = static_cast<uint32_t>(b);
  } else {
    return -EINVAL;
  }
  std::lock_guard<std::mutex> g(mu_);
  // "after" and "hold" are one kind here and replace each other; a counted rule for the same
  // target stays.
  for (size_t i = 0; i < rules_.size(); ++i)
    if (rules_[i].late == r.late && rules_[i].engine == r.engine && rules_[i].function == r.function) {
      rules_.erase(rules_.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  rules_.push_back(r);
  any_.store(true, std::memory_order_release);
  *reply = "ok\n";
  return 0;
}

}  // namespace qlx::sim::ccp
