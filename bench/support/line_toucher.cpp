// line_toucher.cpp - LineToucher (line_toucher.h).
#include "bench/support/line_toucher.h"

namespace qlx::bench {

LineToucher::LineToucher(bool helper) {
  CPU_ZERO(&saved_);
  if (pthread_getaffinity_np(pthread_self(), sizeof saved_, &saved_) != 0) return;
  const int here = sched_getcpu();
  int there = -1;
  // Picks the lowest-numbered allowed processor other than the current one: with 0, 2 and 3
  // allowed and the caller on 0, that is 2.
  for (int c = 0; c < CPU_SETSIZE && there < 0; ++c)
    if (c != here && CPU_ISSET(c, &saved_)) there = c;
  if (here < 0 || there < 0) return;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(here, &one);
  if (pthread_setaffinity_np(pthread_self(), sizeof one, &one) != 0) return;
  ok_ = true;
  if (helper) helper_ = std::thread([this, there] { Run(there); });
}

LineToucher::~LineToucher() {
  if (!ok_) return;
  if (helper_.joinable()) {
    turn_.store(3, std::memory_order_release);
    helper_.join();
  }
  (void)pthread_setaffinity_np(pthread_self(), sizeof saved_, &saved_);
}

void LineToucher::Touch(uint8_t *buf, size_t n, bool write) {
  if (!ok_ || !helper_.joinable()) return;
  // buf_ and n_ are plain fields: they must be set before the release store to turn_, whose
  // acquire load in Run makes them visible to the helper.
  buf_ = buf;
  n_ = n;
  turn_.store(write ? 2 : 1, std::memory_order_release);
  while (turn_.load(std::memory_order_acquire) != 0) sched_yield();
}

void LineToucher::Run(int cpu) {
  // A new thread inherits its creator's mask, by now narrowed to the caller's processor, so the
  // helper has to move itself.
  cpu_set_t other;
  CPU_ZERO(&other);
  CPU_SET(cpu, &other);
  (void)pthread_setaffinity_np(pthread_self(), sizeof other, &other);
  for (;;) {
    int t;
    while ((t = turn_.load(std::memory_order_acquire)) == 0) sched_yield();
    if (t == 3) return;
    // Volatile keeps the compiler from dropping loads whose values nobody needs.
    volatile uint8_t *p = buf_;
    unsigned sum = 0;
    // With n_ = 130 this touches offsets 0, 64 and 128.
    for (size_t i = 0; i < n_; i += 64) {
      if (t == 2) p[i] = static_cast<uint8_t>(p[i] + 1);
      else sum += p[i];
    }
    sink_ = sum;
    turn_.store(0, std::memory_order_release);
  }
}

}  // namespace qlx::bench
