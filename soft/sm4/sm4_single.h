// sm4_single.h - the one-block SM4 functions and key schedules behind
// qlx_avx_sm4_encrypt and qlx_avx_sm4_set_key, the one-stream serial modes
// (CBC and CFB encryption, OFB) built on them, and the rules that pick
// one: AES-NI (with SSSE3), else GFNI with AVX-512VL, else the portable
// T-table code. Only the last reads memory at key- or data-dependent
// addresses; it runs only on processors with neither instruction set.
// Round keys are the native u32 schedule (rk0 first), as in sm4_key_t.
#ifndef QLX_SOFT_SM4_SINGLE_H
#define QLX_SOFT_SM4_SINGLE_H

#include <stddef.h>
#include <stdint.h>

namespace qlx::sm4 {

// The AES-NI code (sm4_single_body.h) in three encodings; each set runs
// where its probe below says so:
//   aesni_sse_*     SSE (AES-NI and SSSE3),
//   aesni_avx_*     VEX (also AVX and the OS's YMM state),
//   aesni_avx512_*  EVEX on 128-bit registers (also AVX-512 F/BW/DQ/VL and
//                   the OS's ZMM and opmask state).
// encrypt_block: out = E(in); in and out may be the same buffer.
// cbc_encrypt / cfb_encrypt / ofb_crypt: nblocks whole blocks; iv is the
// chain value on entry and on return the last ciphertext block (CBC, CFB)
// or keystream block (OFB), unchanged when nblocks is 0. out may equal
// in; other overlaps are not allowed.
#define QLX_SM4_SINGLE_DECLS(prefix)                                                                        \
  void prefix##_encrypt_block(const uint32_t rk[32], const uint8_t in[16], uint8_t out[16]);                \
  void prefix##_cbc_encrypt(const uint32_t rk[32], uint8_t *out, const uint8_t *in, uint8_t iv[16],        \
                            size_t nblocks);                                                                \
  void prefix##_cfb_encrypt(const uint32_t rk[32], uint8_t *out, const uint8_t *in, uint8_t iv[16],        \
                            size_t nblocks);                                                                \
  void prefix##_ofb_crypt(const uint32_t rk[32], uint8_t *out, const uint8_t *in, uint8_t iv[16], size_t nblocks);
QLX_SM4_SINGLE_DECLS(aesni_sse)
QLX_SM4_SINGLE_DECLS(aesni_avx)
QLX_SM4_SINGLE_DECLS(aesni_avx512)
// The best encoding this processor runs (callers check
// cpu_has_aesni_sbox() first).
QLX_SM4_SINGLE_DECLS(aesni)
#undef QLX_SM4_SINGLE_DECLS

// Key schedule with AES-NI (SSE encoding; once per key).
void aesni_set_key(const uint8_t key[16], uint32_t rk_enc[32]);

// Portable T-table variants (table lookups indexed by key and data).
void table_encrypt_block(const uint32_t rk[32], const uint8_t in[16], uint8_t out[16]);
void table_set_key(const uint8_t key[16], uint32_t rk_enc[32]);

// 1 when AES-NI and SSSE3 are present (cached seam probe).
int cpu_has_aesni_sbox();
// 1 when the aesni_avx / aesni_avx512 sets may run (cached seam probes).
int cpu_has_aesni_avx();
int cpu_has_aesni_avx512vl();

// Which single-block variant qlx_avx_sm4_encrypt runs on this processor.
enum class Single : int { kTable = 0, kAesni = 1, kGfni = 2 };
Single single_variant();

// Which AES-NI encoding the aesni_* functions run.
enum class AesniIsa : int { kSse = 0, kAvx = 1, kAvx512 = 2 };
AesniIsa aesni_isa();

}  // namespace qlx::sm4

#endif
