// sym_state.cpp - the state word of a session's multi-part contexts and
// the statistics hook of the symmetric calls.
#include <time.h>

#include "foundation/log.h"
#include "qlx_config.h"
#include "sdf/sdf_stats.h"
#include "sdf/sym/sym_internal.h"

namespace {

uint64_t NowMs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1000u + static_cast<uint64_t>(t.tv_nsec) / 1000000u;
}

void Pause() {
  const timespec us{0, 1000};
  nanosleep(&us, nullptr);
}

// One swap: taking the context is acquire (its fields as the last holder
// left them), leaving it release (they are published with the word).
bool Swap(uint32_t *state, uint32_t from, uint32_t to) {
  return __atomic_compare_exchange_n(state, &from, to, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

}  // namespace

int check_and_transition_state(uint32_t *state, uint32_t from, uint32_t to, int wait) {
  if (wait == 0) {
    (void)Swap(state, from, to);
    return SDR_OK;
  }
  const uint64_t limit = __atomic_load_n(&global_sdf_timeout, __ATOMIC_RELAXED);
  const uint64_t deadline = NowMs() + (limit == 0 ? 10000u : limit);
  for (;;) {
    if (from == SDF_CTX_IDLE) {
      if (Swap(state, SDF_CTX_IDLE, to)) return SDR_OK;
    } else {
      const uint32_t now = __atomic_load_n(state, __ATOMIC_ACQUIRE);
      if (now == SDF_CTX_IDLE) return SDR_STEPERR;
      if (Swap(state, from, to)) return SDR_OK;
    }
    if (NowMs() >= deadline) return SDR_EXT_TIMEOUT;
    Pause();
  }
}

void QLM_InsertSymProcessedBytes(void *session, void *key, uint32_t alg, uint32_t bytes, int op) {
  const uint32_t mode = crypt_mode_convert_qlm_mode(alg);
  const bool monitor = __atomic_load_n(&g_qlm_monitor, __ATOMIC_RELAXED) != 0;
  if (sdf_sym_family(alg) == SGD_SM4) {
    if (monitor) (void)qlx_add_sym_status_info(SDF_QLM_CLASS_SM4, op, mode, bytes);
    return;
  }
  if (sdf_sym_family(alg) != SGD_AES) return;
  if (key == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "hKeyHandle is null\n");
    return;
  }
  const sdf_key_handle *k = get_SessionKey(session, key);
  if (k == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "session_key is null\n");
    return;
  }
  const uint32_t type = get_symkey_type(k->bits);
  uint32_t cls = 0;  // 192-bit and other keys are not counted
  if (type == 0x84u) cls = SDF_QLM_CLASS_AES128;
  if (type == 0x86u) cls = SDF_QLM_CLASS_AES256;
  if (cls != 0 && monitor) (void)qlx_add_sym_status_info(cls, op, mode, bytes);
}
