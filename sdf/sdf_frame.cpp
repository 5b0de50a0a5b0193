// sdf_frame.cpp - the entry-point frame and the handle checks.
#include "sdf/sdf_frame.h"

#include "foundation/log.h"
#include "psp/psp_lock.h"
#include "psp/psp_state.h"

// Holds the per-thread state and the handle checks that entry points share. The saved mask and
// sdf_sig_disabled belong to the thread, while guarded_ belongs to one frame, so a nested frame
// leaves the signal guard only if it entered it.
__thread uint32_t sdf_trace_depth = 0;
__thread sigset_t sdf_old_mask;
__thread int sdf_sig_disabled = 0;

namespace sdf {

void Frame::BlockSignals() noexcept {
  if (guarded_) return;
  disable_thread_signal(&sdf_old_mask, &sdf_sig_disabled);
  guarded_ = true;
}

void Frame::UnblockSignals() noexcept {
  if (!guarded_) return;
  enable_thread_signal(&sdf_old_mask, &sdf_sig_disabled);
  guarded_ = false;
}

}  // namespace sdf

int sdf_check_session(void *h, sdf_session_handle **out) {
  if (h == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "hSessionHandle is null\n");
    return SDR_INARGERR;
  }
  sdf_session_handle *s = sdf_session_lookup(h);
  if (s == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "session handle is invalid\n");
    return SDR_INARGERR;
  }
  // A found session does not prove its device open, so the device is looked up as well; s->device
  // is read only after the registry has found s.
  if (sdf_device_lookup(s->device) == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "device handle is invalid\n");
    return SDR_INARGERR;
  }
  if (out != nullptr) *out = s;
  return 0;
}

int sdf_check_device(void *h, sdf_device_handle **out) {
  if (h == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "hDeviceHandle is null\n");
    return SDR_INARGERR;
  }
  sdf_device_handle *d = sdf_device_lookup(h);
  if (d == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "device handle is invalid\n");
    return SDR_INARGERR;
  }
  // A caller that wants only the check may pass a null out.
  if (out != nullptr) *out = d;
  return 0;
}
