// sdf_vzor.cpp - VQSDF_VZOR*: the firmware's virtual key-manager instances
// for a session, forwarded to the instance layer (qlx_vzor.h).
#include <cstring>

#include "foundation/log.h"
#include "qlx_vzor.h"
#include "qlx_zor.h"
#include "sdf/identity/sdf_identity_internal.h"

namespace {

// The longest label a caller may give.
constexpr uint32_t kLabelMax = 64;

// Logs a failed instance-layer call |what| with its result's name.
int Forwarded(const char *what, int rc) {
  if (rc != 0) QLX_LOG(QLX_LOG_ERR, "%s failed %s\n", what, get_zor_rc_str(rc < 0 ? -rc : rc));
  return rc;
}

}  // namespace

int VQSDF_VZORCreate(void *hSessionHandle, uint32_t uiMode, void *pParams, uint8_t *pucLabel,
                     uint32_t uiLabelLength, uint16_t *puiVid) {
  return sdf_vendor_run(__func__, [&]() -> int {
    if (int rc = sdf_vendor_check_session(hSessionHandle); rc != 0) return rc;
    if (pucLabel != nullptr && uiLabelLength > kLabelMax) {
      QLX_LOG(QLX_LOG_ERR, "pucLabel %d is beyond of %d\n", static_cast<int>(uiLabelLength),
              static_cast<int>(kLabelMax));
      return SDR_INARGERR;
    }
    // The instance layer reads the label up to its NUL: it gets a copy of
    // no more than the length checked above, terminated.
    char label[kLabelMax + 1] = {};
    if (pucLabel != nullptr)
      std::memcpy(label, pucLabel, strnlen(reinterpret_cast<const char *>(pucLabel), uiLabelLength));
    return Forwarded("vzor_create",
                     vzor_create(uiMode & 0xFF, pParams, puiVid, pucLabel != nullptr ? label : nullptr));
  });
}

int VQSDF_VZORDestroy(void *hSessionHandle, uint16_t usVid) {
  return sdf_vendor_run(__func__, [&]() -> int {
    if (int rc = sdf_vendor_check_session(hSessionHandle); rc != 0) return rc;
    return Forwarded("vzor_destroy_by_vid", vzor_destroy_by_vid(usVid));
  });
}

int VQSDF_VZORGetKeyUsageByVid(void *hSessionHandle, uint16_t usVid, void *pKeyUsage) {
  return sdf_vendor_run(__func__, [&]() -> int {
    if (int rc = sdf_vendor_check_session(hSessionHandle); rc != 0) return rc;
    return Forwarded("vzor_get_key_usage_by_vid", vzor_get_key_usage_by_vid(usVid, pKeyUsage));
  });
}

int VQSDF_VZORGetAllKeyUsage(void *hSessionHandle, void *pBuffer, uint32_t *puiLength) {
  return sdf_vendor_run(__func__, [&]() -> int {
    if (int rc = sdf_vendor_check_session(hSessionHandle); rc != 0) return rc;
    return Forwarded("vzor_get_all_key_usage", vzor_get_all_key_usage(pBuffer, puiLength));
  });
}
