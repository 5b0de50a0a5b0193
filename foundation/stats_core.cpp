// The statistics area's counters and failure ring, for either area
// ("qlm_azn_status" through g_azn_qlm_head, "sdf_status" through
// g_sdf_qlm_head): atomic counter additions, the seqlock-guarded ring.
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/log.h"
#include "foundation/process_id.h"
#include "foundation/stats_area.h"

namespace {

// The attached area in |*head|, or nullptr. Sections are looked up against
// the header's size: it must not claim more than this process mapped.
qlm_shared_mem_head *Area(void *const *head) {
  auto *h = static_cast<qlm_shared_mem_head *>(__atomic_load_n(head, __ATOMIC_ACQUIRE));
  if (h != nullptr && h->area_size > QLM_AREA_SIZE) return nullptr;
  return h;
}

uint64_t *Counters(qlm_shared_mem_head *h) {
  auto *c = static_cast<qlm_status_counters *>(get_qlm_status_section(QLM_SECTION_COUNTERS, h));
  return c == nullptr ? nullptr : c->counter;
}

// The failure ring and its sequence words, or nullptr. Only the standard
// layout has the sequence words beside the section.
struct Ring {
  qlm_failure_section *f;
  uint64_t *seq;
};

Ring Failures(qlm_shared_mem_head *h) {
  auto *f = static_cast<qlm_failure_section *>(get_qlm_status_section(QLM_SECTION_FAILURES, h));
  char *base = reinterpret_cast<char *>(h);
  if (f == nullptr || reinterpret_cast<char *>(f) != base + QLM_FAILURES_OFFSET ||
      h->area_size < QLM_FAILURE_SEQ_OFFSET + QLM_FAILURE_SEQ_SIZE)
    return {nullptr, nullptr};
  uint32_t cap = __atomic_load_n(&f->capacity, __ATOMIC_RELAXED);
  if (cap == 0 || cap > QLM_FAILURE_CAPACITY) return {nullptr, nullptr};
  return {f, reinterpret_cast<uint64_t *>(base + QLM_FAILURE_SEQ_OFFSET)};
}

constexpr int64_t kSlotWaitNs = 100 * 1000 * 1000;  // a record copy takes microseconds
constexpr size_t kRecordWords = sizeof(qlm_failure_record) / 8;

int64_t NowNs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// A writer that no longer exists (its odd word will never turn even).
bool WriterDead(uint64_t w) { return qlx_process_gone(static_cast<int>(w >> 32)) != 0; }

uint64_t *RecordWords(qlm_failure_section *f, uint32_t slot) {
  return reinterpret_cast<uint64_t *>(&f->ring[slot]);
}

// WriteSlot: seqlock writer. Takes the slot's word from even to odd (or
// over from a dead writer), copies the record in as 64-bit words and
// publishes the next even value. A slot kept busy longer than kSlotWaitNs
// by a live writer (one that laps the ring at the same moment and was
// descheduled) loses this record: false.
bool WriteSlot(const Ring &r, uint32_t slot, const qlm_failure_record &rec) {
  uint64_t *seq = &r.seq[slot];
  const uint64_t me = static_cast<uint64_t>(static_cast<uint32_t>(getpid())) << 32;
  const int64_t deadline = NowNs() + kSlotWaitNs;
  uint32_t odd;
  for (;;) {
    uint64_t w = __atomic_load_n(seq, __ATOMIC_ACQUIRE);
    const uint32_t s = static_cast<uint32_t>(w);
    const bool busy = (s & 1u) != 0;
    odd = busy ? s : s + 1;
    if ((!busy || WriterDead(w)) &&
        __atomic_compare_exchange_n(seq, &w, me | odd, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
      break;
    if (NowNs() > deadline) return false;
    sched_yield();
  }
  // Release stores pair with the reader's acquire loads of the record: a
  // reader that sees any new word also sees the odd sequence after it.
  uint64_t src[kRecordWords];
  std::memcpy(src, &rec, sizeof src);
  uint64_t *dst = RecordWords(r.f, slot);
  for (size_t i = 0; i < kRecordWords; ++i) __atomic_store_n(&dst[i], src[i], __ATOMIC_RELEASE);
  // Release: a reader that sees the even value sees the whole record.
  __atomic_store_n(seq, static_cast<uint64_t>(odd + 1u), __ATOMIC_RELEASE);
  return true;
}

// ReadSlot: seqlock reader. Copies a record that no writer changed while it
// was copied. A slot whose writer died half-way, or that stays busy past
// |deadline|, reads as an empty record: false.
bool ReadSlot(const Ring &r, uint32_t slot, qlm_failure_record *out, int64_t deadline) {
  const uint64_t *seq = &r.seq[slot];
  const uint64_t *src = RecordWords(r.f, slot);
  uint64_t words[kRecordWords];
  for (;;) {
    const uint64_t w1 = __atomic_load_n(seq, __ATOMIC_ACQUIRE);
    if ((w1 & 1u) == 0) {
      // Acquire: the second look at the sequence comes after every word
      // (pairs with the writer's release stores).
      for (size_t i = 0; i < kRecordWords; ++i) words[i] = __atomic_load_n(&src[i], __ATOMIC_ACQUIRE);
      if (__atomic_load_n(seq, __ATOMIC_RELAXED) == w1) {
        std::memcpy(out, words, sizeof words);
        return true;
      }
    } else if (WriterDead(w1)) {
      break;
    }
    if (NowNs() > deadline) break;
    sched_yield();
  }
  std::memset(out, 0, sizeof *out);
  return false;
}

// CopyRecords: slots [from, from + n) into |dst|; the number of slots that
// could not be read whole (left empty).
uint32_t CopyRecords(qlm_failure_record *dst, const Ring &r, uint32_t from, uint32_t n, int64_t deadline) {
  uint32_t lost = 0;
  for (uint32_t i = 0; i < n; ++i) lost += ReadSlot(r, from + i, &dst[i], deadline) ? 0 : 1;
  return lost;
}

}  // namespace

bool qlm_monitor_on(void) { return __atomic_load_n(&g_qlm_monitor, __ATOMIC_RELAXED) != 0; }

void qlm_area_add(void *const *head, uint32_t index, uint64_t value) {
  qlm_shared_mem_head *h = Area(head);
  if (h == nullptr || index >= QLM_COUNTER_COUNT) return;
  uint64_t *c = Counters(h);
  // Relaxed: a counter publishes nothing else.
  if (c != nullptr) __atomic_fetch_add(&c[index], value, __ATOMIC_RELAXED);
}

int qlm_area_counters(void *const *head, uint32_t first, uint32_t n, uint64_t *out) {
  qlm_shared_mem_head *h = Area(head);
  const uint64_t *c = h == nullptr ? nullptr : Counters(h);
  if (c == nullptr || first + n > QLM_COUNTER_COUNT) return -1;
  for (uint32_t i = 0; i < n; ++i) out[i] = __atomic_load_n(&c[first + i], __ATOMIC_RELAXED);
  return 0;
}

int qlm_area_add_failure(void *const *head, const char *tag, const char *function, int err) {
  qlm_shared_mem_head *h = Area(head);
  const Ring ring = h == nullptr ? Ring{nullptr, nullptr} : Failures(h);
  if (ring.f == nullptr) return -1;
  qlm_failure_record r;
  std::memset(&r, 0, sizeof r);
  std::strncpy(r.tag, tag, sizeof r.tag - 1);
  r.time = static_cast<int64_t>(time(nullptr));
  r.pid = getpid();
  r.tid = static_cast<int64_t>(syscall(SYS_gettid));
  if (function != nullptr) std::strncpy(r.function, function, sizeof r.function - 1);
  // The program's name only: its arguments may carry passwords.
  std::strncpy(r.cmdline, program_invocation_short_name, sizeof r.cmdline - 1);
  r.error = err;
  const uint32_t cap = __atomic_load_n(&ring.f->capacity, __ATOMIC_RELAXED);
  // Relaxed: the slot's sequence word orders the record itself.
  const uint32_t n = __atomic_fetch_add(&ring.f->count, 1u, __ATOMIC_RELAXED);
  if (!WriteSlot(ring, n % cap, r))
    QLX_LOG(QLX_LOG_WARNING, "failure record %u dropped: its ring slot stayed busy\n", n);
  return 0;
}

qlm_copy_result qlm_area_failures(void *const *head, qlm_failure_record *buf, uint32_t *num) {
  qlm_shared_mem_head *h = Area(head);
  const Ring ring = h == nullptr ? Ring{nullptr, nullptr} : Failures(h);
  qlm_failure_section *f = ring.f;
  if (f == nullptr) return QLM_COPY_NO_AREA;
  const uint32_t c = __atomic_load_n(&f->capacity, __ATOMIC_RELAXED);
  const uint32_t n = __atomic_load_n(&f->count, __ATOMIC_RELAXED);
  uint32_t have = n <= c ? n : c;
  if (buf == nullptr) {
    *num = have;
    return QLM_COPY_COUNT_ONLY;
  }
  if (*num < have) {
    QLX_LOG(QLX_LOG_ERR, "puiNums is too small for actual requirements\n");
    *num = have;
    return QLM_COPY_TOO_SMALL;
  }
  // One bound for the whole copy: slots a live writer keeps busy past it
  // read as empty records.
  const int64_t deadline = NowNs() + 10 * kSlotWaitNs;
  uint32_t lost = 0;
  if (n <= c) {
    lost = CopyRecords(buf, ring, 0, n, deadline);
  } else {
    uint32_t s = n % c;  // the oldest record
    lost = CopyRecords(buf, ring, s, c - s, deadline);
    lost += CopyRecords(buf + (c - s), ring, 0, s, deadline);
  }
  if (lost != 0) QLX_LOG(QLX_LOG_WARNING, "%u failure records were being written and read as empty\n", lost);
  return QLM_COPY_DONE;
}
