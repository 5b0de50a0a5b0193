// ghash_vl_avx512.cpp - the PCLMULQDQ GHASH loop of ghash_pclmul_blocks.h
// in EVEX encoding, for processors with AVX-512 VL but no VPCLMULQDQ. The
// compiler joins the sums' XOR pairs into three-way XORs (VPTERNLOGQ),
// which leaves more of the port the multiplications and the byte
// shuffles share to them. Every instruction stays 128 bits wide (see
// local.cmake): 512-bit ones would lower the core's clock on exactly
// these processors.
#include "soft/ghash/ghash.h"
#include "soft/ghash/ghash_pclmul_blocks.h"

namespace qlx::ghash {

void ghash_pclmul_vl(uint8_t Xi[16], const uint64_t Htable[16][2], const uint8_t *in, size_t n) {
  ghash_blocks<false>(Xi, Htable, nullptr, in, n);
}

void ghash_copy_pclmul_vl(uint8_t Xi[16], const uint64_t Htable[16][2], uint8_t *out, const uint8_t *in,
                          size_t n) {
  ghash_blocks<true>(Xi, Htable, out, in, n);
}

}  // namespace qlx::ghash
