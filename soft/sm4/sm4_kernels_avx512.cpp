// sm4_kernels_avx512.cpp - 32-block SM4 kernels with AVX-512 and GFNI:
// the S-box as two GF(2^8) affine steps around inversion, L with four
// rotations and three-way XORs.
// GCC 12 flags its own AVX-512 intrinsic headers (_mm512_undefined_*).
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include "soft/ghash/ghash_clmul.h"
#include "soft/sm4/internal.h"
#include "soft/sm4/sm4_core.h"
#include "qlx_sm4.h"

namespace {

struct V512 {
  using T = __m512i;
  static constexpr int kLanes = 4;
  struct C {
    T pre, post;
  };
  static C consts() {
    return C{_mm512_set1_epi64(static_cast<long long>(0x34ac259e022dbc52ull)),
             _mm512_set1_epi64(static_cast<long long>(0xd72d8e511e6c8b19ull))};
  }
  static T bc(const uint8_t *p) {
    return _mm512_broadcast_i32x4(_mm_load_si128(reinterpret_cast<const __m128i *>(p)));
  }
  static T load(const uint8_t *p) { return _mm512_loadu_si512(p); }
  static void store(uint8_t *p, T v) { _mm512_storeu_si512(p, v); }
  static T x(T a, T b) { return _mm512_xor_si512(a, b); }
  static T bcast(uint32_t k) { return _mm512_set1_epi32(static_cast<int>(k)); }
  static T loadk(const uint32_t *p) { return _mm512_loadu_si512(p); }
  static T bswapw(T v) { return _mm512_shuffle_epi8(v, bc(kBswapW)); }
  // Counter blocks: register r holds blocks 4r..4r+3.
  static T ctr_first(uint64_t hi, uint64_t lo) {
    const T base = _mm512_broadcast_i32x4(_mm_set_epi64x(static_cast<long long>(hi), static_cast<long long>(lo)));
    return _mm512_add_epi64(base, _mm512_set_epi64(0, 3, 0, 2, 0, 1, 0, 0));
  }
  static T ctr_step() { return _mm512_set_epi64(0, 4, 0, 4, 0, 4, 0, 4); }
  static T add64(T a, T b) { return _mm512_add_epi64(a, b); }
  static T rev_words(T v) { return _mm512_shuffle_epi32(v, _MM_PERM_ABCD); }
  static void tr(T &a, T &b, T &c, T &d) {
    T t0 = _mm512_unpacklo_epi32(a, b), t1 = _mm512_unpacklo_epi32(c, d);
    T t2 = _mm512_unpackhi_epi32(a, b), t3 = _mm512_unpackhi_epi32(c, d);
    a = _mm512_unpacklo_epi64(t0, t1);
    b = _mm512_unpackhi_epi64(t0, t1);
    c = _mm512_unpacklo_epi64(t2, t3);
    d = _mm512_unpackhi_epi64(t2, t3);
  }
  // w ^ L(S(v)), with three operations after the S-box on the chain.
  static T upd(const C &c, T w, T v) {
    T u = _mm512_gf2p8affine_epi64_epi8(v, c.pre, 0x65);
    T s = _mm512_gf2p8affineinv_epi64_epi8(u, c.post, 0xD3);
    T a = _mm512_ternarylogic_epi32(w, s, _mm512_rol_epi32(s, 2), 0x96);
    T b = _mm512_ternarylogic_epi32(_mm512_rol_epi32(s, 10), _mm512_rol_epi32(s, 18), _mm512_rol_epi32(s, 24), 0x96);
    return _mm512_xor_si512(a, b);
  }
};

constexpr auto ecb32 = sm4_ecb<V512, 2>;
// Two 32-block units with their four register groups interleaved, which
// keeps the round dependency chains of one unit from idling the core.
constexpr auto ecb64 = sm4_ecb<V512, 4>;

// GHASH of 64 blocks (two 32-block aggregated steps) spread over the
// eight four-round gaps of a 64-block CTR run. hp/hk: the twisted powers
// H^32..H^1 and their Karatsuba halves, register j lane l for block 4j+l.
struct GhashHook {
  const uint8_t *in;
  const __m512i *hp, *hk;
  __m512i m4;
  __m128i x;
  __m512i lo, mid, hi;
  __attribute__((always_inline)) void reg(int j) {
    __m512i b = _mm512_shuffle_epi8(_mm512_loadu_si512(in + 64 * j), m4);
    int p = j & 7;
    if (p == 0) {
      b = _mm512_xor_si512(b, _mm512_zextsi128_si512(x));
      lo = mid = hi = _mm512_setzero_si512();
    }
    __m512i bk = _mm512_xor_si512(b, _mm512_shuffle_epi32(b, _MM_PERM_BADC));
    lo = _mm512_xor_si512(lo, _mm512_clmulepi64_epi128(b, hp[p], 0x00));
    hi = _mm512_xor_si512(hi, _mm512_clmulepi64_epi128(b, hp[p], 0x11));
    mid = _mm512_xor_si512(mid, _mm512_clmulepi64_epi128(bk, hk[p], 0x00));
    if (p == 7) {
      mid = _mm512_ternarylogic_epi64(mid, lo, hi, 0x96);
      auto fold = [](__m512i v) {
        __m256i a = _mm256_xor_si256(_mm512_castsi512_si256(v), _mm512_extracti64x4_epi64(v, 1));
        return _mm_xor_si128(_mm256_castsi256_si128(a), _mm256_extracti128_si256(a, 1));
      };
      x = finish(fold(lo), fold(mid), fold(hi));
    }
  }
  __attribute__((always_inline)) void operator()(int gap) {
    reg(2 * gap);
    reg(2 * gap + 1);
  }
};

// Clears the upper registers too (zmm16..31 may hold constants).
inline void clear_all() {
  __asm__ volatile(
      "vpxord %%zmm16, %%zmm16, %%zmm16\n\tvpxord %%zmm17, %%zmm17, %%zmm17\n\t"
      "vpxord %%zmm18, %%zmm18, %%zmm18\n\tvpxord %%zmm19, %%zmm19, %%zmm19\n\t"
      "vpxord %%zmm20, %%zmm20, %%zmm20\n\tvpxord %%zmm21, %%zmm21, %%zmm21\n\t"
      "vpxord %%zmm22, %%zmm22, %%zmm22\n\tvpxord %%zmm23, %%zmm23, %%zmm23\n\t"
      "vpxord %%zmm24, %%zmm24, %%zmm24\n\tvpxord %%zmm25, %%zmm25, %%zmm25\n\t"
      "vpxord %%zmm26, %%zmm26, %%zmm26\n\tvpxord %%zmm27, %%zmm27, %%zmm27\n\t"
      "vpxord %%zmm28, %%zmm28, %%zmm28\n\tvpxord %%zmm29, %%zmm29, %%zmm29\n\t"
      "vpxord %%zmm30, %%zmm30, %%zmm30\n\tvpxord %%zmm31, %%zmm31, %%zmm31\n\t"
      "vzeroall" ::
          : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10",
            "xmm11", "xmm12", "xmm13", "xmm14", "xmm15", "xmm16", "xmm17", "xmm18", "xmm19", "xmm20",
            "xmm21", "xmm22", "xmm23", "xmm24", "xmm25", "xmm26", "xmm27", "xmm28", "xmm29", "xmm30",
            "xmm31");
}

}  // namespace

