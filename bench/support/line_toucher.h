// line_toucher.h - a thread on another processor that touches a buffer
// between the caller's copies into it, as the simulated co-processor's
// engine thread touches a queue's DMA areas between a driver's copies: the
// cost of a copy into lines another processor's cache holds, set against
// one into lines only the caller touched.
#ifndef QLX_BENCH_SUPPORT_LINE_TOUCHER_H
#define QLX_BENCH_SUPPORT_LINE_TOUCHER_H

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>

namespace qlx::bench {

// While it lives, the calling thread is pinned to the processor it runs on
// and (with |helper|) a helper thread to another one the process may use.
// Touch() has the helper load (or, with |write|, store to) one byte of
// every 64-byte line of [buf, buf + n) and returns when it is done (an
// atomic turn flag; the waiting side yields). Without |helper| only the
// pinning is done (a like-for-like figure with the caller's lines alone).
// ok() is false when the process may use one processor only, or the
// pinning failed (Touch then does nothing).
class LineToucher {
 public:
  explicit LineToucher(bool helper = true);
  ~LineToucher();
  LineToucher(const LineToucher &) = delete;
  LineToucher &operator=(const LineToucher &) = delete;

  bool ok() const { return ok_; }
  void Touch(uint8_t *buf, size_t n, bool write = false);

 private:
  void Run(int cpu);
  cpu_set_t saved_;
  bool ok_ = false;
  std::atomic<int> turn_{0};  // 0: the caller's turn, 1: read, 2: write, 3: stop
  uint8_t *buf_ = nullptr;
  size_t n_ = 0;
  volatile unsigned sink_ = 0;
  std::thread helper_;
};

}  // namespace qlx::bench

#endif
