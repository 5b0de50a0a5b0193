/* sdf_frame.h - the frame every SDF and VQSDF entry point runs in.
 *
 * sdf::Frame is one scoped guard for the entry point's bookkeeping:
 *  - on entry, the thread's SDF nesting depth (sdf_trace_depth) rises and
 *    the outermost entry point's name becomes sdf_trace_fname, which the
 *    cross-process lock-owner records copy as the holder's API name;
 *  - BlockSignals() enters the SDF layer's own signal guard
 *    (sdf_old_mask / sdf_sig_disabled): the outermost guard of the thread
 *    blocks every signal, and the frame gives it back on every path out;
 *  - on every path out, the depth falls and the name is cleared at 0.
 * Out(rc) gives the entry point's result through convert_to_sdf_err; an
 * entry point written as
 *     return sdf::Run(__func__, [&](sdf::Frame &f) { ... return rc; });
 * (or SDF_FRAME_RUN) can leave no path without the conversion.
 *
 * Handle checks in the frame's order and with its messages (each logged as
 * an error, each SDR_INARGERR): a NULL session "hSessionHandle is null", a
 * session this process has not open "session handle is invalid", a
 * session whose device is not open "device handle is invalid". */
#ifndef QLX_SDF_SDF_FRAME_H
#define QLX_SDF_SDF_FRAME_H

#include <signal.h>
#include <stdint.h>

#include "psp/psp_state.h"
#include "qlx_sdf.h"
#include "sdf/sdf_err_map.h"
#include "sdf/sdf_records.h"

/* Thread-local state of the SDF layer (sdf_trace_fname lives with the PSP
 * layer, which records it; psp/psp_state.h). */
extern __thread uint32_t sdf_trace_depth;
extern __thread sigset_t sdf_old_mask;
extern __thread int sdf_sig_disabled;

/* sdf_check_session: 0 with *out the session (and its device open), or
 * SDR_INARGERR with the frame's message. Nothing is read through |h|
 * before the registry found it. */
int sdf_check_session(void *h, sdf_session_handle **out);

/* sdf_check_device: 0 with *out the device, or SDR_INARGERR: a NULL
 * handle "hDeviceHandle is null", one not open "device handle is invalid". */
int sdf_check_device(void *h, sdf_device_handle **out);

namespace sdf {

// TraceFrame: the nesting depth and outermost name alone (no signal
// guard), for entry points that never block signals; it touches nothing
// but the two thread-local words.
class TraceFrame {
 public:
  explicit TraceFrame(const char *name) noexcept {
    if (sdf_trace_depth == 0) sdf_trace_fname = name;
    ++sdf_trace_depth;
  }
  ~TraceFrame() {
    if (sdf_trace_depth > 0 && --sdf_trace_depth == 0) sdf_trace_fname = nullptr;
  }
  TraceFrame(const TraceFrame &) = delete;
  TraceFrame &operator=(const TraceFrame &) = delete;
};

class Frame {
 public:
  explicit Frame(const char *name) noexcept : trace_(name) {}
  ~Frame() {
    if (guarded_) UnblockSignals();
  }
  Frame(const Frame &) = delete;
  Frame &operator=(const Frame &) = delete;

  // BlockSignals: enters the signal guard for the rest of the frame (a
  // second call does nothing). UnblockSignals leaves it early.
  void BlockSignals() noexcept;
  void UnblockSignals() noexcept;
  bool SignalsBlocked() const noexcept { return guarded_; }

  // Out: the entry point's result as a GM/T 0018 code.
  static int Out(int rc) noexcept { return static_cast<int>(sdf_err_code(rc)); }

 private:
  TraceFrame trace_;
  bool guarded_ = false;
};

// Run: the frame around |body| (called with the frame), its result
// converted on the way out.
template <class Body>
int Run(const char *name, Body &&body) {
  Frame f(name);
  return Frame::Out(body(f));
}

}  // namespace sdf

#define SDF_FRAME_RUN(...) sdf::Run(__func__, [&]([[maybe_unused]] sdf::Frame &sdf_frame) -> int __VA_ARGS__)

#endif
