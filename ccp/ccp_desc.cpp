// ccp_desc.cpp - ring entry reservation (with the free-space check), the
// translation call and the ring position arithmetic of the writers.
#include <time.h>

#include <cstring>

#include "ccp/ccp_desc_internal.h"
#include "ccp/ccp_doorbell.h"
#include "foundation/log.h"
#include "platform/regs.h"

namespace qlx::ccp {
namespace {

uint64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// Entries that may be written from slot |idx| on before the slot under
// head would be reached (one slot always stays free); the whole ring less
// one when head is at |idx| or unreadable.
uint32_t FreeFrom(const ccp_cmd_queue *q, uint64_t idx) {
  if (q->head_reg == nullptr || q->reg_base == nullptr) return CCP_RING_MASK;
  const uint32_t lo = static_cast<uint32_t>(q->ring_iova);
  const uint32_t off = reg_read32(q->head_reg) - lo;
  if (off >= CCP_RING_BYTES || (off & (CCP_DESC_SIZE - 1)) != 0) return CCP_RING_MASK;
  return (off / CCP_DESC_SIZE - static_cast<uint32_t>(idx) - 1u) & CCP_RING_MASK;
}

// True while writing slot |idx| would make the ring look empty although
// the device still has to run entries (the slot after it is under head),
// and the device is running (a stopped queue moves no more).
bool RingFull(ccp_cmd_queue *q, uint64_t idx) {
  if (FreeFrom(q, idx) != 0) return false;
  return (reg_read32(q->reg_base + CCP_Q_CONTROL) & CCP_Q_CONTROL_RUN) != 0;
}

}  // namespace

uint32_t RingFreeEntries(const ccp_cmd_queue *q) { return FreeFrom(q, q->ring_idx & CCP_RING_MASK); }

// Where the writes of a submission go once its ring stayed full.
thread_local ccp_desc t_scratch;

ccp_desc *ReserveEntry(ccp_cmd_queue *q) {
  const uint64_t idx = q->ring_idx & CCP_RING_MASK;
  if (q->ring_full_fault) {
    std::memset(&t_scratch, 0, sizeof t_scratch);
    return &t_scratch;
  }
  if (RingFull(q, idx)) {
    const uint64_t start = NowNs();
    for (uint64_t n = 1; RingFull(q, idx); ++n) {
      __builtin_ia32_pause();
      if ((n & 1023u) == 0 && NowNs() - start > CCP_WATCHDOG_NS) {
        QLX_LOG(QLX_LOG_ERR, "queue %lu ring full at index %lu for 5 s, submission dropped\n",
                static_cast<unsigned long>(q->id), static_cast<unsigned long>(idx));
        q->ring_full_fault = 1;
        std::memset(&t_scratch, 0, sizeof t_scratch);
        return &t_scratch;
      }
    }
  }
  auto *d = reinterpret_cast<ccp_desc *>(q->ring_va + CCP_DESC_SIZE * idx);
  std::memset(d, 0, sizeof *d);
  return d;
}

ccp_desc_pos Commit(ccp_cmd_queue *q) {
  const uint32_t old = static_cast<uint32_t>(q->ring_idx & CCP_RING_MASK);
  ccp_desc_pos r;
  r.pos = old * CCP_DESC_SIZE + static_cast<uint32_t>(q->ring_iova);
  r.next_idx = (old + 1u) & CCP_RING_MASK;
  if (q->ring_full_fault) r.next_idx = old;  // written to the scratch entry
  q->ring_idx = r.next_idx;
  return r;
}

uint64_t Iova(ccp_cmd_queue *q, uint64_t va) { return va_to_iova(q, va); }

}  // namespace qlx::ccp
