/* handle_set.h - HandleSet, a set of record pointers that any thread may
 * ask about without a lock and without writing anything shared.
 *
 * Readers (Contains) run a sequence-lock read: they read the sequence
 * word, probe the table with relaxed atomic loads and read the sequence
 * again, retrying when a writer ran in between; they never write. Writers
 * (Insert, Erase) are serialised by the caller (one write lock) and mark
 * their change with the sequence word (odd while changing). The table is
 * open addressing with linear probing; Erase shifts later entries back, so
 * no tombstones accumulate. A table that grows is replaced, and the old
 * one is kept (never freed) so that a reader still probing it reads
 * memory that stays valid: tables double, so all of them together take at
 * most twice the largest. */
#ifndef QLX_SDF_HANDLE_SET_H
#define QLX_SDF_HANDLE_SET_H

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace sdf {

class HandleSet {
 public:
  constexpr HandleSet() = default;
  HandleSet(const HandleSet &) = delete;
  HandleSet &operator=(const HandleSet &) = delete;

  // Contains: whether |p| is in the set. Lock-free, read-only.
  bool Contains(const void *p) const noexcept {
    const auto v = reinterpret_cast<uintptr_t>(p);
    if (v == 0) return false;
    for (;;) {
      const uint64_t s1 = seq_.load(std::memory_order_acquire);
      if ((s1 & 1) != 0) {
        __builtin_ia32_pause();
        continue;
      }
      bool found = false;
      const Table *t = table_.load(std::memory_order_acquire);
      if (t != nullptr) {
        for (size_t i = Home(v, t->mask), n = 0; n <= t->mask; i = (i + 1) & t->mask, ++n) {
          const uintptr_t e = t->slot[i].load(std::memory_order_relaxed);
          if (e == v) {
            found = true;
            break;
          }
          if (e == 0) break;
        }
      }
      // Pairs with the writer's release fence after its odd store.
      std::atomic_thread_fence(std::memory_order_acquire);
      if (seq_.load(std::memory_order_relaxed) == s1) return found;
    }
  }
  // Insert: adds |p| (non-NULL, not present). false without memory.
  // Callers serialise Insert and Erase.
  bool Insert(const void *p) noexcept;
  // Erase: removes |p|; false when it was not present.
  bool Erase(const void *p) noexcept;
  size_t Size() const noexcept { return count_; }

 private:
  struct Table {
    size_t mask;
    std::atomic<uintptr_t> *slot;
  };
  static size_t Home(uintptr_t v, size_t mask) noexcept {
    // Records are heap blocks, 16-byte aligned at least: mix the higher bits.
    uint64_t h = static_cast<uint64_t>(v) >> 4;
    h *= 0x9E3779B97F4A7C15ull;
    return static_cast<size_t>(h >> 20) & mask;
  }
  bool Grow() noexcept;
  void WriteBegin() noexcept;
  void WriteEnd() noexcept;

  std::atomic<uint64_t> seq_{0};
  std::atomic<Table *> table_{nullptr};
  size_t count_ = 0;
  int tables_ = 0;
  Table *kept_[48] = {};
};

}  // namespace sdf

#endif
