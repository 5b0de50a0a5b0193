// dispatch.cpp - the balanced dispatch procedure (contract in dispatch.h).
#include "frontend/dispatch/dispatch.h"

#include "azn.h"
#include "foundation/log.h"
#include "foundation/mig_state.h"
#include "frontend/lb/lb_balance.h"

namespace qlx::fe {
namespace {

constexpr int kEagain = -11;
constexpr int kTypeSync = LB_PROBE_TYPE_CCP_SYNC;
constexpr int kTypeAsync = LB_PROBE_TYPE_CCP_ASYNC;
constexpr int kTypeSw = LB_PROBE_TYPE_SW;
// A length above the short-request rule: the balancer's answer then tells
// only of a migration or the policy.
constexpr uint64_t kLongLength = ~uint64_t{0};

// Error lines name the front-end function that dispatched (and the line
// of the dispatch that logs).
void Fail(const DispatchMember &m, const char *msg, int value, int line = __builtin_LINE()) {
  const bool answer = m.rejects_are_answers && (value == -1 || value == -74);
  qlx_log_site(&g_qlx_log_level, answer ? QLX_LOG_DEBUG : QLX_LOG_ERR, m.api, line, msg, value);
}

// The thread's block (nullptr when the balancer could not register the
// thread): the probe paths need it and stay silent without it.
lb_algo_data_t *Column(int c) {
  lb_thread_data_t *blk = qlx_lb_get_thread_lb_data();
  return blk != nullptr ? &blk->algo[c] : nullptr;
}

int ProbeState(int c) {
  const lb_algo_data_t *col = Column(c);
  return col != nullptr ? static_cast<int>(col->probe_state) : LB_PROBE_IDLE;
}

// A co-processor call enclosed for the migration code.
int Counted(const DispatchCall &call) {
  qlx_process_used_count_inc();
  const int r = call.ccp(call.args);
  qlx_process_used_count_dec();
  return r;
}

uint64_t Length(const DispatchMember &m, const DispatchCall &call) {
  return m.fixed_length != 0 ? m.fixed_length : call.length;
}

uint64_t VolumeOf(const DispatchMember &m, const DispatchCall &call) {
  return m.volume == Volume::kOneRequest ? 1 : m.volume == Volume::kBytes ? call.length : 0;
}

void AddProbed(const DispatchMember &m, const DispatchCall &call, int type) {
  if (m.volume != Volume::kNone) (void)qlx_lb_update_probed_volume(call.column, type, VolumeOf(m, call));
}

// Evaluates every probing column, returns |c| to idle and widens its cycle.
void CloseCycle(int c, int type) {
  (void)qlx_lb_process_probe_data();
  (void)qlx_lb_set_probe_state(c, LB_PROBE_IDLE);
  (void)qlx_lb_dynamic_adjust(c, qlx_lb_get_para(c), type);
}

// Closes the asynchronous stretch of |c| when one is open.
void EndAsyncStretch(int c) {
  (void)qlx_lb_set_first_actx_id(c, -1);
  if (qlx_lb_get_actx_id_state(c) != 1) return;
  (void)qlx_lb_probe_end(c, kTypeAsync);
  (void)qlx_lb_set_actx_id_state(c, 0);
}

// Step 0: the outstanding request's result, and the end of the async
// stretch it opened.
int Collect(const DispatchMember &m, const DispatchCall &call) {
  const int idx = *call.ccp_async_ctx_idx;
  const int r = call.finish(idx);
  const int c = call.column;
  // A request cut into pieces is collected when its last piece is.
  if (*call.task_pause != 0 || ProbeState(c) != LB_PROBE_CCP_ASYNC) return r;
  if (qlx_lb_get_first_actx_id(c) != idx) return r;
  const bool open = qlx_lb_get_actx_id_state(c) == 1;
  EndAsyncStretch(c);
  if (open && m.completion != Completion::kNone && qlx_lb_probe_completed(c, kTypeAsync) == 1)
    CloseCycle(c, kTypeAsync);
  return r;
}

int RunSw(const DispatchMember &m, const DispatchCall &call) {
  const int r = call.sw(call.args);
  if (r != 0) Fail(m, m.sw_msg, r);
  return r;
}

// Co-processor (counted), software when it has no free queue.
int RunCcpWithFallback(const DispatchMember &m, const DispatchCall &call) {
  int r = Counted(call);
  if (r == kEagain) {
    r = call.sw(call.args);
    if (r != 0) Fail(m, m.idle_fallback_ccp_msg ? m.ccp_msg : m.sw_msg, r);
  } else if (r != 0) {
    Fail(m, m.ccp_msg, r);
  }
  return r;
}

// An SM4-XTS stream stays on its engine: the driver carries the tweak
// across calls, software takes each call as a data unit.
int RunPinned(const DispatchMember &m, const DispatchCall &call) {
  if (*call.accel_meth != QLX_ACCEL_CCP) return RunSw(m, call);
  if (qlx_lb_get_accel_method(call.column, kLongLength) == QLX_ACCEL_SW_FORCED) {
    Fail(m, "co-processor XTS stream cannot run during a migration: %d\n", kEagain);
    return kEagain;
  }
  const int r = Counted(call);
  if (r != 0) Fail(m, m.ccp_msg, r);
  return r;
}

// Step 1: software forced by the policy, a migration or the request's size
// (|method|: the balancer's answer for the request's length).
bool ForcedSw(const DispatchMember &m, const DispatchCall &call, int method, int *r) {
  const bool forced =
      method == QLX_ACCEL_SW_FORCED || (m.forced_sw_on_meth3 && *call.accel_meth == QLX_ACCEL_SW_FORCED);
  if (!forced) return false;
  *r = call.sw(call.args);
  if (*r != 0 && m.forced_logs) Fail(m, m.sw_msg, *r);
  if (m.marks_forced) {
    *call.accel_meth = QLX_ACCEL_SW_FORCED;
    *call.task_pause = 0;
  }
  return true;
}

// Step 2: co-processor forced by the policy; no software rerun.
bool ForcedCcp(const DispatchMember &m, const DispatchCall &call, int method, int *r) {
  const bool forced =
      m.forced_ccp_by_meth ? *call.accel_meth == QLX_ACCEL_CCP_FORCED : method == QLX_ACCEL_CCP_FORCED;
  if (!forced) return false;
  *r = m.forced_ccp_counted ? Counted(call) : call.ccp(call.args);
  if (*r != 0 && m.forced_logs) Fail(m, m.ccp_msg, *r);
  if (m.marks_forced) *call.accel_meth = QLX_ACCEL_CCP_FORCED;
  return true;
}

int SwProbe(const DispatchMember &m, const DispatchCall &call) {
  const int c = call.column;
  (void)qlx_lb_probe_start(c, kTypeSw);
  const int r = call.sw(call.args);
  (void)qlx_lb_probe_end(c, kTypeSw);
  AddProbed(m, call, kTypeSw);
  if (m.completion == Completion::kNone || qlx_lb_probe_completed(c, kTypeSw) != 1) return r;
  const bool async = *call.async != 0;
  (void)qlx_lb_set_probe_state(c, async ? LB_PROBE_CCP_ASYNC : LB_PROBE_CCP_SYNC);
  if (async && m.completion == Completion::kFull) {
    (void)qlx_lb_set_first_actx_id(c, -1);
    (void)qlx_lb_set_actx_id_state(c, 0);
  }
  return r;
}

int SyncProbe(const DispatchMember &m, const DispatchCall &call) {
  const int c = call.column;
  (void)qlx_lb_probe_start(c, kTypeSync);
  int r = Counted(call);
  if (r == kEagain) {
    r = call.sw(call.args);
    if (r != 0) {
      Fail(m, m.sync_fallback_ccp_msg ? m.ccp_msg : m.sw_msg, r);
      if (m.sync_fallback_ends_timing) {
        (void)qlx_lb_probe_end(c, kTypeSync);
        AddProbed(m, call, kTypeSync);
      }
      return r;
    }
  }
  (void)qlx_lb_probe_end(c, kTypeSync);
  AddProbed(m, call, kTypeSync);
  if (m.completion != Completion::kNone && qlx_lb_probe_completed(c, kTypeSync) == 1) CloseCycle(c, kTypeSync);
  return r;
}

// Only contexts with async set come here. The timed stretch opens at the
// first request actually queued and closes at that request's collection.
int AsyncProbe(const DispatchMember &m, const DispatchCall &call) {
  const int c = call.column;
  int r = call.ccp(call.args);
  if (r != 0) {
    Fail(m, m.ccp_msg, r);
    (void)qlx_lb_set_probe_state(c, LB_PROBE_IDLE);
    EndAsyncStretch(c);
    if (r == kEagain) {
      r = call.sw(call.args);
      if (r != 0) Fail(m, m.sw_msg, r);
    }
    return r;
  }
  if (*call.task_pause != 0 && qlx_lb_get_actx_id_state(c) == 0) {
    (void)qlx_lb_set_first_actx_id(c, *call.ccp_async_ctx_idx);
    (void)qlx_lb_set_actx_id_state(c, 1);
    (void)qlx_lb_probe_start(c, kTypeAsync);
  }
  AddProbed(m, call, kTypeAsync);
  return 0;
}

// |method|: the balancer's answer for the request's length, taken once
// per request (nothing on the way here changes a column's preference).
int IdlePath(const DispatchMember &m, const DispatchCall &call, int method) {
  const int meth = *call.accel_meth;
  // The answer for the request length, asked again only when the row
  // gives the balancer a fixed length instead.
  const auto for_length = [&] {
    return m.fixed_length == 0 ? method : qlx_lb_get_accel_method(call.column, call.length);
  };
  bool ccp = false;
  switch (m.idle) {
    case Idle::kAskOne:
      ccp = qlx_lb_get_accel_method(call.column, 1) == QLX_ACCEL_CCP;
      break;
    case Idle::kAskLength:
      ccp = for_length() == QLX_ACCEL_CCP;
      break;
    case Idle::kSm3Update:
      ccp = !(meth == QLX_ACCEL_SW || meth == QLX_ACCEL_SW_FORCED ||
              (meth == QLX_ACCEL_NONE && for_length() == QLX_ACCEL_SW));
      break;
    case Idle::kSm3Final:
      ccp = meth == QLX_ACCEL_CCP || meth == QLX_ACCEL_CCP_FORCED;
      break;
  }
  return ccp ? RunCcpWithFallback(m, call) : RunSw(m, call);
}

// SM3 streams join only the probes of their own engine.
bool SwProbeAllowed(const DispatchMember &m, int meth) {
  return !m.stream_filter || meth == QLX_ACCEL_NONE || meth == QLX_ACCEL_SW || meth == QLX_ACCEL_SW_FORCED;
}
bool CcpProbeAllowed(const DispatchMember &m, int meth) {
  return !m.stream_filter || meth == QLX_ACCEL_NONE || meth == QLX_ACCEL_CCP;
}

}  // namespace

int Dispatch(const DispatchMember &m, const DispatchCall &call) {
  if (*call.task_pause != 0) return Collect(m, call);
  if (call.pinned && *call.accel_meth != QLX_ACCEL_NONE) return RunPinned(m, call);
  int r = 0;
  const int method = qlx_lb_get_accel_method(call.column, Length(m, call));
  if (ForcedSw(m, call, method, &r) || ForcedCcp(m, call, method, &r)) return r;
  if (m.clears_meth) *call.accel_meth = QLX_ACCEL_NONE;
  lb_algo_data_t *col = Column(call.column);
  if (!m.skips_account && col != nullptr && col->probe_state == LB_PROBE_IDLE)
    (void)qlx_lb_update_data_volume(call.column, VolumeOf(m, call));
  const int meth = *call.accel_meth;
  switch (col != nullptr ? static_cast<int>(col->probe_state) : LB_PROBE_IDLE) {
    case LB_PROBE_SW:
      if (SwProbeAllowed(m, meth)) return SwProbe(m, call);
      break;
    case LB_PROBE_CCP_SYNC:
      if (CcpProbeAllowed(m, meth)) return SyncProbe(m, call);
      break;
    case LB_PROBE_CCP_ASYNC:
      if (*call.async != 0 && CcpProbeAllowed(m, meth)) return AsyncProbe(m, call);
      break;
    default:
      break;
  }
  return IdlePath(m, call, method);
}

}  // namespace qlx::fe
