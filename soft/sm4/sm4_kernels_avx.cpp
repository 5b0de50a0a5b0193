// sm4_kernels_avx.cpp - 4- and 8-block SM4 kernels with AVX and AES-NI:
// the SM4 S-box through AESENCLAST framed by two nibble-table affine
// transforms, L through byte shuffles and one rotation.
#include "soft/sm4/sm4_core.h"
#include "qlx_sm4.h"

namespace {

// Encrypts or decrypts up to eight SM4 blocks in 128-bit registers, with the direction set by the
// key schedule passed in. Blocks are loaded, byte-swapped and transposed so that each register
// holds the same word of four blocks; the shared round templates then run on the operations
// defined here, and the result is transposed back and stored. The chained modes wrap the
// eight-block routine in the templates of sm4_core.h. Every entry point ends by zeroing the vector
// registers, so no key or data remains in them.
struct V128 {
  using T = __m128i;
  [[maybe_unused]] static constexpr int kLanes = 1;
  struct C {
    T nib, pl, ph, ql, qh, s0, s8, s16, s24;
  };
  static C consts() {
    return C{_mm_set1_epi8(0x0F), ld(kPreLo), ld(kPreHi), ld(kPostLo), ld(kPostHi),
             ld(kInvSR), ld(kInvSR8), ld(kInvSR16), ld(kInvSR24)};
  }
  // An aligned load: the address must be a multiple of 16, which the alignas(16) tables guarantee.
  // Caller data goes through load instead.
  static T ld(const uint8_t *p) { return _mm_load_si128(reinterpret_cast<const __m128i *>(p)); }
  static T load(const uint8_t *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); }
  static void store(uint8_t *p, T v) { _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v); }
  static T x(T a, T b) { return _mm_xor_si128(a, b); }
  static T bcast(uint32_t k) { return _mm_set1_epi32(static_cast<int>(k)); }
  static T loadk(const uint32_t *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); }
  static T bswapw(T v) { return _mm_shuffle_epi8(v, ld(kBswapW)); }
  // Turns four rows of words into columns: afterwards a holds word 0 of all four blocks, b word 1,
  // and so on. Applying it twice restores the input.
  static void tr(T &a, T &b, T &c, T &d) {
    T t0 = _mm_unpacklo_epi32(a, b), t1 = _mm_unpacklo_epi32(c, d);
    T t2 = _mm_unpackhi_epi32(a, b), t3 = _mm_unpackhi_epi32(c, d);
    a = _mm_unpacklo_epi64(t0, t1);
    b = _mm_unpackhi_epi64(t0, t1);
    c = _mm_unpacklo_epi64(t2, t3);
    d = _mm_unpackhi_epi64(t2, t3);
  }
  static T upd(const C &c, T w, T v) { return x(w, t(c, v)); }
  // Maps each byte into the AES field, borrows the AES S-box, maps back, then applies L. Each
  // affine map is the XOR of two 16-entry lookups, one per nibble.
  static T t(const C &c, T v) {
    T lo = _mm_and_si128(v, c.nib);
    // The 32-bit shift drags in bits from the neighbouring byte; the mask removes them.
    T hi = _mm_and_si128(_mm_srli_epi32(v, 4), c.nib);
    T u = _mm_xor_si128(_mm_shuffle_epi8(c.pl, lo), _mm_shuffle_epi8(c.ph, hi));
    // The 0x0F round key flips the low nibble of each S-box output, and the and-not below flips it
    // back while masking. An output of 0x3A becomes 0x35, from which lo = 0x0A and hi = 0x03.
    T r = _mm_aesenclast_si128(u, c.nib);
    lo = _mm_andnot_si128(r, c.nib);
    hi = _mm_and_si128(_mm_srli_epi32(r, 4), c.nib);
    T z = _mm_xor_si128(_mm_shuffle_epi8(c.ql, lo), _mm_shuffle_epi8(c.qh, hi));
    // AESENCLAST also shifted the rows. Each shuffle undoes that and rotates every word left by 0,
    // 8, 16 or 24 bits in the same step.
    T a = _mm_shuffle_epi8(z, c.s0), b = _mm_shuffle_epi8(z, c.s8);
    T cc = _mm_shuffle_epi8(z, c.s16), d = _mm_shuffle_epi8(z, c.s24);
    T abc = _mm_xor_si128(_mm_xor_si128(a, b), cc);
    // Rotating the XOR of the 0, 8 and 16 forms by 2 yields the 2, 10 and 18 terms of L at once; a
    // and d supply the 0 and 24 terms.
    T rot = _mm_or_si128(_mm_slli_epi32(abc, 2), _mm_srli_epi32(abc, 30));
    return _mm_xor_si128(_mm_xor_si128(a, d), rot);
  }
};

