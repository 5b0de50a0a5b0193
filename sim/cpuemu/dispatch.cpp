// The emulator's entry: qlxemu_install puts an async-signal-safe SIGILL
// handler in place, chaining to whatever handler was there before. The
// handler decodes the faulting instruction, offers it to each instruction
// family (SM3 here, the key-management family and SM4 through their
// hooks), moves RIP past it when one took
// it, and otherwise passes the signal on.
#include <signal.h>
#include <sys/ucontext.h>

#include "sim/cpuemu/emu_state.h"

namespace {

struct sigaction g_previous;
int g_installed = 0;

void PassOn(int sig, siginfo_t *info, void *uc) {
  if (g_previous.sa_flags & SA_SIGINFO) {
    if (g_previous.sa_sigaction != nullptr) {
      g_previous.sa_sigaction(sig, info, uc);
      return;
    }
  } else if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN) {
    g_previous.sa_handler(sig);
    return;
  }
  // Default (or ignored, which would re-fault forever): restore the default
  // action; returning re-executes the instruction, which then ends the
  // process as an unhandled SIGILL would.
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(SIGILL, &dfl, nullptr);
}

void OnSigill(int sig, siginfo_t *info, void *ucv) {
  auto *uc = static_cast<ucontext_t *>(ucv);
  const auto *ip = reinterpret_cast<const uint8_t *>(uc->uc_mcontext.gregs[REG_RIP]);
  if (uc->uc_mcontext.fpregs != nullptr) {
    qlxemu_vex v;
    if ((ip[0] == 0xC4 || ip[0] == 0xC5) && qlxemu_decode_vex(ip, ucv, -1, &v) && qlxemu_try_sm3(&v, ucv)) {
      uc->uc_mcontext.gregs[REG_RIP] += static_cast<greg_t>(v.len);
      return;
    }
    size_t len = 0;
    if (qlxemu_try_ulv(ip, ucv, &len) && len > 0) {
      uc->uc_mcontext.gregs[REG_RIP] += static_cast<greg_t>(len);
      return;
    }
    if (qlxemu_try_sm4(ip, ucv, &len) && len > 0) {
      uc->uc_mcontext.gregs[REG_RIP] += static_cast<greg_t>(len);
      return;
    }
  }
  PassOn(sig, info, ucv);
}

}  // namespace

// Default SM4 hook: no SM4 instruction is known. The SM4 family replaces
// it with a strong definition in its own file of this library.
extern "C" __attribute__((weak)) int qlxemu_try_sm4(const uint8_t *ip, void *ucontext, size_t *insn_len) {
  (void)ip;
  (void)ucontext;
  (void)insn_len;
  return 0;
}

// qlxemu_install: installs the SIGILL handler once per process. 0 on
// success (also when already installed), -1 when sigaction fails.
extern "C" __attribute__((visibility("default"))) int qlxemu_install(void) {
  if (__atomic_load_n(&g_installed, __ATOMIC_ACQUIRE)) return 0;
  qlxemu_state_init();
  struct sigaction sa = {};
  sa.sa_sigaction = OnSigill;
  sa.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&sa.sa_mask);
  if (sigaction(SIGILL, &sa, &g_previous) != 0) return -1;
  __atomic_store_n(&g_installed, 1, __ATOMIC_RELEASE);
  return 0;
}
