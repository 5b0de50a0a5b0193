// rand_service.cpp - the random-number service's process-wide state and its
// life cycle (include/qlx_ccp_rand.h).
//
// Starts are counted under one process mutex: the SDF layer starts the
// service at every device open and stops it at every close, so with two
// devices open the semaphore must neither be created again under a thread
// waiting on it nor destroyed under the other device. Calls that use the
// semaphore hold a RandUse; the last stop refuses new holds and waits for
// the current ones before it destroys the semaphore.
#include <semaphore.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "foundation/log.h"
#include "frontend/rand/rand_internal.h"
#include "qlx_ccp_rand.h"

sem_t sem_rand;
int g_rand_perf_mode = 1;
double g_rand_pass_rate = 0.0;
uint64_t g_total_count = 0;
uint64_t g_total_count_20000 = 0;
uint64_t g_fail_count_1000[QLX_RAND_SLOTS];
uint64_t g_fail_count_1024[QLX_RAND_SLOTS];
uint64_t g_fail_count_20000[QLX_RAND_SLOTS];
uint64_t g_F_1000[QLX_RAND_SLOTS][QLX_RAND_BINS];
uint64_t g_F_1024[QLX_RAND_SLOTS][QLX_RAND_BINS];
uint64_t g_F_20000[QLX_RAND_SLOTS][QLX_RAND_BINS];

namespace qlx::rand {
namespace {

constexpr double kPassRate = 0.987;

struct Life {
  std::mutex mu;
  std::condition_variable idle;     // signalled when the last hold ends
  std::condition_variable stopped;  // signalled when a last stop is over
  uint64_t starts = 0;
  uint64_t holds = 0;
  bool stopping = false;  // the last start is ending: no new holds
};

Life &TheLife() {
  static Life life;
  return life;
}

// Relaxed: a flag polled by draws between reads; the life mutex orders the
// state that matters.
bool g_stopping_flag = false;

// What the first start and the last stop reset: the long-sample count and
// tallies and the perf mode (the 20,000-bit count and tallies stay).
void ResetLongState() {
  __atomic_store_n(&g_rand_perf_mode, 1, __ATOMIC_RELAXED);
  g_total_count = 0;
  std::memset(g_fail_count_1000, 0, sizeof g_fail_count_1000);
  std::memset(g_fail_count_1024, 0, sizeof g_fail_count_1024);
  std::memset(g_F_1000, 0, sizeof g_F_1000);
  std::memset(g_F_1024, 0, sizeof g_F_1024);
}

// Waits until no call holds the service; logs every 5 s while it waits.
void WaitIdle(std::unique_lock<std::mutex> &lk, Life &life) {
  while (!life.idle.wait_for(lk, std::chrono::seconds(5), [&] { return life.holds == 0; }))
    QLX_LOG(QLX_LOG_WARNING, "waiting for %llu random-number calls to finish\n",
            static_cast<unsigned long long>(life.holds));
}

}  // namespace

RandUse::RandUse(const char *func) {
  Life &life = TheLife();
  {
    std::lock_guard<std::mutex> g(life.mu);
    ok_ = life.starts > 0 && !life.stopping;
    if (ok_) ++life.holds;
  }
  if (!ok_) qlx_log_site(&g_qlx_log_level, QLX_LOG_ERR, func, __LINE__, "random service not started\n");
}

RandUse::~RandUse() {
  if (!ok_) return;
  Life &life = TheLife();
  std::lock_guard<std::mutex> g(life.mu);
  if (--life.holds == 0) life.idle.notify_all();
}

bool RandStopping() { return __atomic_load_n(&g_stopping_flag, __ATOMIC_RELAXED); }

}  // namespace qlx::rand

using qlx::rand::TheLife;

extern "C" int qlx_ccp_rand_init(void) {
  auto &life = TheLife();
  std::unique_lock<std::mutex> lk(life.mu);
  if (life.stopping) {
    // The last stop is waiting for calls to finish and refuses new ones: a
    // start counted now would return with draws failing. It waits for the
    // stop to end (then starts afresh).
    QLX_LOG(QLX_LOG_INFO, "random service start waits for the pending stop\n");
    life.stopped.wait(lk, [&] { return !life.stopping; });
  }
  if (life.starts > 0) {  // started already: only counted
    ++life.starts;
    return 1;
  }
  if (sem_init(&sem_rand, 0, 1) != 0) {
    QLX_LOG(QLX_LOG_ERR, "sem_init fail\n");
    return 0;
  }
  qlx::rand::ResetLongState();
  g_rand_pass_rate = qlx::rand::kPassRate;
  life.starts = 1;
  return 1;
}

extern "C" int qlx_ccp_rand_destroy(void) {
  auto &life = TheLife();
  std::unique_lock<std::mutex> lk(life.mu);
  if (life.starts == 0 || life.stopping) {
    QLX_LOG(QLX_LOG_ERR, "random service not started\n");
    return 0;
  }
  if (life.starts > 1) {  // another start remains: only counted
    --life.starts;
    return 1;
  }
  life.stopping = true;
  __atomic_store_n(&qlx::rand::g_stopping_flag, true, __ATOMIC_RELAXED);
  qlx::rand::WaitIdle(lk, life);
  // Starts wait while the stop is pending (qlx_ccp_rand_init), so the
  // service ends here; they go on once the stop is over.
  const bool destroyed = sem_destroy(&sem_rand) == 0;
  if (destroyed) {
    life.starts = 0;
    qlx::rand::ResetLongState();
  } else {
    QLX_LOG(QLX_LOG_ERR, "sem_destroy fail\n");  // it stays started
  }
  life.stopping = false;
  __atomic_store_n(&qlx::rand::g_stopping_flag, false, __ATOMIC_RELAXED);
  life.stopped.notify_all();
  return destroyed ? 1 : 0;
}

extern "C" void ccp_rand_set_perf_mode(int mode) { __atomic_store_n(&g_rand_perf_mode, mode, __ATOMIC_RELAXED); }
