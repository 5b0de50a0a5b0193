// The entry-point frame: nested entry points keep the outermost name (as
// the lock-owner record shows), the depth and name are cleared on the way
// out, the signal mask comes back on every early return, results leave
// converted, and the timed spin lock gives up at its time-out.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <cstring>
#include <string>

#include "foundation/lock_owner.h"
#include "psp/psp_state.h"
#include "sdf/sdf_frame.h"
#include "sdf/sdf_settings.h"
#include "support/multiproc.h"
#include "support/temp_root.h"

namespace {

using qlx::test::RunInChild;
using qlx::test::TempRoot;

uint64_t g_word = 0;

int Inner() {
  return SDF_FRAME_RUN({
    if (mutex_lock_timeout(&g_word, 1000) != 1) return -110;
    qlx_set_lock_record(QLX_LOCK_SDF_POOL, &g_word, sdf_trace_fname, "Inner");
    mutex_unlock(&g_word);
    return 0;
  });
}

int SDF_TestOuter() {
  return SDF_FRAME_RUN({ return Inner(); });
}

TEST(SdfFrame, NestedEntryPointsKeepTheOuterName) {
  TempRoot root;
  EXPECT_EQ(RunInChild([] {
              if (qlx_device_state_table_init() != 0) return std::string("no lock-owner table");
              if (SDF_TestOuter() != 0) return std::string("outer failed");
              qlx_lock_record r;
              if (qlx_get_lock_record(QLX_LOCK_SDF_POOL, &r) != 0) return std::string("no record");
              if (std::strcmp(r.api, "SDF_TestOuter") != 0) return std::string("api ") + r.api;
              if (sdf_trace_fname != nullptr || sdf_trace_depth != 0) return std::string("not cleared");
              if (Inner() != 0) return std::string("inner alone failed");
              if (qlx_get_lock_record(QLX_LOCK_SDF_POOL, &r) != 0 || std::strcmp(r.api, "Inner") != 0)
                return std::string("alone: api ") + r.api;
              return std::string();
            }),
            "");
}

bool Usr1Blocked() {
  sigset_t cur;
  pthread_sigmask(SIG_SETMASK, nullptr, &cur);
  return sigismember(&cur, SIGUSR1) == 1;
}

// An entry point with several ways out, each after the signal guard.
int GuardedEntry(int path) {
  return SDF_FRAME_RUN({
    if (path == 0) return SDR_INARGERR;  // before the guard
    sdf_frame.BlockSignals();
    if (!Usr1Blocked()) return -1;
    if (path == 1) return -22;
    if (path == 2) {
      sdf_frame.BlockSignals();  // twice: still one guard
      return SDR_EXT_TIMEOUT;
    }
    if (path == 3) return GuardedEntry(1) == SDR_SIGNERR && Usr1Blocked() ? 0 : -1;  // nested
    sdf_frame.UnblockSignals();
    return Usr1Blocked() ? -1 : 0;
  });
}

TEST(SdfFrame, SignalMaskBackOnEveryPath) {
  sigset_t none;
  sigemptyset(&none);
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &none, nullptr), 0);
  struct Case {
    int path;
    int want;
  };
  const Case cases[] = {{0, SDR_INARGERR}, {1, SDR_SIGNERR}, {2, SDR_EXT_TIMEOUT}, {3, 0}, {4, 0}};
  for (const Case &c : cases) {
    EXPECT_EQ(GuardedEntry(c.path), c.want) << c.path;
    EXPECT_FALSE(Usr1Blocked()) << "mask not restored after path " << c.path;
    EXPECT_EQ(sdf_sig_disabled, 0) << c.path;
    EXPECT_EQ(sdf_trace_depth, 0u) << c.path;
    EXPECT_EQ(sdf_trace_fname, nullptr) << c.path;
  }
}

// A held word is given up after the time-out (lock-owner records dumped);
// a free one is taken at once.
TEST(SdfFrame, TimedSpinLock) {
  uint64_t w = 1;
  EXPECT_EQ(mutex_lock_timeout(&w, 30), 0);
  EXPECT_EQ(w, 1u);
  w = 0;
  EXPECT_EQ(mutex_lock_timeout(&w, 30), 1);
  EXPECT_EQ(w, 1u);
  mutex_unlock(&w);
  EXPECT_EQ(w, 0u);
}

}  // namespace
