// The SDF layer's statistics: writers of "sdf_status" and the four
// VQSDF_Get* readers.
#include "sdf/sdf_stats.h"

#include <cstring>

#include "foundation/log.h"
#include "foundation/stats_area.h"
#include "qlx_sdf.h"
#include "sdf/sdf_frame.h"

// Maps SDF operations onto slots of one shared counter array and reads them back. Writers test the
// monitor switch first, turn a class and an operation or mode into a counter index, and add the
// amount there. Readers run inside sdf::Run, check their own arguments, then the session and the
// area, and copy adjacent counters or failure records out. Both sides reach the area through
// g_sdf_qlm_head and must agree on the layout: SM4 from 0, AES-128 from 10, AES-256 from 20, SM2
// from 30.
static_assert(SDF_FAILURE_RECORD_SIZE == sizeof(qlm_failure_record));

namespace {

constexpr char kTag[] = "SDF";
constexpr uint32_t kCntSm2First = QLM_CNT_SM2_ENC;  // counters 30..37 for the ECC reader

// add_crypto_processed_info: the counter of SM2 operation |op|, or -1
// after logging (the name is the one its messages carry).
int add_crypto_processed_info(uint32_t op) {
  // Indexed by operation code, whose order differs from the counter order: sign (0) lands on 32,
  // encrypt (4) on 30, key agreement (6) on 36. No operation leads to 37.
  static constexpr int kCounter[7] = {32, 33, 34, 35, 30, 31, 36};
  if (op < 7) return kCounter[op];
  QLX_LOG(QLX_LOG_ERR, "invalid asym_op: %d\n", static_cast<int>(op));
  return -1;
}

// The same routine name for a symmetric mode index beyond the counters.
bool add_crypto_processed_info_mode(uint32_t mode) {
  // Each mode owns two counters, so mode 5 of SM4 would give index 10, the first AES-128 counter;
  // larger modes must stop here.
  if (mode <= 4) return true;
  QLX_LOG(QLX_LOG_ERR, "invalid sym_mode: %d\n", static_cast<int>(mode));
  return false;
}

// Reader's area check with its message.
int AreaAttached() {
  if (__atomic_load_n(&g_sdf_qlm_head, __ATOMIC_ACQUIRE) != nullptr) return 0;
  QLX_LOG(QLX_LOG_ERR, "g_sdf_qlm_head is null\n");
  return SDR_INARGERR;
}

// Session, device and area checks of every reader.
int ReaderChecks(void *h) {
  sdf_session_handle *s = nullptr;
  const int rc = sdf_check_session(h, &s);
  // A session error takes precedence over a missing area.
  return rc != 0 ? rc : AreaAttached();
}

int ReadCounters(uint32_t first, uint32_t n, uint64_t *out) {
  // The head is looked at again here, so a reader that passed AreaAttached still gets the same
  // error if the area cannot be read now.
  if (qlm_area_counters(&g_sdf_qlm_head, first, n, out) == 0) return 0;
  QLX_LOG(QLX_LOG_ERR, "g_sdf_qlm_head is null\n");
  return SDR_INARGERR;
}

}  // namespace

