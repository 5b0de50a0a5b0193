// psp_queue.cpp - ring queues of fixed-size elements in DMA memory, shared
// between processes; counters only grow and are advanced atomically.
#include <string.h>

#include "foundation/log.h"
#include "psp/psp_lock.h"

namespace {

// psp_queue_init rounds the base up to this boundary, so the raw block needs up to 4095 spare
// bytes beyond the elements.
constexpr uint64_t kAlign = 4096;

// Copies n elements between the ring at counter |at| and |flat|, wrapping
// at the ring's end.
void Copy(psp_queue *q, uint32_t at, void *flat, uint32_t n, bool into_ring) {
  // Widened to 64 bits so that a mask of 0xFFFFFFFF gives a count of 2^32 rather than 0.
  const uint64_t count = uint64_t{q->mask} + 1;
  const uint64_t first = at & q->mask;
  // With mask 2047, at 2046 and n 4, run is 2: two elements go at the ring's end and two at its
  // start.
  const uint64_t run = n < count - first ? n : count - first;
  auto *ring = reinterpret_cast<uint8_t *>(q->base);
  auto *f = static_cast<uint8_t *>(flat);
  const uint64_t es = q->elem_size;
  if (into_ring) {
    memcpy(ring + first * es, f, run * es);
    memcpy(ring, f + run * es, (n - run) * es);
  } else {
    memcpy(f, ring + first * es, run * es);
    memcpy(f + run * es, ring, (n - run) * es);
  }
}

}  // namespace

extern "C" {

int psp_queue_init(psp_queue *q, void *raw, uint32_t bytes, uint64_t elem_size) {
  const uint64_t count = elem_size == 0 ? 0 : bytes / elem_size;
  // The count must be a power of two because positions are taken as counter & mask; 0x8000 bytes
  // of 16-byte elements give 2048.
  if (q == nullptr || raw == nullptr || count == 0 || (count & (count - 1)) != 0 || elem_size > UINT32_MAX) {
    QLX_LOG(QLX_LOG_ERR, "invalid queue: %u bytes of %llu-byte elements\n", bytes,
            static_cast<unsigned long long>(elem_size));
    return -22;
  }
  q->elem_size = static_cast<uint32_t>(elem_size);
  __atomic_store_n(&q->head, 0, __ATOMIC_RELAXED);
  __atomic_store_n(&q->tail, 0, __ATOMIC_RELAXED);
  q->raw = reinterpret_cast<uint64_t>(raw);
  q->base = (q->raw + kAlign - 1) & ~(kAlign - 1);
  q->mask = static_cast<uint32_t>(count - 1);
  memset(reinterpret_cast<void *>(q->base), 0, count * elem_size);
  return 0;
}

uint32_t queue_avail_size(psp_queue *q) {
  const uint32_t head = __atomic_load_n(&q->head, __ATOMIC_ACQUIRE);
  const uint32_t tail = __atomic_load_n(&q->tail, __ATOMIC_ACQUIRE);
  // One element stays free, so 2048 slots hold at most 2047 entries; unsigned arithmetic keeps
  // this right after the counters wrap. Head 5 and tail 8 leave 2044.
  return head + q->mask - tail;
}

uint32_t enqueue_data(psp_queue *q, const void *src, uint32_t n) {
  const uint32_t avail = queue_avail_size(q);
  if (n > avail) n = avail;
  if (n == 0) return 0;
  Copy(q, __atomic_load_n(&q->tail, __ATOMIC_ACQUIRE), const_cast<void *>(src), n, true);
  // Released only after the copy, so a reader that acquires the new tail sees complete elements.
  // Producers need a common lock, or two could fill the same slot.
  __atomic_fetch_add(&q->tail, n, __ATOMIC_RELEASE);
  return n;
}

uint32_t dequeue_data(psp_queue *q, void *dst, uint32_t n) {
  const uint32_t head = __atomic_load_n(&q->head, __ATOMIC_ACQUIRE);
  const uint32_t queued = __atomic_load_n(&q->tail, __ATOMIC_ACQUIRE) - head;
  if (n > queued) n = queued;
  if (n == 0) return 0;
  // A null dst drops the elements without reading them, which is how dequeue_cmd advances the
  // head.
  if (dst != nullptr) Copy(q, head, dst, n, false);
  __atomic_fetch_add(&q->head, n, __ATOMIC_RELEASE);
  return n;
}

}  // extern "C"
