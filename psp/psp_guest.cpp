// psp_guest.cpp - key-management commands of a guest, forwarded to the
// host by hypercall.
#include "psp/psp_guest.h"

#include <string.h>
#include <unistd.h>

#include "foundation/log.h"
#include "platform/hypercall.h"
#include "psp/psp_cmd.h"
#include "psp/psp_heap.h"
#include "psp/psp_lock.h"

namespace {

// Layout shared by the status block and the word that hypercall 103 returns: bits 30 and 31 hold
// the progress, the low 16 bits the command's status. 0x80000005 is thus kDone with status 5.
constexpr uint32_t kProgressShift = 30;
enum Progress : uint32_t { kFailed = 0, kAgain = 1, kDone = 2, kRunning = 3 };

// Takes 64 bits so that a raw hypercall result fits too; the mask drops whatever lies above bit
// 31.
uint32_t Progress(uint64_t w) { return static_cast<uint32_t>(w >> kProgressShift) & 3u; }

bool Eligible(uint32_t id, uint64_t pa) {
  if (psp_cmd_allowed_in_vm(id, pa)) return true;
  QLX_LOG(QLX_LOG_ERR, "cmd is not supported in guest mode\n");
  return false;
}

// CommandWord: the id, bit 31 for high priority.
int CommandWord(uint32_t id, uint64_t pa) {
  // The sub-command sits 8 bytes into the buffer. The address must already translate to a mapped
  // one, which psp_do_guest_cmd checks before either forwarding path runs.
  uint32_t sub = 0;
  memcpy(&sub, static_cast<const uint8_t *>(psp_cmdbuf_addr_phy2virt(pa)) + 8, 4);
  // Id 0x120 with a sub-command that is not low priority gives 0x80000120, a negative int.
  const uint32_t w = (id & 0x7FFFFFFFu) | (psp_cmd_is_low_prio(sub) ? 0u : 0x80000000u);
  return static_cast<int>(w);
}

// Callers pass only 16-bit statuses, so the negation cannot overflow: 0 stays 0 and 5 becomes -5.
int StatusResult(uint32_t st) { return st == 0 ? 0 : -static_cast<int>(st); }

// HyperResult: a hypercall's non-zero result as this layer's result. A
// positive value (not an errno) would read as success to callers testing
// < 0, so it becomes -1.
int HyperResult(uint64_t r) {
  // The range check comes before the narrowing cast, which could otherwise turn an error into
  // success: -4294967296 would be cut to 0.
  const int64_t v = static_cast<int64_t>(r);
  if (v > 0 || v < INT32_MIN) return -1;
  return static_cast<int>(v);
}

// The host writes the block behind the compiler's back, so each poll has to read memory again.
uint32_t LoadStatus(const uint32_t *blk) { return __atomic_load_n(blk, __ATOMIC_ACQUIRE); }

}  // namespace

extern "C" {

uint64_t hypercall4(uint64_t number, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4) {
  return qlx_plat_hypercall(number, a1, a2, a3, a4);
}

uint64_t __psp_do_guest_cmd(uint64_t number, int a1, uint64_t a2, uint64_t a3, uint64_t a4) {
  // Sign extension carries the priority bit into the upper half: 0x80000120 goes out as
  // 0xFFFFFFFF80000120.
  return hypercall4(number, static_cast<uint64_t>(static_cast<int64_t>(a1)), a2, a3, a4);
}

int psp_do_guest_cmd_copy_forward(uint32_t id, uint64_t pa, uint32_t *status, uint64_t map) {
  if (!Eligible(id, pa)) return -1;
  const uint64_t nr = id == PSP_CMD_ZOR ? PSP_HYPERCALL_ZOR : PSP_HYPERCALL_ZOR_OFFSET;
  auto *blk = static_cast<uint32_t *>(psp_mem_alloc(4));
  if (blk == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "cmdbuf malloc failed\n");
    return -10;
  }
  // A zeroed block reads as kFailed, so a hypercall that returns 0 without setting any progress
  // ends the first poll with -1.
  memset(blk, 0, 4);
  const uint64_t blk_pa = psp_cmdbuf_addr_virt2phy(reinterpret_cast<uint64_t>(blk));
  const int word = CommandWord(id, pa);
  const uint64_t start = psp_now_ms();
  int result = 0;
  const uint64_t r = __psp_do_guest_cmd(nr, word, pa, blk_pa, map);
  uint32_t st = LoadStatus(blk);
  // Tested before the hypercall's own result. Since result stays 0, the code below stores 17 in
  // *status and returns -17.
  if ((st & 0xFFFF) == 17) {
    QLX_LOG(QLX_LOG_DEBUG, "__psp_do_guest_cmd[init] failed ret: %d, because old firmware\n", 17);
  } else if (static_cast<int64_t>(r) == -1) {
    QLX_LOG(QLX_LOG_DEBUG, "__psp_do_guest_cmd[init] failed ret: %d, because old kernel\n", -1);
    result = -1;
  } else if (r != 0) {
    QLX_LOG(QLX_LOG_ERR, "__psp_do_guest_cmd[init] failed ret: %d\n", static_cast<int>(r));
    result = HyperResult(r);
  } else {
    bool timed_out = false;
    // kDone is tested before the clock, so an answer found after the deadline still counts.
    for (st = LoadStatus(blk); Progress(st) != kDone; st = LoadStatus(blk)) {
      if (psp_now_ms() > start + psp_cmd_timeout_ms()) {
        timed_out = true;
        break;
      }
      if (Progress(st) == kFailed) {
        QLX_LOG(QLX_LOG_ERR, "the host fails to handle the psp command!\n");
        result = -1;
        break;
      }
      // Only kAgain issues the hypercall again, with the same block; kRunning just polls on.
      if (Progress(st) == kAgain) {
        const uint64_t again = __psp_do_guest_cmd(nr, word, pa, blk_pa, map);
        if (again != 0) {
          QLX_LOG(QLX_LOG_ERR, "__psp_do_guest_cmd[running] failed ret: %d\n", static_cast<int>(again));
          result = HyperResult(again);
          break;
        }
      }
      usleep(1);
    }
    if (timed_out) {
      QLX_LOG(QLX_LOG_ERR, "__psp_do_guest_cmd timeout!\n");
      // The host may still write the command buffer and the status block.
      psp_cmd_mark_may_run();
      result = PSP_ERR_TIMEOUT;
    }
  }
  // On every other outcome *status is left untouched.
  if (result == 0) {
    *status = st & 0xFFFF;
    result = StatusResult(*status);
  }
  // After a time-out the mark set above makes psp_mem_free keep the block allocated, so a late
  // write by the host cannot land in someone else's memory.
  if (psp_mem_free(blk) != 0) QLX_LOG(QLX_LOG_WARNING, "status block %p not freed\n", static_cast<void *>(blk));
  return result;
}

