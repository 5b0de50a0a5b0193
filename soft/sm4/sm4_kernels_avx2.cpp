// sm4_kernels_avx2.cpp - 16-block SM4 kernels with AVX2 and AES-NI (the
// AES-NI S-box run on each 128-bit half of a 256-bit register).
#include "soft/sm4/sm4_core.h"
#include "qlx_sm4.h"

namespace {

// Processes SM4 in fixed runs of 16 or 32 blocks, two blocks per 256-bit register. The struct
// supplies the register operations, and the templates of sm4_core.h combine them into ECB, which
// the CBC, CFB and XTS forms then wrap. CTR first tries to build its counters directly in
// registers and falls back to the generic template when the low half could carry. Each entry point
// zeroes the vector registers before returning.
struct V256 {
  using T = __m256i;
  // Sets the run sizes: sm4_ecb handles 4 * G * kLanes blocks, so G = 2 gives 16 and G = 4 gives
  // 32.
  static constexpr int kLanes = 2;
  struct C {
    T nib, pl, ph, ql, qh, s0, s8, s16, s24;
    // The AES step works on 128-bit halves and needs its round key in that width.
    __m128i nib128;
  };
  static T bc(const uint8_t *p) {
    return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i *>(p)));
  }
  static C consts() {
    return C{_mm256_set1_epi8(0x0F), bc(kPreLo), bc(kPreHi), bc(kPostLo), bc(kPostHi), bc(kInvSR),
             bc(kInvSR8), bc(kInvSR16), bc(kInvSR24), _mm_set1_epi8(0x0F)};
  }
  static T load(const uint8_t *p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)); }
  static void store(uint8_t *p, T v) { _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), v); }
  static T x(T a, T b) { return _mm256_xor_si256(a, b); }
  static T bcast(uint32_t k) { return _mm256_set1_epi32(static_cast<int>(k)); }
  static T loadk(const uint32_t *p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)); }
  static T bswapw(T v) { return _mm256_shuffle_epi8(v, bc(kBswapW)); }
  // Counter blocks: register r holds blocks 2r, 2r+1.
  static T ctr_first(uint64_t hi, uint64_t lo) {
    // Each lane holds the counter as a 128-bit value with lo in its low half; the addition then
    // makes the upper lane block 1.
    const T base =
        _mm256_broadcastsi128_si256(_mm_set_epi64x(static_cast<long long>(hi), static_cast<long long>(lo)));
    return _mm256_add_epi64(base, _mm256_set_epi64x(0, 1, 0, 0));
  }
  static T ctr_step() { return _mm256_set_epi64x(0, 2, 0, 2); }
  // Adds the 64-bit halves separately, so a carry out of lo would be lost. sm4_ctr_regs rules that
  // out before using it.
  static T add64(T a, T b) { return _mm256_add_epi64(a, b); }
  // Reverses the four words of each lane, putting the counter's most significant word first. The
  // words are already in native order, so no byte swap is needed.
  static T rev_words(T v) { return _mm256_shuffle_epi32(v, 0x1B); }
  // Transposes within each 128-bit lane. With register r holding blocks 2r and 2r + 1, a word
  // register ends up with blocks 0, 2, 4, 6 in one lane and 1, 3, 5, 7 in the other. Per-lane keys
  // must be laid out in that order.
  static void tr(T &a, T &b, T &c, T &d) {
    T t0 = _mm256_unpacklo_epi32(a, b), t1 = _mm256_unpacklo_epi32(c, d);
    T t2 = _mm256_unpackhi_epi32(a, b), t3 = _mm256_unpackhi_epi32(c, d);
    a = _mm256_unpacklo_epi64(t0, t1);
    b = _mm256_unpackhi_epi64(t0, t1);
    c = _mm256_unpacklo_epi64(t2, t3);
    d = _mm256_unpackhi_epi64(t2, t3);
  }
  static T upd(const C &c, T w, T v) { return x(w, t(c, v)); }
  static T t(const C &c, T v) {
    T lo = _mm256_and_si256(v, c.nib);
    T hi = _mm256_and_si256(_mm256_srli_epi32(v, 4), c.nib);
    T u = _mm256_xor_si256(_mm256_shuffle_epi8(c.pl, lo), _mm256_shuffle_epi8(c.ph, hi));
    // AESENCLAST runs on each half and the halves are rejoined. As the round key is 0x0F, the low
    // nibbles come out inverted, and the and-not below corrects them.
    __m128i r0 = _mm_aesenclast_si128(_mm256_castsi256_si128(u), c.nib128);
    __m128i r1 = _mm_aesenclast_si128(_mm256_extracti128_si256(u, 1), c.nib128);
    T r = _mm256_inserti128_si256(_mm256_castsi128_si256(r0), r1, 1);
    lo = _mm256_andnot_si256(r, c.nib);
    hi = _mm256_and_si256(_mm256_srli_epi32(r, 4), c.nib);
    T z = _mm256_xor_si256(_mm256_shuffle_epi8(c.ql, lo), _mm256_shuffle_epi8(c.qh, hi));
    T a = _mm256_shuffle_epi8(z, c.s0), b = _mm256_shuffle_epi8(z, c.s8);
    T cc = _mm256_shuffle_epi8(z, c.s16), d = _mm256_shuffle_epi8(z, c.s24);
    // Rotating this XOR left by 2 gives three of L's five terms with a single rotation.
    T abc = _mm256_xor_si256(_mm256_xor_si256(a, b), cc);
    T rot = _mm256_or_si256(_mm256_slli_epi32(abc, 2), _mm256_srli_epi32(abc, 30));
    return _mm256_xor_si256(_mm256_xor_si256(a, d), rot);
  }
};

