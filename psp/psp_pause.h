// psp_pause.h - PspPause, the transport's pause between two tests of a
// shared word (ring status slot, lock word).
//
// The pause is meant to be about 1 us, but usleep(1) of a normal thread
// ends up to its timer slack late (50 us by default) and costs a context
// switch each way: two threads sharing the ring, or a thread waiting for
// the command mutex, saw every answer 50-70 us late, far later than the
// firmware or the lock holder took. So the first kYieldWindowNs of a wait
// pause with sched_yield (the processor goes to any thread that wants it,
// and the next test follows within microseconds when none does); a wait
// that lasts longer pauses with usleep(1) as before, so a long wait costs
// no more processor time than it did.
//
// One object per wait, on the waiting thread's stack. Not thread-safe
// (thread-local by construction); never fails.
#ifndef QLX_PSP_PSP_PAUSE_H
#define QLX_PSP_PSP_PAUSE_H

#include <stdint.h>

class PspPause {
 public:
  // The part of a wait that pauses by yielding.
  static constexpr uint64_t kYieldWindowNs = 50000;

  // Pause: yields the processor early in the wait, sleeps 1 us later on.
  void Pause();

 private:
  uint64_t start_ns_ = 0;  // monotonic time of the wait's first pause
};

#endif