extern "C" {

uint32_t crypt_mode_convert_qlm_mode(uint32_t alg_id) {
  switch (alg_id & 0xFF) {
    case SGD_ECB: return 0;
    case SGD_CBC: return 1;
    case SGD_OFB: return 2;
    case SGD_CFB: return 3;
    case SGD_CTR: return 4;
    default:
      QLX_LOG(QLX_LOG_ERR, "invalid sym_mode: 0x%x\n", alg_id & 0xFF);
      // A writer handed this value drops it in add_crypto_processed_info_mode, because 5 is beyond
      // the last counted mode.
      return SDF_QLM_MODE_NONE;
  }
}

int qlx_add_asym_status_info(int cls, uint32_t op, uint64_t count) {
  if (!qlm_monitor_on()) return 0;
  if (cls != SDF_QLM_CLASS_SM2 && cls != SDF_QLM_CLASS_RSA) {
    QLX_LOG(QLX_LOG_ERR, "only support sm2 and rsa algorithm now\n");
    return 0;
  }
  if (cls == SDF_QLM_CLASS_RSA) return 0;
  const int index = add_crypto_processed_info(op & 0xF);
  // The -1 must be filtered before the cast, which would turn it into a huge index.
  if (index >= 0) qlm_area_add(&g_sdf_qlm_head, static_cast<uint32_t>(index), count);
  return 0;
}

int qlx_add_sym_status_info(uint32_t cls, int direction, uint32_t mode, uint64_t bytes) {
  if (!qlm_monitor_on()) return 0;
  // The lower bound also keeps the unsigned subtraction below from wrapping.
  if (cls < SDF_QLM_CLASS_SM4 || cls > SDF_QLM_CLASS_AES256) {
    QLX_LOG(QLX_LOG_ERR, "only support sm4, aes128 and aes256 algorithm now\n");
    return 0;
  }
  const uint32_t m = mode & 0xF;
  if (!add_crypto_processed_info_mode(m)) return 0;
  const uint32_t base = 10 * (cls - SDF_QLM_CLASS_SM4);
  // AES-128 (class 3) in CBC (mode 1), decrypting: 10 + 2 + 1 = counter 13.
  qlm_area_add(&g_sdf_qlm_head, base + 2 * m + (static_cast<uint32_t>(direction) & 1u), bytes);
  return 0;
}

int qlx_add_hash_status_info(int cls, uint64_t bytes) {
  if (!qlm_monitor_on()) return 0;
  if (cls != SDF_QLM_CLASS_SM3) {
    QLX_LOG(QLX_LOG_ERR, "only support sm3 algorithm now\n");
    return 0;
  }
  qlm_area_add(&g_sdf_qlm_head, QLM_CNT_SM3_BYTES, bytes);
  return 0;
}

int qlx_add_failure_status_info(const char *function, int code) {
  // Callers may pass any result without testing it, since 0 stops here.
  if (!qlm_monitor_on() || code == 0) return 0;
  (void)qlm_area_add_failure(&g_sdf_qlm_head, kTag, function, code);
  return 0;
}

int VQSDF_GetDeviceFailureInfo(void *hSessionHandle, void *pFailureInfo, unsigned int *puiNums) {
  return sdf::Run(__func__, [&](sdf::Frame &) {
    if (puiNums == nullptr) {
      QLX_LOG(QLX_LOG_ERR, "puiNums is null\n");
      return SDR_INARGERR;
    }
    if (const int rc = ReaderChecks(hSessionHandle); rc != 0) return rc;
    // SDR_EXT_SIZE covers both a count-only answer and a buffer that is too small, so callers must
    // not take it to mean that records were copied.
    switch (qlm_area_failures(&g_sdf_qlm_head, static_cast<qlm_failure_record *>(pFailureInfo), puiNums)) {
      case QLM_COPY_DONE: return SDR_OK;
      case QLM_COPY_COUNT_ONLY:
      case QLM_COPY_TOO_SMALL: return SDR_EXT_SIZE;
      case QLM_COPY_NO_AREA: break;
    }
    QLX_LOG(QLX_LOG_ERR, "g_sdf_qlm_head is null\n");
    return SDR_INARGERR;
  });
}

int VQSDF_GetECCProcessedTransactions(void *hSessionHandle, unsigned int uiAlgID, uint64_t *pECCTransactions) {
  return sdf::Run(__func__, [&](sdf::Frame &) {
    if (pECCTransactions == nullptr) {
      QLX_LOG(QLX_LOG_ERR, "pECCTransactions is null\n");
      return SDR_INARGERR;
    }
    if ((uiAlgID & 0x00020000u) == 0 && (uiAlgID & 0x00000100u) == 0) {
      QLX_LOG(QLX_LOG_ERR, "only support SGD_SM2 (0x%x)\n", SGD_SM2);
      return SDR_ALGNOTSUPPORT;
    }
    if (const int rc = ReaderChecks(hSessionHandle); rc != 0) return rc;
    // The caller's buffer needs room for eight values, in counter order and not operation order:
    // encrypt, decrypt, sign, verify, two reserved, key agreement, and one that no writer here
    // advances.
    return ReadCounters(kCntSm2First, 8, pECCTransactions);
  });
}

int VQSDF_GetSymProcessedBytes(void *hSessionHandle, unsigned int uiAlgID, uint64_t *pSymBytes) {
  return sdf::Run(__func__, [&](sdf::Frame &) {
    // Converted before the null check, so a bad mode is logged even when pSymBytes is null.
    const uint32_t mode = crypt_mode_convert_qlm_mode(uiAlgID);
    if (pSymBytes == nullptr) {
      QLX_LOG(QLX_LOG_ERR, "pSymBytes is null\n");
      return SDR_INARGERR;
    }
    // An SM4 identifier without a counted mode would read the AES-128
    // counters beyond the SM4 block: refused like any other identifier.
    if (uiAlgID < 0x400 || uiAlgID > 0x4FF || mode == SDF_QLM_MODE_NONE) {
      QLX_LOG(QLX_LOG_ERR, "only support SGD_SM4 (0x%x)\n", SGD_SM4);
      return SDR_ALGNOTSUPPORT;
    }
    if (const int rc = ReaderChecks(hSessionHandle); rc != 0) return rc;
    // SM4's block starts at 0, so the mode alone finds the pair: CTR (mode 4) reads counters 8 and
    // 9, encrypted bytes first, then decrypted.
    return ReadCounters(2 * mode, 2, pSymBytes);
  });
}

int VQSDF_GetHashProcessedBytes(void *hSessionHandle, unsigned int uiAlgID, uint64_t *pHashBytes) {
  return sdf::Run(__func__, [&](sdf::Frame &) {
    if (pHashBytes == nullptr) {
      QLX_LOG(QLX_LOG_ERR, "pHashBytes is null\n");
      return SDR_INARGERR;
    }
    if (uiAlgID != SGD_SM3) {
      QLX_LOG(QLX_LOG_ERR, "only support SGD_SM3(%x)\n", SGD_SM3);
      return SDR_ALGNOTSUPPORT;
    }
    if (const int rc = ReaderChecks(hSessionHandle); rc != 0) return rc;
    return ReadCounters(QLM_CNT_SM3_BYTES, 1, pHashBytes);
  });
}

}  // extern "C"
