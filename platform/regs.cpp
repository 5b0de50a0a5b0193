// regs.cpp - fenced register access; in simulation also the write trace,
// the doorbell wake-up and the TRNG ring (layout in sim/shared/ccp_ctl_page.h).
// The doorbell path (trace entry, counters, bell) takes no lock, allocates
// nothing and makes a system call only to wake a sleeping executor.
#include "platform/regs.h"

#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>

#include "sim/shared/ccp_bell.h"
#include "sim/shared/ccp_ctl_page.h"
#include "sim/shared/psp_ctl_page.h"


namespace {

constexpr uint32_t kBar = 2;              // register window region index
constexpr uint64_t kTrngWaitNs = 2000000000ull;

// This process's id for the trace entries, read once per process (getpid is
// a system call on every register write otherwise); a forked child reads
// its own at its first write.
uint32_t g_pid = 0;
void ForgetPid() { __atomic_store_n(&g_pid, 0u, __ATOMIC_RELAXED); }

uint32_t SelfPid() {
  uint32_t p = __atomic_load_n(&g_pid, __ATOMIC_RELAXED);
  if (p != 0) return p;
  static const int kAtFork = pthread_atfork(nullptr, nullptr, ForgetPid);
  (void)kAtFork;
  p = static_cast<uint32_t>(getpid());
  __atomic_store_n(&g_pid, p, __ATOMIC_RELAXED);
  return p;
}

inline void StoreFence() { __builtin_ia32_sfence(); }
inline void LoadFence() { __builtin_ia32_lfence(); }

inline uint32_t PlainRead(const volatile void *reg) {
  // Acquire: pairs with the model's release when it publishes head/status.
  uint32_t v = __atomic_load_n(const_cast<const uint32_t *>(static_cast<const volatile uint32_t *>(reg)),
                               __ATOMIC_ACQUIRE);
  LoadFence();
  return v;
}

inline void PlainWrite(volatile void *reg, uint32_t value) {
  StoreFence();
  // Release: descriptors written before the doorbell are visible to the model.
  __atomic_store_n(const_cast<uint32_t *>(static_cast<volatile uint32_t *>(reg)), value,
                   __ATOMIC_RELEASE);
}

qlx_ccp_ctl_page *CtlOf(const qlx_sim_region *r) {
  auto *c = static_cast<qlx_ccp_ctl_page *>(r->ctl_page);
  if (c == nullptr || __atomic_load_n(&c->magic, __ATOMIC_ACQUIRE) != QLX_CCP_CTL_MAGIC)
    return nullptr;
  return c;
}

// Wakes the model's dispatcher (protocol in sim/shared/ccp_bell.h).
void Wake(qlx_ccp_ctl_page *c) { qlx_ccp_bell_ring(&c->wake, &c->sleepers); }

// Rings queue |q|'s bell: its executor looks at the queue again.
void RingBell(qlx_ccp_ctl_page *c, uint32_t q) {
  qlx_ccp_bell *b = &c->bells[q];
  if (qlx_ccp_bell_ring(&b->bell, &b->sleeping)) __atomic_add_fetch(&b->futex_wakes, 1, __ATOMIC_RELAXED);
}

uint64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// Appends (pid, device, offset, value) to a trace ring of |slots| entries
// (a power of two) whose next index is |head|.
void AppendTraceTo(uint64_t *head, qlx_ccp_trace_entry *ring, uint64_t slots, const qlx_sim_region *r,
                   uint32_t off, uint32_t value) {
  uint64_t idx = __atomic_fetch_add(head, 1, __ATOMIC_RELAXED);
  qlx_ccp_trace_entry *e = &ring[idx & (slots - 1)];
  // Seqlock: seq 0 first; each field store is a release, so a reader that
  // sees a field of this write (acquire) also sees the seq 0 before it.
  __atomic_store_n(&e->seq, 0, __ATOMIC_RELAXED);
  __atomic_store_n(&e->pid, SelfPid(), __ATOMIC_RELEASE);
  __atomic_store_n(&e->dev, static_cast<uint32_t>(r->dev), __ATOMIC_RELEASE);
  __atomic_store_n(&e->offset, off, __ATOMIC_RELEASE);
  __atomic_store_n(&e->value, value, __ATOMIC_RELEASE);
  __atomic_store_n(&e->seq, idx + 1, __ATOMIC_RELEASE);  // pairs with the reader's acquire
}

void AppendTrace(qlx_ccp_ctl_page *c, const qlx_sim_region *r, uint32_t off, uint32_t value) {
  AppendTraceTo(&c->trace_head, c->trace, QLX_CCP_TRACE_SLOTS, r, off, value);
  __atomic_add_fetch(&c->counters.reg_writes, 1, __ATOMIC_RELAXED);
}

// A write into the PSP's register BAR: traced, then the PSP executor's bell
// rings (it reads the trace in order, so the address registers written
// before a command word travel with that command).
void PspWrite(const qlx_sim_region *r, volatile void *reg, uint32_t value) {
  PlainWrite(reg, value);
  auto *c = static_cast<qlx_psp_ctl_page *>(r->ctl_page);
  if (c == nullptr || __atomic_load_n(&c->magic, __ATOMIC_ACQUIRE) != QLX_PSP_CTL_MAGIC) return;
  uint32_t off = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(reg) - reinterpret_cast<uintptr_t>(r->base));
  AppendTraceTo(&c->trace_head, c->trace, QLX_PSP_TRACE_SLOTS, r, off, value);
  __atomic_add_fetch(&c->reg_writes, 1, __ATOMIC_RELAXED);
  if (qlx_ccp_bell_ring(&c->bell, &c->sleeping)) __atomic_add_fetch(&c->futex_wakes, 1, __ATOMIC_RELAXED);
}

