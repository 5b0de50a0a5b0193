// psp_ring.cpp - the shared command ring (legacy and overcommit): enqueue,
// poll, start, exit and the bounded head advance.
#include "psp/psp_ring.h"

#include <string.h>

#include "foundation/lock_owner.h"
#include "foundation/log.h"
#include "platform/regs.h"
#include "psp/psp_cmd.h"
#include "psp/psp_guard.h"
#include "psp/psp_guest.h"
#include "psp/psp_lock.h"
#include "psp/psp_mmio.h"
#include "psp/psp_pause.h"

namespace {

constexpr uint32_t kMask = PSP_RB_MASK;
constexpr uint32_t kRingLegacyGo = 0xE0000000u;
constexpr uint32_t kRingOcGo = (PSP_CMD_RING_BUFFER_START_OC << 16) & 0x3FF0000u;
constexpr uint32_t kHeadStopped = (1u << 29) | (1u << 30);
constexpr uint32_t kPublishAhead = 1024;
constexpr uint64_t kWaitLogMs = 5000;  // a waiter says so this often

psp_queue *CmdQ(int p) { return &g_psp_config->rb_queue[2 * p]; }
psp_queue *StQ(int p) { return &g_psp_config->rb_queue[2 * p + 1]; }
uint16_t *Slot(int p, uint32_t i) { return reinterpret_cast<uint16_t *>(StQ(p)->base + 16u * (i & kMask)); }

// Slot accesses: a full fence orders every slot write against the entry
// write and against reading the result (the firmware reads and writes the
// slots in DMA memory). The fence is the processor's own (MFENCE, with
// compiler barriers on both sides): the firmware is not a C++ thread, and
// a thread sanitizer build cannot instrument a language-level fence.
inline void FullFence() {
  __atomic_signal_fence(__ATOMIC_SEQ_CST);
  __builtin_ia32_mfence();
  __atomic_signal_fence(__ATOMIC_SEQ_CST);
}
uint16_t LoadSlot(int p, uint32_t i) { return __atomic_load_n(Slot(p, i), __ATOMIC_ACQUIRE); }
void StoreSlot(int p, uint32_t i, uint16_t v) {
  FullFence();
  __atomic_store_n(Slot(p, i), v, __ATOMIC_RELEASE);
}

uint32_t Tail(int p) { return __atomic_load_n(&CmdQ(p)->tail, __ATOMIC_ACQUIRE); }
uint32_t Head(int p) { return __atomic_load_n(&CmdQ(p)->head, __ATOMIC_ACQUIRE); }
uint8_t State() { return __atomic_load_n(&g_psp_config->rb_state, __ATOMIC_ACQUIRE); }
void SetState(uint8_t s) { __atomic_store_n(&g_psp_config->rb_state, s, __ATOMIC_RELEASE); }

bool OcMode() { return get_psp_fw_version() > PSP_RB_OC_MIN_FW && g_psp_config->rb_oc_desc != 0; }

uint64_t Phys(uint64_t va) { return psp_cmdbuf_addr_virt2phy(va); }

int StatusResult(uint32_t st) { return st == 0 ? 0 : -static_cast<int>(st & 0xFFFF); }

bool LockQueue(const char *fn) {
  if (!psp_mutex_lock_timeout(g_psp_queue_mutex, psp_cmd_timeout_ms())) return false;
  qlx_set_lock_record(QLX_LOCK_PSP_QUEUE, g_psp_queue_mutex, zor_trace_fname, fn);
  return true;
}
void UnlockQueue() { psp_mutex_unlock(g_psp_queue_mutex); }

// MayRun: the command's buffer may still be read or written by the
// firmware; the caller's frees up to its next command are quarantined.
int MayRun() {
  psp_cmd_mark_may_run();
  return PSP_ERR_TIMEOUT;
}

// RingFailure: the ring is failed for everyone (mailbox only until it is
// created again) and the ring's PSP command mutex is given back. The
// command may have run or may still run: -4099, never a positive value a
// caller would read as success.
int RingFailure(int p, uint32_t i) {
  StoreSlot(p, i, PSP_RB_COLLECTED);
  SetState(2);
  psp_mutex_unlock(g_psp_cmd_mutex);
  QLX_LOG(QLX_LOG_ERR, "ringbuffer error\n");
  return MayRun();
}

void Put32(uint8_t *d, uint32_t off, uint32_t v) { memcpy(d + off, &v, 4); }
uint32_t Get32(const uint8_t *d, uint32_t off) {
  uint32_t v;
  memcpy(&v, d + off, 4);
  return v;
}

void DumpLegacyDesc(const uint8_t *d) {
  uint64_t a[4];
  memcpy(a, d, sizeof a);
  uint16_t th_lo, th_hi, ioe;
  memcpy(&th_lo, d + 0x22, 2);
  memcpy(&th_hi, d + 0x24, 2);
  memcpy(&ioe, d + 0x26, 2);
  QLX_LOG(QLX_LOG_ERR, "int_on_empty %d\n", ioe);
  QLX_LOG(QLX_LOG_ERR, "queue_hi_size : 0x%x\n", d[0x21]);
  QLX_LOG(QLX_LOG_ERR, "queue_hi_threshold : 0x%x\n", th_hi);
  QLX_LOG(QLX_LOG_ERR, "queue_hi_cmdptr_address : 0x%lx\n", static_cast<unsigned long>(a[2]));
  QLX_LOG(QLX_LOG_ERR, "queue_hi_statval_address : 0x%lx\n", static_cast<unsigned long>(a[3]));
  QLX_LOG(QLX_LOG_ERR, "queue_lo_size : 0x%x\n", d[0x20]);
  QLX_LOG(QLX_LOG_ERR, "queue_lo_threshold : 0x%x\n", th_lo);
  QLX_LOG(QLX_LOG_ERR, "queue_lo_cmdptr_address : 0x%lx\n", static_cast<unsigned long>(a[0]));
  QLX_LOG(QLX_LOG_ERR, "queue_lo_statval_address : 0x%lx\n", static_cast<unsigned long>(a[1]));
}

// StartRing: the caller holds the PSP command mutex and the ring is
// stopped. false: the start was refused (the caller fails the ring).
bool StartRing() {
  if (OcMode()) {
    queue_overcommit_entry_inactive();
    const uint32_t hi_tail = Tail(0) & kMask, hi_head = Head(0) & kMask, lo_head = Head(1) & kMask;
    auto *d = reinterpret_cast<uint8_t *>(g_psp_config->rb_oc_desc);
    Put32(d, 0x00, hi_head);
    Put32(d, 0x04, hi_tail);
    Put32(d, 0x40, lo_head);
    Put32(d, 0x44, psp_rb_published_low_tail());
    const uint64_t pa = Phys(g_psp_config->rb_oc_desc);
    psp_mailbox_settle_late();
    reg_write32(PSP_REG_ADDR_LO, static_cast<uint32_t>(pa));
    reg_write32(PSP_REG_ADDR_HI, static_cast<uint32_t>(pa >> 32));
    reg_write32(PSP_REG_CMDRESP, kRingOcGo);
    SetState(1);
    return true;
  }
  auto *d = reinterpret_cast<uint8_t *>(g_psp_config->rb_desc);
  d[0x20] = 1;
  d[0x21] = 1;
  const uint16_t zero = 0;
  memcpy(d + 0x26, &zero, 2);
  uint32_t s = 0;
  const int r = psp_send_cmd_mailbox_locked(PSP_CMD_RING_BUFFER_START, Phys(g_psp_config->rb_desc), &s);
  if (r != 0) {
    DumpLegacyDesc(d);
    QLX_LOG(QLX_LOG_ERR, "psp_ring_buffer_enter failed, ret %d, pspret %d\n", r, static_cast<int>(s));
    QLX_LOG(QLX_LOG_ERR, "psp_send_cmd_ringbuffer_locked failed\n");
    return false;
  }
  queue_overcommit_entry_inactive();
  const uint32_t hi_tail = Tail(0) & kMask, hi_head = Head(0) & kMask, lo_head = Head(1) & kMask;
  reg_write32(PSP_REG_ADDR_HI, hi_tail << 16 | psp_rb_published_low_tail());
  reg_write32(PSP_REG_ADDR_LO, ((hi_head << 16) | lo_head) & 0xDFFFFFFFu);
  reg_write32(PSP_REG_CMDRESP, kRingLegacyGo);
  SetState(1);
  return true;
}

// LoneEntry: the only entry of its queue goes by mailbox (the caller holds
// the PSP command mutex, which is released here). When the entry cannot be
// taken back from the queue, nothing is sent: its slot reads collected, so
// no ring runs it either.
int LoneEntry(int p, uint32_t i, uint32_t *status) {
  StoreSlot(p, i, PSP_RB_COLLECTED);
  if (!LockQueue("dequeue_cmd")) {
    QLX_LOG(QLX_LOG_ERR, "get p_rb_mutex timeout\n");
    psp_mutex_unlock(g_psp_cmd_mutex);
    return PSP_ERR_TIMEOUT;
  }
  psp_rb_cmd e;
  const uint32_t n = dequeue_data(CmdQ(p), &e, 1);
  UnlockQueue();
  int r = PSP_ERR_TIMEOUT;
  if (n == 1) r = psp_send_cmd_mailbox_locked(e.id, e.addr & ((uint64_t{1} << 56) - 1), status);
  psp_mutex_unlock(g_psp_cmd_mutex);
  return r;
}

// Poll: waits for the result of entry |i| of priority |p|.
int Poll(int p, uint32_t i, uint32_t *status) {
  const uint64_t start = psp_now_ms();
  uint64_t next_log = start + kWaitLogMs;
  uint32_t st = PSP_RB_PENDING;
  PspPause pause;
  for (;;) {
    if (st == PSP_RB_PENDING) {
      const uint16_t v = LoadSlot(p, i);
      if (v == PSP_RB_COLLECTED) {
        // Marked collected by the bounded head advance: the ring moved on
        // without this result.
        QLX_LOG(QLX_LOG_ERR, "ring slot %u given up by the head advance\n", i & kMask);
        return MayRun();
      }
      if (v != PSP_RB_PENDING) {
        st = v;
        StoreSlot(p, i, PSP_RB_COLLECTED);
      }
    }
    if (st != PSP_RB_PENDING) {
      *status = st;
      if (((i + 1) & kMask) != (Tail(p) & kMask)) return StatusResult(st);
      if (try_exit_ringbuffer_and_unlock_psp_mutex(p, i, &st) != 0) {
        QLX_LOG(QLX_LOG_ERR, "try_exit_ringbuffer_and_unlock_psp_mutex failed\n");
        return RingFailure(p, i);
      }
      // Stopped means state 0 with the PSP command mutex free: a poller that
      // starts the ring writes the start word before the state, so state 0
      // alone may be a ring that was just started with this entry in it.
      if (State() == 0 && __atomic_load_n(g_psp_cmd_mutex, __ATOMIC_ACQUIRE) == 0) return StatusResult(st);
    } else {
      switch (State()) {
        case 1: {
          const int r = try_exit_ringbuffer_and_unlock_psp_mutex(p, i, &st);
          if (r != 0) {
            QLX_LOG(QLX_LOG_ERR, "try_exit_ringbuffer_and_unlock_psp_mutex failed %d\n", r);
            return RingFailure(p, i);
          }
          if (st != PSP_RB_PENDING) *status = st;
          break;
        }
        case 2:
          QLX_LOG(QLX_LOG_ERR, "ringbuffer error\n");
          StoreSlot(p, i, PSP_RB_COLLECTED);
          return MayRun();
        default:
          if (psp_mutex_trylock(g_psp_cmd_mutex)) {
            qlx_set_lock_record(QLX_LOCK_PSP_CMD, g_psp_cmd_mutex, zor_trace_fname, "poll_cmd_and_mutex_timeout");
            if (State() != 0) {
              psp_mutex_unlock(g_psp_cmd_mutex);
            } else if (kMask - queue_avail_size(CmdQ(p)) == 1) {
              return LoneEntry(p, i, status);
            } else if (!StartRing()) {
              return RingFailure(p, i);
            } else {
              // The running ring holds the command mutex now, not this
              // thread: whoever stops the ring gives it back.
              psp_guard_hand_over(PSP_GUARD_CMD);
            }
          }
          break;
      }
    }
    pause.Pause();
    const uint64_t now = psp_now_ms();
    if (now >= next_log) {
      QLX_LOG(QLX_LOG_WARNING, "waiting %llu ms for ring slot %u\n", static_cast<unsigned long long>(now - start),
              static_cast<unsigned>(i & kMask));
      next_log = now + kWaitLogMs;
    }
    if (now > start + psp_cmd_timeout_ms()) {
      dump_qlx_lock_record();
      StoreSlot(p, i, PSP_RB_COLLECTED);
      QLX_LOG(QLX_LOG_ERR, "get psp mutex timeout\n");
      return MayRun();
    }
  }
}

}  // namespace

