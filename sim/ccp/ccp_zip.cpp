// ccp_zip.cpp - installation and knobs of the compress and decompress
// engines (see ccp_zip.h).
#include "sim/ccp/ccp_zip.h"

#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>

#include "sim/ccp/ccp_hw.h"
#include "sim/ccp/ccp_zip_internal.h"

namespace qlx::sim::ccp {
namespace {

// Knobs per engine table (one table per device). A table installed again
// gets fresh knobs; entries live as long as the server.
std::mutex g_registry_mu;
std::map<const EngineTable *, std::shared_ptr<ZipKnobs>> &Registry() {
  // The map is allocated once and never deleted, so no destructor runs on it at exit. Callers hold
  // g_registry_mu around each use.
  static auto *r = new std::map<const EngineTable *, std::shared_ptr<ZipKnobs>>();
  return *r;
}

bool Num(const std::string &s, uint64_t *out) {
  // strtoull would accept "-1" and wrap it to 2^64-1.
  if (s.empty() || s[0] == '-') return false;
  char *end = nullptr;
  // strtoull sets errno on overflow but never resets it, so a stale value would reject good input.
  errno = 0;
  // Base 0 reads "0x10" as 16 and "010" as 8.
  const unsigned long long v = std::strtoull(s.c_str(), &end, 0);
  if (errno != 0 || *end != '\0') return false;
  *out = v;
  return true;
}

}  // namespace

void ZipKnobs::Arm(bool inflate, ZipKnobKind kind, uint64_t value, uint64_t nth) {
  std::lock_guard<std::mutex> g(mu_);
  // Replaces a knob still counting down for the same engine.
  knob_[inflate ? 1 : 0] = ZipKnob{kind, value, nth};
}

void ZipKnobs::Clear() {
  std::lock_guard<std::mutex> g(mu_);
  knob_[0] = knob_[1] = ZipKnob{};
}

ZipKnob ZipKnobs::Take(bool inflate) {
  std::lock_guard<std::mutex> g(mu_);
  ZipKnob &k = knob_[inflate ? 1 : 0];
  // With nth 3, two calls lower the countdown to 2 and 1 and return kNone; the third reaches 0 and
  // fires.
  if (k.kind == ZipKnobKind::kNone || k.countdown == 0 || --k.countdown != 0) return ZipKnob{};
  ZipKnob fired = k;
  k = ZipKnob{};
  return fired;
}

void InstallZipEngines(EngineTable *table) {
  auto knobs = std::make_shared<ZipKnobs>();
  {
    std::lock_guard<std::mutex> g(g_registry_mu);
    Registry()[table] = knobs;
  }
  // Both handlers share ownership of the knobs, so they stay valid after a reinstall replaces the
  // registry entry.
  table->Set(kEngCompress, [knobs](EngineCall &c) { return CompressEngine(c, *knobs); });
  table->Set(kEngDecompress, [knobs](EngineCall &c) { return DecompressEngine(c, *knobs); });
}

int ZipControl(const EngineTable *table, const std::vector<std::string> &t, std::string *reply) {
  std::shared_ptr<ZipKnobs> knobs;
  {
    std::lock_guard<std::mutex> g(g_registry_mu);
    auto it = Registry().find(table);
    // Copying the pointer under the lock keeps the knobs alive once it is released.
    if (it != Registry().end()) knobs = it->second;
  }
  if (!knobs || t.size() < 2) return -EINVAL;
  if (t[1] == "clear" && t.size() == 2) {
    knobs->Clear();
    *reply = "ok\n";
    return 0;
  }
  if (t.size() < 3) return -EINVAL;
  const bool inflate = t[1] == "inflate";
  if (!inflate && t[1] != "deflate") return -EINVAL;
  ZipKnobKind kind = ZipKnobKind::kNone;
  size_t args = 0;  // value arguments after the kind
  if (t[2] == "error") kind = ZipKnobKind::kError, args = inflate ? 1 : 0;
  else if (inflate && t[2] == "count") kind = ZipKnobKind::kCount, args = 1;
  else if (inflate && t[2] == "untaken") kind = ZipKnobKind::kUntaken, args = 1;
  else if (inflate && t[2] == "idle") kind = ZipKnobKind::kIdle;
  else return -EINVAL;
  uint64_t value = 0, nth = 1;
  // "zip inflate count 5 2" has args 1 and five tokens, the maximum: t[3] is the value, t[4] the
  // optional nth.
  if (t.size() < 3 + args || t.size() > 4 + args) return -EINVAL;
  if (args == 1 && !Num(t[3], &value)) return -EINVAL;
  // Zero is refused because Take never fires a knob whose countdown is 0.
  if (t.size() == 4 + args && (!Num(t[3 + args], &nth) || nth == 0)) return -EINVAL;
  knobs->Arm(inflate, kind, value, nth);
  *reply = "ok\n";
  return 0;
}

}  // namespace qlx::sim::ccp
