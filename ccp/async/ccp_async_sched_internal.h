/* ccp_async_sched_internal.h - the asynchronous scheduler's per-thread
 * state and the helpers its files share (not exported).
 *
 * Everything here runs on the thread that schedules for a buffer; the
 * state is thread-local and takes no lock. */
#ifndef QLX_CCP_ASYNC_CCP_ASYNC_SCHED_INTERNAL_H
#define QLX_CCP_ASYNC_CCP_ASYNC_SCHED_INTERNAL_H

#include <stdint.h>

#include "ccp/async/ccp_async.h"

namespace qlx::ccp::async {

// The scheduler's thread-local state (initial values as listed).
struct SchedState {
  int32_t vq_cursor = 0;         // vq chosen last
  int32_t spread = 0;            // 1: start searches from the NUMA-local list
  uint32_t submit_count = 0;     // contexts submitted in shared mode (wraps)
  int32_t sample_algo = 0;       // algo of the last sampled context
  int32_t sample_len = -1;       // its data length (SM3/SM4)
  int32_t busy_cpus = -1;        // busy CPUs at the last balance refresh
  int32_t dev_count = 0;         // devices, read once
  int32_t saved_lb = -1;         // the thread's own load-balancing switch
  int32_t local_vq_count = -1;   // entries of local_vqs, -1 until built
  int32_t local_vq_cursor = 0;   // rotating index into local_vqs
  int32_t local_vqs[CCP_MAX_VQ]; // vqs on the thread's NUMA node, then -1
};
SchedState &State();

// ChunkPosWords: the 16 published batch positions of |vq| in the shared
// block (vq_chunk_pos), NULL while detached or for a bad vq. Plain 32-bit
// words: written by the chunk's holder, read by every scheduler (relaxed).
int32_t *ChunkPosWords(int vq);

// RoomFromPositions: free ring entries in front of tail |t| before the
// oldest published batch position among |pos| (entries of -1 or equal to
// t are ignored): the nearest position above t, else the smallest one;
// ((p - t) >> 5) - 1 masked to the ring; 8191 when none qualifies.
uint32_t RoomFromPositions(uint32_t t, const int32_t *pos, int n);

// RingRoom: ring entries a batch on |q| (held by the caller) may use: the
// room before the oldest published batch of the vq, further bounded by the
// descriptors of any submitter the device has not run yet.
uint32_t RingRoom(ccp_cmd_queue *q);

// RefreshBalance: busy-CPU count, spreading and the thread's load
// balancing, as the shared-mode scheduler does every 1000 contexts.
void RefreshBalance(SchedState &s);

// DequeuePreparing: ccp_dequeue_preparing_async_ctx with a bound on the
// number of contexts (|max_out|, the size of |out|).
int DequeuePreparing(ccp_thread_async_buffer_t *b, ccp_async_ctx **out, int max_out, int byte_limit,
                     int *bytes, int *entries, int entry_limit);

// LastWrittenPos: ring position of the entry before |q|'s ring_idx (the
// last descriptor written on the ring).
uint32_t LastWrittenPos(const ccp_cmd_queue *q);

}  // namespace qlx::ccp::async

#endif
