// psp_dispatch.cpp - psp_dispatch_cmd, the host path's routing and
// container restriction, the mailbox, and the quarantine of buffers of
// commands that may still run.
#include <errno.h>
#include <string.h>
#include <time.h>

#include "foundation/lock_owner.h"
#include "foundation/log.h"
#include "platform/regs.h"
#include "psp/psp_cmd.h"
#include "psp/psp_guard.h"
#include "psp/psp_guest.h"
#include "psp/psp_heap.h"
#include "psp/psp_lock.h"
#include "psp/psp_mmio.h"
#include "psp/psp_pause.h"
#include "psp/psp_ring.h"

namespace {

__thread int t_may_run = 0;
// Sequence number of the thread's mailbox command that timed out (0: the
// mark, if any, came from another path).
__thread uint32_t t_late_seq = 0;

// MailboxLate: after a mailbox time-out, the record notes the command's
// sequence number until the next writer of the mailbox looks at it: an
// answer (bit 31) then seen belongs to that command, and its bit in the
// window of the last 64 is set. Buffers of a command that was overwritten
// unanswered are never released (until the heap is rebuilt).
struct MailboxLate {
  uint32_t late;      // 1: the last command written timed out, none since
  uint32_t seq;       // sequence number of the last time-out
  uint64_t answered;  // bit (seq % 64): that time-out was answered
};
constexpr size_t kLateOffset = (PSP_GUARDS_OFFSET + sizeof(psp_guards) + 7) & ~size_t{7};
static_assert(kLateOffset + sizeof(MailboxLate) <= PSP_KEY_STORE_GEN_OFFSET);

MailboxLate *Late() {
  if (g_psp_config == nullptr) return nullptr;
  return reinterpret_cast<MailboxLate *>(reinterpret_cast<uint8_t *>(g_psp_config) + kLateOffset);
}

// SignalGuard: the thread's signals stay blocked while a command is in the
// transport (nested per thread).
struct SignalGuard {
  SignalGuard() { disable_thread_signal(&psp_old_mask, &psp_sig_disabled); }
  ~SignalGuard() { enable_thread_signal(&psp_old_mask, &psp_sig_disabled); }
  SignalGuard(const SignalGuard &) = delete;
  SignalGuard &operator=(const SignalGuard &) = delete;
};

uint32_t SubCommand(uint64_t pa) {
  const auto *va = static_cast<const uint8_t *>(psp_cmdbuf_addr_phy2virt(pa));
  if (va == nullptr) return UINT32_MAX;
  uint32_t sub;
  memcpy(&sub, va + 8, 4);
  return sub;
}

int StatusResult(uint32_t st) { return st == 0 ? 0 : -static_cast<int>(st & 0xFFFF); }

int Mailbox(uint32_t id, uint64_t pa, uint32_t *status) {
  if (!psp_mutex_lock_timeout(g_psp_cmd_mutex, psp_cmd_timeout_ms())) {
    QLX_LOG(QLX_LOG_ERR, "get psp mutex timeout\n");
    return PSP_ERR_TIMEOUT;
  }
  qlx_set_lock_record(QLX_LOCK_PSP_CMD, g_psp_cmd_mutex, zor_trace_fname, "psp_do_cmd");
  const int r = psp_send_cmd_mailbox_locked(id, pa, status);
  psp_mutex_unlock(g_psp_cmd_mutex);
  return r != 0 ? r : StatusResult(*status);
}

}  // namespace

