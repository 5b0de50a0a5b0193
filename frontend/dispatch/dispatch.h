/* dispatch.h - the one balanced dispatch of the SM2, SM3 and SM4 front-ends.
 *
 * Seven operations run every request through Dispatch(): SM2 sign, verify,
 * encrypt and decrypt, SM3 update and final, SM4 do_cipher. The procedure
 * honours forced choices (policy, migration, short requests), collects an
 * outstanding asynchronous result, drives the per-thread probe cycle of the
 * load balancer (frontend/lb) and otherwise runs the request on the engine
 * the balancer prefers, rerunning it in software when the co-processor has
 * no free queue (-11). What the seven members do differently is data: one
 * DispatchMember row each (members.cpp).
 *
 * Order of one request:
 *   0. collect: while the context's task_pause is set, the co-processor
 *      finish function takes the outstanding result and the call returns
 *      it, starting no new work (this comes before the forced paths: a
 *      forced software call must not run on state the request has not yet
 *      written, and a resumed call under a forced co-processor policy must
 *      not queue the request again);
 *   1. forced software, 2. forced co-processor;
 *   3. account the volume while the column is idle;
 *   4. by the column's probe state: software probe, synchronous probe,
 *      asynchronous probe (contexts with async set only) or idle.
 *
 * Results are those of the engine that ran last; the dispatch adds none of
 * its own, except -11 for an SM4-XTS stream bound to the co-processor while
 * a migration forbids it. Runs on the caller's thread, touches only that
 * thread's balancer data and the caller's context; allocates nothing. */
#ifndef QLX_FRONTEND_DISPATCH_DISPATCH_H
#define QLX_FRONTEND_DISPATCH_DISPATCH_H

#include <stdint.h>

namespace qlx::fe {

/* What a request adds to the column's idle volume and to a probe. */
enum class Volume : uint8_t {
  kOneRequest, /* SM2: one request */
  kBytes,      /* SM3 update, SM4: the data length */
  kNone,       /* SM3 final: nothing */
};

/* Which probes complete, and how, on this member's calls. */
enum class Completion : uint8_t {
  kFull,     /* every completion check, evaluation and adjustment */
  kNone,     /* SM3 update: never checks; collecting only closes the async stretch */
  kSm3Final, /* as kFull, but the software probe's end leaves actx_id_state alone */
};

/* The idle path of the member. */
enum class Idle : uint8_t {
  kAskOne,    /* SM2: the balancer is asked with length 1 */
  kAskLength, /* SM4: the balancer is asked with the request length */
  kSm3Update, /* stream rules, balancer asked only for a stream not yet run */
  kSm3Final,  /* stream rules, balancer never asked */
};

/* DispatchMember: how one member differs from the common procedure. */
struct DispatchMember {
  const char *api;         /* the front-end function, named in log lines */
  const char *sw_msg;      /* "<software function> failed with %d\n" */
  const char *ccp_msg;     /* "<co-processor function> failed with %d\n" */
  Volume volume;
  Completion completion;
  Idle idle;
  uint64_t fixed_length;   /* non-zero: the length given to the balancer */
  bool forced_sw_on_meth3; /* step 1 also when accel_meth is 3 (SM3 final) */
  bool forced_ccp_by_meth; /* step 2 when accel_meth is 4, balancer not asked */
  bool forced_ccp_counted; /* the forced co-processor call is counted */
  bool forced_logs;        /* the forced paths log failures (not SM4) */
  bool marks_forced;       /* SM3 update: accel_meth 3/4 after steps 1/2 */
  bool clears_meth;        /* SM2: accel_meth = 0 before accounting */
  bool skips_account;      /* SM3 final: no accounting */
  bool stream_filter;      /* SM3: probes only for the stream's own engine */
  bool sync_fallback_ccp_msg;      /* sync probe, software after -11 fails: ccp message */
  bool sync_fallback_ends_timing;  /* ... and the sync timing ends, volume is added */
  bool idle_fallback_ccp_msg;      /* idle, software after -11 fails: ccp message */
  /* SM2 verify: an invalid signature (-1 software, -74 co-processor) is an
   * answer, not a fault; its line is a debug line. */
  bool rejects_are_answers = false;
};

enum class MemberId : int {
  kSm2Sign,
  kSm2Verify,
  kSm2Encrypt,
  kSm2Decrypt,
  kSm3Update,
  kSm3Final,
  kSm4,
  kCount,
};

/* The member table, one row per MemberId (members.cpp). */
extern const DispatchMember kMembers[static_cast<int>(MemberId::kCount)];

/* Member: the row of |id|. */
inline const DispatchMember &Member(MemberId id) { return kMembers[static_cast<int>(id)]; }

/* DispatchCall: one request. The engine functions get |args| back. The
 * small fields come last: with no padding between members the compiler
 * fills a call's record field by field instead of clearing it first (a
 * string store that cost more than the rest of a forced call). */
struct DispatchCall {
  uint64_t length; /* the request length (ignored when fixed_length is set) */
  /* The caller context's fields. */
  int *async;
  int *ccp_async_ctx_idx;
  int *accel_meth;
  int *task_pause;
  void *args;
  int (*sw)(void *args);
  int (*ccp)(void *args);
  int (*finish)(int idx);
  int column; /* crypto_alg_type id, 0..12 */
  /* SM4-XTS: once accel_meth is set the stream stays on that engine. */
  bool pinned;
};

/* CallOn: the call record of a request on a front-end context |ctx| (any
 * context type with the fields async, ccp_async_ctx_idx, accel_meth and
 * task_pause). */
template <typename Ctx>
inline DispatchCall CallOn(Ctx *ctx, int column, uint64_t length, void *args, int (*sw)(void *),
                           int (*ccp)(void *), int (*finish)(int), bool pinned = false) {
  return DispatchCall{.length = length,
                      .async = &ctx->async,
                      .ccp_async_ctx_idx = &ctx->ccp_async_ctx_idx,
                      .accel_meth = &ctx->accel_meth,
                      .task_pause = &ctx->task_pause,
                      .args = args,
                      .sw = sw,
                      .ccp = ccp,
                      .finish = finish,
                      .column = column,
                      .pinned = pinned};
}

/* Dispatch: runs |call| as |member| says; the engine's result. */
[[nodiscard]] int Dispatch(const DispatchMember &member, const DispatchCall &call);

}  // namespace qlx::fe

#endif
