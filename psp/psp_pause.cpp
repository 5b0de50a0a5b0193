// psp_pause.cpp - the pause between two tests of a shared word.
#include "psp/psp_pause.h"

#include <sched.h>
#include <time.h>
#include <unistd.h>

namespace {

uint64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

}  // namespace

void PspPause::Pause() {
  const uint64_t now = NowNs();
  if (start_ns_ == 0) start_ns_ = now;
  if (now - start_ns_ < kYieldWindowNs) {
    sched_yield();
    return;
  }
  usleep(1);
}
