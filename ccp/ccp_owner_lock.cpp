// ccp_owner_lock.cpp - bounded owner words with dead-holder take-over, and
// the judgement of owner ids that the queue-word sweeps share.
#include "ccp/ccp_owner_lock.h"

#include <errno.h>
#include <time.h>

#include "ccp/ccp_queue_pool.h"
#include "foundation/log.h"
#include "foundation/process_id.h"

namespace {

constexpr uint64_t kJudgeNs = 100000000ull;  // ask about the holder every 100 ms
constexpr uint64_t kSpinNs = 1000000ull;     // spin 1 ms, then sleep between tries
constexpr long kNapNs = 50000;

uint64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

void Nap() {
  timespec ts = {0, kNapNs};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// The bitmap can judge owners: it exists and ids come from it.
bool Judgeable() {
  const int mode = get_ccp_vfio_mode_type != nullptr ? get_ccp_vfio_mode_type() : 0;
  qlx_gid_bitmap *bm = __atomic_load_n(&g_qlx_gid_bitmap, __ATOMIC_ACQUIRE);
  return bm != nullptr && bm->map != nullptr && mode != 1;
}

}  // namespace

extern "C" {

int ccp_owner_gone(uint32_t owner) {
  const uint32_t o = owner & ~1u;
  if (o == 0 || !Judgeable()) return 0;
  const int pos = ccp_owner_bit_pos(o);
  if (pos < 0) return 1;  // no process id has this form
  const uint64_t w = __atomic_load_n(&g_qlx_gid_bitmap->map[pos / 64], __ATOMIC_ACQUIRE);
  if (((w >> (pos % 64)) & 1u) != 0) return 0;
  // A clear bit is not proof: a walk may have cleared the bit of a process
  // that was taking its id (bit first, then the record's lock). The record
  // lock proves a live owner; judging it dead would hand the queue it
  // holds (and is waiting on) to another process, which resets its ring.
  if (pos >= QLX_GID_MAX_IDS) return 1;  // another form: no record to ask
  const int held = qlx_g_id_record_held(g_qlx_gid_bitmap, static_cast<int>(o));
  if (held == 1)
    QLX_LOG(QLX_LOG_INFO, "owner 0x%x: bit clear but its record is locked, a live owner\n", o);
  return held == 0 ? 1 : 0;
}

void ccp_owner_sweep_ids(void) {
  if (Judgeable()) qlx_g_ids_lock_state_walk(g_qlx_gid_bitmap);
}

int ccp_owner_lock_take(int32_t *word, const char *what, uint64_t bound_ns) {
  return ccp_owner_lock_take_over(word, what, bound_ns, nullptr);
}

int ccp_owner_lock_take_over(int32_t *word, const char *what, uint64_t bound_ns, int32_t *dead) {
  if (dead != nullptr) *dead = 0;
  const int32_t me = __atomic_load_n(&g_id, __ATOMIC_RELAXED);
  if (word == nullptr || !ccp_owner_id_valid(me)) {
    QLX_LOG(QLX_LOG_ERR, "%s: cannot be taken without an owner id (0x%x)\n", what,
            static_cast<unsigned>(me));
    return -22;
  }
  // The uncontended take reads no clock.
  int32_t free_word = 0;
  if (__atomic_compare_exchange_n(word, &free_word, me, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) return 0;
  const uint64_t t0 = NowNs();
  uint64_t next_judge = t0 + kJudgeNs, next_log = t0 + CCP_WAIT_LOG_NS;
  for (uint32_t n = 0;; ++n) {
    int32_t seen = 0;
    if (__atomic_compare_exchange_n(word, &seen, me, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) return 0;
    // 1 is no owner id: a block initialised as a glibc spin lock (x86
    // marks it unlocked with 1) still reads as free.
    if (seen == 1 &&
        __atomic_compare_exchange_n(word, &seen, me, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
      return 0;
    if ((n & 63u) != 0) {
      __builtin_ia32_pause();
      continue;
    }
    const uint64_t now = NowNs();
    if (now >= next_judge && seen != me) {
      next_judge = now + kJudgeNs;
      ccp_owner_sweep_ids();
      int32_t exp = seen;
      if (ccp_owner_gone(static_cast<uint32_t>(seen)) &&
          __atomic_compare_exchange_n(word, &exp, me, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
        QLX_LOG(QLX_LOG_WARNING, "%s: taken over from dead owner 0x%x\n", what, static_cast<unsigned>(seen));
        if (dead != nullptr) *dead = seen;
        return 0;
      }
    }
    if (now - t0 >= bound_ns) {
      QLX_LOG(QLX_LOG_ERR, "%s: held by 0x%x for %llu ms, giving up\n", what, static_cast<unsigned>(seen),
              static_cast<unsigned long long>((now - t0) / 1000000ull));
      return -110;
    }
    if (now >= next_log) {
      next_log = now + CCP_WAIT_LOG_NS;
      QLX_LOG(QLX_LOG_WARNING, "%s: waiting for owner 0x%x for %llu ms\n", what, static_cast<unsigned>(seen),
              static_cast<unsigned long long>((now - t0) / 1000000ull));
    }
    if (now - t0 >= kSpinNs) Nap();
  }
}

void ccp_owner_lock_give(int32_t *word, const char *what) {
  if (word == nullptr) return;
  // Only the holder changes a held word: a load tells whether it is ours,
  // and a release store gives it back.
  const int32_t me = __atomic_load_n(&g_id, __ATOMIC_RELAXED);
  const int32_t seen = __atomic_load_n(word, __ATOMIC_RELAXED);
  if (seen != me) {
    QLX_LOG(QLX_LOG_ERR, "%s: given back while held by 0x%x\n", what, static_cast<unsigned>(seen));
    return;
  }
  __atomic_store_n(word, 0, __ATOMIC_RELEASE);
}

}  // extern "C"