extern "C" {

uint64_t psp_quarantined_blocks = 0;

uint64_t psp_now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

uint64_t psp_cmd_timeout_ms(void) {
  const uint64_t t = __atomic_load_n(&global_zor_timeout, __ATOMIC_RELAXED);
  return t != 0 ? t : PSP_CMD_TIMEOUT_MS;
}

void psp_cmd_mark_may_run(void) {
  t_may_run = 1;
  t_late_seq = 0;
}
void psp_cmd_clear_may_run(void) {
  t_may_run = 0;
  t_late_seq = 0;
}
int psp_cmd_may_run(void) { return t_may_run; }
uint32_t psp_cmd_late_seq(void) { return t_may_run ? t_late_seq : 0; }

void psp_mailbox_settle_late(void) {
  MailboxLate *l = Late();
  if (l == nullptr || __atomic_load_n(&l->late, __ATOMIC_ACQUIRE) == 0) return;
  if (PSP_REG_CMDRESP != nullptr && (reg_read32(PSP_REG_CMDRESP) & 0x80000000u) != 0)
    __atomic_fetch_or(&l->answered, 1ull << (l->seq % 64), __ATOMIC_RELEASE);
  __atomic_store_n(&l->late, 0u, __ATOMIC_RELEASE);
}

int psp_cmd_late_answered(uint32_t seq) {
  MailboxLate *l = Late();
  if (l == nullptr || seq == 0) return 0;
  if (__atomic_load_n(&l->seq, __ATOMIC_ACQUIRE) - seq >= 64) return 0;  // out of the window
  return (__atomic_load_n(&l->answered, __ATOMIC_ACQUIRE) >> (seq % 64) & 1u) != 0;
}

int psp_cmd_release(void *block) { return psp_mem_free(block); }

// A holder that died inside a mailbox command it had written: the next
// command waits for the firmware's answer (bit 31), as long as the holder
// itself would have, before it writes the registers.
void psp_mailbox_recover(void) {
  if (PSP_REG_CMDRESP == nullptr || is_guest_machine()) return;
  const uint64_t start = psp_now_ms();
  PspPause pause;
  while ((reg_read32(PSP_REG_CMDRESP) & 0x80000000u) == 0) {
    if (psp_now_ms() > start + psp_cmd_timeout_ms()) {
      QLX_LOG(QLX_LOG_ERR, "mailbox of a dead holder still busy after %llu ms\n",
              static_cast<unsigned long long>(psp_cmd_timeout_ms()));
      return;
    }
    pause.Pause();
  }
}

int psp_cmd_is_low_prio(uint32_t sub) {
  return sub == 0x1000 || sub == 0x1002 || sub == 0x1101 || (sub >= 0x1107 && sub <= 0x1111) ||
         (sub >= 0x1114 && sub <= 0x1128);
}

int psp_cmd_allowed_in_vm(uint32_t id, uint64_t cmdbuf_pa) {
  if (id != PSP_CMD_ZOR && id != PSP_CMD_ZOR_OFFSET) return 0;
  const uint32_t sub = SubCommand(cmdbuf_pa);
  if (sub == UINT32_MAX) return 0;  // no buffer to read the sub-command from
  if (sub >= 0x900 && sub <= 0x906 && sub != 0x904) return 0;
  return sub != 0x1000;
}

int psp_cmd_route_ring(uint32_t id) {
  if (g_psp_config == nullptr || psp_dev_ready != 1) return 0;
  if (get_psp_fw_version() <= PSP_RING_MIN_FW) return 0;
  if (__atomic_load_n(&g_psp_config->rb_state, __ATOMIC_ACQUIRE) == 2) return 0;
  return id >= 0x120 && id <= 0x12F;
}

int psp_send_cmd_mailbox_locked(uint32_t id, uint64_t pa, uint32_t *status) {
  if (PSP_REG_CMDRESP == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "psp mmio is not mapped\n");
    return -22;
  }
  const uint64_t a = pa | static_cast<uint64_t>(try_get_vid_env_by_container() & 0xFF) << 56;
  psp_mailbox_settle_late();
  psp_guard_mailbox_busy(1);
  reg_write32(PSP_REG_ADDR_LO, static_cast<uint32_t>(a));
  reg_write32(PSP_REG_ADDR_HI, static_cast<uint32_t>(a >> 32));
  reg_write32(PSP_REG_CMDRESP, (id << 16) & 0x3FF0000u);
  const uint64_t start = psp_now_ms();
  uint32_t resp;
  // An answer is taken whenever bit 31 is seen, also when it came just past
  // the limit: only a response still missing after T is a time-out.
  for (;;) {
    resp = reg_read32(PSP_REG_CMDRESP);
    if (resp & 0x80000000u) break;
    if (psp_now_ms() > start + psp_cmd_timeout_ms()) {
      resp = reg_read32(PSP_REG_CMDRESP);
      if (resp & 0x80000000u) break;
      QLX_LOG(QLX_LOG_ERR, "mailbox response timeout, resp reg 0x%x\n", resp);
      psp_guard_mailbox_busy(0);
      psp_cmd_mark_may_run();
      if (MailboxLate *l = Late()) {
        uint32_t seq = l->seq + 1;
        if (seq == 0) seq = 1;
        __atomic_fetch_and(&l->answered, ~(1ull << (seq % 64)), __ATOMIC_RELEASE);
        __atomic_store_n(&l->seq, seq, __ATOMIC_RELEASE);
        __atomic_store_n(&l->late, 1u, __ATOMIC_RELEASE);
        t_late_seq = seq;
      }
      return PSP_ERR_TIMEOUT;
    }
  }
  psp_guard_mailbox_busy(0);
  *status = resp & 0xFFFF;
  return StatusResult(*status);
}

int psp_do_cmd(uint32_t id, uint64_t pa, uint32_t *status) {
  const uint16_t vid = try_get_vid_env_by_container();
  if (vid > 0xFF) {
    QLX_LOG(QLX_LOG_ERR, "container vid %u does not fit the command address\n", vid);
    return -1;
  }
  if (vid != 0) {
    if (id == PSP_CMD_ZOR || id == PSP_CMD_ZOR_OFFSET) {
      if (psp_cmdbuf_addr_phy2virt(pa) == nullptr) {
        QLX_LOG(QLX_LOG_ERR, "cmdbuf pa %lx not valid\n", static_cast<unsigned long>(pa));
        return -22;
      }
    }
    if (!psp_cmd_allowed_in_vm(id, pa)) {
      QLX_LOG(QLX_LOG_ERR, "cmd is not supported in container mode\n");
      return -1;
    }
  }
  if (pa == UINT64_MAX) {
    QLX_LOG(QLX_LOG_ERR, "cmdbuf pa %lx not valid\n", static_cast<unsigned long>(pa));
    return -22;
  }
  SignalGuard guard;
  if (psp_cmd_route_ring(id)) {
    const int r = psp_ring_cmd(id, pa, status);
    if (r != PSP_RING_USE_MAILBOX) return r;
  }
  return Mailbox(id, pa, status);
}

int psp_dispatch_cmd(uint32_t id, uint64_t cmdbuf_pa, uint32_t *status, uint64_t map_tbl_pa) {
  uint32_t local = 0;
  if (status == nullptr) status = &local;
  psp_cmd_clear_may_run();
  if (is_guest_machine()) return psp_do_guest_cmd(id, cmdbuf_pa, status, map_tbl_pa);
  const int r = psp_do_cmd(id, cmdbuf_pa, status);
  psp_heap_release_answered();
  return r;
}

}  // extern "C"