constexpr auto ecb16 = sm4_ecb<V256, 2>;
// Two 16-block units, four register groups interleaved.
constexpr auto ecb32 = sm4_ecb<V256, 4>;

}  // namespace

extern "C" {

void sm4_aesni_avx2_crypt16(const uint32_t *rk, uint8_t *out, const uint8_t *in) {
  sm4_ecb<V256, 2>(rk, out, in);
  _mm256_zeroall();
}
void sm4_aesni_avx2_crypt16_ops(const uint32_t *rk, uint8_t *out, const uint8_t *in) {
  // Round r of group g reads eight keys at rk + 16 * r + 8 * g, one for each block in the
  // register.
  sm4_ecb<V256, 2, true>(rk, out, in);
  _mm256_zeroall();
}
void sm4_aesni_avx2_cbc_dec_blk16(const uint32_t *rk, uint8_t *out, const uint8_t *in, uint8_t *iv) {
  mode_cbc_dec<16>(ecb16, rk, out, in, iv);
  _mm256_zeroall();
}
void sm4_aesni_avx2_ctr_enc_blk16(const uint32_t *rk, uint8_t *out, const uint8_t *in, uint8_t *ctr) {
  // A false return means that neither ctr nor out was touched, so the generic path can start
  // afresh. With the low half at 2^64 - 10, a 16-block run would wrap, and mode_ctr carries into
  // the high half.
  if (!sm4_ctr_regs<V256, 2>(rk, out, in, ctr)) mode_ctr<16>(ecb16, rk, out, in, ctr);
  _mm256_zeroall();
}
void sm4_aesni_avx2_cfb_dec_blk16(const uint32_t *rk, uint8_t *out, const uint8_t *in, uint8_t *iv) {
  mode_cfb_dec<16>(ecb16, rk, out, in, iv);
  _mm256_zeroall();
}
void sm4_aesni_avx2_xts_blk16(const uint32_t *rk, uint8_t *out, const uint8_t *in, uint8_t *tweak) {
  mode_xts<16>(ecb16, rk, out, in, tweak);
  _mm256_zeroall();
}

}  // extern "C"

// Internal 32-block forms (same results as two 16-block calls).
void sm4_aesni_avx2_crypt_blk32(const uint32_t *rk, uint8_t *out, const uint8_t *in, uint8_t *) {
  // ECB keeps no chaining state; the unnamed last parameter gives this function the same signature
  // as the chained 32-block forms.
  ecb32(rk, out, in);
  _mm256_zeroall();
}
void sm4_aesni_avx2_cbc_dec_blk32(const uint32_t *rk, uint8_t *out, const uint8_t *in, uint8_t *iv) {
  // The template copies the previous ciphertext blocks before decrypting, so out may be the same
  // buffer as in.
  mode_cbc_dec<32>(ecb32, rk, out, in, iv);
  _mm256_zeroall();
}
void sm4_aesni_avx2_ctr_enc_blk32(const uint32_t *rk, uint8_t *out, const uint8_t *in, uint8_t *ctr) {
  // For 32 blocks, a low half of 2^64 - 32 is the largest accepted: the last block then uses 2^64
  // - 1, and the carry happens only when ctr is advanced afterwards.
  if (!sm4_ctr_regs<V256, 4>(rk, out, in, ctr)) mode_ctr<32>(ecb32, rk, out, in, ctr);
  _mm256_zeroall();
}
void sm4_aesni_avx2_cfb_dec_blk32(const uint32_t *rk, uint8_t *out, const uint8_t *in, uint8_t *iv) {
  mode_cfb_dec<32>(ecb32, rk, out, in, iv);
  _mm256_zeroall();
}
void sm4_aesni_avx2_xts_blk32(const uint32_t *rk, uint8_t *out, const uint8_t *in, uint8_t *tweak) {
  // Computes 32 successive tweaks up front and leaves tweak at the value for block 33.
  mode_xts<32>(ecb32, rk, out, in, tweak);
  _mm256_zeroall();
}