// Takes one word of the TRNG ring; 0 with |*ok| false when none came in time.
uint32_t TakeTrngWord(qlx_ccp_ctl_page *c, bool *ok) {
  const uint64_t n = QLX_CCP_TRNG_SLOTS;
  uint64_t pos = __atomic_fetch_add(&c->trng_cons, 1, __ATOMIC_RELAXED);
  qlx_ccp_trng_slot *s = &c->trng[pos & (n - 1)];
  uint64_t prod = __atomic_load_n(&c->trng_prod, __ATOMIC_RELAXED);
  if (prod < pos + n / 2) Wake(c);  // running low: ask the model to refill
  uint64_t start = 0;
  for (unsigned spins = 0;; ++spins) {
    uint64_t seq = __atomic_load_n(&s->seq, __ATOMIC_ACQUIRE);  // pairs with the producer
    if (seq == pos + 1) break;
    if (spins < 64) {
      __builtin_ia32_pause();
      continue;
    }
    uint64_t now = NowNs();
    if (start == 0) {
      start = now;
      Wake(c);
    } else if (now - start > kTrngWaitNs) {
      // Give the position back unfilled (the producer skips it); if the
      // producer filled it meanwhile, take the word after all.
      // (A slot still holding an older word is left to the model, which
      // reclaims words whose reader is gone.)
      uint64_t expect = pos;
      if (__atomic_compare_exchange_n(&s->seq, &expect, pos + n, false, __ATOMIC_ACQ_REL,
                                      __ATOMIC_ACQUIRE) ||
          expect != pos + 1) {
        __atomic_add_fetch(&c->counters.trng_timeouts, 1, __ATOMIC_RELAXED);
        *ok = false;
        return 0;
      }
      break;
    }
    timespec ts = {0, 20000};
    nanosleep(&ts, nullptr);
  }
  uint32_t v = __atomic_load_n(&s->value, __ATOMIC_RELAXED);
  __atomic_store_n(&s->seq, pos + n, __ATOMIC_RELEASE);  // slot free for the next lap
  __atomic_add_fetch(&c->counters.trng_reads, 1, __ATOMIC_RELAXED);
  *ok = true;
  return v;
}

const qlx_sim_region *FindRegion(const volatile void *reg) {
  return qlx_plat_sim_find_region(reg);
}

}  // namespace

extern "C" uint32_t qlx_reg_sim_read32(const qlx_sim_region *r, const volatile void *reg) {
  uint32_t off = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(reg) - reinterpret_cast<uintptr_t>(r->base));
  if (r->kind == QLX_SIM_REGION_PSP) return PlainRead(reg);
  qlx_ccp_ctl_page *c = CtlOf(r);
  if (c == nullptr || r->region_index != kBar || off != QLX_REG_TRNG_OUT) return PlainRead(reg);
  bool ok = false;
  uint32_t v = TakeTrngWord(c, &ok);
  LoadFence();
  // A miss is counted in the control page (trng_timeouts) and reads as 0:
  // the TRNG reader above counts zero words and logs when it gives up.
  (void)ok;
  return v;
}

extern "C" void qlx_reg_sim_write32(const qlx_sim_region *r, volatile void *reg, uint32_t value) {
  if (r->kind == QLX_SIM_REGION_PSP) {
    PspWrite(r, reg, value);
    return;
  }
  PlainWrite(reg, value);
  qlx_ccp_ctl_page *c = CtlOf(r);
  if (c == nullptr) return;
  uint32_t off = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(reg) - reinterpret_cast<uintptr_t>(r->base));
  if (r->region_index != kBar) off |= r->region_index << 24;  // other BARs: index in the top byte
  AppendTrace(c, r, off, value);
  if (r->region_index != kBar || off < QLX_REG_QUEUE_BLOCK(0) || off >= QLX_REG_QUEUE_BLOCK(QLX_CCP_QUEUES)) {
    Wake(c);
    return;
  }
  const uint32_t q = off / 0x1000u - 1;
  if ((off & 0xFFFu) == QLX_REG_Q_TAIL) __atomic_add_fetch(&c->counters.doorbells[q], 1, __ATOMIC_RELAXED);
  RingBell(c, q);
}

extern "C" uint32_t reg_read32(const volatile void *reg) {
  const qlx_sim_region *r = FindRegion(reg);
  if (r == nullptr) return PlainRead(reg);
  return qlx_reg_sim_read32(r, reg);
}

extern "C" void reg_write32(volatile void *reg, uint32_t value) {
  const qlx_sim_region *r = FindRegion(reg);
  if (r == nullptr) {
    PlainWrite(reg, value);
    return;
  }
  qlx_reg_sim_write32(r, reg, value);
}
