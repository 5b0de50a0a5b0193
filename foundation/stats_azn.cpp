// Writers and readers of the library's statistics area "qlm_azn_status".
#include <cerrno>

#include "azn.h"
#include "foundation/log.h"
#include "foundation/stats_area.h"

namespace {

// Counts SM2, SM3 and SM4 work and failures in the area behind g_azn_qlm_head, and reads them
// back. The writers do nothing while monitoring is off; the readers work regardless of it. Both go
// through the shared qlm_area_* code, so a detached area silently drops a writer's data but makes
// a reader log and return -1.
constexpr char kTag[] = "AZN";

void Add(uint32_t index, uint64_t value) { qlm_area_add(&g_azn_qlm_head, index, value); }

// Counters [first, first + n) for a reader; false after logging why not.
bool ReadCounters(uint32_t first, uint32_t n, uint64_t *out) {
  if (qlm_area_counters(&g_azn_qlm_head, first, n, out) == 0) return true;
  QLX_LOG(QLX_LOG_ERR, "g_azn_qlm_head is null\n");
  return false;
}

}  // namespace

extern "C" {

int qlm_add_asym_status_info(int cls, uint32_t op, uint64_t count) {
  if (!qlm_monitor_on() || cls != QLM_CLASS_SM2) return 0;
  // Only the low four bits choose the counter; an unmatched value adds nothing and still returns
  // 0.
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
  if (!qlm_monitor_on() || cls != QLM_CLASS_SM4) return 0;
  if (mode > 4) return -EINVAL;
  // Mode 3 adds to counter 6, the first of the pair (6, 7) that qlx_get_sym_processbytes returns
  // for it.
  Add(2 * mode, bytes);
  return 0;
}

int qlm_add_hash_status_info(int cls, uint64_t bytes) {
  if (!qlm_monitor_on() || cls != QLM_CLASS_SM3) return 0;
  Add(QLM_CNT_SM3_BYTES, bytes);
  return 0;
}

int qlm_add_failure_status_info(const char *function, int err) {
  if (!qlm_monitor_on() || err == 0) return 0;
  (void)qlm_area_add_failure(&g_azn_qlm_head, kTag, function, err);
  return 0;
}

int qlx_get_failure_info(qlm_failure_record *buf, uint32_t *num) {
  if (num == nullptr) {
    // A count-only call shows whether the area is attached, so a missing area is reported ahead of
    // the null pointer.
    uint32_t probe = 0;
    if (qlm_area_failures(&g_azn_qlm_head, nullptr, &probe) == QLM_COPY_NO_AREA)
      QLX_LOG(QLX_LOG_ERR, "g_azn_qlm_head is null\n");
    else
      QLX_LOG(QLX_LOG_ERR, "puiNums is null\n");
    return -1;
  }
  // With a null buf, *num receives the record count and the result is 0. When *num is too small it
  // is raised to the count needed, so the caller can retry.
  switch (qlm_area_failures(&g_azn_qlm_head, buf, num)) {
    case QLM_COPY_NO_AREA: QLX_LOG(QLX_LOG_ERR, "g_azn_qlm_head is null\n"); return -1;
    case QLM_COPY_TOO_SMALL: return -1;
    default: return 0;
  }
}

int qlx_get_asym_processbytes(int alg, uint64_t *out) {
  uint64_t v[7];
  // Read into a local first: out stays untouched if a later check fails.
  if (!ReadCounters(QLM_CNT_SM2_ENC, 7, v)) return -1;
  if (out == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "asym_info is null\n");
    return -1;
  }
  if (alg != CCP_SM2) {
    QLX_LOG(QLX_LOG_ERR, "qlx_get_asym_processbytes input an error mode\n");
    return -1;
  }
  for (int i = 0; i < 7; ++i) out[i] = v[i];
  return 0;
}

int qlx_get_sym_processbytes(int mode, uint64_t *out) {
  uint64_t v[2];
  // Tests attachment only; these values are dropped because mode is not yet checked.
  if (!ReadCounters(0, 2, v)) return -1;
  if (out == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "sym_info is null\n");
    return -1;
  }
  // Must precede the unsigned cast: -1 would give first = 4294967294, and first + 2 wraps to 0,
  // passing the bound in qlm_area_counters.
  if (mode < 0 || mode > 5) {
    QLX_LOG(QLX_LOG_ERR, "qlx_get_sym_processbytes input an error mode\n");
    return -1;
  }
  (void)ReadCounters(2 * static_cast<uint32_t>(mode), 2, out);
  return 0;
}

int qlx_get_hash_processbytes(int alg, uint64_t *out) {
  uint64_t v;
  if (!ReadCounters(QLM_CNT_SM3_BYTES, 1, &v)) return -1;
  if (out == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "hash_info is null\n");
    return -1;
  }
  if (alg != CCP_SM3) {
    QLX_LOG(QLX_LOG_ERR, "qlx_get_hash_processbytes input an error mode\n");
    return -1;
  }
  *out = v;
  return 0;
}

}  // extern "C"
