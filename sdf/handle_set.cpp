// handle_set.cpp - the lock-free pointer set of the SDF registries.
#include "sdf/handle_set.h"

#include <cstdlib>
#include <new>

namespace sdf {

namespace {
constexpr size_t kFirstCap = 64;
}

// Seqlock pairing: the odd store and the release fence come before the
// slot stores; a reader's acquire fence after its slot loads, then its
// second sequence load, sees the odd (or a later) value whenever it may
// have seen a slot store of this change.
void HandleSet::WriteBegin() noexcept {
  seq_.store(seq_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
}

void HandleSet::WriteEnd() noexcept {
  // Release: a reader that reads this even value sees every slot store.
  seq_.store(seq_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

bool HandleSet::Grow() noexcept {
  Table *old = table_.load(std::memory_order_relaxed);
  if (tables_ >= static_cast<int>(sizeof kept_ / sizeof kept_[0])) return false;
  const size_t cap = old == nullptr ? kFirstCap : (old->mask + 1) * 2;
  auto *t = static_cast<Table *>(std::malloc(sizeof(Table)));
  auto *slots = static_cast<std::atomic<uintptr_t> *>(std::calloc(cap, sizeof(std::atomic<uintptr_t>)));
  if (t == nullptr || slots == nullptr) {
    std::free(t);
    std::free(slots);
    return false;
  }
  for (size_t i = 0; i < cap; ++i) new (&slots[i]) std::atomic<uintptr_t>(0);
  t->mask = cap - 1;
  t->slot = slots;
  if (old != nullptr) {
    for (size_t i = 0; i <= old->mask; ++i) {
      const uintptr_t e = old->slot[i].load(std::memory_order_relaxed);
      if (e == 0) continue;
      size_t j = Home(e, t->mask);
      while (slots[j].load(std::memory_order_relaxed) != 0) j = (j + 1) & t->mask;
      slots[j].store(e, std::memory_order_relaxed);
    }
  }
  // Release: a reader that loads the new table sees its filled slots. The
  // old table stays readable for readers still probing it.
  table_.store(t, std::memory_order_release);
  kept_[tables_++] = t;
  return true;
}

bool HandleSet::Insert(const void *p) noexcept {
  const auto v = reinterpret_cast<uintptr_t>(p);
  if (v == 0) return false;
  Table *t = table_.load(std::memory_order_relaxed);
  if (t == nullptr || (count_ + 1) * 2 > t->mask + 1) {
    if (!Grow()) return false;
    t = table_.load(std::memory_order_relaxed);
  }
  size_t i = Home(v, t->mask);
  while (t->slot[i].load(std::memory_order_relaxed) != 0) i = (i + 1) & t->mask;
  WriteBegin();
  t->slot[i].store(v, std::memory_order_relaxed);
  WriteEnd();
  ++count_;
  return true;
}

bool HandleSet::Erase(const void *p) noexcept {
  const auto v = reinterpret_cast<uintptr_t>(p);
  Table *t = table_.load(std::memory_order_relaxed);
  if (t == nullptr || v == 0) return false;
  size_t i = Home(v, t->mask);
  for (;;) {
    const uintptr_t e = t->slot[i].load(std::memory_order_relaxed);
    if (e == 0) return false;
    if (e == v) break;
    i = (i + 1) & t->mask;
  }
  WriteBegin();
  // Shift back every later entry of the run whose home does not lie in
  // (i, j], so every entry stays reachable from its home.
  size_t j = i;
  for (;;) {
    j = (j + 1) & t->mask;
    const uintptr_t e = t->slot[j].load(std::memory_order_relaxed);
    if (e == 0) break;
    const size_t h = Home(e, t->mask);
    const bool stays = i <= j ? (i < h && h <= j) : (i < h || h <= j);
    if (stays) continue;
    t->slot[i].store(e, std::memory_order_relaxed);
    i = j;
  }
  t->slot[i].store(0, std::memory_order_relaxed);
  WriteEnd();
  --count_;
  return true;
}

}  // namespace sdf
