// psp_init_zor.cpp - the key-management start of a process (key buffer,
// firmware-version record, root-key image), serialised across processes
// by zor_init_state, and record_psp_fw_version.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include "foundation/lock_owner.h"
#include "foundation/log.h"
#include "platform/path.h"
#include "psp/psp_config.h"
#include "psp/psp_guard.h"
#include "psp/psp_guest.h"
#include "psp/psp_heap.h"
#include "psp/psp_init.h"
#include "psp/psp_lock.h"
#include "psp/psp_platform.h"
#include "qlx_zor.h"
#include "qlx_zor_dev.h"

extern "C" {
void (*psp_zor_hold_hook_for_test)(void) = nullptr;
}

namespace {

constexpr uint64_t kKeybufSize = PSP_MAX_ALLOC;  // 2,097,080

uint64_t NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

bool Gone(uint32_t pid) { return pid != 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

// Take: zor_init_state 0 -> 2 or 1 -> 3; the value held, or 0 after the
// bound. At the bound a holder that is gone is released once (3 -> 1,
// 2 -> 0) and the wait starts again.
uint32_t Take() {
  psp_config *c = g_psp_config;
  const uint64_t bound = static_cast<uint64_t>(psp_init_wait_ms());
  // With a guard the kernel tells of a holder that died (the guard's
  // recovery gives its state back); the pid below is only for the logs.
  const int g = psp_guard_of(&c->zor_init_state);
  if (g >= 0) {
    if (!psp_guard_take(g, bound)) return 0;
    uint32_t v = 0;
    if (__atomic_compare_exchange_n(&c->zor_init_state, &v, 2, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE) ||
        (v == 1 && __atomic_compare_exchange_n(&c->zor_init_state, &v, 3, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))) {
      psp_guard_set_held(g, 1);
      return v == 0 ? 2 : 3;
    }
    // Held by a process without the guard: the guard is given back and the
    // plain wait below decides.
    psp_guard_release(g);
  }
  uint64_t start = NowMs(), last_log = start;
  bool released = false;
  for (;;) {
    uint32_t v = 0;
    if (__atomic_compare_exchange_n(&c->zor_init_state, &v, 2, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) return 2;
    v = 1;
    if (__atomic_compare_exchange_n(&c->zor_init_state, &v, 3, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) return 3;
    const uint64_t now = NowMs();
    if (now - last_log >= 5000) {
      QLX_LOG(QLX_LOG_WARNING, "waiting for the key-management start of pid %u\n",
              __atomic_load_n(&c->zor_init_pid, __ATOMIC_ACQUIRE));
      last_log = now;
    }
    if (now - start >= bound) {
      const uint32_t pid = __atomic_load_n(&c->zor_init_pid, __ATOMIC_ACQUIRE);
      if (released || !Gone(pid)) return 0;
      uint32_t held = __atomic_load_n(&c->zor_init_state, __ATOMIC_ACQUIRE);
      const uint32_t to = held == 3 ? 1 : 0;
      if ((held == 2 || held == 3) &&
          __atomic_compare_exchange_n(&c->zor_init_state, &held, to, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        QLX_LOG(QLX_LOG_WARNING, "key-management start of pid %u is gone, released %u -> %u\n", pid, held, to);
        uint32_t p = pid;
        __atomic_compare_exchange_n(&c->zor_init_pid, &p, 0, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
      }
      released = true;
      start = NowMs();
    }
    usleep(1);
  }
}

// Give: the state goes from |s| to |to|. The guard says "giving back"
// until the state has moved: a holder killed in between leaves the start
// to be run again by the next taker (the guard's recovery).
void Give(uint32_t s, uint32_t to) {
  psp_config *c = g_psp_config;
  const int g = psp_guard_of(&c->zor_init_state);
  if (g >= 0) psp_guard_set_held(g, PSP_GUARD_WORD_GIVING);
  if (psp_lock_step_hook_for_test != nullptr) psp_lock_step_hook_for_test(PSP_LOCK_STEP_START_GIVING);
  __atomic_store_n(&c->zor_init_pid, 0, __ATOMIC_RELEASE);
  __atomic_compare_exchange_n(&c->zor_init_state, &s, to, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
  if (g >= 0) psp_guard_release(g);
}

void LoadImage() {
  const int r = zor_load_rootkey_image();
  if (r != 0) QLX_LOG(QLX_LOG_WARNING, "load rootkey image ret=%d[%s]\n", r, get_zor_rc_str(-r));
}

// ContainerMarker: 1 created now, 0 existed already, -1 could not.
int ContainerMarker() {
  const int fd = qlx_plat_open(PSP_ROOTKEY_LOADED_PATH, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return errno == EEXIST ? 0 : -1;
  close(fd);
  return 1;
}

int Announce() {
  psp_config *c = g_psp_config;
  if (c->keybuf == 0) {
    void *p = psp_mem_alloc_global(kKeybufSize);
    if (p == nullptr) {
      QLX_LOG(QLX_LOG_ERR, "keybuff alloc failed\n");
      return -258;
    }
    c->keybuf_size = kKeybufSize;
    c->keybuf = reinterpret_cast<uint64_t>(p);
    PSP_DBG("keybuf_size %ld\n", static_cast<long>(c->keybuf_size));
  }
  if (zor_external_key_buffer_set(psp_cmdbuf_addr_virt2phy(c->keybuf), static_cast<uint32_t>(c->keybuf_size)) != 0)
    QLX_LOG(QLX_LOG_WARNING, "zor_external_key_buffer_set failed\n");
  return 0;
}

// HostStart: key buffer, upgrade query and root-key image of a host's
// start; |s| the value held (2 first, 3 later), |nw| and |old| the builds.
int HostStart(uint32_t s, uint32_t nw, uint32_t old) {
  psp_config *c = g_psp_config;
  enum { kUpgrade, kFirst, kLater } step = nw > old ? kUpgrade : s == 2 ? kFirst : kLater;
  uint32_t model = 0;
  (void)get_cpu_model(&model);
  PSP_DBG("CPU Model: %d\n", static_cast<int>(model));
  const bool gate = model <= 3 || old < 2205;
  if (gate && step != kLater) {
    if (int r = Announce(); r != 0) return r;
  }
  if (step == kFirst) c->overcommit = c->fw_version > 2166 ? 1 : 0;
  if (step == kUpgrade && old <= 2250 && nw > 2250) {
    zor_key_info_req q = {0, 0, 1, 0};
    if (zor_key_info_get(&q, 1) != 0) QLX_LOG(QLX_LOG_WARNING, "zor_key_info_get failed\n");
  }
  if (step != kLater) {
    if (try_get_vid_env_by_container() != 0) (void)ContainerMarker();
    LoadImage();
  } else if (try_get_vid_env_by_container() != 0 && ContainerMarker() == 1) {
    LoadImage();
  }
  return 0;
}

int Work(uint32_t s) {
  psp_config *c = g_psp_config;
  zor_device_info info = {};
  int r = zor_device_info_get(&info);
  if (r != 0) {
    const char *name = get_hyp_rc_str(-r);
    QLX_LOG(QLX_LOG_ERR, "zor_device_info_get failed with ret: %d[%s]\n", r, name != nullptr ? name : get_zor_rc_str(-r));
    return -259;
  }
  const uint32_t nw = info.fw_build, old = c->fw_version;
  if (c->guest) {
    if (s == 2) LoadImage();
  } else if ((r = HostStart(s, nw, old)) != 0) {
    return r;
  }
  if (nw > old) c->fw_version = nw;
  return 0;
}

}  // namespace

extern "C" {

int psp_zor_start(void) {
  disable_thread_signal(&psp_old_mask, &psp_sig_disabled);
  const uint32_t s = Take();
  if (s == 0) {
    QLX_LOG(QLX_LOG_ERR, "zor_init_state wait timed out\n");
    enable_thread_signal(&psp_old_mask, &psp_sig_disabled);
    return -ZOR_ERR_TIMEOUT;
  }
  __atomic_store_n(&g_psp_config->zor_init_pid, static_cast<uint32_t>(getpid()), __ATOMIC_RELEASE);
  (void)qlx_set_lock_record(QLX_LOCK_ZOR_INIT, &g_psp_config->zor_init_state,
                            __atomic_load_n(&zor_trace_fname, __ATOMIC_RELAXED), "__zor_dev_init");
  if (psp_zor_hold_hook_for_test != nullptr) psp_zor_hold_hook_for_test();
  const int r = Work(s);
  Give(s, r == 0 ? 1 : 0);
  enable_thread_signal(&psp_old_mask, &psp_sig_disabled);
  return r;
}

void record_psp_fw_version(void) {
  if (g_psp_config == nullptr || g_psp_config->fw_version != 0) return;
  zor_device_info info = {};
  const int r = zor_device_info_get(&info);
  if (r != 0) {
    QLX_LOG(QLX_LOG_WARNING, "zor_device_info_get failed with ret: %d[%s]\n", r, get_zor_rc_str(-r));
    return;
  }
  g_psp_config->fw_version = info.fw_build;
}

}  // extern "C"
