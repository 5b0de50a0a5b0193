// ccp_init.cpp - library start-up (qlx_ccp_init) and tear-down
// (qlx_ccp_destroy) of the co-processor side, the state word that
// serialises them, and the environment settings read at start-up.
//
// qlx_ccp_state is changed only by compare-and-swap, AND or exchange. A
// successful start-up publishes the set-up records with the release store
// of 2; callers that see 2 (acquire load) may use them. Everything between
// the claim (0 -> 1, or 2 -> 3) and the final store runs in one thread.
#include <errno.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "ccp/ccp_affinity.h"
#include "ccp/ccp_doorbell.h"
#include "ccp/ccp_init_internal.h"
#include "ccp/ccp_queue_pool.h"
#include "ccp/ccp_setup.h"
#include "device/pci_dev.h"
#include "foundation/core_hooks.h"
#include "foundation/dma_mem.h"
#include "foundation/driver_mode.h"
#include "foundation/log.h"
#include "foundation/mig_state.h"
#include "foundation/noiommu_map.h"
#include "foundation/process_id.h"
#include "foundation/shared_cfg.h"
#include "foundation/shared_cfg_layout.h"
#include "foundation/shm_object.h"
#include "platform/cpu.h"
#include "qlx_ccp.h"
#include "qlx_config.h"

extern "C" {
int32_t qlx_ccp_state = 0;
int32_t ccp_handlers_pending = 1;
}

// Keeps the layers above the bus scan in static links (ccp_init_refs.cpp).
[[maybe_unused]] __attribute__((used)) static const void *const kUpperLayerRefs = &ccp_upper_layer_refs;

namespace {

// One sleep-setting variable and where it goes.
struct EnvSleep {
  const char *name;
  uint32_t *dst;
};

const EnvSleep kEnvSleeps[] = {
    {"QLX_SLEEP", &qlx_generic_sleep},       {"QLX_SIGN_SLEEP", &sm2_sign_sleep},
    {"QLX_VERIFY_SLEEP", &sm2_verify_sleep}, {"QLX_ENC_SLEEP", &sm2_enc_sleep},
    {"QLX_DEC_SLEEP", &sm2_dec_sleep},       {"QLX_SM3_SLEEP", &sm3_sleep},
    {"QLX_SM4_SLEEP", &sm4_sleep},           {"QLX_SLEEP_INTERVAL", &sleep_interval},
};

int32_t LoadState() { return __atomic_load_n(&qlx_ccp_state, __ATOMIC_ACQUIRE); }

bool CasState(int32_t from, int32_t to) {
  // Acquire on success: the claimer sees what the last holder published.
  return __atomic_compare_exchange_n(&qlx_ccp_state, &from, to, false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_ACQUIRE);
}

void RegisterForkHandlers() {
  const int rc = pthread_atfork(qlx_ccp_fork_prepare, qlx_ccp_fork_parent, qlx_ccp_fork_child);
  if (rc != 0) QLX_LOG(QLX_LOG_ERR, "fail to register fork handlers, errno %d\n", rc);
}

// The exit hook, once per process, on the first successful start-up.
void RegisterExitHookOnce() {
  if (ccp_handlers_pending != 1) return;
  ccp_handlers_pending = 0;
  if (atexit(qlx_ccp_destroy) != 0) QLX_LOG(QLX_LOG_ERR, "fail to register exit hook\n");
}

// After the steps are undone: the shared objects this start-up created go
// too, unless another live process may use them. A process attached to
// them holds a lock on the id records (host) or on the shared block's lock
// object; this process's own are given back by then. The process's handle
// on the id objects is let go first, so that a later start-up makes and
// maps new ones.
void RemoveWhatStartupMade() {
  const bool alone = qlx_shm_in_use(QLX_GID_LOCKS_NAME) == 0 && qlx_shm_in_use(QLX_SHR_CFG_LOCK_NAME) == 0;
  if (alone && g_qlx_gid_bitmap != nullptr) {
    g_id = -1;
    qlx_gid_bitmap_free(g_qlx_gid_bitmap);
  }
  const int n = qlx_shm_record_end(alone);
  if (n > 0) QLX_LOG(QLX_LOG_DEBUG, "removed %d shared objects of the failed start-up\n", n);
}

// Undoes every start-up step (each call copes with a step never made).
int FailStartup(int rc) {
  pci_remove(0);
  qlx_close(0);
  mem_destroy(0);
  RemoveWhatStartupMade();
  __atomic_exchange_n(&qlx_ccp_state, CCP_STATE_IDLE, __ATOMIC_ACQ_REL);
  QLX_LOG(QLX_LOG_ERR, "fail to init ccp\n");
  return rc;
}

// DMA-mapping mode 1 on bare metal has no process-id bitmap: its owner id
// is time-derived. Device set-up writes it into the devices' initialisation
// words, so it must be fixed before the bus scan.
void FixMode1OwnerId() {
  if (get_ccp_vfio_mode_type() != CCP_VFIO_MODE_HUGEPAGE_PA || qlx_plat_is_guest()) return;
  if (!ccp_owner_id_valid(g_id)) g_id = ccp_mode1_owner_id();
}

// Steps up to the burst-area mapping; 0, 1 (start-up deferred by a
// migration) or the failing step's negative result (already cleaned up).
int BringUp(uint64_t dma_size) {
  (void)qlx_config_file_parse();
  int rc = mem_vfio_mode_type_scan();
  if (rc != 0) return FailStartup(rc);
  rc = qlx_shared_cfg_init();
  if (rc != 0) return FailStartup(rc);
  FixMode1OwnerId();
  // The walk needs the process-id bitmap (absent in no-IOMMU mode). The
  // queue words cannot be read yet, so it keeps the ids of dead owners
  // (see the walk after the queue table is built).
  if (!qlx_plat_is_guest() && g_qlx_gid_bitmap != nullptr) qlx_g_ids_lock_state_walk(g_qlx_gid_bitmap);
  rc = mem_init(dma_size);
  if (rc != 0) return FailStartup(rc);
  if (qlx_ccp_initialize_suspend() != 0) {
    // Deferred: the shared attachment stays for the restart, the DMA memory
    // goes (a later start-up allocates it again and must not leak a window).
    mem_destroy(0);
    (void)qlx_shm_record_end(false);
    __atomic_exchange_n(&qlx_ccp_state, CCP_STATE_IDLE, __ATOMIC_ACQ_REL);
    QLX_LOG(QLX_LOG_INFO, "migration in progress, co-processor start-up deferred\n");
    return 1;
  }
  rc = pci_scan();
  if (rc != 0) return FailStartup(rc);
  rc = ccp_pool_init();
  if (rc != 0) {
    QLX_LOG(QLX_LOG_ERR, "no available ccp queue\n");
    return FailStartup(rc);
  }
  // The first walk could not clean dead owners' queue words (no queue
  // table then) and kept their ids; now it can.
  if (!qlx_plat_is_guest() && g_qlx_gid_bitmap != nullptr) qlx_g_ids_lock_state_walk(g_qlx_gid_bitmap);
  return 0;
}

}  // namespace

