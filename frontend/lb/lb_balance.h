/* lb_balance.h - the per-thread load balancer: which engine a request
 * takes, the volume that starts a probe cycle, the three probes (software,
 * co-processor synchronous, co-processor asynchronous), their evaluation
 * and the widening of the cycle after each co-processor probe.
 *
 * Everything here works on the calling thread's block (lb_switch.h) and
 * on the thread's own copies of the parameter sets; nothing is shared
 * between threads and no lock is taken. The front-ends drive the cycle:
 * they ask for a method before each request, time the probes and, when a
 * probe completes, evaluate and adjust.
 *
 * Column arguments are crypto_alg_type values 0..23 (azn.h); probe types
 * are LB_PROBE_TYPE_* (0..2). Bad arguments log and answer -22 (the
 * probe-time query answers 0), changing nothing.
 *
 * The adjustment only ever grows: the parameter set carries a tolerance,
 * reference times and change fields for a shrink rule, but nothing records
 * reference times, so intervals and thresholds step up to their ceilings
 * and stay there. */
#ifndef QLX_FRONTEND_LB_LB_BALANCE_H
#define QLX_FRONTEND_LB_LB_BALANCE_H

#include <stdint.h>

#include "ccp/ccp_lb_switch.h"
#include "qlx_export.h"

/* lb_para_t: one adjustment parameter set; limits are in units of `unit`
 * (1: one request, 1024: one KiB). */
typedef struct lb_para_t {
  uint32_t max_interval_sync;
  uint32_t min_interval_sync;
  uint32_t max_interval_async;
  uint32_t min_interval_async;
  uint32_t interval;
  uint32_t max_threshold_sync;
  uint32_t min_threshold_sync;
  uint32_t max_threshold_async;
  uint32_t min_threshold_async;
  uint32_t threshold;
  uint32_t max_sw_threshold;
  uint32_t min_sw_threshold;
  uint32_t sw_threshold;
  uint32_t unit;
  uint32_t tolerance; /* percent */
  uint32_t ref_ccp_time;
  uint32_t ref_sw_time;
  uint32_t ccp_change; /* percent */
  uint32_t sw_change;  /* percent */
  uint32_t stable_rounds;
  uint32_t sw_stable_rounds;
} lb_para_t;

/* Families of columns whose parameter sets a front-end installs. */
#define QLX_LB_FAMILY_SM2 0 /* columns 0..3, one set each */
#define QLX_LB_FAMILY_SM3 1 /* column 4 */
#define QLX_LB_FAMILY_SM4 2 /* columns 6..12, one set shared */

QLX_BEGIN_DECLS

/* qlx_lb_get_accel_method: the engine for one request of |length| in
 * |column|: 3 during a migration, 4 or 3 when the balance policy forces
 * one, 3 for length 0 and for SM3/SM4 requests of at most 256 bytes, else
 * the column's preferred engine (1 co-processor, 2 software). Registers
 * the thread on first use; -22 when that fails or |column| is bad. */
QLX_EXPORT int qlx_lb_get_accel_method(int column, uint64_t length);

QLX_EXPORT int qlx_lb_get_probe_state(int column);
QLX_EXPORT int qlx_lb_set_probe_state(int column, int state);
QLX_EXPORT int qlx_lb_set_probe_interval(int column, uint64_t interval);
QLX_EXPORT int qlx_lb_set_probe_threshold(int column, int type, uint64_t threshold);
/* Adds to the idle volume; passing probe_interval while idle starts the
 * cycle (state LB_PROBE_SW, volume 0). */
QLX_EXPORT int qlx_lb_update_data_volume(int column, uint64_t volume);
QLX_EXPORT int qlx_lb_probe_start(int column, int type);
QLX_EXPORT int qlx_lb_probe_end(int column, int type);
QLX_EXPORT int qlx_lb_update_probed_volume(int column, int type, uint64_t volume);
/* 1 when the probe's volume reached its threshold, 0 before; -22. */
QLX_EXPORT int qlx_lb_probe_completed(int column, int type);
/* The probe's evaluated cost (ns per request, or per KiB from column 4
 * on); 0 on bad arguments. */
QLX_EXPORT uint64_t qlx_lb_get_probe_time(int column, int type);
/* Asynchronous probe: the context whose completion ends the timed stretch
 * (-1..16383) and whether such a stretch is open (0 or 1). */
QLX_EXPORT int qlx_lb_set_first_actx_id(int column, int id);
QLX_EXPORT int qlx_lb_get_first_actx_id(int column);
QLX_EXPORT int qlx_lb_set_actx_id_state(int column, int state);
QLX_EXPORT int qlx_lb_get_actx_id_state(int column);

/* qlx_lb_process_probe_data: turns the sums of every probing column into
 * costs (the synchronous probe keeps the largest cost of a sliding window
 * that follows the average request size), resets the sums and re-decides
 * each such column: software when its cost is at most the co-processor's
 * (asynchronous cost when known, else synchronous). 0 or -22. */
QLX_EXPORT int qlx_lb_process_probe_data(void);
/* qlx_lb_dynamic_adjust: after a co-processor probe of |type| (0 sync,
 * 1 async) of |column|, steps |para|'s interval and thresholds up (to the
 * type's ceilings) and writes them, times the unit, into the column. Does
 * nothing while either probe time is 0. 0 or -22. */
QLX_EXPORT int qlx_lb_dynamic_adjust(int column, lb_para_t *para, int type);

/* qlx_lb_install_params: the first front-end init of a family on a
 * thread: registers the thread (a registered one keeps its block), turns
 * balancing on when the policy is automatic, copies the family's initial
 * sets into the thread's own sets and writes every column of the family
 * (interval and the three thresholds, times the unit). 0; 1 when the
 * family was installed already on this thread; -22 for a bad family or a
 * thread left without a block (nothing installed). */
QLX_EXPORT int qlx_lb_install_params(int family);
/* qlx_lb_get_para: the calling thread's parameter set for |column| (the
 * one the front-end passes to qlx_lb_dynamic_adjust); NULL for a column
 * without a set or before its family was installed. */
QLX_EXPORT lb_para_t *qlx_lb_get_para(int column);

QLX_END_DECLS

#endif
