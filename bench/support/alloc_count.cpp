// alloc_count.cpp - the malloc family interposed for alloc_count.h.
#include "bench/support/alloc_count.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>

extern "C" {
// glibc's own entry points. The wrappers below forward to them, since calling malloc from inside
// malloc would recurse.
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);
}

namespace {
// The switch is per thread but the total is shared, so other threads' allocations stay uncounted
// unless they switch it on too.
thread_local bool t_counting = false;
std::atomic<uint64_t> g_allocs{0};
inline void Count() {
  if (t_counting) g_allocs.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

extern "C" {
void *malloc(size_t n) {
  Count();
  return __libc_malloc(n);
}
void *calloc(size_t a, size_t b) {
  Count();
  return __libc_calloc(a, b);
}
void *realloc(void *p, size_t n) {
  Count();
  return __libc_realloc(p, n);
}
void *memalign(size_t al, size_t n) {
  Count();
  return __libc_memalign(al, n);
}
void *aligned_alloc(size_t al, size_t n) {
  Count();
  return __libc_memalign(al, n);
}
int posix_memalign(void **out, size_t al, size_t n) {
  Count();
  void *p = __libc_memalign(al, n);
  // A failed request has already been counted, and the caller's pointer is left untouched.
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}
}

namespace qlx::bench {

void AllocCountOn() { t_counting = true; }
void AllocCountOff() { t_counting = false; }
uint64_t AllocCount() { return g_allocs.load(std::memory_order_relaxed); }

bool AllocCounterWorks() {
  const uint64_t before = AllocCount();
  AllocCountOn();
  // The volatile pointer keeps the compiler from removing the malloc and free pair, which would
  // make a working counter look broken.
  void *volatile p = malloc(24);
  AllocCountOff();
  free(p);
  return AllocCount() == before + 1;
}

}  // namespace qlx::bench