extern "C" {

int sm4_gfni_avx512_crypt_blk32(const uint32_t *rk, uint8_t *out, const uint8_t *in) {
  sm4_ecb<V512, 2>(rk, out, in);
  clear_all();
  return 0;
}
int sm4_gfni_avx512_crypt_blk32_ops(const uint32_t *rk, uint8_t *out, const uint8_t *in) {
  sm4_ecb<V512, 2, true>(rk, out, in);
  clear_all();
  return 0;
}
void sm4_gfni_avx512_cbc_dec_blk32(const uint32_t *rk, uint8_t *out, const uint8_t *in, uint8_t *iv) {
  mode_cbc_dec<32>(ecb32, rk, out, in, iv);
  clear_all();
}
void sm4_gfni_avx512_ctr_enc_blk32(const uint32_t *rk, uint8_t *out, const uint8_t *in, uint8_t *ctr) {
  if (!sm4_ctr_regs<V512, 2>(rk, out, in, ctr)) mode_ctr<32>(ecb32, rk, out, in, ctr);
  clear_all();
}
void sm4_gfni_avx512_cfb_dec_blk32(const uint32_t *rk, uint8_t *out, const uint8_t *in, uint8_t *iv) {
  mode_cfb_dec<32>(ecb32, rk, out, in, iv);
  clear_all();
}
void sm4_aesni_avx512_xts_blk32(const uint32_t *rk, uint8_t *out, const uint8_t *in, uint8_t *tweak) {
  mode_xts<32>(ecb32, rk, out, in, tweak);
  clear_all();
}

}  // extern "C"

