// sm4_cis_aesni.cpp - SM4 through the processor maker's SM4 instructions:
// the round instruction (66 0F 3A 8A /r ib) and the key-expansion
// instruction (66 0F 3A 8B /r ib), emitted as bytes with fixed registers
// (state xmm0, keys or constants xmm1). Only run where the maker's CPUID
// leaf reports SM4 (cpu_has_sm4_instructions).
//
// Kernels take keys, in, out, chaining buffer, signed length: <= 0 does
// nothing; otherwise a multiple of 16 processed block by block.
#include <immintrin.h>

#include "soft/sm4/internal.h"

namespace {

alignas(16) const uint8_t kBswapW[16] = {3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12};
alignas(16) const uint8_t kRev[16] = {15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0};

#define QLX_SM4RNDS4                                                                 \
  ".byte 0x66,0x0f,0x3a,0x8a,0xc1,0x00\n\t.byte 0x66,0x0f,0x3a,0x8a,0xc1,0x01\n\t" \
  ".byte 0x66,0x0f,0x3a,0x8a,0xc1,0x02\n\t.byte 0x66,0x0f,0x3a,0x8a,0xc1,0x03\n\t"
#define QLX_SM4KEY4                                                                  \
  ".byte 0x66,0x0f,0x3a,0x8b,0xc1,0x00\n\t.byte 0x66,0x0f,0x3a,0x8b,0xc1,0x01\n\t" \
  ".byte 0x66,0x0f,0x3a,0x8b,0xc1,0x02\n\t.byte 0x66,0x0f,0x3a,0x8b,0xc1,0x03\n\t"

inline __m128i ld(const void *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); }
inline void st(void *p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v); }

// One block: |blk| as stored bytes in, stored bytes out. The instructions
// work on fixed registers, so each asm statement moves the state into xmm0
// and the four round keys into xmm1 itself and declares both clobbered:
// register-pinned variables are not kept across calls (instrumented builds
// insert calls between statements), so they cannot carry the state.
inline __m128i block(const uint32_t *rk, __m128i blk) {
  __m128i s = _mm_shuffle_epi8(blk, ld(kBswapW));
  for (int g = 0; g < 8; ++g) {
    const __m128i k = ld(rk + 4 * g);
    __asm__ volatile("movdqa %[s], %%xmm0\n\tmovdqa %[k], %%xmm1\n\t" QLX_SM4RNDS4 "movdqa %%xmm0, %[s]"
                     : [s] "+x"(s)
                     : [k] "x"(k)
                     : "xmm0", "xmm1");
  }
  return _mm_shuffle_epi8(s, ld(kRev));
}

inline __m128i ctr_next(__m128i c) {
  alignas(16) uint8_t b[16];
  st(b, c);
  qlx::sm4::ctr_add(b, 1);
  return ld(b);
}

inline __m128i mul_x(__m128i t) {
  alignas(16) uint8_t b[16];
  st(b, t);
  qlx::sm4::gf128_mul_x(b);
  return ld(b);
}

}  // namespace

