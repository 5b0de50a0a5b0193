/* zip_queue.h - what the deflate and inflate drivers share: the claimed
 * queue of one call, its DMA buffer, the bounded engine wait and the copy
 * into and out of DMA memory.
 *
 * The drivers use the queue's synchronous half of its DMA slice (usr_va,
 * usr_half_size bytes); the other half belongs to the asynchronous engine.
 * All of this runs on the caller's thread while it holds the queue. */
#ifndef QLX_CCP_ALG_ZIP_ZIP_QUEUE_H
#define QLX_CCP_ALG_ZIP_ZIP_QUEUE_H

#include <stddef.h>
#include <stdint.h>

#include "ccp/ccp_desc.h"
#include "ccp/ccp_dev.h"

namespace qlx::zip {

/* ZipQueue: one claimed hardware queue, released when it goes out of
 * scope (every path of a call releases what it claimed). */
class ZipQueue {
 public:
  ZipQueue() = default;
  ~ZipQueue();
  ZipQueue(const ZipQueue &) = delete;
  ZipQueue &operator=(const ZipQueue &) = delete;

  /* Claim: ccp_get_queue (waits until a queue is free). 0; -19 when the
   * co-processor layer is not started (logged); -95 when
   * the queue's device has no writer for the engine (|decompress| picks
   * it): the queue is released and "<who>: device without compression
   * engines" is logged. */
  [[nodiscard]] int Claim(bool decompress, const char *who);

  /* Run: rings the doorbell for the commands written since the last Run
   * and waits (ccp_check_queue_busy_simple, 5-second watchdog) until the
   * device has run them. A wait that leaves the ring index at 0 bumps the
   * queue's lap counter before anything else. 0, or -110 after the
   * watchdog (logged; the core keeps the buffer out of use). */
  [[nodiscard]] int Run(const char *who);

  ccp_cmd_queue *q() const { return q_; }
  const ccp_actions *actions() const { return q_->ccp->actions; }
  uint8_t *buf() const { return reinterpret_cast<uint8_t *>(q_->usr_va); }
  size_t buf_size() const { return static_cast<size_t>(q_->usr_half_size); }

 private:
  ccp_cmd_queue *q_ = nullptr;
};

/* ZipCopy: copies into and out of DMA memory (qlx_dma_memcpy). */
void ZipCopy(void *dst, const void *src, size_t n);

/* Little-endian reads of engine result fields. */
inline uint64_t ZipLe(const uint8_t *p, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

}  // namespace qlx::zip

#endif