extern "C" {

uint32_t psp_rb_published_low_tail(void) {
  const uint32_t tail = Tail(1), head = Head(1);
  const uint32_t n = tail - head;
  if (n == 0 || n >= kPublishAhead) return tail & kMask;
  if (__atomic_load_n(&g_psp_config->zor_init_state, __ATOMIC_ACQUIRE) == 1 &&
      __atomic_load_n(&g_psp_config->overcommit, __ATOMIC_ACQUIRE) == 0)
    return tail & kMask;
  return (head + kPublishAhead) & kMask;
}

// A holder of the queue mutex that died between marking the tail's slot
// pending and enqueueing its entry (the order without overcommit) leaves a
// pending slot that no entry owns; it would send every later command of
// that queue to the mailbox. With overcommit the entry goes first and its
// slot after, so a dead holder leaves a queued entry, which the firmware
// runs and the head advance gives up on after the time-out.
void psp_ring_recover_queues(void) {
  if (g_psp_config == nullptr || __atomic_load_n(&g_psp_config->overcommit, __ATOMIC_ACQUIRE)) return;
  for (int p = 0; p < 2; ++p) {
    if (StQ(p)->base == 0) continue;
    const uint32_t i = Tail(p) & kMask;
    if (LoadSlot(p, i) != PSP_RB_PENDING) continue;
    StoreSlot(p, i, PSP_RB_INACTIVE);
    QLX_LOG(QLX_LOG_WARNING, "ring slot %u of queue %d freed: its entry was never queued\n", i, p);
  }
}

void queue_overcommit_entry_inactive(void) {
  if (!LockQueue("queue_overcommit_entry_inactive")) {
    QLX_LOG(QLX_LOG_ERR, "get p_rb_mutex timeout\n");
    return;
  }
  const uint32_t pub = psp_rb_published_low_tail();
  for (uint32_t pos = Tail(1) & kMask; pos != pub; pos = (pos + 1) & kMask) StoreSlot(1, pos, PSP_RB_INACTIVE);
  UnlockQueue();
}

void dequeue_cmd(int p, uint32_t new_head) {
  const uint32_t cur = Head(p) & kMask;
  uint32_t n = (new_head - cur) & kMask;
  // The tail is read under the queue mutex: an entry counted here has its
  // slot set (an overcommit enqueue moves the tail before it marks the slot
  // pending, and an old "collected" mark must not pass for the new entry).
  if (!LockQueue("dequeue_cmd")) return;
  const uint32_t queued = Tail(p) - Head(p);
  UnlockQueue();
  if (n > queued) n = queued;  // positions past the tail hold no entries
  // The ring has stopped. A slot in the range reads: collected (pass), a
  // firmware status (its poller has yet to collect it: wait; 0 is a status
  // here, the range never reaches the inactive slots past the tail), or
  // pending (the firmware passed it before it was filled: the head stops
  // there and the next ring run takes it). Every live poller collects or
  // gives up within T; a status still uncollected after T belongs to a
  // process that is gone, and is marked collected.
  const uint64_t start = psp_now_ms();
  uint64_t next_log = start + kWaitLogMs;
  PspPause pause;
  for (uint32_t k = 0; k < n; ++k) {
    for (;;) {
      const uint16_t v = LoadSlot(p, cur + k);
      if (v == PSP_RB_COLLECTED) break;
      if (v == PSP_RB_PENDING) {
        n = k;
        break;
      }
      const uint64_t now = psp_now_ms();
      if (now >= next_log) {
        QLX_LOG(QLX_LOG_WARNING, "waiting %llu ms for ring slot %u to be collected\n",
                static_cast<unsigned long long>(now - start), static_cast<unsigned>((cur + k) & kMask));
        next_log = now + kWaitLogMs;
      }
      if (now > start + psp_cmd_timeout_ms()) {
        QLX_LOG(QLX_LOG_ERR, "ring slot %u of queue %d never collected (reads 0x%x), marked collected\n",
                (cur + k) & kMask, p, static_cast<unsigned>(v));
        dump_qlx_lock_record();
        StoreSlot(p, cur + k, PSP_RB_COLLECTED);
        break;
      }
      pause.Pause();
    }
  }
  if (n == 0) return;
  if (!LockQueue("dequeue_cmd")) return;
  dequeue_data(CmdQ(p), nullptr, n);
  UnlockQueue();
}

int try_exit_ringbuffer_and_unlock_psp_mutex(int p, uint32_t i, uint32_t *status) {
  if (!psp_mutex_trylock(&g_psp_config->rb_exit_mutex)) return 0;
  qlx_set_lock_record(QLX_LOCK_PSP_RING, &g_psp_config->rb_exit_mutex, zor_trace_fname,
                      "try_exit_ringbuffer_and_unlock_psp_mutex");
  auto release = [] { psp_mutex_unlock(&g_psp_config->rb_exit_mutex); };
  if (State() == 0) return release(), 0;
  uint32_t hi_head, lo_head;
  if (OcMode()) {
    const uint32_t resp = reg_read32(PSP_REG_CMDRESP);
    if ((resp & 0x80000000u) == 0) return release(), 0;
    const uint32_t s = resp & 0xFFFF;
    if (s != 0) return release(), -static_cast<int>(s);
    const auto *d = reinterpret_cast<const uint8_t *>(g_psp_config->rb_oc_desc);
    hi_head = Get32(d, 0x00);
    lo_head = Get32(d, 0x40);
  } else {
    const uint32_t head = reg_read32(PSP_REG_ADDR_LO);
    if ((head & kHeadStopped) == 0) return release(), 0;
    uint32_t s = 0;
    const int r = psp_send_cmd_mailbox_locked(PSP_CMD_PLATFORM_STATUS, Phys(g_psp_config->rb_exit_buf), &s);
    if (s != PSP_RB_EXIT_OK) {
      QLX_LOG(QLX_LOG_ERR, "psp_ring_buffer_exit failed, ret %d, rbexit_ret %d\n", r, static_cast<int>(s));
      return release(), -1;
    }
    hi_head = (head >> 16) & kMask;
    lo_head = head & kMask;
  }
  if (*status == PSP_RB_PENDING) {
    const uint16_t v = LoadSlot(p, i);
    if (v != PSP_RB_PENDING && v != PSP_RB_COLLECTED) {
      *status = v;
      StoreSlot(p, i, PSP_RB_COLLECTED);
    }
  }
  dequeue_cmd(1, lo_head & kMask);
  dequeue_cmd(0, hi_head & kMask);
  SetState(0);
  psp_mutex_unlock(g_psp_cmd_mutex);
  release();
  return 0;
}

int psp_ring_cmd(uint32_t id, uint64_t pa, uint32_t *status) {
  const auto *va = static_cast<const uint8_t *>(psp_cmdbuf_addr_phy2virt(pa));
  if (va == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "psp_cmdbuf_addr_phy2virt failed\n");
    return -22;
  }
  uint32_t sub;
  memcpy(&sub, va + 8, 4);
  const int p = psp_cmd_is_low_prio(sub) ? 1 : 0;
  psp_rb_cmd e;
  memset(&e, 0, sizeof e);
  e.id = static_cast<uint16_t>(id);
  e.flags = 1;
  e.node = static_cast<uint8_t>(psp_cmdbuf_virt_addr_get_node_id(va) & 0x3F);
  e.addr = pa | static_cast<uint64_t>(try_get_vid_env_by_container() & 0xFF) << 56;
  if (!LockQueue("get_queue_tail_and_enqueue")) {
    QLX_LOG(QLX_LOG_ERR, "get p_rb_mutex timeout\n");
    return PSP_RING_USE_MAILBOX;
  }
  const uint32_t i = Tail(p) & kMask;
  if (LoadSlot(p, i) == PSP_RB_PENDING) {
    UnlockQueue();
    return PSP_RING_USE_MAILBOX;
  }
  uint32_t n;
  if (__atomic_load_n(&g_psp_config->overcommit, __ATOMIC_ACQUIRE)) {
    n = enqueue_data(CmdQ(p), &e, 1);
    if (n == 1) StoreSlot(p, i, PSP_RB_PENDING);
  } else {
    StoreSlot(p, i, PSP_RB_PENDING);
    n = enqueue_data(CmdQ(p), &e, 1);
  }
  if (n != 1) {
    StoreSlot(p, i, PSP_RB_INACTIVE);
    UnlockQueue();
    return PSP_RING_USE_MAILBOX;
  }
  UnlockQueue();
  return Poll(p, i, status);
}

}  // extern "C"
