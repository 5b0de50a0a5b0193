// psp_guard.cpp - robust guards in front of the PSP's cross-process lock
// words, and the recovery of a guard whose owner died.
#include "psp/psp_guard.h"

#include <errno.h>
#include <string.h>
#include <time.h>

#include "foundation/lock_owner.h"
#include "foundation/log.h"
#include "psp/psp_pause.h"

namespace {

// Guards this thread holds, one bit each.
thread_local uint32_t t_held = 0;

constexpr uint64_t kReportEveryMs = 5000;

uint64_t NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

psp_guards *Guards() {
  psp_config *c = g_psp_config;
  if (c == nullptr) return nullptr;
  auto *g = reinterpret_cast<psp_guards *>(reinterpret_cast<uint8_t *>(c) + PSP_GUARDS_OFFSET);
  // Acquire: pairs with the release store of psp_guards_init, after which
  // the mutexes are initialised.
  return __atomic_load_n(&g->magic, __ATOMIC_ACQUIRE) == PSP_GUARDS_MAGIC ? g : nullptr;
}

void FreeWord(uint64_t *w) {
  if (w != nullptr) __atomic_store_n(w, 0, __ATOMIC_RELEASE);
}

// Repair: the state guard |id| protects, left by an owner that died while
// it held the word; then the word is free. Runs with the guard held.
void Repair(int id) {
  psp_config *c = g_psp_config;
  switch (id) {
    case PSP_GUARD_CMD:
      if (__atomic_load_n(&Guards()->guard[id].busy, __ATOMIC_ACQUIRE) != 0) psp_mailbox_recover();
      psp_guard_mailbox_busy(0);
      if (p_user_locked != nullptr) __atomic_store_n(p_user_locked, 0, __ATOMIC_RELEASE);
      FreeWord(g_psp_cmd_mutex);
      break;
    case PSP_GUARD_QUEUE:
      psp_ring_recover_queues();
      FreeWord(&c->queue_mutex);
      break;
    case PSP_GUARD_EXIT:
      // The exit sequence reads the ring's state from the device again
      // and finishes what the dead holder left: nothing to repair.
      FreeWord(&c->rb_exit_mutex);
      break;
    case PSP_GUARD_HEAP:
      psp_heap_recover(&c->heap);
      FreeWord(&c->heap.mutex);
      break;
    case PSP_GUARD_GLOBAL_HEAP:
      psp_heap_recover(&c->global_heap);
      FreeWord(&c->global_heap.mutex);
      break;
    case PSP_GUARD_ZOR_INIT: {
      // The start the dead owner ran did not finish: 3 (the service had
      // been started before) goes back to 1, 2 to 0.
      uint32_t v = 3;
      if (!__atomic_compare_exchange_n(&c->zor_init_state, &v, 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        v = 2;
        __atomic_compare_exchange_n(&c->zor_init_state, &v, 0, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
      }
      __atomic_store_n(&c->zor_init_pid, 0, __ATOMIC_RELEASE);
      break;
    }
    default:
      break;
  }
}

// FinishGiving: the dead owner was giving the word back, its work under
// the word done: the word is freed when it was not yet. Runs with the
// guard held. No word but the command word is ever taken without its
// guard, so a taken word is the dead owner's; the command word (which
// the driver's own holders also take) is the dead owner's while
// user_locked, cleared right after the word is freed, is still set. The
// key-management start's giving back changes the state itself: it is
// handed back as when the start did not finish (the next taker runs it
// again).
void FinishGiving(int id) {
  psp_config *c = g_psp_config;
  switch (id) {
    case PSP_GUARD_CMD:
      if (p_user_locked != nullptr && __atomic_load_n(p_user_locked, __ATOMIC_ACQUIRE) != 0) {
        FreeWord(g_psp_cmd_mutex);
        __atomic_store_n(p_user_locked, 0, __ATOMIC_RELEASE);
      }
      break;
    case PSP_GUARD_QUEUE:
      FreeWord(&c->queue_mutex);
      break;
    case PSP_GUARD_EXIT:
      FreeWord(&c->rb_exit_mutex);
      break;
    case PSP_GUARD_HEAP:
      FreeWord(&c->heap.mutex);
      break;
    case PSP_GUARD_GLOBAL_HEAP:
      FreeWord(&c->global_heap.mutex);
      break;
    case PSP_GUARD_ZOR_INIT:
      Repair(id);
      break;
    default:
      break;
  }
}

const char *Name(int id) {
  static const char *const kNames[PSP_GUARD_COUNT] = {"psp command", "ring queue", "ring exit",
                                                       "heap",        "permanent heap", "key-management start"};
  return id >= 0 && id < PSP_GUARD_COUNT ? kNames[id] : "?";
}

// TryOnce: 1 taken (recovered when its owner had died), 0 busy, -1 broken.
int TryOnce(psp_guards *gs, int id) {
  psp_guard *g = &gs->guard[id];
  const int rc = pthread_mutex_trylock(&g->mutex);
  if (rc == 0) return 1;
  if (rc == EBUSY) return 0;
  if (rc == EOWNERDEAD) {
    const uint32_t held = __atomic_load_n(&g->word_held, __ATOMIC_ACQUIRE);
    QLX_LOG(QLX_LOG_WARNING, "%s lock: its holder died%s\n", Name(id),
            held == PSP_GUARD_WORD_HELD     ? " holding it, recovering"
            : held == PSP_GUARD_WORD_GIVING ? " giving it back, finishing that"
                                            : "");
    if (held == PSP_GUARD_WORD_GIVING)
      FinishGiving(id);
    else if (held != PSP_GUARD_WORD_NONE)
      Repair(id);
    __atomic_store_n(&g->word_held, PSP_GUARD_WORD_NONE, __ATOMIC_RELEASE);
    (void)pthread_mutex_consistent(&g->mutex);
    return 1;
  }
  QLX_LOG(QLX_LOG_ERR, "%s lock guard: %s\n", Name(id), strerror(rc));
  return -1;
}

}  // namespace

extern "C" {

int psp_guards_init(void) {
  psp_config *c = g_psp_config;
  if (c == nullptr) return -1;
  auto *gs = reinterpret_cast<psp_guards *>(reinterpret_cast<uint8_t *>(c) + PSP_GUARDS_OFFSET);
  __atomic_store_n(&gs->magic, 0, __ATOMIC_RELEASE);
  pthread_mutexattr_t a;
  if (pthread_mutexattr_init(&a) != 0) return -1;
  int rc = pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
  if (rc == 0) rc = pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
  for (int i = 0; rc == 0 && i < PSP_GUARD_COUNT; ++i) {
    memset(&gs->guard[i], 0, sizeof gs->guard[i]);
    rc = pthread_mutex_init(&gs->guard[i].mutex, &a);
  }
  pthread_mutexattr_destroy(&a);
  if (rc != 0) {
    QLX_LOG(QLX_LOG_ERR, "psp lock guards not made: %s\n", strerror(rc));
    return -1;
  }
  t_held = 0;
  __atomic_store_n(&gs->magic, PSP_GUARDS_MAGIC, __ATOMIC_RELEASE);
  return 0;
}

int psp_guard_of(const void *word) {
  psp_config *c = g_psp_config;
  if (word == nullptr || Guards() == nullptr) return -1;
  if (word == g_psp_cmd_mutex) return PSP_GUARD_CMD;
  if (word == &c->queue_mutex) return PSP_GUARD_QUEUE;
  if (word == &c->rb_exit_mutex) return PSP_GUARD_EXIT;
  if (word == &c->heap.mutex) return PSP_GUARD_HEAP;
  if (word == &c->global_heap.mutex) return PSP_GUARD_GLOBAL_HEAP;
  if (word == &c->zor_init_state) return PSP_GUARD_ZOR_INIT;
  return -1;
}

int psp_guard_take(int id, uint64_t timeout_ms) {
  psp_guards *gs = Guards();
  if (gs == nullptr || id < 0 || id >= PSP_GUARD_COUNT) return 0;
  int r = TryOnce(gs, id);
  if (r == 0 && timeout_ms != 0) {
    const uint64_t start = NowMs();
    uint64_t next_report = start + kReportEveryMs;
    PspPause pause;
    while (r == 0) {
      pause.Pause();
      r = TryOnce(gs, id);
      if (r != 0) break;
      const uint64_t now = NowMs();
      if (now > start + timeout_ms) {
        QLX_LOG(QLX_LOG_ERR, "%s lock not obtained in %llu ms\n", Name(id), static_cast<unsigned long long>(timeout_ms));
        dump_qlx_lock_record();
        return 0;
      }
      if (now >= next_report) {
        QLX_LOG(QLX_LOG_WARNING, "waiting %llu ms for the %s lock\n", static_cast<unsigned long long>(now - start),
                Name(id));
        next_report = now + kReportEveryMs;
      }
    }
  }
  if (r != 1) return 0;
  t_held |= 1u << id;
  return 1;
}

void psp_guard_set_held(int id, int held) {
  psp_guards *gs = Guards();
  if (gs == nullptr || !psp_guard_held_here(id)) return;
  const uint32_t v = held == PSP_GUARD_WORD_GIVING ? PSP_GUARD_WORD_GIVING
                     : held != 0                   ? PSP_GUARD_WORD_HELD
                                                   : PSP_GUARD_WORD_NONE;
  __atomic_store_n(&gs->guard[id].word_held, v, __ATOMIC_RELEASE);
}

void psp_guard_release(int id) {
  psp_guards *gs = Guards();
  if (gs == nullptr || !psp_guard_held_here(id)) return;
  __atomic_store_n(&gs->guard[id].word_held, 0, __ATOMIC_RELEASE);
  t_held &= ~(1u << id);
  (void)pthread_mutex_unlock(&gs->guard[id].mutex);
}

void psp_guard_hand_over(int id) { psp_guard_release(id); }

void psp_guard_mailbox_busy(int busy) {
  psp_guards *gs = Guards();
  if (gs != nullptr) __atomic_store_n(&gs->guard[PSP_GUARD_CMD].busy, busy ? 1u : 0u, __ATOMIC_RELEASE);
}

int psp_guard_held_here(int id) { return id >= 0 && id < PSP_GUARD_COUNT && (t_held >> id & 1u) != 0; }

}  // extern "C"
