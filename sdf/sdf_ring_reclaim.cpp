// sdf_ring_reclaim.cpp - the reclaim scan under the reclaim lock (a word
// that names its holder, taken over from a dead one), and the learning of
// the batch level.
#include <sched.h>

#include <cstring>

#include "foundation/lock_owner.h"
#include "foundation/log.h"
#include "qlx_sdf.h"
#include "psp/psp_state.h"
#include "sdf/sdf_owner.h"
#include "sdf/sdf_pool_internal.h"
#include "sdf/sdf_ring_internal.h"
#include "sdf/sdf_settings.h"

namespace sdf::ring {
namespace {

// Owner judgements of one scan (a token is an owner word: SDF_RING_WORD_BITS
// are its user bits).
using Judge = sdf::OwnerJudge;
static_assert(SDF_RING_WORD_BITS == SDF_OWNER_USER_BITS, "ring words are owner words");

// Whether nobody can write slot |s| any more, so that it may be freed.
bool Passable(sdf_sub_ring *r, uint32_t s, Judge &judge) {
  const uint32_t st = Load(&r->status[s], __ATOMIC_ACQUIRE);
  switch (st) {
    case SDF_RING_SLOT_TAKEN:
    case SDF_RING_SLOT_ABANDONED:
      return true;
    case SDF_RING_SLOT_CUT:  // the poster gives it back, unless dead
      return judge.Gone(Load(&r->futex[s], __ATOMIC_ACQUIRE));
    case SDF_RING_SLOT_LATE:  // its leader marks it taken
    case SDF_RING_SLOT_RUNNING:
    case SDF_RING_SLOT_POSTED:
    case 0:
      return false;
    default:  // a result nobody retrieved: its poster is dead
      return judge.Gone(Load(&r->futex[s], __ATOMIC_ACQUIRE));
  }
}

// The wake-up a dead leader never gave: every request of its batch led
// from slot |w| gets SDR_EXT_TIMEOUT (a given-up one becomes taken), and
// the waiters are woken.
void FinishDeadBatch(sdf_sub_ring *r, uint32_t w) {
  QLX_LOG(QLX_LOG_WARNING, "sdf ring: batch at slot %u of dead leader 0x%x finished with a time-out\n", w,
          Load(&r->futex[w], __ATOMIC_ACQUIRE));
  for (uint32_t s = w; s < w + SDF_RING_MAX_LEVEL && s <= SDF_RING_MASK; ++s) {
    if (Load(&r->wait_start[s], __ATOMIC_ACQUIRE) != w) break;
    if (!Cas(&r->status[s], SDF_RING_SLOT_RUNNING, SDR_EXT_TIMEOUT) && Load(&r->status[s], __ATOMIC_ACQUIRE) == SDF_RING_SLOT_LATE) {
      std::memset(Entry(r, s), 0, EntrySize(r));
      __atomic_store_n(&r->status[s], SDF_RING_SLOT_TAKEN, __ATOMIC_RELEASE);
    }
    __atomic_store_n(&r->wait_start[s], SDF_RING_NO_BATCH, __ATOMIC_RELEASE);
    WakeDone(r, s);
  }
}

class ReclaimLock {
 public:
  ReclaimLock(sdf_sub_ring *r, uint32_t me) : r_(r), me_(me) {
    uint64_t free_word = 0;
    // acquire: the scan sees what the previous holder freed.
    if (__atomic_compare_exchange_n(&r->lock, &free_word, me, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
      ok_ = true;
    } else {
      Wait();
    }
    if (ok_) (void)qlx_set_lock_record(QLX_LOCK_SDF_RING, &r->lock, sdf_trace_fname, "ring_enqueue");
  }
  ~ReclaimLock() {
    uint64_t mine = me_;
    // release: the next holder sees the freed slots.
    if (ok_) (void)__atomic_compare_exchange_n(&r_->lock, &mine, 0, false, __ATOMIC_RELEASE, __ATOMIC_RELAXED);
  }
  bool ok() const { return ok_; }

 private:
  void Wait() {
    const uint64_t start = MonoMs();
    uint64_t judged = start;
    for (;;) {
      sched_yield();
      uint64_t cur = __atomic_load_n(&r_->lock, __ATOMIC_RELAXED);
      if (cur == 0 &&
          __atomic_compare_exchange_n(&r_->lock, &cur, me_, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
        ok_ = true;
        return;
      }
      const uint64_t now = MonoMs();
      if (cur != 0 && now - judged >= 100) {
        judged = now;
        if (sdf_owner_gone(static_cast<uint32_t>(cur))) {
          dump_qlx_lock_record();  // still names the dead holder
          if (__atomic_compare_exchange_n(&r_->lock, &cur, me_, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
            QLX_LOG(QLX_LOG_WARNING, "sdf ring reclaim lock taken over from dead owner 0x%x\n",
                    static_cast<unsigned>(cur));
            ok_ = true;
            return;
          }
        }
      }
      if (now - start >= sdf_timeout_ms()) {
        dump_qlx_lock_record();
        QLX_LOG(QLX_LOG_ERR, "lock timeout\n");
        return;
      }
    }
  }

  sdf_sub_ring *r_;
  uint32_t me_;
  bool ok_ = false;
};

}  // namespace
}  // namespace sdf::ring

using namespace sdf::ring;

int sdf_ring_reclaim(int ri) {
  sdf_sub_ring *r = sdf_ring_get(ri);
  const uint32_t me = OwnToken();
  if (r == nullptr || me == 0) return -1;
  ReclaimLock lock(r, me);
  if (!lock.ok()) return -1;
  Stop(SDF_RING_STOP_RECLAIM, ri, 0);
  Judge judge;
  // A head stuck on a request nobody can lead (its poster dead) is given
  // up and passed first, so that an idle ring empties.
  for (int guard = 0; guard < static_cast<int>(SDF_RING_SLOTS); ++guard) {
    const uint64_t h = __atomic_load_n(&r->head, __ATOMIC_ACQUIRE);
    if (h == __atomic_load_n(&r->tail, __ATOMIC_ACQUIRE)) break;
    const uint32_t s = static_cast<uint32_t>(h) & SDF_RING_MASK;
    const uint32_t st = Load(&r->status[s], __ATOMIC_ACQUIRE);
    if (st == SDF_RING_SLOT_POSTED && judge.Gone(Load(&r->futex[s], __ATOMIC_ACQUIRE)))
      (void)Cas(&r->status[s], SDF_RING_SLOT_POSTED, SDF_RING_SLOT_ABANDONED);
    if (!PassHead(r, h)) break;
  }
  int n = 0;
  uint64_t rec = __atomic_load_n(&r->reclaimed, __ATOMIC_ACQUIRE);
  const uint64_t head = __atomic_load_n(&r->head, __ATOMIC_ACQUIRE);
  while (rec < head) {
    const uint32_t s = static_cast<uint32_t>(rec) & SDF_RING_MASK;
    const uint32_t st = Load(&r->status[s], __ATOMIC_ACQUIRE);
    if (st == SDF_RING_SLOT_RUNNING || st == SDF_RING_SLOT_LATE) {
      const uint32_t w = Load(&r->wait_start[s], __ATOMIC_ACQUIRE);
      if (w <= SDF_RING_MASK && (Load(&r->futex[w], __ATOMIC_ACQUIRE) & SDF_RING_DONE) == 0 &&
          judge.Gone(Load(&r->futex[w], __ATOMIC_ACQUIRE)))
        FinishDeadBatch(r, w);
    }
    if (!Passable(r, s, judge)) break;
    std::memset(Entry(r, s), 0, EntrySize(r));
    __atomic_store_n(&r->futex[s], 0, __ATOMIC_RELAXED);
    __atomic_store_n(&r->wait_start[s], SDF_RING_NO_BATCH, __ATOMIC_RELAXED);
    // release: a poster that reserves the slot after the reclaimed count
    // moves past it finds it free and cleared.
    __atomic_store_n(&r->status[s], 0, __ATOMIC_RELEASE);
    ++rec;
    ++n;
    __atomic_store_n(&r->reclaimed, rec, __ATOMIC_RELEASE);
  }
  return n;
}

void try_update_ring_threshold(int ri, uint32_t amount) {
  sdf_sub_ring *r = sdf_ring_get(ri);
  if (r == nullptr) return;
  const uint64_t now = LearnMs();
  uint8_t one = 1;
  bool counted = false;
  if (__atomic_load_n(&r->first_call, __ATOMIC_RELAXED) == 1 &&
      __atomic_compare_exchange_n(&r->first_call, &one, 0, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
    __atomic_store_n(&r->last_step_ms, now, __ATOMIC_RELAXED);
    __atomic_store_n(&r->threshold, 0u, __ATOMIC_RELAXED);
    if (__atomic_load_n(&r->learning, __ATOMIC_RELAXED) == 0) return;
    __atomic_fetch_add(&r->count[0], amount, __ATOMIC_RELAXED);
    counted = true;
  }
  uint64_t last = __atomic_load_n(&r->last_step_ms, __ATOMIC_RELAXED);
  if (!counted) {
    if (__atomic_load_n(&r->learning, __ATOMIC_RELAXED) == 0) {
      // A new pass every 5 s; the compare-and-swap elects one starter.
      if (now - last >= 5000 &&
          __atomic_compare_exchange_n(&r->last_step_ms, &last, now, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
        __atomic_store_n(&r->threshold, 1u, __ATOMIC_RELAXED);
        __atomic_store_n(&r->learning, 1, __ATOMIC_RELAXED);
      }
      return;
    }
    const uint32_t th = __atomic_load_n(&r->threshold, __ATOMIC_RELAXED);
    if (th <= SDF_RING_MAX_LEVEL) __atomic_fetch_add(&r->count[th], amount, __ATOMIC_RELAXED);
  }
  // One step per 20 ms: whoever moves last_step_ms takes it, so a caller
  // killed inside a step freezes nothing.
  if (now - last < 20 ||
      !__atomic_compare_exchange_n(&r->last_step_ms, &last, now, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED))
    return;
  Stop(SDF_RING_STOP_LEARN, ri, 0);
  const uint32_t th = __atomic_load_n(&r->threshold, __ATOMIC_RELAXED) + 1;
  if (th <= SDF_RING_MAX_LEVEL) {
    __atomic_store_n(&r->threshold, th, __ATOMIC_RELAXED);
    return;
  }
  // End of the pass: the level with the most work (the lower one on a tie).
  uint32_t best = 0;
  uint64_t most = 0;
  for (uint32_t l = 1; l <= SDF_RING_MAX_LEVEL; ++l) {
    const uint64_t c = __atomic_exchange_n(&r->count[l], 0, __ATOMIC_RELAXED);
    if (c > most) {
      most = c;
      best = l;
    }
  }
  __atomic_store_n(&r->threshold, best, __ATOMIC_RELAXED);
  __atomic_store_n(&r->learning, 0, __ATOMIC_RELAXED);
}

int sdf_ring_reclaim_dead(void) {
  uint32_t busy[256];
  int nbusy = 0;
  bool complete = true;
  for (int ri = 0; ri < SDF_RING_COUNT; ++ri) {
    sdf_sub_ring *r = sdf_ring_get(ri);
    if (r == nullptr) return -1;
    (void)sdf_ring_reclaim(ri);
    // Whoever still owns a slot the ring has not passed may still be
    // written (or write) through a record: its blocks stay.
    const uint64_t tail = __atomic_load_n(&r->tail, __ATOMIC_ACQUIRE);
    const uint64_t from = __atomic_load_n(&r->reclaimed, __ATOMIC_ACQUIRE);
    for (uint64_t pos = from; pos < tail && pos - from < SDF_RING_SLOTS; ++pos) {
      const uint32_t w = Load(&r->futex[pos & SDF_RING_MASK], __ATOMIC_ACQUIRE) & ~SDF_RING_WORD_BITS;
      bool known = w == 0;
      for (int i = 0; i < nbusy && !known; ++i) known = busy[i] == w;
      if (known) continue;
      if (nbusy == 256) {
        complete = false;
        break;
      }
      busy[nbusy++] = w;
    }
  }
  void *pool = sdf::pool::Head();  // the pool this process attached (device open's or another)
  if (!complete || pool == nullptr) return 0;
  return sdf_mem_reclaim_dead(pool, busy, nbusy);
}