int psp_do_guest_cmd_forward(uint32_t id, uint64_t pa, uint32_t *status) {
  if (!Eligible(id, pa)) return -1;
  const int word = CommandWord(id, pa);
  const uint64_t start = psp_now_ms();
  uint64_t w = __psp_do_guest_cmd(PSP_HYPERCALL_ZOR_MEM2, word, pa, 0, 0);
  bool first = true;
  for (;;) {
    const uint32_t low = static_cast<uint32_t>(w) & 0xFFFF;
    // Bit 17 marks the low half as a signed 16-bit error rather than a firmware status: 0xFFEA
    // reads as -22.
    if (low != 0 && (w & (1u << 17)) != 0) {
      const int e = static_cast<int16_t>(low);
      if (first && e == -1) {
        QLX_LOG(QLX_LOG_DEBUG, "__psp_do_guest_cmd[init] failed ret: %d, maybe run on old kernel\n", e);
        return -1;
      }
      QLX_LOG(QLX_LOG_ERR, first ? "__psp_do_guest_cmd[init] failed ret: %d\n" : "__psp_do_guest_cmd[running] failed ret: %d\n", e);
      return e < 0 ? e : -1;
    }
    // Without bit 17 a non-zero low half is the final status, whatever the progress bits say.
    if (low != 0) {
      if (first && low == 17)
        QLX_LOG(QLX_LOG_DEBUG, "__psp_do_guest_cmd[init] failed ret: %d, maybe run on old firmware\n", 17);
      break;
    }
    if (Progress(w) == kDone) break;
    if (psp_now_ms() > start + psp_cmd_timeout_ms()) {
      QLX_LOG(QLX_LOG_ERR, "__psp_do_guest_cmd timeout!\n");
      psp_cmd_mark_may_run();
      return PSP_ERR_TIMEOUT;
    }
    if (Progress(w) == kFailed) {
      QLX_LOG(QLX_LOG_ERR, "the host fails to handle the psp command!\n");
      return -1;
    }
    // Progress 01 and 11 alike: the word changes only when the hypercall is
    // issued again, so a running command is asked again with the previous
    // word (never waiting out T on a stale answer).
    usleep(1);
    w = __psp_do_guest_cmd(PSP_HYPERCALL_ZOR_MEM2, word, pa, w, 0);
    first = false;
  }
  *status = static_cast<uint32_t>(w) & 0xFFFF;
  return StatusResult(*status);
}

int psp_do_guest_cmd(uint32_t id, uint64_t pa, uint32_t *status, uint64_t map) {
  // The priority bit and the eligibility come from the buffer's sub-command:
  // a buffer in no heap page is refused before anything reads it.
  if ((id == PSP_CMD_ZOR || id == PSP_CMD_ZOR_OFFSET) && psp_cmdbuf_addr_phy2virt(pa) == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "cmdbuf pa %lx not valid\n", static_cast<unsigned long>(pa));
    return -22;
  }
  // This path needs neither a status block nor the map address, so map is dropped here.
  if (id == PSP_CMD_ZOR_OFFSET && g_psp_config != nullptr && g_psp_config->mem2_mode != 0)
    return psp_do_guest_cmd_forward(id, pa, status);
  return psp_do_guest_cmd_copy_forward(id, pa, status, map);
}

}  // extern "C"
