// gcm_checks.cpp - the argument checks the authenticated-encryption calls
// share.
#include "qlx_sdf.h"
#include "sdf/gcm/gcm_api_checks.h"
#include "sdf/gcm/gcm_internal.h"

// Judges IV length, algorithm id, tag length and data pointers; the first three log their own
// refusal and return its code, while the data check stays silent and leaves the message to its
// caller.
int sdf_gcm_check_iv(uint32_t len, const char *suffix) {
  if (len == SDF_GCM_IV_LEN) return SDR_OK;
  QLX_LOG(QLX_LOG_ERR, "gcm iv length only support %d byte%s\n", static_cast<int>(SDF_GCM_IV_LEN), suffix);
  return SDR_INARGERR;
}

int sdf_gcm_check_alg(uint32_t alg) {
  // 0x12000400 becomes 0x02000400 once bit 28 is cleared, so both ids pass.
  if (sdf_gcm_alg_known(alg)) return SDR_OK;
  QLX_LOG(QLX_LOG_ERR, "uiAlgID not support 0x%x, only 0x%x or 0x%x\n", alg, SGD_SM4_GCM, SGD_AES_GCM);
  return SDR_ALGMODNOTSUPPORT;
}

int sdf_gcm_check_tag_len(uint32_t len) {
  if (len > SDF_GCM_TAG_LEN) {
    QLX_LOG(QLX_LOG_ERR, "gcm tag length must less or equal %d byte\n", static_cast<int>(SDF_GCM_TAG_LEN));
    return SDR_INARGERR;
  }
  if (len < SDF_GCM_TAG_MIN) {
    QLX_LOG(QLX_LOG_ERR, "gcm tag length must be at least %d byte\n", static_cast<int>(SDF_GCM_TAG_MIN));
    return SDR_INARGERR;
  }
  return SDR_OK;
}

bool sdf_gcm_data_ok(uint32_t len, const void *in, const void *out, const void *out_len) {
  // With length 0 a single stray pointer makes this set mixed, which is refused.
  const bool all = in != nullptr && out != nullptr && out_len != nullptr;
  const bool none = in == nullptr && out == nullptr && out_len == nullptr;
  return len != 0 ? all : none;
}
