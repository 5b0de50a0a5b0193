// Writers and readers of the library's statistics area "qlm_azn_status".
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "azn.h"
#include "foundation/log.h"
#include "foundation/stats_area.h"

namespace {

constexpr char kTag[] = "AZN";

qlm_shared_mem_head *Area() {
  auto *h = static_cast<qlm_shared_mem_head *>(__atomic_load_n(&g_azn_qlm_head, __ATOMIC_ACQUIRE));
  // Sections are looked up against the header's size: it must not claim
  // more than this process mapped.
  if (h != nullptr && h->area_size > QLM_AREA_SIZE) return nullptr;
  return h;
}

bool MonitorOn() { return __atomic_load_n(&g_qlm_monitor, __ATOMIC_RELAXED) != 0; }

uint64_t *Counters(qlm_shared_mem_head *h) {
  auto *c = static_cast<qlm_status_counters *>(get_qlm_status_section(QLM_SECTION_COUNTERS, h));
  return c == nullptr ? nullptr : c->counter;
}

qlm_failure_section *Failures(qlm_shared_mem_head *h) {
  auto *f = static_cast<qlm_failure_section *>(get_qlm_status_section(QLM_SECTION_FAILURES, h));
  if (f == nullptr || f->capacity == 0 || f->capacity > QLM_FAILURE_CAPACITY) return nullptr;
  return f;
}

void Add(uint32_t index, uint64_t value) {
  qlm_shared_mem_head *h = Area();
  if (h == nullptr) return;
  uint64_t *c = Counters(h);
  if (c != nullptr) __atomic_fetch_add(&c[index], value, __ATOMIC_RELAXED);
}

uint64_t Load(const uint64_t *c, uint32_t index) { return __atomic_load_n(&c[index], __ATOMIC_RELAXED); }

// Counters for a reader, or NULL after logging why not.
const uint64_t *ReaderCounters() {
  qlm_shared_mem_head *h = Area();
  const uint64_t *c = h == nullptr ? nullptr : Counters(h);
  if (c == nullptr) QLX_LOG(QLX_LOG_ERR, "g_azn_qlm_head is null\n");
  return c;
}

void CopyRecords(qlm_failure_record *dst, const qlm_failure_section *f, uint32_t from, uint32_t n) {
  std::memcpy(dst, &f->ring[from], sizeof(qlm_failure_record) * n);
}

}  // namespace

extern "C" {

int qlm_add_asym_status_info(int cls, uint32_t op, uint64_t count) {
  if (!MonitorOn() || cls != QLM_CLASS_SM2) return 0;
  switch (op & 0xF) {
    case QLM_SM2_ENC: Add(QLM_CNT_SM2_ENC, count); break;
    case QLM_SM2_DEC: Add(QLM_CNT_SM2_DEC, count); break;
    case QLM_SM2_SIGN: Add(QLM_CNT_SM2_SIGN, count); break;
    case QLM_SM2_VERIFY: Add(QLM_CNT_SM2_VERIFY, count); break;
    default: break;
  }
  return 0;
}

int qlm_add_sym_status_info(int cls, int direction, uint32_t mode, uint64_t bytes) {
  (void)direction;  // encryption and decryption are counted together here
  if (!MonitorOn() || cls != QLM_CLASS_SM4) return 0;
  if (mode > 4) return -EINVAL;
  Add(2 * mode, bytes);
  return 0;
}

int qlm_add_hash_status_info(int cls, uint64_t bytes) {
  if (!MonitorOn() || cls != QLM_CLASS_SM3) return 0;
  Add(QLM_CNT_SM3_BYTES, bytes);
  return 0;
}

int qlm_add_failure_status_info(const char *function, int err) {
  if (!MonitorOn() || err == 0) return 0;
  qlm_shared_mem_head *h = Area();
  qlm_failure_section *f = h == nullptr ? nullptr : Failures(h);
  if (f == nullptr) return 0;
  qlm_failure_record r;
  std::memset(&r, 0, sizeof r);
  std::memcpy(r.tag, kTag, sizeof kTag);
  r.time = static_cast<int64_t>(time(nullptr));
  r.pid = getpid();
  r.tid = static_cast<int64_t>(syscall(SYS_gettid));
  if (function != nullptr) std::strncpy(r.function, function, sizeof r.function - 1);
  // The program's name only: its arguments may carry passwords.
  std::strncpy(r.cmdline, program_invocation_short_name, sizeof r.cmdline - 1);
  r.error = err;
  uint32_t n = __atomic_fetch_add(&f->count, 1u, __ATOMIC_RELAXED);
  std::memcpy(&f->ring[n % f->capacity], &r, sizeof r);
  return 0;
}

int qlx_get_failure_info(qlm_failure_record *buf, uint32_t *num) {
  qlm_shared_mem_head *h = Area();
  qlm_failure_section *f = h == nullptr ? nullptr : Failures(h);
  if (f == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "g_azn_qlm_head is null\n");
    return -1;
  }
  if (num == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "puiNums is null\n");
    return -1;
  }
  uint32_t c = f->capacity;
  uint32_t n = __atomic_load_n(&f->count, __ATOMIC_RELAXED);
  uint32_t have = n <= c ? n : c;
  if (buf == nullptr) {
    *num = have;
    return 0;
  }
  if (*num < have) {
    QLX_LOG(QLX_LOG_ERR, "puiNums is too small for actual requirements\n");
    *num = have;
    return -1;
  }
  if (n <= c) {
    CopyRecords(buf, f, 0, n);
  } else {
    uint32_t s = n % c;  // the oldest record
    CopyRecords(buf, f, s, c - s);
    CopyRecords(buf + (c - s), f, 0, s);
  }
  return 0;
}

int qlx_get_asym_processbytes(int alg, uint64_t *out) {
  const uint64_t *c = ReaderCounters();
  if (c == nullptr) return -1;
  if (out == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "asym_info is null\n");
    return -1;
  }
  if (alg != CCP_SM2) {
    QLX_LOG(QLX_LOG_ERR, "qlx_get_asym_processbytes input an error mode\n");
    return -1;
  }
  for (uint32_t i = 0; i < 7; ++i) out[i] = Load(c, QLM_CNT_SM2_ENC + i);
  return 0;
}

int qlx_get_sym_processbytes(int mode, uint64_t *out) {
  const uint64_t *c = ReaderCounters();
  if (c == nullptr) return -1;
  if (out == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "sym_info is null\n");
    return -1;
  }
  if (mode < 0 || mode > 5) {
    QLX_LOG(QLX_LOG_ERR, "qlx_get_sym_processbytes input an error mode\n");
    return -1;
  }
  uint32_t m = static_cast<uint32_t>(mode);
  out[0] = Load(c, 2 * m);
  out[1] = Load(c, 2 * m + 1);
  return 0;
}

int qlx_get_hash_processbytes(int alg, uint64_t *out) {
  const uint64_t *c = ReaderCounters();
  if (c == nullptr) return -1;
  if (out == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "hash_info is null\n");
    return -1;
  }
  if (alg != CCP_SM3) {
    QLX_LOG(QLX_LOG_ERR, "qlx_get_hash_processbytes input an error mode\n");
    return -1;
  }
  *out = Load(c, QLM_CNT_SM3_BYTES);
  return 0;
}

}  // extern "C"
