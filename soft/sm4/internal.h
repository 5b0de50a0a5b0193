// internal.h - private declarations of the software SM4 code.
//
// Constant tables (GB/T 32907), the processor probes (cached per process
// with atomics; every answer comes from the platform seam), block helpers
// and the per-mode internal routines shared by the mode files.
#ifndef QLX_SOFT_SM4_INTERNAL_H
#define QLX_SOFT_SM4_INTERNAL_H

#include <stdint.h>
#include <string.h>

#include "qlx_sm4.h"

extern "C" {
extern const uint8_t SM4_S[256];
extern const uint32_t CK[32];
extern const uint32_t SM4_FK[4];
extern const uint32_t SM4_SBOX_T0[256];
extern const uint32_t SM4_SBOX_T1[256];
extern const uint32_t SM4_SBOX_T2[256];
extern const uint32_t SM4_SBOX_T3[256];

// Instruction kernels (one block per round instruction). Length is a
// signed byte count: <= 0 does nothing; otherwise a multiple of 16.
void _sm4_qlx_round_asm(const uint32_t *rk, const uint8_t *in, uint8_t *out);
void _qlx_sm4_set_key_asm(const uint8_t *key, const uint32_t *fk, const uint32_t *ck, uint32_t *out);
void _qlx_sm4_ecb_crypt_asm(const uint32_t *rk, const uint8_t *in, uint8_t *out, int64_t len);
void _qlx_sm4_cbc_encrypt_asm(const uint32_t *rk, const uint8_t *in, uint8_t *out, uint8_t *iv, int64_t len);
void _qlx_sm4_cbc_decrypt_asm(const uint32_t *rk, const uint8_t *in, uint8_t *out, uint8_t *iv, int64_t len);
void _qlx_sm4_ctr_crypt_asm(const uint32_t *rk, const uint8_t *in, uint8_t *out, uint8_t *ctr, int64_t len);
void _qlx_sm4_cfb_encrypt_asm(const uint32_t *rk, const uint8_t *in, uint8_t *out, uint8_t *iv, int64_t len);
void _qlx_sm4_cfb_decrypt_asm(const uint32_t *rk, const uint8_t *in, uint8_t *out, uint8_t *iv, int64_t len);
void _qlx_sm4_ofb_crypt_asm(const uint32_t *rk, const uint8_t *in, uint8_t *out, uint8_t *iv, int64_t len);
void _qlx_sm4_xts_crypt_asm(const uint32_t *rk, const uint8_t *in, uint8_t *out, uint8_t *tweak, int64_t len);
}

// Internal wider kernels: 64 blocks (AVX-512 + GFNI) and 32 blocks (AVX2),
// interleaving two units of the exported widths. (keys, out, in, chain)
#define QLX_SM4_WIDE_DECL(name) void name(const uint32_t *rk, uint8_t *out, const uint8_t *in, uint8_t *chain)
QLX_SM4_WIDE_DECL(sm4_gfni_avx512_crypt_blk64);
QLX_SM4_WIDE_DECL(sm4_gfni_avx512_cbc_dec_blk64);
QLX_SM4_WIDE_DECL(sm4_gfni_avx512_ctr_enc_blk64);
QLX_SM4_WIDE_DECL(sm4_gfni_avx512_cfb_dec_blk64);
QLX_SM4_WIDE_DECL(sm4_aesni_avx512_xts_blk64);
QLX_SM4_WIDE_DECL(sm4_aesni_avx2_crypt_blk32);
QLX_SM4_WIDE_DECL(sm4_aesni_avx2_cbc_dec_blk32);
QLX_SM4_WIDE_DECL(sm4_aesni_avx2_ctr_enc_blk32);
QLX_SM4_WIDE_DECL(sm4_aesni_avx2_cfb_dec_blk32);
QLX_SM4_WIDE_DECL(sm4_aesni_avx2_xts_blk32);

