// lb_eval.cpp - turning probe sums into costs and the engine choice, and
// widening the probe cycle after a co-processor probe.
#include <algorithm>

#include "azn.h"
#include "foundation/log.h"
#include "frontend/lb/lb_balance.h"

namespace {

// Window of the synchronous probe's sliding maximum: it follows the
// average request size of the byte columns (SM3: 2 KiB keeps 8 samples,
// 64 KiB or more 256; SM4: 1 KiB keeps 32, 8 KiB or more 256).
uint32_t SyncWindow(int column, const lb_probe_data_t &p) {
  uint64_t w;
  if (column <= CCP_SM2_VRF) {
    w = QLX_LB_HISTORY;
  } else if (column == CCP_SM3) {
    w = ((p.probed_volume / p.count) >> 11) << 3;
  } else if (column >= CCP_SM4_ECB && column <= CCP_SM4_XTS) {
    w = ((p.probed_volume / p.count) >> 10) << 5;
  } else {
    w = 8;
  }
  return static_cast<uint32_t>(std::clamp<uint64_t>(w, 1, QLX_LB_HISTORY));
}

// The synchronous probe keeps the largest cost of its last w samples.
void SlideMaximum(lb_probe_data_t &p, uint64_t cost, uint32_t w) {
  const uint32_t old = p.window_age;
  p.window_age = old + 1;
  // The maximum expires once it is w samples old. A window that shrank
  // below the age expires it too (an age above w would otherwise keep a
  // stale maximum for ever).
  if (old >= w) {
    p.window_age = 0;
    p.probe_time = 0;
  }
  if (p.probe_time == 0) {
    uint64_t max = 0;
    for (uint32_t j = 0; j < w; ++j) {
      if (p.history[j] != 0 && p.history[j] > max) {
        max = p.history[j];
        p.window_age = (w + p.history_idx - j) % w;
      }
    }
    p.probe_time = max;
  }
  if (cost > p.probe_time) {
    p.probe_time = cost;
    p.window_age = 0;
  }
  // Slot 0 of a ring that starts zeroed stays empty: it is written only
  // once it holds a cost.
  if (p.history_idx != 0 || p.history[0] != 0) p.history[p.history_idx] = cost;
  p.history_idx = (p.history_idx + 1) % w;
}

void Evaluate(int column, int type, lb_probe_data_t &p) {
  if (p.probed_volume == 0 || p.count == 0) return;
  uint64_t total = p.total_elapsed;
  if (column >= CCP_SM3) total *= 1024;  // ns per KiB from the byte columns on
  const uint64_t cost = total / p.probed_volume;
  const uint32_t w = type == LB_PROBE_TYPE_CCP_SYNC ? SyncWindow(column, p) : 0;
  if (cost == 0) return;  // the sums stay for the next evaluation
  if (type == LB_PROBE_TYPE_CCP_SYNC)
    SlideMaximum(p, cost, w);
  else
    p.probe_time = cost;
  p.total_elapsed = 0;
  p.probed_volume = 0;
  p.count = 0;
  p.start_ns = 0;
  p.end_ns = 0;
}

}  // namespace

extern "C" {

int qlx_lb_process_probe_data(void) {
  lb_thread_data_t *blk = lb_thread_data;
  if (blk == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "lb_thread_data is null, init lb_thread_data first.\n");
    return -22;
  }
  for (int c = 0; c < QLX_LB_COLUMNS; ++c) {
    lb_algo_data_t &col = blk->algo[c];
    if (col.probe_state == LB_PROBE_IDLE) continue;
    for (int t : {LB_PROBE_TYPE_CCP_SYNC, LB_PROBE_TYPE_CCP_ASYNC, LB_PROBE_TYPE_SW}) Evaluate(c, t, col.probe[t]);
    const uint64_t async_t = col.probe[LB_PROBE_TYPE_CCP_ASYNC].probe_time;
    const uint64_t ccp_t = async_t != 0 ? async_t : col.probe[LB_PROBE_TYPE_CCP_SYNC].probe_time;
    col.accel_method = col.probe[LB_PROBE_TYPE_SW].probe_time <= ccp_t ? QLX_ACCEL_SW : QLX_ACCEL_CCP;
  }
  return 0;
}

int qlx_lb_dynamic_adjust(int column, lb_para_t *para, int type) {
  lb_thread_data_t *blk = lb_thread_data;
  if (blk == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "lb_thread_data is null, init lb_thread_data first.\n");
    return -22;
  }
  if (type < LB_PROBE_TYPE_CCP_SYNC || type > LB_PROBE_TYPE_CCP_ASYNC) {
    QLX_LOG(QLX_LOG_ERR, "Invalid probe_type %d\n", type);
    return -22;
  }
  if (para == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "para is NUll\n");
    return -22;
  }
  if (column < 0 || column >= QLX_LB_COLUMNS) {
    QLX_LOG(QLX_LOG_ERR, "Invalid algo %d\n", column);
    return -22;
  }
  lb_algo_data_t &col = blk->algo[column];
  const uint32_t max_interval = type == LB_PROBE_TYPE_CCP_SYNC ? para->max_interval_sync : para->max_interval_async;
  const uint32_t max_threshold =
      type == LB_PROBE_TYPE_CCP_SYNC ? para->max_threshold_sync : para->max_threshold_async;
  const auto ccp_t = static_cast<uint32_t>(col.probe[type].probe_time);
  const auto sw_t = static_cast<uint32_t>(col.probe[LB_PROBE_TYPE_SW].probe_time);
  if (ccp_t == 0 || sw_t == 0) return 0;

  // Growth only: no reference times are recorded, so neither side is ever
  // found unstable (see lb_balance.h).
  para->ccp_change = 0;
  para->sw_change = 0;
  para->stable_rounds += 1;
  para->interval += para->stable_rounds;
  para->threshold = std::min(para->threshold + para->stable_rounds, max_threshold);
  para->sw_stable_rounds += 1;
  para->interval += para->sw_stable_rounds;
  para->sw_threshold = std::min(para->sw_threshold + para->sw_stable_rounds, para->max_sw_threshold);
  para->interval = std::min(para->interval, max_interval);

  const uint64_t unit = para->unit;
  col.probe[LB_PROBE_TYPE_SW].threshold = uint64_t{para->sw_threshold} * unit;
  col.probe[type].threshold = uint64_t{para->threshold} * unit;
  col.probe_interval = uint64_t{para->interval} * unit;
  return 0;
}

}  // extern "C"
