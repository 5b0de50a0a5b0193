// A malloc interposer with a lock, for the crash report test: a fault
// inside it leaves the lock held, so a report that allocated would hang.
#include "tests/tools/test_util/selftest_malloc.h"

#include <pthread.h>
#include <signal.h>
#include <stddef.h>

extern "C" {
void *__libc_malloc(size_t n);
void *__libc_calloc(size_t n, size_t size);
void *__libc_realloc(void *p, size_t n);
void __libc_free(void *p);
}

namespace {

pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;  // not recursive
volatile sig_atomic_t g_armed = 0;

struct Held {
  Held() { pthread_mutex_lock(&g_lock); }
  ~Held() { pthread_mutex_unlock(&g_lock); }
};

}  // namespace

extern "C" void *malloc(size_t n) {
  Held h;
  if (g_armed) {
    g_armed = 0;
    raise(SIGSEGV);
  }
  return __libc_malloc(n);
}

extern "C" void *calloc(size_t n, size_t size) {
  Held h;
  return __libc_calloc(n, size);
}

extern "C" void *realloc(void *p, size_t n) {
  Held h;
  return __libc_realloc(p, n);
}

extern "C" void free(void *p) {
  Held h;
  __libc_free(p);
}

bool selftest_arm_malloc_crash() {
  g_armed = 1;
  return true;
}
