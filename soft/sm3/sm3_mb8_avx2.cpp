// sm3_compress_blocks_8parl: SM3 compression in 8 lanes with AVX2 (with
// AVX-512VL present, the VPROLD/VPTERNLOGD build in sm3_mb8_avx512.cpp).
#include <immintrin.h>

#include "soft/sm3/sm3_internal.h"
#include "soft/sm3/sm3_mb8_traits.h"
#include "soft/sm3/sm3_mb_tmpl.h"



extern "C" void sm3_compress_blocks_8parl(uint32_t *const *digests, const uint8_t *const *data,
                                          uint64_t blocks) {
  if (qlx::sm3::CpuHasAvx512Vl()) {
    qlx_sm3_compress_blocks_8parl_vl(digests, data, blocks);
    return;
  }
  qlx_sm3_compress_blocks_8parl_avx2(digests, data, blocks);
}

// The AVX2 build alone, whatever the processor has beyond it (blocks >= 1).
extern "C" void qlx_sm3_compress_blocks_8parl_avx2(uint32_t *const *digests, const uint8_t *const *data,
                                                   uint64_t blocks) {
  qlx::sm3::MbKernel<Avx2x8>::Compress(digests, data, blocks);
}
