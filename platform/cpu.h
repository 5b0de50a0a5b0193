/* cpu.h - the CPU half of the platform seam.
 *
 * Every processor probe of the library goes through these calls: CPUID,
 * XGETBV, RDRAND and the feature predicates. On the real machine they
 * execute the instructions. With QLX_SIM_ROOT set, answers come from the
 * machine profile (machine_profile.h): host CPUID filtered by the profile's
 * mask, with the hypervisor bit, family/model and the maker's leaf as the
 * profile says; when the profile has the maker's SM3/SM4 instructions the
 * instruction emulator is loaded (see qlx_plat_cpu_emulator_loaded).
 *
 * All calls are thread-safe and never fail; answers about the machine are
 * fixed per process. */
#ifndef QLX_PLATFORM_CPU_H
#define QLX_PLATFORM_CPU_H

#include <stddef.h>
#include <stdint.h>

#include "qlx_export.h"

/* The maker's extended CPUID leaf: EDX bit 1 SM3, bit 2 SM4 (sub-leaf 0).
 * These numbers are the only place the leaf and bits are written, and they
 * are ours to confirm on the maker's real hardware: shipping CPUs of other
 * makers answer the same leaf with other meanings (bit 2 there is a
 * hardware RNG). The bits are therefore only a claim: before an
 * instruction path is first chosen, the SM3 and SM4 code runs its
 * instructions once on a known answer with SIGILL caught
 * (platform/insn_probe.h) and takes a trap or a wrong answer as "absent".
 * Its range maximum is read from QLX_CPU_MAKER_LEAF_BASE first; a CPU whose
 * range does not reach the leaf has neither instruction set (some CPUs
 * answer out-of-range leaves with another leaf's registers). */
#define QLX_CPU_MAKER_LEAF_BASE 0xC0000000u
#define QLX_CPU_MAKER_LEAF      0xC0000001u
#define QLX_CPU_MAKER_SM3_EDX_BIT 1
#define QLX_CPU_MAKER_SM4_EDX_BIT 2

typedef enum qlx_cpu_feature {
  QLX_CPU_SSE2 = 0,
  QLX_CPU_SSSE3,
  QLX_CPU_SSE41,
  QLX_CPU_AESNI,
  QLX_CPU_PCLMUL,
  QLX_CPU_AVX,
  QLX_CPU_AVX2,
  QLX_CPU_BMI1,
  QLX_CPU_BMI2,
  QLX_CPU_ADX,
  QLX_CPU_RDRAND,
  QLX_CPU_AVX512F,
  QLX_CPU_AVX512BW,
  QLX_CPU_AVX512DQ,
  QLX_CPU_AVX512VL,
  QLX_CPU_GFNI,
  QLX_CPU_VPCLMULQDQ,
  QLX_CPU_VAES,
  QLX_CPU_OS_YMM,    /* XCR0: SSE and AVX state enabled */
  QLX_CPU_OS_ZMM,    /* XCR0: opmask, ZMM_Hi256 and Hi16_ZMM state enabled */
  QLX_CPU_HYPERVISOR,
  QLX_CPU_MAKER_SM3,
  QLX_CPU_MAKER_SM4,
  QLX_CPU_FEATURE_COUNT
} qlx_cpu_feature;

QLX_BEGIN_DECLS

/* qlx_plat_cpuid: CPUID leaf/sub-leaf into r[0..3] = EAX, EBX, ECX, EDX. */
void qlx_plat_cpuid(uint32_t leaf, uint32_t subleaf, uint32_t r[4]);

/* qlx_plat_xgetbv: XCR |index| (0 when OSXSAVE is absent). */
uint64_t qlx_plat_xgetbv(uint32_t index);

/* qlx_plat_cpu_has: 1 when the feature is present (and, for vector state,
 * enabled by the OS), 0 otherwise. Computed from qlx_plat_cpuid. */
int qlx_plat_cpu_has(qlx_cpu_feature f);

/* qlx_plat_cpu_feature_name: the profile's name of a feature ("avx2"). */
const char *qlx_plat_cpu_feature_name(qlx_cpu_feature f);

/* qlx_plat_is_guest: 1 when CPUID.1:ECX[31] is set. Asked once per machine
 * (per process, and again after a test switches simulated machines). */
int qlx_plat_is_guest(void);

/* qlx_plat_rdrand64: one 64-bit RDRAND draw. Returns 1 and stores the word
 * on success, 0 when the instruction reported no entropy (carry clear) or is
 * absent. Callers bound their retries. In tests a script can replace the
 * source (qlx_plat_rdrand_script). */
int qlx_plat_rdrand64(uint64_t *out);

/* qlx_plat_rdrand32: one 32-bit RDRAND draw, as qlx_plat_rdrand64 (a
 * scripted word gives its low 32 bits; both calls take from one script). */
int qlx_plat_rdrand32(uint32_t *out);

/* qlx_plat_rdrand_script: for tests. After this call, the next |nfail| draws
 * fail, then the |n| words of |words| are returned in order (a shorter
 * script falls back to the instruction). Replaces any earlier script; n and
 * nfail 0 clear it. Thread-safe; the script is process-wide and serves
 * both draw widths. */
void qlx_plat_rdrand_script(const uint64_t *words, size_t n, size_t nfail);

/* qlx_plat_cpu_emulator_loaded: 1 when the instruction emulator of the
 * simulated machine is installed in this process. */
int qlx_plat_cpu_emulator_loaded(void);

QLX_END_DECLS

#endif
