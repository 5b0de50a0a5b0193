// lb_probe.cpp - the balancer's column and probe accessors, with their
// argument checks in one order: block, column, probe type, value.
#include <time.h>

#include "foundation/log.h"
#include "frontend/lb/lb_balance.h"

namespace {

// Highest context id the setter accepts, inclusive; -1 is accepted as well.
constexpr int kMaxActxId = 16383;

// Only tests for the block and never registers the thread, so the accessors here fail until
// qlx_lb_get_accel_method or qlx_lb_install_params has set one up.
bool HaveBlock() {
  if (lb_thread_data != nullptr) return true;
  QLX_LOG(QLX_LOG_ERR, "lb_thread_data is null, init lb_thread_data first.\n");
  return false;
}

bool ColumnOk(int column) {
  if (column >= 0 && column < QLX_LB_COLUMNS) return true;
  QLX_LOG(QLX_LOG_ERR, "Invalid algo %d\n", column);
  return false;
}

bool TypeOk(int type) {
  if (type >= LB_PROBE_TYPE_CCP_SYNC && type <= LB_PROBE_TYPE_SW) return true;
  QLX_LOG(QLX_LOG_ERR, "Invalid probe_type %d\n", type);
  return false;
}

// The column record after the block and column checks; NULL when either
// fails (logged).
lb_algo_data_t *Column(int column) {
  // Short-circuiting logs one message at most and keeps a bad column from ever indexing the array.
  if (!HaveBlock() || !ColumnOk(column)) return nullptr;
  return &lb_thread_data->algo[column];
}

// The pointer leads into the calling thread's own block. On NULL the failed check has already
// logged, so callers just return their error.
lb_probe_data_t *Probe(int column, int type) {
  lb_algo_data_t *c = Column(column);
  if (c == nullptr || !TypeOk(type)) return nullptr;
  return &c->probe[type];
}

// The asynchronous probe of |column|: column checked before the block.
lb_probe_data_t *AsyncProbe(int column) {
  if (!ColumnOk(column) || !HaveBlock()) return nullptr;
  return &lb_thread_data->algo[column].probe[LB_PROBE_TYPE_CCP_ASYNC];
}

// The monotonic clock keeps wall-clock changes out of the timed stretches. 3 s and 5 ns give
// 3000000005.
uint64_t NowNs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

}  // namespace

extern "C" {

int qlx_lb_get_probe_state(int column) {
  const lb_algo_data_t *c = Column(column);
  return c == nullptr ? -22 : static_cast<int>(c->probe_state);
}

int qlx_lb_set_probe_state(int column, int state) {
  lb_algo_data_t *c = Column(column);
  if (c == nullptr) return -22;
  if (state < LB_PROBE_IDLE || state > LB_PROBE_CCP_ASYNC) {
    QLX_LOG(QLX_LOG_ERR, "Invalid probe state %d\n", state);
    return -22;
  }
  c->probe_state = static_cast<uint32_t>(state);
  return 0;
}

// The interval is in the column's raw units, already multiplied by the set's unit.
int qlx_lb_set_probe_interval(int column, uint64_t interval) {
  lb_algo_data_t *c = Column(column);
  if (c == nullptr) return -22;
  c->probe_interval = interval;
  return 0;
}

// A threshold of 0 makes qlx_lb_probe_completed answer 1 even before any volume is counted.
int qlx_lb_set_probe_threshold(int column, int type, uint64_t threshold) {
  lb_probe_data_t *p = Probe(column, type);
  if (p == nullptr) return -22;
  p->threshold = threshold;
  return 0;
}

int qlx_lb_update_data_volume(int column, uint64_t volume) {
  lb_algo_data_t *c = Column(column);
  if (c == nullptr) return -22;
  c->volume += volume;
  // The comparison is strict. With the initial SM4 interval of 128 * 1024 = 131072, a volume of
  // exactly 131072 stays idle and one more byte starts the cycle.
  if (c->volume > c->probe_interval && c->probe_state == LB_PROBE_IDLE) {
    c->probe_state = LB_PROBE_SW;
    // Any excess over the interval is dropped, not carried into the next cycle.
    c->volume = 0;
  }
  return 0;
}

int qlx_lb_probe_start(int column, int type) {
  lb_probe_data_t *p = Probe(column, type);
  if (p == nullptr) return -22;
  p->start_ns = NowNs();
  return 0;
}

// Needs a qlx_lb_probe_start before it for the same column and type: evaluation zeroes start_ns,
// and the subtraction would then add the whole clock reading to the sum.
int qlx_lb_probe_end(int column, int type) {
  lb_probe_data_t *p = Probe(column, type);
  if (p == nullptr) return -22;
  p->end_ns = NowNs();
  p->last_elapsed = p->end_ns - p->start_ns;
  p->total_elapsed += p->last_elapsed;
  return 0;
}

int qlx_lb_update_probed_volume(int column, int type, uint64_t volume) {
  lb_probe_data_t *p = Probe(column, type);
  if (p == nullptr) return -22;
  p->probed_volume += volume;
  // Evaluation divides the volume by this count to get the average request size, so call this once
  // per request.
  p->count += 1;
  return 0;
}

int qlx_lb_probe_completed(int column, int type) {
  const lb_probe_data_t *p = Probe(column, type);
  if (p == nullptr) return -22;
  // Ask before qlx_lb_process_probe_data, which zeroes the volume once it has derived a cost.
  return p->probed_volume >= p->threshold ? 1 : 0;
}

uint64_t qlx_lb_get_probe_time(int column, int type) {
  // 0 also means that no cost has been evaluated yet, so callers cannot tell the two apart.
  if (!HaveBlock() || !TypeOk(type) || !ColumnOk(column)) return 0;
  return lb_thread_data->algo[column].probe[type].probe_time;
}

int qlx_lb_set_first_actx_id(int column, int id) {
  lb_probe_data_t *p = AsyncProbe(column);
  if (p == nullptr) return -22;
  if (id < -1 || id > kMaxActxId) {
    QLX_LOG(QLX_LOG_ERR, "Invalid actx_id %d.\n", id);
    return -22;
  }
  p->first_actx_id = id;
  return 0;
}

int qlx_lb_get_first_actx_id(int column) {
  const lb_probe_data_t *p = AsyncProbe(column);
  // -22 cannot be mistaken for an id stored by the setter, whose lowest value is -1.
  return p == nullptr ? -22 : p->first_actx_id;
}

int qlx_lb_set_actx_id_state(int column, int state) {
  lb_probe_data_t *p = AsyncProbe(column);
  if (p == nullptr) return -22;
  if (state != 0 && state != 1) {
    QLX_LOG(QLX_LOG_ERR, "Invalid state %d\n", state);
    return -22;
  }
  p->actx_id_state = state;
  return 0;
}

int qlx_lb_get_actx_id_state(int column) {
  const lb_probe_data_t *p = AsyncProbe(column);
  return p == nullptr ? -22 : p->actx_id_state;
}

}  // extern "C"
