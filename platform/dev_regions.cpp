// Registry of simulated device regions mapped into this process.
//
// A fixed table of records; a slot is published by a release store of its
// "live" flag after the record is filled, and lookups read the flag with an
// acquire load, so they need no lock. Records are never freed, only reused
// after their region is unmapped.
#include "platform/dev_regions.h"

#include <atomic>
#include <mutex>

#include "platform/dev_region_table.h"
#include "platform/sim_root.h"

namespace qlx::plat {
namespace {

constexpr int kSlots = 256;

struct Slot {
  qlx_sim_region rec;
  void *ctl_map;      // the control page mapping made for this region
  size_t ctl_len;
  int live;           // accessed atomically
};

Slot g_slots[kSlots];
std::mutex g_mu;  // serialises writers

}  // namespace

bool RegisterSimRegion(const qlx_sim_region &r, void *ctl_map, size_t ctl_len) {
  std::lock_guard<std::mutex> lk(g_mu);
  for (Slot &s : g_slots) {
    if (__atomic_load_n(&s.live, __ATOMIC_RELAXED)) continue;
    s.rec = r;
    s.ctl_map = ctl_map;
    s.ctl_len = ctl_len;
    __atomic_store_n(&s.live, 1, __ATOMIC_RELEASE);  // pairs with the acquire in lookups
    return true;
  }
  return false;
}

bool UnregisterSimRegion(void *base, void **ctl_map, size_t *ctl_len) {
  std::lock_guard<std::mutex> lk(g_mu);
  for (Slot &s : g_slots) {
    if (!__atomic_load_n(&s.live, __ATOMIC_RELAXED) || s.rec.base != base) continue;
    *ctl_map = s.ctl_map;
    *ctl_len = s.ctl_len;
    __atomic_store_n(&s.live, 0, __ATOMIC_RELEASE);
    return true;
  }
  return false;
}

}  // namespace qlx::plat

extern "C" const qlx_sim_region *qlx_plat_sim_find_region(const volatile void *addr) {
  auto a = reinterpret_cast<uintptr_t>(addr);
  for (auto &s : qlx::plat::g_slots) {
    if (!__atomic_load_n(&s.live, __ATOMIC_ACQUIRE)) continue;
    auto b = reinterpret_cast<uintptr_t>(s.rec.base);
    if (a >= b && a - b < s.rec.len) return &s.rec;
  }
  return nullptr;
}
