/* ccp_lb_switch.h - the per-thread load-balancing block and its on/off
 * switch: the record the co-processor drivers and the balancer share. The
 * drivers note their probes and completions in it and read the switch; the
 * balancer's policy over it stays in frontend/lb/.
 *
 * Every thread that uses the algorithm interface may own one block
 * (lb_thread_data_t, heap, zeroed at creation): the switch `enabled` and
 * one record per algorithm column (24 columns) of the balancer's probe
 * state. Blocks are registered in the process-wide table lb_data[1024]
 * (slot claimed by compare-and-swap, given back by an atomic store); the
 * thread key lb_key (created when the library is loaded) releases the
 * block and its slot when the thread exits.
 *
 * All data but lb_data belong to one thread and are touched only by it.
 * Results: 0; -12 out of memory; -22 bad argument; -200 registration
 * failed (already registered, table full, key not settable). Errors are
 * logged through foundation/log.h; nothing throws. */
#ifndef QLX_CCP_CCP_LB_SWITCH_H
#define QLX_CCP_CCP_LB_SWITCH_H

#include <pthread.h>
#include <stdint.h>

#include "qlx_export.h"

#define QLX_LB_MAX_THREADS 1024
#define QLX_LB_COLUMNS 24
#define QLX_LB_HISTORY 256

/* lb_probe_state */
#define LB_PROBE_IDLE 0
#define LB_PROBE_SW 1
#define LB_PROBE_CCP_SYNC 2
#define LB_PROBE_CCP_ASYNC 3
/* lb_probe_type */
#define LB_PROBE_TYPE_CCP_SYNC 0
#define LB_PROBE_TYPE_CCP_ASYNC 1
#define LB_PROBE_TYPE_SW 2

/* lb_probe_data_t: one timed probe (times in ns of CLOCK_MONOTONIC). */
typedef struct lb_probe_data_t {
  uint64_t start_ns, end_ns;
  uint64_t last_elapsed;
  uint64_t total_elapsed;
  uint64_t probe_time;
  uint64_t threshold;
  uint64_t probed_volume;
  uint64_t history[QLX_LB_HISTORY];
  uint32_t history_idx;
  uint32_t window_age;
  uint32_t count;
  int32_t first_actx_id;
  int32_t actx_id_state;
} lb_probe_data_t;

/* lb_algo_data_t: one algorithm column. */
typedef struct lb_algo_data_t {
  uint32_t probe_state;  /* LB_PROBE_* */
  uint32_t accel_method; /* qlx_accel_method 1 or 2; 0 unset, read as 1 */
  uint64_t volume;
  uint64_t probe_interval;
  lb_probe_data_t probe[3]; /* by LB_PROBE_TYPE_* */
} lb_algo_data_t;

/* lb_thread_data_t: one thread's block. */
typedef struct lb_thread_data_t {
  int enabled; /* the thread's load-balancing switch */
  lb_algo_data_t algo[QLX_LB_COLUMNS];
} lb_thread_data_t;

QLX_BEGIN_DECLS

extern lb_thread_data_t *lb_data[QLX_LB_MAX_THREADS];
extern pthread_key_t lb_key;
QLX_EXPORT extern uint64_t global_dynamic_balance;
extern __thread lb_thread_data_t *lb_thread_data;
extern __thread int lb_thread_idx;

/* qlx_init_load_balance: registers a zeroed block for the calling thread
 * and sets every column's preferred engine from the thread's CPU rank on
 * its NUMA node against the node's co-processor count. 0, -12, -200. */
QLX_EXPORT int qlx_init_load_balance(void);
/* qlx_cleanup_load_balance: destructor of lb_key; |slot_ptr| is the
 * address of the exiting thread's block pointer. Clears the pointer, frees
 * the block the thread registered (its slot's) and clears the slot. */
QLX_EXPORT void qlx_cleanup_load_balance(void *slot_ptr);
/* qlx_load_balance_status: the thread's switch, 0 without a block. */
QLX_EXPORT int qlx_load_balance_status(void);
/* qlx_set_load_balance: 1 switches on (registering first), 0 off; 0 on
 * success, -200 when the block cannot be created, -22 other values. */
QLX_EXPORT int qlx_set_load_balance(unsigned value);
QLX_EXPORT lb_thread_data_t *qlx_lb_get_thread_lb_data(void);
/* Replaces the calling thread's block pointer only (slot, key untouched). */
QLX_EXPORT void qlx_lb_set_thread_lb_data(lb_thread_data_t *data);

QLX_END_DECLS

#endif