extern "C" {

void ccp_fork_handlers_register(void) {
  static pthread_once_t once = PTHREAD_ONCE_INIT;
  pthread_once(&once, RegisterForkHandlers);
}

void ccp_state_nap(void) {
  timespec ts = {0, 100000};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

void ccp_read_env_settings(void) {
  for (const EnvSleep &e : kEnvSleeps) {
    const char *v = getenv(e.name);
    if (v == nullptr) continue;
    // The drivers read these as unsigned: a negative value would become a
    // sleep of seconds between completion checks, so it counts as 0; values
    // beyond the 32-bit signed range are held at its top.
    long n = strtol(v, nullptr, 10);
    if (n < 0) n = 0;
    if (n > INT32_MAX) n = INT32_MAX;
    __atomic_store_n(e.dst, static_cast<uint32_t>(n), __ATOMIC_RELAXED);
  }
  const char *a = getenv("QLX_CPU_AFFINITY");
  if (a == nullptr) return;
  if (strcmp(a, "enable") == 0) __atomic_store_n(&affinity_is_enabled, 1, __ATOMIC_RELAXED);
  else if (strcmp(a, "disable") == 0) __atomic_store_n(&affinity_is_enabled, 0, __ATOMIC_RELAXED);
}

int qlx_ccp_init(uint64_t dma_size) {
  // Before the first claim: a fork while the first start-up runs must wait
  // for it, or the child would inherit "starting" with no one to finish.
  ccp_fork_handlers_register();
  while (!CasState(CCP_STATE_IDLE, CCP_STATE_STARTING)) {
    if (LoadState() == CCP_STATE_READY) return 0;
    ccp_state_nap();
  }
  qlx_shm_record_begin();  // what a failed start-up made is removed again
  int rc = BringUp(dma_size);
  if (rc < 0) return rc;
  if (rc == 1) return 0;
  // A direct reference: a static link takes the device set-up with it.
  rc = ccp_dma_mapping();
  if (rc == 0) (void)qlx_shm_record_end(false);
  if (rc == 0) {
    RegisterExitHookOnce();
    // Release: publishes the device set to threads that load 2.
    CasState(CCP_STATE_STARTING, CCP_STATE_READY);
  }
  ccp_read_env_settings();
  if (rc != 0) return FailStartup(rc);
  return 0;
}

void qlx_ccp_destroy(void) {
  while (!CasState(CCP_STATE_READY, CCP_STATE_STOPPING)) {
    if (LoadState() == CCP_STATE_IDLE) return;
    ccp_state_nap();
  }
  (void)ccp_put_load_processor();
  pci_remove(0);
  qlx_close(0);
  mem_destroy(0);
  QLX_LOG(QLX_LOG_DEBUG, "destroy...\n");
  __atomic_exchange_n(&qlx_ccp_state, CCP_STATE_IDLE, __ATOMIC_ACQ_REL);
}

}  // extern "C"

// Reached from the layers below through their hooks (foundation/core_hooks.h).
QLX_CORE_HOOK(ccp_init, qlx_ccp_init)
QLX_CORE_HOOK(ccp_destroy, qlx_ccp_destroy)