namespace qlx::sm4 {

// GCM bulk with GHASH stitched into the CTR rounds (see internal.h).
size_t gcm_ctr_ghash_stitched(const uint32_t *rk, uint8_t *out, const uint8_t *in, uint8_t *ctr, size_t len,
                              bool enc, uint8_t Xi[16], const uint64_t Htable[16][2]) {
  size_t chunks = len / 1024;
  if (chunks < 2) return 0;
  uint64_t hi64, lo64;
  k_ctr_load(ctr, &hi64, &lo64);
  uint32_t c32 = static_cast<uint32_t>(lo64);
  // No carry out of the low 32 bits (GCM's counter) nor the low 64 bits.
  if (static_cast<uint64_t>(c32) + 64 * chunks > (1ull << 32) || lo64 > ~0ull - 64 * chunks) return 0;
  __m128i tw[32];
  for (int k = 0; k < 16; ++k) tw[k] = twist(Htable[k]);
  __m128i h16 = untwist_reg(tw[15]);
  for (int k = 16; k < 32; ++k) {
    __m128i a = _mm_setzero_si128(), b = a, c = a;
    mul_acc(h16, tw[k - 16], a, b, c);
    tw[k] = twist_reg(finish(a, b, c));
  }
  __m512i hp[8], hk[8];
  for (int j = 0; j < 8; ++j) {
    __m512i v = _mm512_castsi128_si512(tw[31 - 4 * j]);
    v = _mm512_inserti32x4(v, tw[30 - 4 * j], 1);
    v = _mm512_inserti32x4(v, tw[29 - 4 * j], 2);
    hp[j] = _mm512_inserti32x4(v, tw[28 - 4 * j], 3);
    hk[j] = _mm512_xor_si512(hp[j], _mm512_shuffle_epi32(hp[j], _MM_PERM_BADC));
  }
  const __m128i m = rev_mask();
  GhashHook hook{nullptr, hp, hk, _mm512_broadcast_i32x4(m),
                 _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(Xi)), m),
                 _mm512_setzero_si512(), _mm512_setzero_si512(), _mm512_setzero_si512()};
  auto noop = [](int) {};
  for (size_t i = 0; i < chunks; ++i) {
    const uint8_t *src = in + 1024 * i;
    uint8_t *dst = out + 1024 * i;
    // Decryption hashes the ciphertext it is about to decrypt (all loads
    // of the chunk happen before its stores); encryption hashes the
    // previous chunk's output.
    const uint8_t *h = enc ? (i ? dst - 1024 : nullptr) : src;
    __m512i x[16];
    k_ctr_load(ctr, &hi64, &lo64);
    sm4_ctr_words<V512, 4>(x, hi64, lo64);
    if (h != nullptr) {
      hook.in = h;
      sm4_rounds_hook<V512, 4>(x, rk, hook);
    } else {
      sm4_rounds_hook<V512, 4>(x, rk, noop);
    }
    sm4_unload<V512, 4>(x);
    sm4_xor_store<V512, 4>(dst, src, x);
    k_ctr_add(ctr, 64);
  }
  if (enc) {
    hook.in = out + 1024 * (chunks - 1);
    for (int gap = 0; gap < 8; ++gap) hook(gap);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i *>(Xi), _mm_shuffle_epi8(hook.x, m));
  clear_all();
  return 1024 * chunks;
}

}  // namespace qlx::sm4

// Internal 64-block forms of the 32-block kernels (same results as two
// calls of the 32-block kernel).
void sm4_gfni_avx512_crypt_blk64(const uint32_t *rk, uint8_t *out, const uint8_t *in, uint8_t *) {
  ecb64(rk, out, in);
  clear_all();
}
void sm4_gfni_avx512_cbc_dec_blk64(const uint32_t *rk, uint8_t *out, const uint8_t *in, uint8_t *iv) {
  mode_cbc_dec<64>(ecb64, rk, out, in, iv);
  clear_all();
}
void sm4_gfni_avx512_ctr_enc_blk64(const uint32_t *rk, uint8_t *out, const uint8_t *in, uint8_t *ctr) {
  if (!sm4_ctr_regs<V512, 4>(rk, out, in, ctr)) mode_ctr<64>(ecb64, rk, out, in, ctr);
  clear_all();
}
void sm4_gfni_avx512_cfb_dec_blk64(const uint32_t *rk, uint8_t *out, const uint8_t *in, uint8_t *iv) {
  mode_cfb_dec<64>(ecb64, rk, out, in, iv);
  clear_all();
}
void sm4_aesni_avx512_xts_blk64(const uint32_t *rk, uint8_t *out, const uint8_t *in, uint8_t *tweak) {
  mode_xts<64>(ecb64, rk, out, in, tweak);
  clear_all();
}
