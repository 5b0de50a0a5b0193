// sdf_ring_check.cpp - the sub-ring's invariants, for tests and checks.
#include "sdf/sdf_ring_internal.h"

// Walks one sub-ring's positions in three spans, free, behind the head and ahead of it, and
// returns the first broken rule as text, or nullptr when all hold. Fields are read plainly without
// the reclaim lock, so the answer is dependable only while no caller is changing the ring.
const char *sdf_ring_validate(int ri) {
  const sdf_sub_ring *r = sdf_ring_get(ri);
  if (r == nullptr) return "no such sub-ring";
  if (r->mask != SDF_RING_MASK || r->entry_size != sdf_ring_entry_size(ri)) return "constants changed";
  if (r->entries != reinterpret_cast<const char *>(r) + SDF_RING_HEADER_SIZE) return "entries moved";
  const uint64_t rec = r->reclaimed, head = r->head, tail = r->tail;
  if (rec > head || head > tail) return "reclaimed <= head <= tail broken";
  // One slot always stays unused, matching FreeSpaceAt, so 4095 outstanding passes and 4096 fails.
  if (tail - rec > SDF_RING_MASK) return "more outstanding than the ring holds";
  if (r->threshold > SDF_RING_MAX_LEVEL) return "threshold above 16";
  // With rec 10 and tail 12 this visits positions 12 to 4105, which wrap to slots 12..4095 and
  // 0..9.
  for (uint64_t pos = tail; pos < rec + SDF_RING_SLOTS; ++pos) {
    const uint32_t s = static_cast<uint32_t>(pos) & SDF_RING_MASK;
    if (r->status[s] != 0 || r->futex[s] != 0 || r->wait_start[s] != SDF_RING_NO_BATCH)
      return "a free slot is not clear";
  }
  for (uint64_t pos = rec; pos < head; ++pos) {
    const uint32_t s = static_cast<uint32_t>(pos) & SDF_RING_MASK;
    const uint32_t st = r->status[s];
    // (0 here is a batch result, not a free slot.)
    if (st == SDF_RING_SLOT_POSTED) return "a slot behind the head was never taken";
    const bool in_batch = st == SDF_RING_SLOT_RUNNING || st == SDF_RING_SLOT_LATE;
    if (in_batch != (r->wait_start[s] != SDF_RING_NO_BATCH)) return "wait_start disagrees with the state";
    // The first test keeps the unsigned subtraction from wrapping; slot 20 may name 5 as its batch
    // start, but not 4.
    if (in_batch && (r->wait_start[s] > s || s - r->wait_start[s] >= SDF_RING_MAX_LEVEL))
      return "a batch reaches past 16 slots";
  }
  for (uint64_t pos = head; pos < tail; ++pos) {
    const uint32_t st = r->status[static_cast<uint32_t>(pos) & SDF_RING_MASK];
    if (st != 0 && st != SDF_RING_SLOT_POSTED && st != SDF_RING_SLOT_ABANDONED && st != SDF_RING_SLOT_CUT &&
        st != SDF_RING_SLOT_TAKEN)
      return "a slot ahead of the head holds a batch state";
  }
  return nullptr;
}
