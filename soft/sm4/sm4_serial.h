// sm4_serial.h - one-stream SM4 kernels for the serial directions, built
// with GFNI and AVX-512VL (callers check cpu_has_serial_gfni() first).
// Round keys are the native u32 schedule (rk0 first), as in sm4_key_t.
// Table-free: no data-dependent memory access. Temporary keys are wiped.
#ifndef QLX_SOFT_SM4_SERIAL_H
#define QLX_SOFT_SM4_SERIAL_H

#include <stddef.h>
#include <stdint.h>

#include "soft/sm4/internal.h"

namespace qlx::sm4 {

// One block: out = E(in). in and out may be the same buffer.
void gfni_serial_encrypt_block(const uint32_t rk[32], const uint8_t in[16], uint8_t out[16]);

// CBC encryption of nblocks whole blocks; iv is the chain value on entry
// and the last ciphertext block on return (unchanged when nblocks is 0).
// out may equal in; other overlaps are not allowed.
void gfni_serial_cbc_encrypt(const uint32_t rk[32], uint8_t *out, const uint8_t *in, uint8_t iv[16],
                             size_t nblocks);

// Key schedule (rkey_enc order) with the S-box by GF2P8AFFINE(INV)QB.
void gfni_set_key(const uint8_t key[16], uint32_t rk_enc[32]);

// 1 when the kernels above may run: GFNI, AVX-512 F/BW/DQ/VL and the OS
// opmask/ZMM state, the cached seam probe of the 32-block paths (so test
// masks and pins apply here too).
inline int cpu_has_serial_gfni() { return cpu_has_avx512f(); }

}  // namespace qlx::sm4

#endif
