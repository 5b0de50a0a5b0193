// sdf_bench.h - the set-up the SDF benchmarks share: the library's
// configuration file in the simulated machine's root, and a device with
// one session opened on it.
#ifndef QLX_BENCH_SUPPORT_SDF_BENCH_H
#define QLX_BENCH_SUPPORT_SDF_BENCH_H

namespace qlx::bench {

// Writes $QLX_SIM_ROOT/etc/qlx_config: the file key at index 1, the
// balanced policy, audit records off. False when there is no root or the
// file cannot be written.
bool WriteSdfConfig();

// WriteSdfConfig, then SDF_OpenDevice and SDF_OpenSession into *dev and
// *session. False (a line on stderr naming |prog|) on any failure, with
// nothing left open.
bool OpenSdfSession(const char *prog, void **dev, void **session);

}  // namespace qlx::bench

#endif
