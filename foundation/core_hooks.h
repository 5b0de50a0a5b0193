/* core_hooks.h - the calls the runtime foundation and the device layer make
 * up into the co-processor core.
 *
 * A lower layer never names a function of a layer above it. Where the
 * foundation's tear-down, the DMA deferral, the process-id walk or the
 * migration's suspend, or the device scan, needs the co-processor core, it
 * calls through this table, which the core fills when it is loaded: each
 * core source that defines one of these functions registers it with
 * QLX_CORE_HOOK at load time (a constructor in the same object file), so a
 * hook is set exactly when its function is linked in. An empty hook means
 * the core (or that part of it) is not in the program: every caller checks
 * and treats it as the core's absence (nothing pending, nothing to clean
 * up, a failed step). Hooks are written once at load and read with acquire
 * loads; thread-safe. */
#ifndef QLX_FOUNDATION_CORE_HOOKS_H
#define QLX_FOUNDATION_CORE_HOOKS_H

#include <stdint.h>

#ifdef __cplusplus

struct qlx_core_hooks_t {
  /* Tear-down: frees the core's NUMA distance table (mem_destroy). */
  void (*free_numa_distance)(void);
  /* DMA deferral: 1 while the queue of |vq| has a timed-out submission of
   * this process pending; 1 while a queue with a time-out recorded after
   * epoch |epoch| still has it pending. */
  int (*vq_timeout_pending)(int vq);
  int (*timeout_pending_since)(uint64_t epoch);
  /* DMA deferral: clears the memory of DMA slot |slot| of |vq|'s queue
   * area (what a late command wrote there after its caller's wipe). */
  void (*vq_slot_wipe)(int vq, int slot);
  /* Process-id walk: frees the hardware-queue lock words naming |gid|;
   * 0 done, -1 when the queue words cannot be read yet. */
  int (*cleanup_gid_queue_states)(int gid);
  /* Migration: the core's start-up and tear-down. */
  int (*ccp_init)(uint64_t dma_size);
  void (*ccp_destroy)(void);
  /* Device scan: the crypto-level set-up and removal of one device
   * instance, and the no-IOMMU publication of device records. */
  int (*setup_device)(void *instance);
  int (*remove_device)(void *instance);
  int (*devices_info_store)(void);
  int (*devices_info_load)(void);
  void (*devices_info_cleanup)(int flag);
};

extern "C" qlx_core_hooks_t qlx_core_hooks;

/* qlx_core_hook: the registered function of |field|, or nullptr. */
template <typename Fn>
inline Fn qlx_core_hook(Fn qlx_core_hooks_t::*field) {
  return __atomic_load_n(&(qlx_core_hooks.*field), __ATOMIC_ACQUIRE);
}

/* QLX_CORE_HOOK(field, fn): registers |fn| as |field| when the object file
 * that holds this line is loaded. One line per hook, beside fn's definition. */
#define QLX_CORE_HOOK(field, fn)                                                  \
  __attribute__((constructor)) static void qlx_core_hook_register_##field(void) { \
    __atomic_store_n(&qlx_core_hooks.field, &(fn), __ATOMIC_RELEASE);             \
  }

#endif /* __cplusplus */

#endif
