// sm4_single.h - the one-block SM4 functions and key schedules behind
// qlx_avx_sm4_encrypt and qlx_avx_sm4_set_key, and the rule that picks
// one: AES-NI (with SSSE3), else GFNI with AVX-512VL, else the portable
// T-table code. Only the last reads memory at key- or data-dependent
// addresses; it runs only on processors with neither instruction set.
// Round keys are the native u32 schedule (rk0 first), as in sm4_key_t.
#ifndef QLX_SOFT_SM4_SINGLE_H
#define QLX_SOFT_SM4_SINGLE_H

#include <stddef.h>
#include <stdint.h>

namespace qlx::sm4 {

// AES-NI variants (callers check cpu_has_aesni_sbox() first). in and out
// may be the same buffer; CBC as gfni_serial_cbc_encrypt (sm4_serial.h).
void aesni_encrypt_block(const uint32_t rk[32], const uint8_t in[16], uint8_t out[16]);
void aesni_cbc_encrypt(const uint32_t rk[32], uint8_t *out, const uint8_t *in, uint8_t iv[16], size_t nblocks);
void aesni_set_key(const uint8_t key[16], uint32_t rk_enc[32]);

// Portable T-table variants (table lookups indexed by key and data).
void table_encrypt_block(const uint32_t rk[32], const uint8_t in[16], uint8_t out[16]);
void table_set_key(const uint8_t key[16], uint32_t rk_enc[32]);

// 1 when AES-NI and SSSE3 are present (cached seam probe).
int cpu_has_aesni_sbox();

// Which single-block variant qlx_avx_sm4_encrypt runs on this processor.
enum class Single : int { kTable = 0, kAesni = 1, kGfni = 2 };
Single single_variant();

}  // namespace qlx::sm4

#endif
