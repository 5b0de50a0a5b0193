// eng_state.cpp - the engine's process-wide selection, the co-processor
// start-up on first use and the test faults (see internal.h).
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <mutex>

#include "modules/engine/eng_log.h"
#include "modules/engine/internal.h"
#include "qlx_ccp.h"
#include "qlx_ccp_rand.h"

namespace qlx::eng {
namespace {

// Relaxed atomics: a mode is a setting, read once per context init.
int g_mode = static_cast<int>(Mode::kAutoSel);
int g_rand_normal = 1;

std::mutex g_start_mu;
pid_t g_started_pid = 0;  // the process that last tried the start-up
bool g_ccp_up = false;     // its answer
bool g_logged_down = false;  // under g_start_mu

pid_t g_self_pid = 0;  // relaxed: 0 until read, cleared in a fork child
void ForgetSelfPid() { __atomic_store_n(&g_self_pid, 0, __ATOMIC_RELAXED); }

}  // namespace

pid_t SelfPid() {
  pid_t p = __atomic_load_n(&g_self_pid, __ATOMIC_RELAXED);
  if (p != 0) return p;
  static const int kAtFork = pthread_atfork(nullptr, nullptr, ForgetSelfPid);
  (void)kAtFork;
  p = getpid();
  __atomic_store_n(&g_self_pid, p, __ATOMIC_RELAXED);
  return p;
}

Mode CurrentMode() { return static_cast<Mode>(__atomic_load_n(&g_mode, __ATOMIC_RELAXED)); }

bool SetMode(Mode m) {
  if (ActiveFault() == Fault::kRefuseMode) {
    ENG_LOG(ENG_LOG_ERR, "mode %d refused\n", static_cast<int>(m));
    return false;
  }
  __atomic_store_n(&g_mode, static_cast<int>(m), __ATOMIC_RELAXED);
  return true;
}

bool RandNormalMode() { return __atomic_load_n(&g_rand_normal, __ATOMIC_RELAXED) != 0; }

void SetRandNormalMode(bool normal) {
  __atomic_store_n(&g_rand_normal, normal ? 1 : 0, __ATOMIC_RELAXED);
  ccp_rand_set_perf_mode(normal ? 0 : 1);
}

// Fast path without the lock: this process already tried, and the answer
// still holds (published with release by the start-up below).
static bool KnownAnswer(pid_t me, bool *up) {
  if (__atomic_load_n(&g_started_pid, __ATOMIC_ACQUIRE) != me) return false;
  *up = __atomic_load_n(&g_ccp_up, __ATOMIC_RELAXED);
  // A started side that was torn down since (qlx_ccp_destroy) starts again.
  return !*up || (__atomic_load_n(&qlx_ccp_state, __ATOMIC_ACQUIRE) & 0xFF) == 2;
}

bool CcpReady() {
  const pid_t me = SelfPid();
  bool up = false;
  if (KnownAnswer(me, &up)) return up;
  std::lock_guard<std::mutex> lock(g_start_mu);
  if (KnownAnswer(me, &up)) return up;
  // A forked child starts with the library uninitialised: it tries again.
  const int rc = qlx_ccp_init(0);
  up = rc == 0 && qlx_ccp_rand_init() == 1;
  __atomic_store_n(&g_ccp_up, up, __ATOMIC_RELAXED);
  __atomic_store_n(&g_started_pid, me, __ATOMIC_RELEASE);
  if (!up && !g_logged_down) {
    g_logged_down = true;
    ENG_LOG(ENG_LOG_WARNING, "no co-processor (start-up %d): the engine runs in software\n", rc);
  }
  return up;
}

bool CcpHas(crypto_alg_type alg) { return CcpReady() && qlx_find_crypto_alg(alg) == 1; }

Backend PickBackend(crypto_alg_type alg, bool has_front) {
  const Mode m = CurrentMode();
  if (m == Mode::kSwSel || !CcpHas(alg)) return Backend::kSw;
  if (m == Mode::kAutoSel && has_front) return Backend::kFront;
  return Backend::kCcp;
}

int FindAlgo(long id) {
  switch (ActiveFault()) {
    case Fault::kFindZero:
      return 0;
    case Fault::kFindListed:
      return FaultListed(id) ? 1 : 0;
    default:
      break;
  }
  // Any other fault given with a list ("<name>:<id>,...") answers from it
  // too, so that a fault can be tried on the algorithms a test picks.
  if (FaultHasList()) return FaultListed(id) ? 1 : 0;
  if (id < 0 || id > static_cast<long>(SW_ALG_LAST)) {
    ENG_LOG(ENG_LOG_ERR, "unknown algorithm id %ld\n", id);
    return 0;
  }
  (void)CcpReady();  // the answer reads what the last start-up left
  return qlx_find_crypto_alg(static_cast<crypto_alg_type>(id));
}

#ifdef QLX_MODULE_FAULTS
namespace {

struct FaultSetting {
  Fault fault = Fault::kNone;
  long listed[32] = {};
  int n_listed = 0;
};

// Read at every use, so that one test process can try every fault.
FaultSetting Setting() {
  return [] {
    static const struct {
      const char *name;
      Fault fault;
    } kNames[] = {{"wrong_decrypt", Fault::kWrongDecrypt},     {"fail_update", Fault::kFailUpdate},
                  {"refuse_mode", Fault::kRefuseMode},         {"rand_no_write", Fault::kRandNoWrite},
                  {"version_unfilled", Fault::kVersionUnfilled}, {"find_zero", Fault::kFindZero},
                  {"find_listed", Fault::kFindListed},         {"raw_signature", Fault::kRawSignature},
                  {"refuse_sign", Fault::kRefuseSign},         {"two_wait_fds", Fault::kTwoWaitFds},
                  {"no_wait_fd", Fault::kNoWaitFd},           {"never_deliver", Fault::kNeverDeliver},
                  {"no_big_stack", Fault::kNoBigStack},       {"no_ring_room", Fault::kNoRingRoom}};
    FaultSetting out;
    const char *v = getenv("QLX_ENGINE_FAULT");
    if (v == nullptr) return out;
    // "<name>" or "find_listed:<id>,<id>,..."
    const char *colon = strchr(v, ':');
    const size_t len = colon != nullptr ? static_cast<size_t>(colon - v) : strlen(v);
    for (const auto &n : kNames)
      if (strlen(n.name) == len && strncmp(v, n.name, len) == 0) out.fault = n.fault;
    for (const char *p = colon; p != nullptr && *p != '\0' && out.n_listed < 32;) {
      char *end = nullptr;
      out.listed[out.n_listed++] = strtol(p + 1, &end, 10);
      p = (end != nullptr && *end == ',') ? end : nullptr;
    }
    return out;
  }();
}

}  // namespace

Fault ActiveFault() { return Setting().fault; }

bool FaultListed(long id) {
  const FaultSetting s = Setting();
  for (int i = 0; i < s.n_listed; ++i)
    if (s.listed[i] == id) return true;
  return false;
}

bool FaultHasList() { return Setting().n_listed > 0; }
#else
Fault ActiveFault() { return Fault::kNone; }
bool FaultListed(long) { return false; }
bool FaultHasList() { return false; }
#endif

}  // namespace qlx::eng
