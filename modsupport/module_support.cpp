// module_support.cpp - what a module object (avx_sm3_mod.o, avx_sm4_mod.o)
// needs from the rest of the library when it is linked into a program on
// its own: the CPU feature predicate, the system-log half of the log site
// and the statistics writers.
//
// The library's own versions sit on the platform seam (simulated machines,
// the instruction emulator) and on the shared statistics areas, which a
// stand-alone module has neither of. These are the plain-machine answers:
//   - qlx_plat_cpu_has asks CPUID and XCR0 directly. The maker's SM3/SM4
//     instructions always read absent: the maker's leaf is answered by other
//     makers' CPUs with other meanings, and a module has no trap-guarded
//     probe, so it keeps to the vector and portable rows.
//   - qlx_plat_syslog writes to syslog(3).
//   - the statistics monitor is off (g_qlm_monitor 0) and the writers do
//     nothing, as the library's writers do while the monitor is off.
// The module link makes every name defined here local to the module object
// (objcopy --localize-symbols), so two modules, or a module and libqlx.so,
// can share one program.
#include <cpuid.h>
#include <syslog.h>

#include <cstdint>

#include "platform/cpu.h"
#include "platform/cpu_bits.h"
#include "platform/path.h"
#include "qlx_stats.h"

namespace {

uint64_t Xcr0() {
  uint32_t a, b, c, d;
  __cpuid_count(1, 0, a, b, c, d);
  if (!(c & (1u << 27))) return 0;  // OSXSAVE
  uint32_t lo, hi;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (static_cast<uint64_t>(hi) << 32) | lo;
}

}  // namespace

extern "C" int qlx_plat_cpu_has(qlx_cpu_feature f) {
  if (f < 0 || f >= QLX_CPU_FEATURE_COUNT) return 0;
  if (f == QLX_CPU_OS_YMM) return (Xcr0() & 0x6) == 0x6;
  if (f == QLX_CPU_OS_ZMM) return (Xcr0() & 0xE6) == 0xE6;
  if (f == QLX_CPU_MAKER_SM3 || f == QLX_CPU_MAKER_SM4) return 0;  // see above
  const qlx::plat::FeatureBit &b = qlx::plat::kFeatureBits[f];
  uint32_t r[4];
  __cpuid_count(0, 0, r[0], r[1], r[2], r[3]);
  if (r[0] < b.leaf) return 0;
  __cpuid_count(b.leaf, 0, r[0], r[1], r[2], r[3]);
  return static_cast<int>((r[b.reg] >> b.bit) & 1);
}

extern "C" void qlx_plat_syslog(int priority, const char *text) { syslog(priority, "%s", text); }

int g_qlm_monitor = 0;

extern "C" int qlm_add_asym_status_info(int, uint32_t, uint64_t) { return 0; }
extern "C" int qlm_add_sym_status_info(int, int, uint32_t, uint64_t) { return 0; }
extern "C" int qlm_add_hash_status_info(int, uint64_t) { return 0; }
extern "C" int qlm_add_failure_status_info(const char *, int) { return 0; }

// The maker's instructions read absent above, so the trap-guarded check is
// never reached from a module; it answers "absent" all the same.
extern "C" int qlx_plat_run_catching_sigill(int (*)(void *), void *) { return 0; }
