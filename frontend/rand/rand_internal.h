// rand_internal.h - what the files of the random-number service share: the
// gate that keeps the service's semaphore alive while a call uses it, the
// judging functions behind the exported ones, and the q-value binning.
#ifndef QLX_FRONTEND_RAND_RAND_INTERNAL_H
#define QLX_FRONTEND_RAND_RAND_INTERNAL_H

#include <cstdint>

#include "foundation/log.h"

// RAND_LOG: an error line under the name of the exported function a shared
// helper works for.
#define RAND_LOG(func, ...) qlx_log_site(&g_qlx_log_level, QLX_LOG_ERR, (func), __LINE__, __VA_ARGS__)

namespace qlx::rand {

// RandUse: a call's hold on the started service. ok() is false (logged
// "random service not started" under |func|) when the service is stopped or
// its last start is ending; otherwise the last stop waits until the hold is
// released, so sem_rand stays valid for the holder.
class RandUse {
 public:
  explicit RandUse(const char *func);
  ~RandUse();
  RandUse(const RandUse &) = delete;
  RandUse &operator=(const RandUse &) = delete;
  [[nodiscard]] bool ok() const { return ok_; }

 private:
  bool ok_;
};

// RandStopping: true once the last start has begun to end; a draw in
// progress gives up at its next read or sample.
[[nodiscard]] bool RandStopping();

// RandQBin: the histogram bin of a q-value: the first k (0 to 9) whose
// upper edge (k + 1) / 10 + 0.000001 is at least q; -1 for a q above
// 1.000001 (or not a number), which goes into no bin.
[[nodiscard]] int RandQBin(double q);

// RandJudge / RandQualityCheck: check_random and ccp_rand_quatity_check
// without the service gate (the caller holds a RandUse and sem_rand).
[[nodiscard]] int RandJudge(const uint8_t *sample, unsigned len);
[[nodiscard]] int RandQualityCheck(const uint8_t *sample, unsigned long len, unsigned nbits,
                                   uint64_t *fail_counts, uint64_t *histogram, uint64_t n);

// Sample sizes in bytes.
inline constexpr unsigned kShortSample = 2500;     // 20,000 bits
inline constexpr unsigned kShortRead = 3072;       // read for a short sample
inline constexpr unsigned kLongSample = 131072;    // also its read
inline constexpr unsigned kLongFirstPart = 125000; // judged as 1,000,000 bits

}  // namespace qlx::rand

#endif
