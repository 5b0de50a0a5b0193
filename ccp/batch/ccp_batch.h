/* ccp_batch.h - the batch engine of the co-processor's batched calls: runs
 * an array of independent requests in passes over one burst DMA buffer,
 * each pass spread over up to 80 groups, each group on a hardware queue of
 * its own with one doorbell, and collects the groups by polling.
 *
 * A family (the SM2 kG, lP, sign, verify, encryption and decryption
 * batches; the SM3 batches) gives the per-request steps: its slot size and
 * pass limits, staging one request into its slot, writing the slot's
 * commands, post-processing a finished slot, and failing a request the call
 * did not compute. Host pointers and lengths always come from the caller's
 * array (the slot's host-side words are written for the layout only: the
 * device and other processes can write burst memory).
 *
 * One pass: stage every request of the pass (a bad request: -22 before any
 * command); submit the groups in order, taking queues without waiting and
 * collecting the call's own finished groups while none is free; sweep until
 * every group is collected. A group is complete when its queue is idle and
 * its last slot's status word left CCP_STATUS_PENDING (or after 500,000
 * idle sweeps without it; families without status words: when it is idle).
 * Watchdogs: a group not complete 5 s after its
 * doorbell, and a queue search without a queue for 5 s, end the wait: the
 * group's requests fail (-1), its queue is marked with the core's time-out
 * record and the burst buffer goes to the deferred release until the device
 * has passed the group's commands. A group whose doorbell rang nothing
 * (the descriptor writers found the ring full: ccp_crypto_run_dropped)
 * fails the same way at once. The buffer is wiped before it is
 * released. A pass with a failed request ends the call with -1; every
 * request the call did not compute is failed (result -1).
 *
 * A group holds at most 8190 - G commands of one queue; the descriptor
 * writers wait for ring space themselves (the core's rule), so slot-mode
 * traffic of other threads and processes may share a group's vq.
 *
 * Results: 0; -1 library not ready or a request failed; -22 a bad request;
 * -12 no burst buffer, or not one slot fits. */
#ifndef QLX_CCP_BATCH_CCP_BATCH_H
#define QLX_CCP_BATCH_CCP_BATCH_H

#include <stddef.h>
#include <stdint.h>

#include "ccp/ccp_dev.h"

#ifdef __cplusplus
namespace qlx::ccp::batch {

// Pass shape: the group count G and the pass limit L for a pass of m.
struct Shape {
  uint32_t groups;
  uint64_t limit;
};

// The per-family steps (plain function pointers: the engine goes into
// relocatable modules that must not need the C++ run-time library).
struct Family {
  void *self;          // the family's own state, passed to every step
  const char *name;    // name of the call in log lines
  uint64_t slot_size;  // bytes of one slot
  uint64_t done_off;   // the status word that tells the device reached a slot
  // G and L for a pass of m requests.
  Shape (*shape)(uint64_t m);
  // Stages request i into its slot (status words preset to
  // CCP_STATUS_PENDING). 0, or -22 for a bad request (logged).
  int (*stage)(void *self, uint64_t i, uint8_t *slot);
  // Writes the commands of request i's slot on the held queue; *wrapped is
  // set when a write left the ring index at 0.
  void (*write)(void *self, ccp_cmd_queue *q, uint64_t i, uint8_t *slot, bool *wrapped);
  // Post-processes finished request i: 0, -1 when it failed, or
  // kRetryLater to have |retry| run it again once the pass holds no queue.
  int (*post)(void *self, uint64_t i, uint8_t *slot);
  // Runs request i again (Resubmit): 0, or -1 when it failed. NULL for
  // families that never answer kRetryLater.
  int (*retry)(void *self, uint64_t i, uint8_t *slot);
  // Request i was not computed (timed out, later pass, early stop).
  void (*fail)(void *self, uint64_t i);

  // Slots of varying size (NULL: every slot is slot_size bytes). stage_at
  // stages request i at byte |off| of the pass's buffer |buf| in place of
  // stage and sets *next to the offset after its slot: 0, -22 a bad
  // request, or kNoRoom when the slot does not fit the buffer (the pass is
  // cut before it and staged again; the call returns -12 when not even
  // the pass's first request fits). Staging must leave the caller's
  // records as they were: a cut pass is staged twice. slot_off gives the
  // offset stage_at chose for request i of the current pass.
  int (*stage_at)(void *self, uint64_t i, uint8_t *buf, uint64_t off, uint64_t *next) = nullptr;
  uint64_t (*slot_off)(void *self, uint64_t i) = nullptr;
  // Completion by an idle queue alone (no status word): a group is done
  // when head reaches the tail its doorbell wrote, and a pass of one group
  // waits with the queue layer's sleeping wait (sleep_ns between tests,
  // bounded by the core's watchdog) instead of sweeping.
  bool idle_done = false;
  uint32_t sleep_ns = 0;
};

// stage_at's answer for a slot that does not fit the buffer.
inline constexpr int kNoRoom = 2;

// Post's answer for a request to run again after the pass's groups.
inline constexpr int kRetryLater = 1;

// Family of a class T with the members Stage, Write, Post, Retry and Fail
// of the signatures above (without self).
template <typename T>
Family MakeFamily(T *t, const char *name, uint64_t slot_size, Shape (*shape)(uint64_t)) {
  Family f;
  f.self = t;
  f.name = name;
  f.slot_size = slot_size;
  f.done_off = 0;
  f.shape = shape;
  f.stage = [](void *s, uint64_t i, uint8_t *slot) { return static_cast<T *>(s)->Stage(i, slot); };
  f.write = [](void *s, ccp_cmd_queue *q, uint64_t i, uint8_t *slot, bool *w) {
    static_cast<T *>(s)->Write(q, i, slot, w);
  };
  f.post = [](void *s, uint64_t i, uint8_t *slot) { return static_cast<T *>(s)->Post(i, slot); };
  f.retry = [](void *s, uint64_t i, uint8_t *slot) { return static_cast<T *>(s)->Retry(i, slot); };
  f.fail = [](void *s, uint64_t i) { static_cast<T *>(s)->Fail(i); };
  f.stage_at = nullptr;
  f.slot_off = nullptr;
  f.idle_done = false;
  f.sleep_ns = 0;
  return f;
}

// The default shape: g = (m / div) * 10; G = 10 and L = base when g is 0,
// else G = min(g, 80) and L = (8190 - G) * G, divided by |halve| + 1.
Shape DefaultShape(uint64_t m, uint64_t div, bool halve);

// Runs |n| requests of |f|. The results above.
[[nodiscard]] int Run(const Family &f, uint64_t n);

// Request i's commands again on a queue of its own (blocking): the caller
// presets the slot, then the family's write, doorbell, exact wait with
// |sleep_ns|. 0 or -1 (the wait timed out).
[[nodiscard]] int Resubmit(const Family &f, uint64_t i, uint8_t *slot, uint32_t sleep_ns);

}  // namespace qlx::ccp::batch
#endif

#endif
