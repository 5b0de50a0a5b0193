// ccp_status.cpp - the watchdog's register dump and the SM2/ECC status
// word check.
#include <time.h>

#include "ccp/ccp_doorbell.h"
#include "foundation/log.h"
#include "platform/regs.h"

namespace {

// One row of the register dump. fmt needs exactly two unsigned conversions, first the offset and
// then the value, because ccp_print_vq_status passes them in that order and the compiler cannot
// check a format taken from a table.
struct RegLine {
  uint32_t off;
  const char *fmt;
};

// Read and printed in this order.
constexpr RegLine kRegs[] = {
    {CCP_Q_CONTROL, "VQ Control (0x%04X): 0x%08X\n"},
    {CCP_Q_TAIL_LO, "VQ Tail LO (0x%04X): 0x%08X\n"},
    {CCP_Q_HEAD_LO, "VQ Head LO (0x%04X): 0x%08X\n"},
    {CCP_Q_INT_ENABLE, "VQ Int Enable (0x%04X): 0x%08X\n"},
    {CCP_Q_INT_STATUS, "VQ Int Status (0x%04X): 0x%08X\n"},
    {CCP_Q_STATUS, "VQ Status (0x%04X): 0x%08X\n"},
    {CCP_Q_INT_STAT, "VQ Int Stat (0x%04X): 0x%08X\n"},
    {CCP_Q_DMA_STATUS, "VQ DMA Status (0x%04X): 0x%08X\n"},
    {CCP_Q_DMA_RD_STATUS, "VQ DMA RD Status (0x%04X): 0x%08X\n"},
    {CCP_Q_DMA_WT_STATUS, "VQ DMA WT Status (0x%04X): 0x%08X\n"},
};

// Monotonic time in microseconds, so a change of the wall clock does not disturb a measured wait.
// 2 s and 500000 ns give 2000500.
uint64_t NowUs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000ull + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

}  // namespace

void ccp_print_vq_status(const ccp_cmd_queue *q) {
  if (q == nullptr || q->reg_base == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "Invalid cmd_q or reg_base\n");
    return;
  }
  // All registers are read before the first line is logged, so the values lie close together in
  // time and the cost of logging does not spread them out.
  uint32_t v[sizeof kRegs / sizeof kRegs[0]];
  for (size_t i = 0; i < sizeof kRegs / sizeof kRegs[0]; ++i) v[i] = reg_read32(q->reg_base + kRegs[i].off);
  QLX_LOG(QLX_LOG_ERR, "=== VQ Status Debug Info ===\n");
  QLX_LOG(QLX_LOG_ERR, "Queue ID: %lu, Queue Current command position: %lu\n",
          static_cast<unsigned long>(q->id), static_cast<unsigned long>(q->ring_idx));
  for (size_t i = 0; i < sizeof kRegs / sizeof kRegs[0]; ++i) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    QLX_LOG(QLX_LOG_ERR, kRegs[i].fmt, kRegs[i].off, v[i]);
#pragma GCC diagnostic pop
  }
  QLX_LOG(QLX_LOG_ERR, "=== End VQ Status Debug Info ===\n");
}

// Only names the code in the log and changes nothing. Zero gets its own line, and a code without a
// case here is printed in hex.
extern "C" void ccp_print_status_err(uint32_t status) {
  if (status == 0) {
    QLX_LOG(QLX_LOG_ERR, "SM2 didn't failed\n");
    return;
  }
  const char *name = nullptr;
  switch (status) {
    case CCP_STATUS_INF_POINT: name = "CCP_STATUS_INF_POINT"; break;
    case CCP_STATUS_SIGN_T_0: name = "CCP_STATUS_SIGN_T_0"; break;
    case CCP_STATUS_SIGN_S_0: name = "CCP_STATUS_SIGN_S_0"; break;
    case CCP_STATUS_SIGN_R_0: name = "CCP_STATUS_SIGN_R_0"; break;
    case CCP_STATUS_R_ADD_K_0: name = "CCP_STATUS_R_ADD_K_0"; break;
    case CCP_STATUS_S_INVALID: name = "CCP_STATUS_S_INVALID"; break;
    case CCP_STATUS_R_INVALID: name = "CCP_STATUS_R_INVALID"; break;
    case CCP_STATUS_K_INVALID: name = "CCP_STATUS_K_INVALID"; break;
    case CCP_STATUS_VERIFY_FAIL: name = "CCP_STATUS_VERIFY_FAIL"; break;
    default: break;
  }
  if (name != nullptr) QLX_LOG(QLX_LOG_ERR, "SM2 failed because of %s\n", name);
  else QLX_LOG(QLX_LOG_ERR, "Unknown sm2 status err 0x%x\n", status);
}

// Waits for the word to become 0 and returns 0, or -1 for a null pointer or a word still non-zero
// at the deadline. An error code is not told apart from a pending word while polling, so a code
// that stays put costs the whole CCP_STATUS_WAIT_US before it is reported.
extern "C" int ccp_check_status(volatile uint32_t *status) {
  if (status == nullptr) return -1;
  uint32_t loops = 0;
  if (__atomic_load_n(status, __ATOMIC_ACQUIRE) != 0) {
    const uint64_t start = NowUs();
    while (__atomic_load_n(status, __ATOMIC_ACQUIRE) != 0) {
      ++loops;
      __builtin_ia32_pause();
      // The clock is read on every 64th pass only, which keeps the polling cheap. The wait can
      // therefore overrun the limit by up to 63 passes.
      if ((loops & 63u) == 0 && NowUs() - start > CCP_STATUS_WAIT_US) break;
    }
  }
  // The word is read once more after the loop, so a status that clears right at the deadline still
  // counts as success.
  const uint32_t v = __atomic_load_n(status, __ATOMIC_ACQUIRE);
  if (v == 0) return 0;
  ccp_print_status_err(v);
  QLX_LOG(QLX_LOG_ERR, "loops %u, loop_num %u\n", loops, CCP_STATUS_WAIT_US);
  return -1;
}
