// sdf_ring_ops.cpp - the ring operations: enqueue, the wait with its
// election, the leader's run and wake-up, retrieval.
//
// Memory order: a poster writes its record and then publishes the slot
// with a compare-and-swap to POSTED (release); a leader claims it with a
// compare-and-swap to RUNNING (acquire: sees the record) after storing
// the slot's wait_start (release, read by the follower after it saw
// RUNNING); the leader writes the results into the records before it
// stores the slot's result (release), which the owner reads (acquire)
// before copying the record back; the owner's copy completes before its
// TAKEN store (release), which the reclaim scan reads (acquire) before it
// frees the slot.
#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "foundation/log.h"
#include "qlx_sdf.h"
#include "sdf/sdf_owner.h"
#include "sdf/sdf_ring_internal.h"
#include "sdf/sdf_settings.h"

namespace sdf::ring {

namespace {

// A stuck head is judged (its owner dead?) at most this often.
constexpr uint64_t kJudgeEveryMs = 100;

void Wipe(sdf_sub_ring *r, uint32_t slot) {
  char *e = Entry(r, slot);
  std::memset(e, 0, EntrySize(r));
  __asm__ __volatile__("" : : "r"(e) : "memory");  // the wipe is never dropped
}

bool InBatchStates(uint32_t st) { return st == SDF_RING_SLOT_POSTED || st == SDF_RING_SLOT_RUNNING; }

}  // namespace

uint32_t OwnToken() { return sdf_owner_word(); }

bool PassHead(sdf_sub_ring *r, uint64_t h) {
  const uint32_t s = static_cast<uint32_t>(h) & SDF_RING_MASK;
  const uint32_t st = Load(&r->status[s], __ATOMIC_ACQUIRE);
  if (st != SDF_RING_SLOT_ABANDONED && st != SDF_RING_SLOT_CUT) return false;
  // acq_rel: only a leader (whose own slot is at head, never abandoned)
  // or a passer moves head, so the exchange fails only against another
  // passer of the same slot.
  if (!__atomic_compare_exchange_n(&r->head, &h, h + 1, false, __ATOMIC_SEQ_CST, __ATOMIC_ACQUIRE)) return false;
  WakeHead(r, h + 1);
  return true;
}

void WakeHead(sdf_sub_ring *r, uint64_t h) {
  if (h >= __atomic_load_n(&r->tail, __ATOMIC_SEQ_CST)) return;  // its poster finds itself at head
  uint32_t *w = &r->futex[static_cast<uint32_t>(h) & SDF_RING_MASK];
  // seq_cst, paired with the poster's naming store and its load of head:
  // either the poster's store comes later (and its load sees the head),
  // or the bit stands when it goes to sleep.
  __atomic_fetch_or(w, SDF_RING_AT_HEAD, __ATOMIC_SEQ_CST);
  (void)futex_wake(w, 1);
}

void WakeDone(sdf_sub_ring *r, uint32_t s, bool sleepers) {
  // After the slot's result (release): a waiter that sees the bit sees the result.
  __atomic_fetch_or(&r->futex[s], SDF_RING_DONE, __ATOMIC_RELEASE);
  if (sleepers) (void)futex_wake(&r->futex[s], 0x7FFFFFFFu);
}

// Gives up a stuck head slot: an unpublished reservation after T, or a
// posted request whose poster is dead. |since| is when the caller first
// saw head at |h|.
void JudgeStuckHead(sdf_sub_ring *r, uint64_t h, uint64_t since, uint64_t now) {
  if (h >= __atomic_load_n(&r->tail, __ATOMIC_ACQUIRE)) return;  // nothing reserved there
  const uint32_t s = static_cast<uint32_t>(h) & SDF_RING_MASK;
  const uint32_t st = Load(&r->status[s], __ATOMIC_ACQUIRE);
  if (st == 0 && now - since >= sdf_timeout_ms()) {
    if (Cas(&r->status[s], 0, SDF_RING_SLOT_CUT))
      QLX_LOG(QLX_LOG_WARNING, "sdf ring %u: reservation at slot %u not published in time, cut\n",
              EntrySize(r), s);
  } else if (st == SDF_RING_SLOT_POSTED) {
    const uint32_t owner = Load(&r->futex[s], __ATOMIC_ACQUIRE) & ~SDF_RING_WORD_BITS;
    if (owner != 0 && sdf_owner_gone(owner) && Cas(&r->status[s], SDF_RING_SLOT_POSTED, SDF_RING_SLOT_ABANDONED))
      QLX_LOG(QLX_LOG_WARNING, "sdf ring: request at slot %u of dead owner 0x%x given up\n", s, owner);
  }
}

int Enqueue(int ri, const void *record, uint64_t *pos_out) {
  sdf_sub_ring *r = sdf_ring_get(ri);
  if (r == nullptr) return -1;
  const uint32_t me = OwnToken();
  if (me == 0) return -1;
  // The free-space check and the reservation are one step: a
  // compare-and-swap of tail from the value the check saw, so that no
  // number of concurrent posters takes the ring below its minimum (nor
  // past a slot not yet reclaimed). acq_rel: the reserved position orders
  // after the reclaim that freed it.
  uint64_t pos = __atomic_load_n(&r->tail, __ATOMIC_ACQUIRE);
  bool reclaimed = false;
  for (;;) {
    if (FreeSpaceAt(r, pos) < SDF_RING_MIN_FREE) {
      if (reclaimed || sdf_ring_reclaim(ri) < 0) return -1;
      reclaimed = true;  // one scan per call
      pos = __atomic_load_n(&r->tail, __ATOMIC_ACQUIRE);
      continue;
    }
    if (__atomic_compare_exchange_n(&r->tail, &pos, pos + 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) break;
  }
  const uint32_t slot = static_cast<uint32_t>(pos) & SDF_RING_MASK;
  // The slot names its poster before anything else happens to it
  // (release: read by whoever judges the slot).
  __atomic_store_n(&r->futex[slot], me, __ATOMIC_SEQ_CST);
  Stop(SDF_RING_STOP_RESERVED, ri, slot);
  if (record != nullptr) std::memcpy(Entry(r, slot), record, EntrySize(r));
  // Publish (release: the record is complete). A reservation cut while
  // it was unpublished fails here: the slot is the poster's to give back.
  if (!Cas(&r->status[slot], 0, SDF_RING_SLOT_POSTED)) {
    Wipe(r, slot);
    __atomic_store_n(&r->status[slot], SDF_RING_SLOT_TAKEN, __ATOMIC_RELEASE);
    QLX_LOG(QLX_LOG_WARNING, "sdf ring: slot %u was cut before it was published; submitting directly\n", slot);
    return -1;
  }
  if (pos_out != nullptr) *pos_out = pos;
  return static_cast<int>(slot);
}

}  // namespace sdf::ring

using namespace sdf::ring;

int ring_enqueue(int r, const void *record) { return Enqueue(r, record, nullptr); }

int poll_sdf_ring(int ri, uint32_t slot, uint32_t *status) {
  sdf_sub_ring *r = sdf_ring_get(ri);
  if (r == nullptr || slot > SDF_RING_MASK) return -1;
  const uint64_t start = MonoMs();
  const uint64_t deadline = start + sdf_timeout_ms();
  uint64_t seen_head = ~uint64_t{0}, seen_since = start, judged = start;
  for (;;) {
    const uint64_t h = __atomic_load_n(&r->head, __ATOMIC_SEQ_CST);
    const uint64_t now = MonoMs();
    const bool at_head = (static_cast<uint32_t>(h) & SDF_RING_MASK) == slot;
    if (at_head) {
      // The oldest request not taken: lead when enough are posted or the
      // batch before has finished.
      const uint64_t tail = __atomic_load_n(&r->tail, __ATOMIC_ACQUIRE);
      const uint32_t th = __atomic_load_n(&r->threshold, __ATOMIC_RELAXED);
      const uint32_t prev = Load(&r->status[(slot - 1) & SDF_RING_MASK], __ATOMIC_ACQUIRE);
      if (tail - h >= th || !InBatchStates(prev)) return 0;
      if (now - judged >= kJudgeEveryMs) {
        // A batch before that no leader will ever finish does not hold
        // the ring up.
        judged = now;
        const uint32_t w = Load(&r->wait_start[(slot - 1) & SDF_RING_MASK], __ATOMIC_ACQUIRE);
        if (w <= SDF_RING_MASK && sdf_owner_gone(Load(&r->futex[w], __ATOMIC_ACQUIRE))) return 0;
      }
    } else if (!PassHead(r, h)) {
      if (h != seen_head) {
        seen_head = h;
        seen_since = now;
      } else if (now - judged >= kJudgeEveryMs) {
        judged = now;
        JudgeStuckHead(r, h, seen_since, now);
      }
    }
    const uint32_t st = Load(&r->status[slot], __ATOMIC_ACQUIRE);
    if (!InBatchStates(st)) {
      if (status != nullptr) *status = st;
      return 1;
    }
    if (now >= deadline) break;
    if (at_head && st == SDF_RING_SLOT_POSTED) {
      sched_yield();  // the head waiter polls
      continue;
    }
    // Asleep on the slot's own word until its results are in or it comes
    // to the head; a little at a time while not in a batch, so that a
    // stuck head is still judged.
    const uint32_t v = Load(&r->futex[slot], __ATOMIC_SEQ_CST);
    if ((v & SDF_RING_DONE) != 0 || ((v & SDF_RING_AT_HEAD) != 0 && st == SDF_RING_SLOT_POSTED)) {
      sched_yield();
      continue;
    }
    const uint64_t until = st == SDF_RING_SLOT_RUNNING ? deadline : std::min(deadline, now + kJudgeEveryMs);
    if (FutexWaitMono(&r->futex[slot], v, until) != 0 && errno != EAGAIN && errno != EINTR && errno != ETIMEDOUT)
      QLX_LOG(QLX_LOG_ERR, "futex_wait: %s\n", std::strerror(errno));
  }
  // Time-out: give the request up. Not yet in a batch: never run;
  // in a batch: the leader marks it taken when it is done.
  if (Cas(&r->status[slot], SDF_RING_SLOT_POSTED, SDF_RING_SLOT_ABANDONED) ||
      Cas(&r->status[slot], SDF_RING_SLOT_RUNNING, SDF_RING_SLOT_LATE)) {
    QLX_LOG(QLX_LOG_ERR, "sdf ring: request at slot %u timed out\n", slot);
    return -1;
  }
  if (status != nullptr) *status = Load(&r->status[slot], __ATOMIC_ACQUIRE);  // the result came in meanwhile
  return 1;
}

uint32_t get_reqs_and_update_wait_head(int ri, void **first, uint32_t slot) {
  sdf_sub_ring *r = sdf_ring_get(ri);
  if (r == nullptr || slot > SDF_RING_MASK) return 0;
  const uint64_t h = __atomic_load_n(&r->head, __ATOMIC_ACQUIRE);
  const uint64_t tail = __atomic_load_n(&r->tail, __ATOMIC_ACQUIRE);
  uint32_t n = __atomic_load_n(&r->threshold, __ATOMIC_RELAXED);
  if (n > SDF_RING_MAX_LEVEL) n = SDF_RING_MAX_LEVEL;
  if (tail - h < n) n = static_cast<uint32_t>(tail - h);
  if (n == 0) n = 1;
  if (slot + n > SDF_RING_MASK + 1) n = SDF_RING_MASK + 1 - slot;  // a run never wraps
  if (first != nullptr) *first = Entry(r, slot);
  const sdf_ring_check_fn check = RingChecker(ri);
  const uint64_t deadline = MonoMs() + sdf_timeout_ms();
  uint32_t k = 0;
  uint64_t passed = 0;  // a refused record at the run's end, passed with it
  for (; k < n; ++k) {
    const uint32_t s = slot + k;
    uint32_t st = Load(&r->status[s], __ATOMIC_ACQUIRE);
    // A poster that reserved the slot may still be copying its record.
    while (st == 0 && MonoMs() < deadline) {
      sched_yield();
      st = Load(&r->status[s], __ATOMIC_ACQUIRE);
    }
    if (st == 0 && Cas(&r->status[s], 0, SDF_RING_SLOT_CUT)) {
      QLX_LOG(QLX_LOG_WARNING, "sdf ring: reservation at slot %u not published in time, cut\n", s);
      break;
    }
    if (st != SDF_RING_SLOT_POSTED) break;
    __atomic_store_n(&r->wait_start[s], slot, __ATOMIC_RELEASE);
    if (!Cas(&r->status[s], SDF_RING_SLOT_POSTED, SDF_RING_SLOT_RUNNING)) {
      __atomic_store_n(&r->wait_start[s], SDF_RING_NO_BATCH, __ATOMIC_RELEASE);
      break;  // given up by its owner just now
    }
    // Another process's record may point anywhere in this one: it runs
    // only when its pointers and lengths lie in the pool.
    if (k > 0 && check != nullptr && check(Entry(r, s)) != 0) {
      const uint32_t bad = static_cast<uint32_t>(-22);
      std::memcpy(Entry(r, s), &bad, sizeof bad);
      __atomic_store_n(&r->wait_start[s], SDF_RING_NO_BATCH, __ATOMIC_RELEASE);
      __atomic_store_n(&r->status[s], bad, __ATOMIC_RELEASE);
      WakeDone(r, s);
      QLX_LOG(QLX_LOG_ERR, "sdf ring: record at slot %u points outside the pool, refused\n", s);
      passed = 1;
      break;
    }
  }
  if (k == 0) k = 1;  // the leader's own record (checked before it was posted)
  // The claims above are visible to whoever sees the new head (seq_cst:
  // see WakeHead).
  __atomic_store_n(&r->head, h + k + passed, __ATOMIC_SEQ_CST);
  WakeHead(r, h + k + passed);
  return k;
}

void wakeup_ring(int ri, uint32_t slot, uint32_t n, int result) {
  sdf_sub_ring *r = sdf_ring_get(ri);
  if (r == nullptr || slot > SDF_RING_MASK) return;
  uint32_t res = static_cast<uint32_t>(result);
  if (res >= SDF_RING_SLOT_POSTED && res <= SDF_RING_SLOT_CUT) res = SDR_UNKNOWERR;  // never a slot state
  for (uint32_t k = 0; k < n; ++k) {
    const uint32_t s = (slot + k) & SDF_RING_MASK;
    if (!Cas(&r->status[s], SDF_RING_SLOT_RUNNING, res)) {
      // Its owner gave up (LATE): nobody retrieves it.
      Wipe(r, s);
      __atomic_store_n(&r->status[s], SDF_RING_SLOT_TAKEN, __ATOMIC_RELEASE);
    }
    __atomic_store_n(&r->wait_start[s], SDF_RING_NO_BATCH, __ATOMIC_RELEASE);
    // The leader's own slot too (the batch's word); only a slot's poster
    // sleeps on its word, so nobody sleeps on the leader's.
    WakeDone(r, s, k != 0);
  }
}

void retrieve_response(int ri, uint32_t slot, void *dest) {
  sdf_sub_ring *r = sdf_ring_get(ri);
  if (r == nullptr || slot > SDF_RING_MASK) return;
  if (dest != nullptr) std::memcpy(dest, Entry(r, slot), EntrySize(r));
  Wipe(r, slot);  // records hold authorisation codes
  __atomic_store_n(&r->status[slot], SDF_RING_SLOT_TAKEN, __ATOMIC_RELEASE);
}

uint32_t sdf_ring_free_space(int ri) {
  const sdf_sub_ring *r = sdf_ring_get(ri);
  return r == nullptr ? 0 : FreeSpace(r);
}
