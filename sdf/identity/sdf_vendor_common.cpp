// sdf_vendor_common.cpp - the session check and the batch-of-one result
// of the virtual key-manager, personal-information and identity calls.
#include "foundation/log.h"
#include "qlx_zor.h"
#include "sdf/identity/sdf_identity_internal.h"
#include "sdf/sdf_records.h"

int sdf_vendor_check_session(void *h) {
  if (h == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "hSessionHandle is null\n");
    return SDR_INARGERR;
  }
  // Only a registered session is read (for its device).
  if (!session_handle_is_valid(h)) {
    QLX_LOG(QLX_LOG_ERR, "session handle is invalid\n");
    return SDR_INARGERR;
  }
  if (!device_handle_is_valid(static_cast<sdf_session_handle *>(h)->device)) {
    QLX_LOG(QLX_LOG_ERR, "device handle is invalid\n");
    return SDR_INARGERR;
  }
  return 0;
}

int sdf_batch_result(const char *label, int rc, int32_t status) {
  const int32_t st = status < 0 ? -status : status;
  if (rc == 0 && st == 0) return 0;
  QLX_LOG(QLX_LOG_ERR, "%s failed %d(%s), return_code %d(%s)\n", label, rc, get_zor_rc_str(rc < 0 ? -rc : rc),
          status, get_zor_rc_str(st));
  return rc != 0 ? rc : -st;
}
