/* sm2_internal.h - what the SM2 driver's files share: the per-operation
 * settings, the synchronous command path (queue mode and slot mode), the
 * asynchronous entry and finish helpers, statistics and wiping.
 *
 * Synchronous path of one call (Path):
 *   Open   chooses slot mode (every vq DMA slot holds |need| bytes and the
 *          mapping is the IOMMU-shared one of mediated devices) or queue
 *          mode, claims the queue (queue mode) or a DMA slot (slot mode,
 *          101 tries, then queue mode) and checks the area's size;
 *   Take   slot mode: claims the vq's queue for a write (any queue when
 *          that fails);
 *   Submit writes one SM2/ECC descriptor on the held queue, rings the
 *          doorbell and waits with the operation's sleep setting; in slot
 *          mode the queue is released before the wait unless the ring
 *          wrapped or the caller keeps it; the vq's lap counter grows once
 *          after a successful wait of a descriptor that wrapped the ring;
 *   Close  releases whatever is still held and wipes |wipe| bytes of the
 *          area (operands and secrets), on every path.
 * Positions are unsigned; everything is in 64 bits. */
#ifndef QLX_CCP_ALG_SM2_SM2_INTERNAL_H
#define QLX_CCP_ALG_SM2_SM2_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include "ccp/alg/sm2/ccp_sm2.h"
#include "ccp/ccp_dev.h"
#include "foundation/dma_copy.h"
#include "foundation/log.h"

extern "C" int ccp_get_qidx_prefer(void);
extern "C" int qlx_load_balance_status(void);

// SM2_LOG: QLX_LOG under the current routine's name.
#define SM2_LOG(level, ...)                                                                    \
  qlx_log_site(&g_qlx_log_level, (level),                                                     \
               ::qlx::ccp::sm2::t_fn != nullptr ? ::qlx::ccp::sm2::t_fn : __func__, __LINE__, \
               __VA_ARGS__)

namespace qlx::ccp::sm2 {

// The name the driver's messages carry: the entry, submit or finish
// routine the calling thread is in (helpers log under it).
extern thread_local const char *t_fn;
// FnScope: sets t_fn for one routine and restores the outer one (a finish
// that restarts an operation logs the inner entry's lines under its name).
class FnScope {
 public:
  explicit FnScope(const char *fn) : outer_(t_fn) { t_fn = fn; }
  ~FnScope() { t_fn = outer_; }
  FnScope(const FnScope &) = delete;
  FnScope &operator=(const FnScope &) = delete;

