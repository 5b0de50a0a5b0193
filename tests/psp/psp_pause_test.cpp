// The transport's pause between two tests of a shared word: early in a
// wait it gives the processor away without blocking (a yield: no voluntary
// context switch), once the wait has lasted its yield window it sleeps
// (the thread blocks: one voluntary context switch or more per pause).
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <time.h>

#include "psp/psp_pause.h"

namespace {

long VoluntarySwitches() {
  rusage ru{};
  getrusage(RUSAGE_THREAD, &ru);
  return ru.ru_nvcsw;
}

// Blocks the thread for at least |ns| (absolute monotonic deadline, so an
// interrupted sleep still lasts long enough).
void SleepAtLeast(uint64_t ns) {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  t.tv_sec += static_cast<time_t>((static_cast<uint64_t>(t.tv_nsec) + ns) / 1000000000u);
  t.tv_nsec = static_cast<long>((static_cast<uint64_t>(t.tv_nsec) + ns) % 1000000000u);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) != 0) {
  }
}

TEST(PspPause, YieldsAtFirstAndSleepsOnceTheWaitHasLasted) {
  PspPause pause;
  const long v0 = VoluntarySwitches();
  pause.Pause();  // the wait's first pause: always inside the window
  EXPECT_EQ(VoluntarySwitches(), v0) << "the first pause blocked the thread";
  SleepAtLeast(2 * PspPause::kYieldWindowNs);
  for (int i = 0; i < 3; ++i) {
    const long v = VoluntarySwitches();
    pause.Pause();
    EXPECT_GT(VoluntarySwitches(), v) << "pause " << i << " after the window did not sleep";
  }
}

// Every wait has its own window: a new one yields again.
TEST(PspPause, EachWaitStartsItsOwnWindow) {
  {
    PspPause old_wait;
    old_wait.Pause();
    SleepAtLeast(2 * PspPause::kYieldWindowNs);
  }
  PspPause pause;
  const long v0 = VoluntarySwitches();
  pause.Pause();
  EXPECT_EQ(VoluntarySwitches(), v0);
}

}  // namespace
