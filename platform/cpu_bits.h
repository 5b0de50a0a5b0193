/* cpu_bits.h - where each qlx_cpu_feature lives in CPUID, shared by the
 * platform seam's predicate and the stand-alone module objects' plain one.
 * The OS-state rows (os_ymm, os_zmm) are answered from XCR0 instead; the
 * maker rows use the maker's leaf range (platform/cpu.h). */
#ifndef QLX_PLATFORM_CPU_BITS_H
#define QLX_PLATFORM_CPU_BITS_H

#include <stdint.h>

#include "platform/cpu.h"

namespace qlx::plat {

struct FeatureBit {
  const char *name;
  uint32_t leaf;
  uint32_t reg;  // 1 EBX, 2 ECX, 3 EDX; 0 for the XCR0 rows
  uint32_t bit;
};

// Indexed by qlx_cpu_feature.
inline constexpr FeatureBit kFeatureBits[QLX_CPU_FEATURE_COUNT] = {
    {"sse2", 1, 3, 26},        {"ssse3", 1, 2, 9},        {"sse41", 1, 2, 19},
    {"aesni", 1, 2, 25},       {"pclmul", 1, 2, 1},       {"avx", 1, 2, 28},
    {"avx2", 7, 1, 5},         {"bmi1", 7, 1, 3},         {"bmi2", 7, 1, 8},
    {"adx", 7, 1, 19},         {"rdrand", 1, 2, 30},      {"avx512f", 7, 1, 16},
    {"avx512bw", 7, 1, 30},    {"avx512dq", 7, 1, 17},    {"avx512vl", 7, 1, 31},
    {"gfni", 7, 2, 8},         {"vpclmulqdq", 7, 2, 10},  {"vaes", 7, 2, 9},
    {"os_ymm", 0, 0, 0},       {"os_zmm", 0, 0, 0},       {"hypervisor", 1, 2, 31},
    {"maker_sm3", QLX_CPU_MAKER_LEAF, 3, QLX_CPU_MAKER_SM3_EDX_BIT},
    {"maker_sm4", QLX_CPU_MAKER_LEAF, 3, QLX_CPU_MAKER_SM4_EDX_BIT},
};

}  // namespace qlx::plat

#endif
