// Per-process processor probes and the choice between the AVX row and the
// SM3-instruction row. Caches and selections are process-wide words
// written on first use: values with relaxed atomics, published by a
// release store of the done flag and read with acquire. Racing first calls
// store identical values, so any interleaving ends in one consistent row.
#include <pthread.h>

#include <cstring>

#include "foundation/log.h"
#include "platform/cpu.h"
#include "platform/insn_probe.h"
#include "soft/sm3/sm3_internal.h"

namespace qlx::sm3 {
namespace {

struct Probe {
  int probed;
  int present;
};

Probe g_sm3_insn;
Probe g_avx512f;
Probe g_avx2;
Probe g_avx512bw;
Probe g_avx512vl;
PlainOps g_plain;
HmacOps g_hmac;

int Has(qlx_cpu_feature f) { return qlx_plat_cpu_has(f) ? 1 : 0; }
int HasAvx2Kernel() { return Has(QLX_CPU_AVX2) && Has(QLX_CPU_OS_YMM); }
int HasAvx512Kernel() {
  return Has(QLX_CPU_AVX512F) && Has(QLX_CPU_AVX512BW) && Has(QLX_CPU_OS_ZMM);
}

int HasAvx512VlKernel() {
  return Has(QLX_CPU_AVX512F) && Has(QLX_CPU_AVX512VL) && Has(QLX_CPU_OS_ZMM);
}

int Cached(Probe &p, int (*probe)()) {
  if (__atomic_load_n(&p.probed, __ATOMIC_ACQUIRE)) return __atomic_load_n(&p.present, __ATOMIC_RELAXED);
  int v = probe();
  __atomic_store_n(&p.present, v, __ATOMIC_RELAXED);
  __atomic_store_n(&p.probed, 1, __ATOMIC_RELEASE);
  return v;
}

// Known answer for the instruction check: SM3("abc") (GB/T 32905), one
// padded block through the instruction kernel, which runs every SM3
// instruction (round, message, both expansion steps).
int Sm3InsnKnownAnswer(void *) {
  static const uint32_t kAbc[8] = {0x66c7f0f4, 0x62eeedd9, 0xd1f2d46b, 0xdc10e4e2,
                                   0x4167c487, 0x5cf2f7a2, 0x297da02b, 0x8f4ba8e0};
  uint8_t block[64] = {'a', 'b', 'c', 0x80};
  block[63] = 24;
  sm3_ctx_t s;
  qlx_avx_sm3_init(&s);
  _sm3_compress_qlx(&s, block, 1);
  return std::memcmp(s.digest, kAbc, sizeof(kAbc)) == 0;
}

// The leaf's claim, confirmed once by running the instructions (a CPU of
// another maker may answer the leaf). Serialised so the outcome is logged
// once per process.
pthread_mutex_t g_insn_mu = PTHREAD_MUTEX_INITIALIZER;

int LeafAndInstructionsWork() {
  if (!Has(QLX_CPU_MAKER_SM3)) return 0;
  pthread_mutex_lock(&g_insn_mu);
  static int confirmed = -1;  // guarded by g_insn_mu
  if (confirmed < 0) {
    confirmed = qlx_plat_run_catching_sigill(Sm3InsnKnownAnswer, nullptr) ? 1 : 0;
    if (!confirmed)
      QLX_LOG(QLX_LOG_ERR, "CPUID reports SM3 instructions but they fail their known answer: treated as absent\n");
  }
  const int result = confirmed;
  pthread_mutex_unlock(&g_insn_mu);
  return result;
}

}  // namespace

int CpuHasSm3Instructions() { return Cached(g_sm3_insn, LeafAndInstructionsWork); }

int CpuHasAvx512f() {
  return Cached(g_avx512f, [] { return Has(QLX_CPU_AVX512F); });
}

int CpuHasAvx2() { return Cached(g_avx2, HasAvx2Kernel); }

int CpuHasAvx512fBw() { return Cached(g_avx512bw, HasAvx512Kernel); }

int CpuHasAvx512Vl() { return Cached(g_avx512vl, HasAvx512VlKernel); }

const PlainOps &PlainSelection() {
  if (__atomic_load_n(&g_plain.chosen, __ATOMIC_ACQUIRE)) return g_plain;
  const bool cis = CpuHasSm3Instructions() != 0;
  __atomic_store_n(&g_plain.update, cis ? &qlx_cis_sm3_update : &qlx_avx_sm3_update, __ATOMIC_RELAXED);
  __atomic_store_n(&g_plain.init, cis ? &qlx_cis_sm3_init : &qlx_avx_sm3_init, __ATOMIC_RELAXED);
  __atomic_store_n(&g_plain.final, cis ? &qlx_cis_sm3_final : &qlx_avx_sm3_final, __ATOMIC_RELAXED);
  __atomic_store_n(&g_plain.chosen, 1, __ATOMIC_RELEASE);
  return g_plain;
}

const HmacOps &HmacSelection() {
  if (__atomic_load_n(&g_hmac.chosen, __ATOMIC_ACQUIRE)) return g_hmac;
  const bool cis = CpuHasSm3Instructions() != 0;
  __atomic_store_n(&g_hmac.update, cis ? &qlx_cis_sm3_hmac_update : &qlx_avx_sm3_hmac_update,
                   __ATOMIC_RELAXED);
  __atomic_store_n(&g_hmac.init, cis ? &qlx_cis_sm3_hmac_init : &qlx_avx_sm3_hmac_init, __ATOMIC_RELAXED);
  __atomic_store_n(&g_hmac.final, cis ? &qlx_cis_sm3_hmac_final : &qlx_avx_sm3_hmac_final,
                   __ATOMIC_RELAXED);
  __atomic_store_n(&g_hmac.chosen, 1, __ATOMIC_RELEASE);
  return g_hmac;
}

}  // namespace qlx::sm3

extern "C" int cpu_has_sm3_instructions(void) { return qlx::sm3::CpuHasSm3Instructions(); }
extern "C" int cpu_has_avx512f(void) { return qlx::sm3::CpuHasAvx512f(); }
