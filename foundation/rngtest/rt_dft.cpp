// The discrete Fourier transform (spectral) test over an n-point transform.
#include <fftw3.h>

#include "foundation/log.h"
#include "foundation/rngtest/rt_internal.h"
#include "foundation/rngtest/rt_sets.h"

namespace {

// Counts how many lower-half outputs of the sample's Fourier transform stay below a threshold and
// turns that count into a p-value and a q-value. The test reads sample, n and the dft constants
// from the environment, so rt_env_init and rt_scan_sample must have run first. The buffer struct
// owns both arrays and the plan, so each early return releases whatever was obtained.
struct FftwBuffers {
  explicit FftwBuffers(size_t n)
      : in(static_cast<fftw_complex *>(fftw_malloc(sizeof(fftw_complex) * n))),
        out(static_cast<fftw_complex *>(fftw_malloc(sizeof(fftw_complex) * n))) {}
  ~FftwBuffers() {
    if (plan != nullptr) fftw_destroy_plan(plan);
    fftw_free(in);
    fftw_free(out);
  }
  FftwBuffers(const FftwBuffers &) = delete;
  FftwBuffers &operator=(const FftwBuffers &) = delete;
  fftw_complex *in, *out;
  fftw_plan plan = nullptr;
};

}  // namespace

extern "C" double discrete_fourier_transform(rt_test_env *env, double *q) {
  if (env == nullptr || q == nullptr || env->sample == nullptr || env->n < 4) {
    QLX_LOG(QLX_LOG_ERR, "invalid parameter\n");
    if (q != nullptr) *q = 0;
    return 0;
  }
  const uint32_t n = env->n;
  FftwBuffers f(n);
  if (f.in == nullptr || f.out == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "out of memory\n");
    *q = 0;
    return 0;
  }
  // FFTW_ESTIMATE plans without touching the arrays; other planning flags may overwrite them, so
  // the input is filled only afterwards.
  f.plan = fftw_plan_dft_1d(static_cast<int>(n), f.in, f.out, FFTW_FORWARD, FFTW_ESTIMATE);
  if (f.plan == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "fftw plan fail\n");
    *q = 0;
    return 0;
  }
  for (uint32_t i = 0; i < n; ++i) {
    f.in[i][0] = qlx::rt::Bit(env->sample, i) ? 1.0 : -1.0;
    f.in[i][1] = 0.0;
  }
  fftw_execute(f.plan);
  // Moduli of the first n / 2 - 1 outputs (zero frequency included) below
  // the threshold, compared as squares.
  const double t2 = env->dft_threshold * env->dft_threshold;
  int64_t n1 = 0;
  for (uint32_t k = 0; k + 1 < n / 2; ++k) n1 += f.out[k][0] * f.out[k][0] + f.out[k][1] * f.out[k][1] < t2;
  // For n = 20,000 the expected count is 9,500 and the scale is sqrt(500), about 22.36, so n1 =
  // 9,522 gives d near 0.98.
  const double d = (static_cast<double>(n1) - env->dft_n0) / env->dft_scale;
  *q = qlx::rt::NormalQ(d);
  return qlx::rt::NormalP(d);
}
