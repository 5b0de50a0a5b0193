/* sdf_ring_internal.h - what the ring's files share: clocks, stop points,
 * owner tokens and the word helpers. */
#ifndef QLX_SDF_SDF_RING_INTERNAL_H
#define QLX_SDF_SDF_RING_INTERNAL_H

#include <stdint.h>
#include <time.h>

#include "sdf/sdf_ring.h"
#include "sdf/sdf_ring_testing.h"

namespace sdf::ring {

inline uint64_t MonoMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// The learning clock: the test's when it set one.
inline uint64_t LearnMs() {
  uint64_t (*f)() = __atomic_load_n(&sdf_ring_test_clock, __ATOMIC_ACQUIRE);
  return f != nullptr ? f() : MonoMs();
}

inline void Stop(int point, int r, uint32_t slot) {
  void (*f)(int, int, uint32_t) = __atomic_load_n(&sdf_ring_test_stop, __ATOMIC_ACQUIRE);
  if (f != nullptr) f(point, r, slot);
}

inline uint32_t Load(const uint32_t *w, int order) { return __atomic_load_n(w, order); }
inline bool Cas(uint32_t *w, uint32_t from, uint32_t to) {
  // acq_rel: a state change publishes what the changer wrote before it
  // (a record, a result) and sees what the previous changer wrote.
  return __atomic_compare_exchange_n(w, &from, to, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

// Free slots when |tail| requests were posted (the mask is this build's,
// never read from the shared object).
inline uint32_t FreeSpaceAt(const sdf_sub_ring *r, uint64_t tail) {
  const uint64_t rec = __atomic_load_n(&r->reclaimed, __ATOMIC_ACQUIRE);
  return static_cast<uint32_t>(rec + SDF_RING_MASK - tail);
}
inline uint32_t FreeSpace(const sdf_sub_ring *r) {
  return FreeSpaceAt(r, __atomic_load_n(&r->tail, __ATOMIC_ACQUIRE));
}

// EntrySize: the record size of sub-ring |r|, read from the object once
// at attach and checked against this build's (never re-read from shared
// memory, where another process could change it); 0 for no sub-ring.
uint32_t EntrySize(const sdf_sub_ring *r);

inline char *Entry(sdf_sub_ring *r, uint32_t slot) {
  return reinterpret_cast<char *>(r) + SDF_RING_HEADER_SIZE +
         static_cast<uint64_t>(slot & SDF_RING_MASK) * EntrySize(r);
}

// Futex sleep until the absolute monotonic |deadline_ms|; the system
// call's result (-1 with errno ETIMEDOUT at the deadline).
long FutexWaitMono(uint32_t *word, uint32_t expected, uint64_t deadline_ms);

// OwnToken: this process's owner token, taking its process id first when
// it has none; 0 when none can be had.
uint32_t OwnToken();
// Enqueue: ring_enqueue that also gives the reserved position.
int Enqueue(int r, const void *record, uint64_t *pos_out);
// PassHead: moves head past a given-up slot at |h|; false when there is
// none there (or another caller passed it first).
bool PassHead(sdf_sub_ring *r, uint64_t h);
// WakeHead: tells the poster at position |h| (when there is one) that its
// slot came to the head. WakeDone: tells the poster of slot |s| that its
// results are in; without |sleepers| the bit alone (the caller is the
// poster, so nobody sleeps on the word).
void WakeHead(sdf_sub_ring *r, uint64_t h);
void WakeDone(sdf_sub_ring *r, uint32_t s, bool sleepers = true);
// JudgeStuckHead: gives up the head slot when nobody can ever publish or
// lead it (an unpublished reservation after T, a dead poster's request).
void JudgeStuckHead(sdf_sub_ring *r, uint64_t h, uint64_t since, uint64_t now);
// RingChecker: the checker this process registered for sub-ring |r|.
sdf_ring_check_fn RingChecker(int r);

}  // namespace sdf::ring

#endif