extern "C" {

void _sm4_qlx_round_asm(const uint32_t *rk, const uint8_t *in, uint8_t *out) { st(out, block(rk, ld(in))); }

void _qlx_sm4_set_key_asm(const uint8_t *key, const uint32_t *fk, const uint32_t *ck, uint32_t *out) {
  __m128i s = _mm_xor_si128(_mm_shuffle_epi8(ld(key), ld(kBswapW)), ld(fk));
  for (int g = 0; g < 8; ++g) {
    const __m128i k = ld(ck + 4 * g);
    __asm__ volatile("movdqa %[s], %%xmm0\n\tmovdqa %[k], %%xmm1\n\t" QLX_SM4KEY4
                     "movdqa %%xmm0, %[s]\n\tpxor %%xmm0, %%xmm0"
                     : [s] "+x"(s)
                     : [k] "x"(k)
                     : "xmm0", "xmm1");
    st(out + 4 * g, s);
  }
  // The last state is key material: wipe its copy.
  s = _mm_setzero_si128();
  __asm__ volatile("" : "+x"(s));
}

void _qlx_sm4_ecb_crypt_asm(const uint32_t *rk, const uint8_t *in, uint8_t *out, int64_t len) {
  for (; len > 0; len -= 16, in += 16, out += 16) st(out, block(rk, ld(in)));
}
void _qlx_sm4_cbc_encrypt_asm(const uint32_t *rk, const uint8_t *in, uint8_t *out, uint8_t *iv, int64_t len) {
  if (len <= 0) return;
  __m128i x = ld(iv);
  for (; len > 0; len -= 16, in += 16, out += 16) {
    x = block(rk, _mm_xor_si128(x, ld(in)));
    st(out, x);
  }
  st(iv, x);
}
void _qlx_sm4_cbc_decrypt_asm(const uint32_t *rk, const uint8_t *in, uint8_t *out, uint8_t *iv, int64_t len) {
  if (len <= 0) return;
  __m128i p = ld(iv);
  for (; len > 0; len -= 16, in += 16, out += 16) {
    __m128i c = ld(in);
    st(out, _mm_xor_si128(block(rk, c), p));
    p = c;
  }
  st(iv, p);
}
void _qlx_sm4_ctr_crypt_asm(const uint32_t *rk, const uint8_t *in, uint8_t *out, uint8_t *ctr, int64_t len) {
  if (len <= 0) return;
  __m128i c = ld(ctr);
  for (; len > 0; len -= 16, in += 16, out += 16) {
    st(out, _mm_xor_si128(ld(in), block(rk, c)));
    c = ctr_next(c);
  }
  st(ctr, c);
}
void _qlx_sm4_cfb_encrypt_asm(const uint32_t *rk, const uint8_t *in, uint8_t *out, uint8_t *iv, int64_t len) {
  if (len <= 0) return;
  __m128i x = ld(iv);
  for (; len > 0; len -= 16, in += 16, out += 16) {
    x = _mm_xor_si128(block(rk, x), ld(in));
    st(out, x);
  }
  st(iv, x);
}
void _qlx_sm4_cfb_decrypt_asm(const uint32_t *rk, const uint8_t *in, uint8_t *out, uint8_t *iv, int64_t len) {
  if (len <= 0) return;
  __m128i x = ld(iv);
  for (; len > 0; len -= 16, in += 16, out += 16) {
    __m128i c = ld(in);
    st(out, _mm_xor_si128(block(rk, x), c));
    x = c;
  }
  st(iv, x);
}
void _qlx_sm4_ofb_crypt_asm(const uint32_t *rk, const uint8_t *in, uint8_t *out, uint8_t *iv, int64_t len) {
  if (len <= 0) return;
  __m128i x = ld(iv);
  for (; len > 0; len -= 16, in += 16, out += 16) {
    x = block(rk, x);
    st(out, _mm_xor_si128(ld(in), x));
  }
  st(iv, x);
}
void _qlx_sm4_xts_crypt_asm(const uint32_t *rk, const uint8_t *in, uint8_t *out, uint8_t *tweak, int64_t len) {
  if (len <= 0) return;
  __m128i t = ld(tweak);
  for (; len > 0; len -= 16, in += 16, out += 16) {
    st(out, _mm_xor_si128(block(rk, _mm_xor_si128(ld(in), t)), t));
    t = mul_x(t);
    st(tweak, t);
  }
}

int qlx_cis_sm4_set_key(sm4_key_t *key, const uint8_t user_key[16]) {
  _qlx_sm4_set_key_asm(user_key, SM4_FK, CK, key->rkey_enc);
  for (int i = 0; i < 32; ++i) key->rkey_dec[i] = key->rkey_enc[31 - i];
  return 0;
}

void qlx_cis_sm4_encrypt(const uint8_t in[16], uint8_t out[16], const uint32_t rk[32]) {
  _sm4_qlx_round_asm(rk, in, out);
}

}  // extern "C"