 private:
  const char *outer_;
};

enum Op : int { kSign = 0, kVerify = 1, kEnc = 2, kDec = 3 };

// Function codes of the SM2/ECC writer.
inline constexpr uint32_t kModeVerify = 0, kModeLp = 1, kModeKg = 2, kModeSign = 3;
// Area size of sign and verify; K_INVALID repetitions of one call.
inline constexpr uint64_t kSignArea = 288;
inline constexpr int kKRetries = 11;

// The operation's sleep setting (ns), thread-local counter, statistics
// code and entry name.
uint32_t OpSleep(Op op);
uint32_t &OpSeq(Op op);
void Stats(Op op, const char *name, int rc);  // counts and records (monitor on)
void Fail(const char *name, int rc);          // records a non-zero result only

// Real need of the synchronous areas (the layouts' halves included).
uint64_t EncNeed(uint64_t msglen);
uint64_t DecNeed(uint64_t inlen);

struct Path {
  int vq = -1;
  int lb = 0;
  ccp_cmd_queue *q = nullptr;   // queue whose DMA the area lies in
  ccp_cmd_queue *wq = nullptr;  // queue held for writing, NULL when none
  bool slot = false;
  int s = -1;                   // DMA slot index (slot mode)
  uint8_t *area = nullptr;
  uint64_t size = 0;
  size_t wipe = 0;              // bytes from area wiped by Close
  uint8_t *wipe2 = nullptr;     // a second range (the output half)
  size_t wipe2_len = 0;
};

// Open: 0; -11 (no queue, balancer on: nothing counted), -22 "dma_cmd_q
// is null" (nothing counted), -12 area too small (logged with |op|'s text).
// *counted says whether the caller's statistics count the outcome.
[[nodiscard]] int Open(Path &p, Op op, uint64_t need, QLX_SM2_AKCIPHER_CTX *ctx, bool *counted);
[[nodiscard]] bool Take(Path &p);
// Submit: the wait's result (0, or negative: watchdog; -19 when no queue
// can be taken). |preset|: store CCP_STATUS_PENDING at dst after writing.
// |keep|: slot mode keeps the queue through the wait (the encryption's kG).
[[nodiscard]] int Submit(Path &p, Op op, const void *src, void *dst, uint32_t len, uint32_t mode,
                         uint32_t random, bool preset, bool keep);
void Put(Path &p);  // releases the write queue if held
void Close(Path &p);

// The completion notification of an async-2 request (before its command).
void Notify(ccp_cmd_queue *q);
// Wipes n bytes (never optimised away).
void Wipe(void *p, size_t n);
// Constant-time equality of n bytes.
bool CtEqual(const uint8_t *a, const uint8_t *b, size_t n);
// Constant-time test that n bytes are all zero.
bool CtAllZero(const uint8_t *a, size_t n);

inline uint32_t LoadStatus(const void *p) {
  return __atomic_load_n(static_cast<const uint32_t *>(p), __ATOMIC_ACQUIRE);
}
inline void StoreStatus(void *p, uint32_t v) {
  __atomic_store_n(static_cast<uint32_t *>(p), v, __ATOMIC_RELEASE);
}

// Checks of every entry: context, driver context and magic.
bool CtxOk(const QLX_SM2_AKCIPHER_CTX *ctx);
// Step C3: the caller's async_init hook; false means -22 and no statistics.
bool AsyncInitOk(QLX_SM2_AKCIPHER_CTX *ctx);

// Asynchronous entry (steps E): takes or reuses the context's ccp_async_ctx,
// fills it and queues it. |bytes| is the chunk the submission needs (64
// bits: one that no vq slot can hold is -11). Returns 0, -5, -11, -22.
// *counted as for Open.
[[nodiscard]] int Enqueue(QLX_SM2_AKCIPHER_CTX *ctx, int algo, uint64_t bytes, const void *rec,
                          size_t rec_len, int dispatched, bool *counted);

// Request: what an entry hands to the shared frame of steps C.
struct Request {
  Op op;
  const char *name;     // statistics name
  int algo;             // ccp_async_algo
  const void *rec;      // the asynchronous record
  size_t rec_len;
  uint64_t async_bytes; // the chunk one submission needs
  uint64_t need;        // the synchronous area
};

// Entry: steps C of every operation: the preferred vq and the balancer
// switch first, the checks (|args_ok| and the context), the caller's hook,
// then the asynchronous entry (E) or the synchronous path (D) with |sync|
// (Path &) -> int between Open and Close; statistics as step C5 says.
template <typename SyncFn>
int Entry(const Request &r, QLX_SM2_AKCIPHER_CTX *ctx, bool args_ok, SyncFn sync) {
  Path p;
  p.vq = ccp_get_qidx_prefer();
  p.lb = qlx_load_balance_status();
  if (!args_ok || !CtxOk(ctx)) {
    Stats(r.op, r.name, -22);
    return -22;
  }
  if (!AsyncInitOk(ctx)) return -22;
  bool counted = true;
  int rc;
  if (ctx->async != 0) {
    rc = Enqueue(ctx, r.algo, r.async_bytes, r.rec, r.rec_len, CCP_ACTX_QUEUED, &counted);
    if (rc == 0) ++OpSeq(r.op);
  } else {
    rc = Open(p, r.op, r.need, ctx, &counted);
    if (rc == 0) rc = sync(p);
    if (p.q != nullptr) Close(p);
  }
  if (counted) Stats(r.op, r.name, rc);
  return rc;
}

// Finish helpers (steps G): the context by index with its fields checked
// (|fmt| is the operation's message for bad fields; field order as the
// message gives them), and the area of its chunk.
ccp_async_ctx *FinishCtx(int idx);
// Steps G1, G2 and the queue lookup of the encryption and decryption
// finishes: the context, or NULL with *rc -22 (no context, bad fields,
// "Invalid ccp_actx: %d %d %d %d") or -5 (no queue record).
ccp_async_ctx *EncDecFinished(int idx, ccp_cmd_queue **q, int *rc);
uint8_t *ChunkArea(const ccp_cmd_queue *q, int dma_off);
// Gives the chunk back (logs a failure). 0 or -22.
int ReleaseChunk(ccp_async_ctx *actx);

// The submit routines' common part: the queue of the context's vq, the
// completion notification for async 2, the chunk's area.
uint8_t *SubmitArea(ccp_async_ctx *actx, int dma_off, QLX_SM2_AKCIPHER_CTX *ctx, ccp_cmd_queue **q);
// Records a written descriptor in the context (steps F5, F6).
void SubmitDone(ccp_async_ctx *actx, ccp_cmd_queue *q, QLX_SM2_AKCIPHER_CTX *ctx, uint32_t pos,
                int dma_off);

}  // namespace qlx::ccp::sm2

#endif
