// ccp_copy.h - pass-through copies through the library's hardware queues,
// for tests that run on a simulated machine after qlx_ccp_init.
//
// CcpCopy takes a queue (ccp_get_queue, or the given one), writes one
// memory -> LSB and one LSB -> memory pass-through descriptor per piece of
// the copy (pieces fit the queue's private LSB region, 32 bytes without
// one), rings the doorbell and waits in the chosen way:
//   kExact  exact wait while holding the queue, then release;
//   kReach  release first, then the reach wait (the synchronous drivers'
//           way); a submission that ends exactly at the ring's end waits
//           exactly while holding and bumps the lap counter first;
//   kDrain  drain wait (head == this process's tail) while holding.
// A submission that ends at the ring's end always bumps the lap counter
// before the release. |src| and |dst| must lie in the process's DMA memory
// (a burst buffer); |dst| is cleared first and compared after the wait.
//
// With |to_ring_end| set, a copy that would run over the ring's end is cut
// so that it ends exactly there (forcing the lap-counter case); otherwise
// it crosses the end. Nothing here allocates.
#ifndef QLX_TESTS_SUPPORT_CCP_COPY_H
#define QLX_TESTS_SUPPORT_CCP_COPY_H

#include <stdint.h>

#include "ccp/ccp_dev.h"

namespace qlx::test {

enum class CcpWait { kExact = 0, kReach = 1, kDrain = 2 };

// Counts kept by one thread; plain fields (one writer), summed by callers.
struct CcpTally {
  uint64_t ops = 0;        // copies that completed and matched
  uint64_t bytes = 0;      // bytes those copies moved
  uint64_t descs = 0;      // descriptors written (also by failed copies)
  uint64_t bells = 0;      // doorbells rung
  uint64_t mismatches = 0; // completed copies whose bytes differ
  uint64_t timeouts = 0;   // waits that ended with the watchdog
  uint64_t ring_end = 0;   // submissions that ended exactly at the ring's end
  uint64_t crossing = 0;   // submissions that ran over the ring's end
  void Add(const CcpTally &o);
};

// Result: 0 copied and matched; -1 the wait timed out; -2 bytes differ;
// -3 no queue / bad arguments. |len| is the number of bytes to copy; with
// |to_ring_end| it may be cut, and *copied (if given) says how many were.
int CcpCopy(const uint8_t *src, uint8_t *dst, uint32_t len, CcpWait wait, CcpTally *t,
            bool to_ring_end = false, ccp_cmd_queue *held = nullptr, uint32_t *copied = nullptr);

// Largest piece one descriptor pair of |q| moves.
uint32_t CcpPieceBytes(const ccp_cmd_queue *q);

// Every present vq of the process's table, in index order.
int CcpVqList(int *out, int max);

}  // namespace qlx::test

#endif