// Load up to 4 blocks; missing lanes carry block |fill| (index into in).
inline void load4(__m128i *x, const uint8_t *in, uint64_t n) {
  // Lanes from n upwards repeat block 0, so nothing beyond the n input blocks is read; store4
  // drops their results.
  for (uint64_t j = 0; j < 4; ++j) x[j] = V128::bswapw(V128::load(in + 16 * (j < n ? j : 0)));
  V128::tr(x[0], x[1], x[2], x[3]);
}
inline void store4(uint8_t *out, __m128i *x, uint64_t n) {
  sm4_unload<V128, 1>(x);
  for (uint64_t j = 0; j < 4 && j < n; ++j) V128::store(out + 16 * j, x[j]);
}

inline void crypt4_impl(const uint32_t *rk, uint8_t *out, const uint8_t *in, uint64_t n, bool ops) {
  // Clamps n to 1..4, so 0 still processes one block.
  if (n < 1) n = 1;
  if (n > 4) n = 4;
  __m128i x[4];
  load4(x, in, n);
  if (ops)
    sm4_rounds_ops<V128, 1>(x, rk, 4, 0);
  else
    sm4_rounds<V128, 1>(x, rk);
  store4(out, x, n);
}

inline void crypt8_impl(const uint32_t *rk, uint8_t *out, const uint8_t *in, uint64_t n, bool ops) {
  // Callers must pass at least 5: n - 4 is unsigned and would wrap for smaller counts. The crypt8
  // entry points send those to crypt4_impl.
  if (n > 8) n = 8;
  __m128i x[8];
  load4(x, in, 4);
  load4(x + 4, in + 64, n - 4);
  if (ops)
    sm4_rounds_ops<V128, 2>(x, rk, 8, 4);
  else
    sm4_rounds<V128, 2>(x, rk);
  store4(out, x, 4);
  store4(out + 64, x + 4, n - 4);
}

void ecb8(const uint32_t *rk, uint8_t *out, const uint8_t *in) { crypt8_impl(rk, out, in, 8, false); }

}  // namespace

extern "C" {

void sm4_aesni_avx_crypt4(const uint32_t *rk, uint8_t *out, const uint8_t *in, uint64_t n) {
  crypt4_impl(rk, out, in, n, false);
  _mm256_zeroall();
}
void sm4_aesni_avx_crypt8(const uint32_t *rk, uint8_t *out, const uint8_t *in, uint64_t n) {
  if (n < 5)
    crypt4_impl(rk, out, in, n, false);
  else
    crypt8_impl(rk, out, in, n, false);
  _mm256_zeroall();
}
void sm4_aesni_avx_crypt4_ops(const uint32_t *rk, uint8_t *out, const uint8_t *in, uint64_t n) {
  crypt4_impl(rk, out, in, n, true);
  _mm256_zeroall();
}
void sm4_aesni_avx_crypt8_ops(const uint32_t *rk, uint8_t *out, const uint8_t *in, uint64_t n) {
  if (n < 5)
    crypt4_impl(rk, out, in, n, true);
  else
    crypt8_impl(rk, out, in, n, true);
  _mm256_zeroall();
}
// Needs the decryption schedule. On return iv holds the last ciphertext block, ready for the next
// run.
void sm4_aesni_avx_cbc_dec_blk8(const uint32_t *rk, uint8_t *out, const uint8_t *in, uint8_t *iv) {
  mode_cbc_dec<8>(ecb8, rk, out, in, iv);
  _mm256_zeroall();
}
void sm4_aesni_avx_ctr_enc_blk8(const uint32_t *rk, uint8_t *out, const uint8_t *in, uint8_t *ctr) {
  mode_ctr<8>(ecb8, rk, out, in, ctr);
  _mm256_zeroall();
}
// Needs the encryption schedule even though it decrypts, since CFB only ever encrypts the feedback
// blocks.
void sm4_aesni_avx_cfb_dec_blk8(const uint32_t *rk, uint8_t *out, const uint8_t *in, uint8_t *iv) {
  mode_cfb_dec<8>(ecb8, rk, out, in, iv);
  _mm256_zeroall();
}
// Leaves tweak multiplied by x eight times, which is the value for the block after this run.
void sm4_aesni_avx_xts_blk8(const uint32_t *rk, uint8_t *out, const uint8_t *in, uint8_t *tweak) {
  mode_xts<8>(ecb8, rk, out, in, tweak);
  _mm256_zeroall();
}

}  // extern "C"
