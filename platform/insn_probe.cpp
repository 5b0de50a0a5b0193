#include "platform/insn_probe.h"

#include <setjmp.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/ucontext.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

namespace {

std::mutex g_mu;                  // one check at a time in the process
struct sigaction g_prev;          // the action before ours, during a check
sigjmp_buf g_env;                 // where a trap of the checking thread lands
std::atomic<long> g_tid{0};       // the checking thread (0: none)

long Tid() { return static_cast<long>(syscall(SYS_gettid)); }

// Hands the signal to the previous action. Returns false when that was the
// default (or ignore), so the caller decides what a trap means.
bool OfferToPrevious(int sig, siginfo_t *info, void *uc) {
  if (g_prev.sa_flags & SA_SIGINFO) {
    if (g_prev.sa_sigaction == nullptr) return false;
    g_prev.sa_sigaction(sig, info, uc);
    return true;
  }
  if (g_prev.sa_handler == SIG_DFL || g_prev.sa_handler == SIG_IGN) return false;
  g_prev.sa_handler(sig);
  return true;
}

void OnSigill(int sig, siginfo_t *info, void *ucv) {
  auto *uc = static_cast<ucontext_t *>(ucv);
  const greg_t ip = uc->uc_mcontext.gregs[REG_RIP];
  if (g_tid.load(std::memory_order_relaxed) != Tid()) {
    // Not the check: behave as the previous action would. With none,
    // restore the default and return, so the instruction faults again
    // and ends the process as it would have.
    if (!OfferToPrevious(sig, info, ucv)) {
      struct sigaction dfl = {};
      dfl.sa_handler = SIG_DFL;
      sigemptyset(&dfl.sa_mask);
      sigaction(SIGILL, &dfl, nullptr);
    }
    return;
  }
  // The emulator moves RIP past an instruction it executed.
  if (OfferToPrevious(sig, info, ucv) && uc->uc_mcontext.gregs[REG_RIP] != ip) return;
  siglongjmp(g_env, 1);
}

}  // namespace

extern "C" int qlx_plat_run_catching_sigill(int (*check)(void *arg), void *arg) {
  std::lock_guard<std::mutex> lk(g_mu);
  struct sigaction sa = {};
  sa.sa_sigaction = OnSigill;
  sa.sa_flags = SA_SIGINFO;
  sigemptyset(&sa.sa_mask);
  if (sigaction(SIGILL, &sa, &g_prev) != 0) return 0;
  g_tid.store(Tid(), std::memory_order_relaxed);
  volatile int result = 0;
  if (sigsetjmp(g_env, 1) == 0) result = check(arg);
  g_tid.store(0, std::memory_order_relaxed);
  sigaction(SIGILL, &g_prev, nullptr);
  return result;
}
