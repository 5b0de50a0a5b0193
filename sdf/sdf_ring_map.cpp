// sdf_ring_map.cpp - creating and attaching "sdf_ring_shared": the
// election of the one initialiser and the fixed mapping; the sub-rings'
// places; owner tokens; the shared futexes.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "platform/fixed_addr.h"
#include "sdf/sdf_ring_internal.h"
#include "sdf/sdf_shm_attach.h"

void *sdf_cmd_ring = nullptr;
void (*sdf_ring_test_stop)(int, int, uint32_t) = nullptr;
uint64_t (*sdf_ring_test_clock)(void) = nullptr;

namespace sdf::ring {
namespace {

constexpr uint32_t kEntrySize[SDF_RING_COUNT] = {64, 64, 88, 100, 116};
constexpr uint32_t kOffset[SDF_RING_COUNT] = {0, 311512, 623024, 1032840, 1491808};
static_assert(kOffset[4] + SDF_RING_HEADER_SIZE + SDF_RING_SLOTS * 116 == SDF_RING_SHM_SIZE, "object size");

int g_fd = -1;  // the object's descriptor, holding this process's read lock
// The sub-rings' record sizes as the object held them at attach (checked
// against kEntrySize); set before sdf_cmd_ring is published.
uint32_t g_entry_size[SDF_RING_COUNT] = {};

void Initialise(char *base) {
  std::memset(base, 0, SDF_RING_SHM_SIZE);
  const uint64_t now = MonoMs();
  for (int i = 0; i < SDF_RING_COUNT; ++i) {
    auto *r = reinterpret_cast<sdf_sub_ring *>(base + kOffset[i]);
    r->mask = SDF_RING_MASK;
    r->entry_size = kEntrySize[i];
    r->entries = base + kOffset[i] + SDF_RING_HEADER_SIZE;
    r->last_step_ms = now;
    r->threshold = 1;
    r->learning = 1;
    r->first_call = 1;
    for (uint32_t s = 0; s < SDF_RING_SLOTS; ++s) r->wait_start[s] = SDF_RING_NO_BATCH;
  }
}

// The object is ours when every sub-ring's constants are the ones this
// build writes (an initialiser that failed leaves zeros).
bool Prepared(const char *base) {
  for (int i = 0; i < SDF_RING_COUNT; ++i) {
    const auto *r = reinterpret_cast<const sdf_sub_ring *>(base + kOffset[i]);
    if (r->mask != SDF_RING_MASK || r->entry_size != kEntrySize[i] ||
        r->entries != base + kOffset[i] + SDF_RING_HEADER_SIZE)
      return false;
  }
  return true;
}

void InitialiseArgs(void *base, void *) { Initialise(static_cast<char *>(base)); }
bool PreparedArgs(const void *base, void *) { return Prepared(static_cast<const char *>(base)); }
void StopAt(int point) {
  if (point == SDF_SHM_STOP_ELECTED) Stop(SDF_RING_STOP_INIT_ELECTED, -1, 0);
}

void *Create() {
  return sdf_shm_attach(SDF_RING_NAME, SDF_RING_SHM_SIZE, QLX_VA_SDF_RING, InitialiseArgs, PreparedArgs, nullptr,
                        StopAt, &g_fd);
}

}  // namespace

uint32_t EntrySize(const sdf_sub_ring *r) {
  const char *base = static_cast<const char *>(__atomic_load_n(&sdf_cmd_ring, __ATOMIC_ACQUIRE));
  const char *c = reinterpret_cast<const char *>(r);
  for (int i = 0; i < SDF_RING_COUNT; ++i)
    if (base != nullptr && c == base + kOffset[i]) return g_entry_size[i];
  return 0;
}

long FutexWaitMono(uint32_t *word, uint32_t expected, uint64_t deadline_ms) {
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(deadline_ms / 1000u);
  ts.tv_nsec = static_cast<long>(deadline_ms % 1000u) * 1000000L;
  // Shared (no FUTEX_PRIVATE_FLAG): the word is in memory of several
  // processes. Without FUTEX_CLOCK_REALTIME the bitset wait's absolute
  // time is on the monotonic clock.
  return syscall(SYS_futex, word, FUTEX_WAIT_BITSET, expected, &ts, nullptr, FUTEX_BITSET_MATCH_ANY);
}

}  // namespace sdf::ring

using namespace sdf::ring;

uint32_t sdf_ring_offset(int r) { return r >= 0 && r < SDF_RING_COUNT ? kOffset[r] : 0; }
uint32_t sdf_ring_entry_size(int r) { return r >= 0 && r < SDF_RING_COUNT ? kEntrySize[r] : 0; }

void *sdf_ring_create(void) {
  void *cur = __atomic_load_n(&sdf_cmd_ring, __ATOMIC_ACQUIRE);
  if (cur != nullptr) return cur;
  static std::mutex mu;
  std::lock_guard<std::mutex> guard(mu);
  cur = __atomic_load_n(&sdf_cmd_ring, __ATOMIC_ACQUIRE);
  if (cur != nullptr) return cur;
  void *m = Create();
  if (m != nullptr) {
    // Each record size once, bounded by this build's: the object's
    // constants were checked at attach (Prepared), and are read no more.
    for (int i = 0; i < SDF_RING_COUNT; ++i) {
      const uint32_t e = reinterpret_cast<const sdf_sub_ring *>(static_cast<char *>(m) + kOffset[i])->entry_size;
      g_entry_size[i] = e == kEntrySize[i] ? e : kEntrySize[i];
    }
  }
  // Release: a thread that sees the pointer sees the attached object.
  if (m != nullptr) {
    __atomic_store_n(&sdf_cmd_ring, m, __ATOMIC_RELEASE);
    (void)sdf_ring_reclaim_dead();  // what processes that died left
  }
  return m;
}

sdf_sub_ring *sdf_ring_get(int r) {
  char *base = static_cast<char *>(__atomic_load_n(&sdf_cmd_ring, __ATOMIC_ACQUIRE));
  if (base == nullptr || r < 0 || r >= SDF_RING_COUNT) return nullptr;
  return reinterpret_cast<sdf_sub_ring *>(base + kOffset[r]);
}

long futex_wait(uint32_t *word, uint32_t expected, const struct timespec *deadline) {
  return syscall(SYS_futex, word, FUTEX_WAIT_BITSET | FUTEX_CLOCK_REALTIME, expected, deadline, nullptr,
                 FUTEX_BITSET_MATCH_ANY);
}

long futex_wake(uint32_t *word, uint32_t n) {
  return syscall(SYS_futex, word, FUTEX_WAKE, n > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(n), nullptr,
                 nullptr, 0);
}