namespace qlx::sm4 {

// Probes. Each caches its answer once per process: the answer is stored
// (relaxed) before the done flag (release); readers load done (acquire).
// has_sm4_insn: the maker's SM4 instructions.
int cpu_has_sm4_instructions();
// has_avx512: AVX-512 F/BW/DQ/VL, GFNI and OS ZMM state (32-block paths).
int cpu_has_avx512f();
// has_vector: AVX2, AES-NI and OS YMM state (8/16-block paths); without
// it the mode functions use the portable single-block function.
int cpu_has_vector();
// For tests and benchmarks: forget the cached answers of this module, or
// pin the 32-block answer (0 or 1) to measure the 16-block path.
void reset_probes_for_test();
void pin_avx512_for_test(int answer);

// gcm_ctr_ghash_stitched: GCM bulk over whole 1 KiB chunks of len with
// the GHASH of the ciphertext (output when enc, input otherwise) folded
// into Xi inside the CTR rounds (AVX-512 + GFNI + VPCLMULQDQ only; the
// caller checks). Returns the bytes done: 0 when fewer than two chunks or
// when the counter would carry out of its low 32 bits; ctr advanced.
size_t gcm_ctr_ghash_stitched(const uint32_t *rk, uint8_t *out, const uint8_t *in, uint8_t *ctr, size_t len,
                              bool enc, uint8_t Xi[16], const uint64_t Htable[16][2]);
int cpu_has_gcm_stitch();

// rem_invalid: 1 (after an error line naming |fn|) when the stream
// position key->rem is outside 0..15, which a CTR, CFB or OFB call would
// use to index the 16-byte IV; 0 otherwise. Such a record is refused with
// -22 and left unchanged.
[[nodiscard]] int rem_invalid(const sm4_key_t *key, const char *fn, int line);

// Which path the last parallel ladder run took (tests check dispatch).
enum class Path : int { kPortable = 0, kVec16 = 1, kVec32 = 2 };
Path last_path();
void note_path(Path p);

inline void xor16(uint8_t *out, const uint8_t *a, const uint8_t *b) {
  uint64_t x[2], y[2];
  memcpy(x, a, 16);
  memcpy(y, b, 16);
  x[0] ^= y[0];
  x[1] ^= y[1];
  memcpy(out, x, 16);
}

// ctr_load / ctr_store: a 128-bit big-endian counter as its two 64-bit
// halves in host order.
inline void ctr_load(const uint8_t *ctr, uint64_t *hi, uint64_t *lo) {
  memcpy(hi, ctr, 8);
  memcpy(lo, ctr + 8, 8);
  *hi = __builtin_bswap64(*hi);
  *lo = __builtin_bswap64(*lo);
}
inline void ctr_store(uint8_t *ctr, uint64_t hi, uint64_t lo) {
  hi = __builtin_bswap64(hi);
  lo = __builtin_bswap64(lo);
  memcpy(ctr, &hi, 8);
  memcpy(ctr + 8, &lo, 8);
}

// ctr_add: 128-bit big-endian counter += n (wraps).
inline void ctr_add(uint8_t *ctr, uint64_t n) {
  uint64_t hi, lo;
  ctr_load(ctr, &hi, &lo);
  uint64_t nlo = lo + n;
  if (nlo < lo) hi += 1;
  ctr_store(ctr, hi, nlo);
}
// ctr_dec: 128-bit big-endian counter -= 1 (wraps).
inline void ctr_dec(uint8_t *ctr) {
  for (int i = 15; i >= 0; --i) {
    if (ctr[i]-- != 0) break;
  }
}

// Portable GB/T 17964 tweak update (right shift, 0xE1 on carry).
inline void gf128_mul_x(uint8_t *t) {
  uint64_t hi, lo;
  memcpy(&hi, t, 8);
  memcpy(&lo, t + 8, 8);
  hi = __builtin_bswap64(hi);
  lo = __builtin_bswap64(lo);
  uint64_t carry = lo & 1;
  lo = (lo >> 1) | (hi << 63);
  hi = (hi >> 1) ^ (carry ? 0xE100000000000000ull : 0);
  hi = __builtin_bswap64(hi);
  lo = __builtin_bswap64(lo);
  memcpy(t, &hi, 8);
  memcpy(t + 8, &lo, 8);
}

// xts_steal: the ciphertext-stealing tail of an XTS run. |in| and |out|
// point past the whole blocks already done (out - 16 is the last whole
// output block when encrypting; when decrypting one whole block is left in
// |in| before the |b| partial bytes), 1 <= |b| <= 15, |t| holds the next
// tweak. block(rk, io) runs the cipher on 16 bytes in place with the round
// keys of the direction. pp and cc are the caller's scratch blocks; the
// caller wipes them.
template <class Block>
inline void xts_steal(Block block, const uint32_t *rk, uint8_t *out, const uint8_t *in, uint8_t *t,
                      size_t b, bool enc, uint8_t *pp, uint8_t *cc) {
  if (enc) {
    uint8_t *c = out - 16;
    memcpy(pp, in, b);
    memcpy(pp + b, c + b, 16 - b);
    memcpy(out, c, b);
    xor16(pp, pp, t);
    block(rk, pp);
    xor16(c, pp, t);
    return;
  }
  alignas(16) uint8_t t1[16], c2[16];
  memcpy(t1, t, 16);
  gf128_mul_x(t);
  xor16(pp, in, t);
  block(rk, pp);
  xor16(pp, pp, t);
  memcpy(c2, in + 16, b);
  memcpy(out + 16, pp, b);
  memcpy(cc, c2, b);
  memcpy(cc + b, pp + b, 16 - b);
  xor16(cc, cc, t1);
  block(rk, cc);
  xor16(out, cc, t1);
}

}  // namespace qlx::sm4

#endif
