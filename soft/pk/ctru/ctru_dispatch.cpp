/* ctru_dispatch.cpp - the one chooser of the CTRU kernel variants: AVX2
 * when the processor (through the platform seam) has it, else the portable
 * forms. Probed once per process; the cached answer is a relaxed atomic. */
#include "platform/cpu.h"
#include "soft/pk/ctru/ctru_internal.h"

namespace qlx::ctru {

bool use_avx2() {
  static int cached = -1;
  int v = __atomic_load_n(&cached, __ATOMIC_RELAXED);
  if (v < 0) {
    v = qlx_plat_cpu_has(QLX_CPU_AVX2) ? 1 : 0;
    __atomic_store_n(&cached, v, __ATOMIC_RELAXED);
  }
  return v == 1;
}

}  // namespace qlx::ctru
