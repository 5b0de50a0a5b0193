// The multi-thread runner: workers check in one by one in id order and are
// released together; the shared words are read and written atomically.
#include "tools/test_util/runners.h"

#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

#include "tools/test_util/harness_log.h"

namespace {

constexpr useconds_t kPollUs = 100;

int Load(const int *p) { return __atomic_load_n(p, __ATOMIC_SEQ_CST); }
void Store(int *p, int v) { __atomic_store_n(p, v, __ATOMIC_SEQ_CST); }

// Checks in when ready_count reaches id - 1: with three workers it steps 0, 1, 2, 3. Only the
// worker whose turn it is writes the count, so a separate load and store lose no update.
void *thread_fn(void *arg) {
  mth_data_package *d = static_cast<mth_data_package *>(arg);
  while (Load(d->ready_count) != d->id - 1) usleep(kPollUs);
  Store(d->ready_count, d->id);
  while (Load(d->synclock) != 0) usleep(kPollUs);
  intptr_t pass = 1;
  // A failed round clears pass for good, but the remaining rounds still run.
  for (int i = 0; i < d->round; ++i) {
    if (d->test_fn(d->data) < 1) pass = 0;
  }
  return reinterpret_cast<void *>(pass);
}

}  // namespace

extern "C" int start_multi_threads_test(int (*fn)(void *), void *data, int threads, int rounds) {
  // No threads counts as a pass, without calling fn.
  if (threads <= 0) return 1;
  pthread_t *tids = static_cast<pthread_t *>(calloc(static_cast<size_t>(threads), sizeof(pthread_t)));
  mth_data_package *pkgs =
      static_cast<mth_data_package *>(calloc(static_cast<size_t>(threads), sizeof(mth_data_package)));
  if (tids == nullptr || pkgs == nullptr) {
    HARNESS_LOG(HARNESS_LOG_ERR, "No memory!");
    free(tids);
    free(pkgs);
    return 0;
  }
  // Workers hold pointers to these locals and to pkgs, so each return after a successful
  // pthread_create must join first.
  int synclock = 1, ready_count = 0;
  for (int i = 0; i < threads; ++i) {
    pkgs[i] = mth_data_package{&synclock, &ready_count, rounds, i + 1, fn, data};
    if (pthread_create(&tids[i], nullptr, thread_fn, &pkgs[i]) != 0) {
      HARNESS_LOG(HARNESS_LOG_ERR, "Start thread failed!");
      // synclock is still 1, so the started workers are polling and none has called fn; usleep
      // lets the cancellation take effect.
      for (int j = 0; j < i; ++j) pthread_cancel(tids[j]);
      for (int j = 0; j < i; ++j) pthread_join(tids[j], nullptr);
      free(tids);
      free(pkgs);
      return 0;
    }
  }
  while (Load(&ready_count) != threads) usleep(kPollUs);
  Store(&synclock, 0);
  int ok = 1;
  for (int i = 0; i < threads; ++i) {
    // A join that stores no result leaves null, which counts as a failure.
    void *res = nullptr;
    pthread_join(tids[i], &res);
    if (reinterpret_cast<intptr_t>(res) < 1) {
      HARNESS_LOG(HARNESS_LOG_ERR, "thread(%d) test failed!", i + 1);
      ok = 0;
    }
  }
  free(tids);
  free(pkgs);
  return ok;
}
