// sm4_ops.cpp - multi-key SM4: one mode over up to 32 independent lanes,
// each with its own key record, buffers and IV, one block of every lane
// per kernel call. Lane counts 1..8 (8-block kernel), 16 (AVX2), 32
// (AVX-512 + GFNI); a lane count whose kernel the processor lacks is
// computed lane by lane with the portable single-block function.
#include <emmintrin.h>
#include <openssl/crypto.h>

#include "foundation/log.h"
#include "soft/sm4/internal.h"

using namespace qlx::sm4;

namespace {

// run() turns the run-time value into a template argument of run_mode, so the mode tests inside
// the block loop are compile-time constants. CTR, CFB and OFB use the encryption schedule in both
// directions.
enum class Mode { kEcbEnc, kEcbDec, kCbcEnc, kCbcDec, kCtr, kCfbEnc, kCfbDec, kOfb };

// Interleaved per-round key layout for |nr| lanes (keys extended to 32).
// Returns the kernel width (4, 8, 16 or 32).
int layout(uint32_t *rk, sm4_key_t *const *keys, unsigned nr, bool dec) {
  const sm4_key_t *k[32];
  // Unused kernel slots repeat the last lane's key, so a short call never reads past keys[nr - 1].
  // With nr = 3 the width is 4 and slot 3 gets keys[2].
  for (unsigned j = 0; j < 32; ++j) k[j] = keys[j < nr ? j : nr - 1];
  auto key = [&](unsigned lane, int r) { return dec ? k[lane]->rkey_dec[r] : k[lane]->rkey_enc[r]; };
  // Any count above 8 other than 16 is laid out as 32 lanes, which relies on run() having rejected
  // counts such as 9 or 20.
  int w = nr <= 4 ? 4 : nr <= 8 ? 8 : nr == 16 ? 16 : 32;
  for (int r = 0; r < 32; ++r) {
    uint32_t *row = rk + r * w;
    if (w <= 8) {
      for (int p = 0; p < w; ++p) row[p] = key(static_cast<unsigned>(p), r);
    } else if (w == 16) {
      // Within each group of eight, the even lanes come before the odd ones, so slot 4 holds the
      // key of lane 1 and slot 1 that of lane 2.
      static const unsigned kOrder[16] = {0, 2, 4, 6, 1, 3, 5, 7, 8, 10, 12, 14, 9, 11, 13, 15};
      for (int p = 0; p < 16; ++p) row[p] = key(kOrder[p], r);
    } else {
      // Each half of 16 lanes is stored as a transposed 4x4 square: slot 1 takes lane 4 and slot 4
      // takes lane 1. For h = 1, a = 2, b = 3, slot 27 takes lane 30.
      for (int h = 0; h < 2; ++h)
        for (int a = 0; a < 4; ++a)
          for (int b = 0; b < 4; ++b) row[16 * h + 4 * a + b] = key(static_cast<unsigned>(16 * h + 4 * b + a), r);
    }
  }
  return w;
}

inline __m128i ld(const uint8_t *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); }
inline void st(uint8_t *p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v); }

// One mode over the lanes. The staging buffer keeps each lane's chaining
// block between steps (CBC/CFB encryption: the last ciphertext; OFB: the
// keystream), so the IVs are read once and written once per call.
template <Mode M>
void run_mode(sm4_key_t **key, uint8_t **out, const uint8_t **in, uint8_t **iv, uint32_t len, unsigned nr,
              const uint32_t *rk, int w, bool vec, uint8_t *buf) {
  constexpr bool dec = M == Mode::kEcbDec || M == Mode::kCbcDec;
  constexpr bool chained = M == Mode::kCbcEnc || M == Mode::kCfbEnc || M == Mode::kOfb;
  if (chained)
    for (unsigned j = 0; j < nr; ++j) st(buf + 16 * j, ld(iv[j]));
  // The largest length that passes the check in run() is 0xFFFFFFF0, which off reaches exactly, so
  // the 32-bit offset does not wrap.
  for (uint32_t off = 0; off < len; off += 16) {
    // CFB encryption and OFB need no preparation here, because the staging block already holds the
    // next cipher input.
    for (unsigned j = 0; j < nr; ++j) {
      uint8_t *s = buf + 16 * j;
      if (M == Mode::kEcbEnc || M == Mode::kEcbDec || M == Mode::kCbcDec) st(s, ld(in[j] + off));
      if (M == Mode::kCbcEnc) st(s, _mm_xor_si128(ld(in[j] + off), ld(s)));
      if (M == Mode::kCtr || M == Mode::kCfbDec) st(s, ld(iv[j]));
    }
    if (!vec) {
      // The fallback reads each lane's own key record and ignores rk. Decryption uses the same
      // block function, with rkey_dec in place of rkey_enc.
      for (unsigned j = 0; j < nr; ++j)
        qlx_avx_sm4_encrypt(buf + 16 * j, buf + 16 * j, dec ? key[j]->rkey_dec : key[j]->rkey_enc);
    } else if (w <= 8) {
      sm4_aesni_avx_crypt8_ops(rk, buf, buf, nr);
    } else if (w == 16) {
      sm4_aesni_avx2_crypt16_ops(rk, buf, buf);
    } else {
      sm4_gfni_avx512_crypt_blk32_ops(rk, buf, buf);
    }
    // Lanes are finished one after another, so a lane's output may overlay its own input but not
    // another lane's unread input. IV buffers must be distinct too: in CTR a shared one would be
    // stepped twice per block.
    for (unsigned j = 0; j < nr; ++j) {
      uint8_t *s = buf + 16 * j;
      uint8_t *o = out[j] + off;
      const uint8_t *i = in[j] + off;
      if (M == Mode::kEcbEnc || M == Mode::kEcbDec || M == Mode::kCbcEnc) st(o, ld(s));
      if (M == Mode::kCbcDec) {
        __m128i c = ld(i);  // read before the output may overwrite it
        // iv[j] still holds the previous ciphertext block here, so this XOR must come before the
        // store that replaces it.
        st(o, _mm_xor_si128(ld(s), ld(iv[j])));
        st(iv[j], c);
      }
      if (M == Mode::kCtr) {
        st(o, _mm_xor_si128(ld(i), ld(s)));
        // The counter is stepped after use, so a 48-byte call steps it three times and leaves
        // iv[j] ready for a following call.
        ctr_add(iv[j], 1);
      }
      if (M == Mode::kCfbEnc) {
        __m128i c = _mm_xor_si128(ld(i), ld(s));
        st(o, c);
        // The ciphertext replaces the keystream in the staging block and becomes the next cipher
        // input.
        st(s, c);
      }
      if (M == Mode::kCfbDec) {
        __m128i c = ld(i);
        st(o, _mm_xor_si128(c, ld(s)));
        st(iv[j], c);
      }
      // The staging block is left untouched, since OFB feeds the bare keystream back into the
      // cipher.
      if (M == Mode::kOfb) st(o, _mm_xor_si128(ld(i), ld(s)));
    }
  }
  if (chained)
    for (unsigned j = 0; j < nr; ++j) st(iv[j], ld(buf + 16 * j));
}

int run(const char *fn, Mode m, sm4_key_t **key, uint8_t **out, const uint8_t **in, uint8_t **iv, uint32_t len,
        uint16_t nr) {
  if (len % 16 != 0) {
    qlx_log_site(&g_qlx_log_level, QLX_LOG_ERR, fn, __LINE__, "len = %u, invalid.\n", len);
    return -22;
  }
  if (nr == 0 || (nr > 8 && nr != 16 && nr != 32)) {
    qlx_log_site(&g_qlx_log_level, QLX_LOG_ERR, fn, __LINE__, "nr_ops = %u, invalid.\n", nr);
    return -22;
  }
  // This comes after both checks, so a bad lane count is refused even for empty input. Keys,
  // buffers and IVs are not touched.
  if (len == 0) return 0;
  const bool dec = m == Mode::kEcbDec || m == Mode::kCbcDec;
  // Sized for the widest layout, 32 rounds of 32 lanes; narrower ones fill only the first 32 * w
  // words.
  alignas(64) uint32_t rk[32 * 32];
  int w = layout(rk, key, nr, dec);
  bool vec = nr <= 8 ? cpu_has_vector() : nr == 16 ? cpu_has_vector() : cpu_has_avx512f();
  alignas(64) uint8_t buf[32 * 16];
  switch (m) {
    case Mode::kEcbEnc: run_mode<Mode::kEcbEnc>(key, out, in, iv, len, nr, rk, w, vec, buf); break;
    case Mode::kEcbDec: run_mode<Mode::kEcbDec>(key, out, in, iv, len, nr, rk, w, vec, buf); break;
    case Mode::kCbcEnc: run_mode<Mode::kCbcEnc>(key, out, in, iv, len, nr, rk, w, vec, buf); break;
    case Mode::kCbcDec: run_mode<Mode::kCbcDec>(key, out, in, iv, len, nr, rk, w, vec, buf); break;
    case Mode::kCtr: run_mode<Mode::kCtr>(key, out, in, iv, len, nr, rk, w, vec, buf); break;
    case Mode::kCfbEnc: run_mode<Mode::kCfbEnc>(key, out, in, iv, len, nr, rk, w, vec, buf); break;
    case Mode::kCfbDec: run_mode<Mode::kCfbDec>(key, out, in, iv, len, nr, rk, w, vec, buf); break;
    case Mode::kOfb: run_mode<Mode::kOfb>(key, out, in, iv, len, nr, rk, w, vec, buf); break;
  }
  // The schedules and the last staged blocks, which can be plaintext or keystream, must not stay
  // on the stack. OPENSSL_cleanse is used because a plain memset before return could be optimised
  // away.
  OPENSSL_cleanse(rk, sizeof(rk));
  OPENSSL_cleanse(buf, sizeof(buf));
  return 0;
}

// Instruction lanes (2 or 3), one block of each lane at a time.
using AsmFn = void (*)(const uint32_t *, const uint8_t *, uint8_t *, uint8_t *, int64_t);
int run_cis(AsmFn f, sm4_key_t **key, uint8_t **out, const uint8_t **in, uint8_t **iv, uint32_t len, uint16_t nr) {
  // Unlike in run(), empty input succeeds here whatever nr is, and the failure below is not
  // logged.
  if (len == 0) return 0;
  if (len % 16 != 0 || (nr != 2 && nr != 3)) return -22;
  // Every call handles a single block, so f has to carry the chaining value to that lane's next
  // call through iv[j].
  for (uint32_t off = 0; off < len; off += 16)
    for (unsigned j = 0; j < nr; ++j) f(key[j]->rkey_enc, in[j] + off, out[j] + off, iv[j], 16);
  return 0;
}

}  // namespace

extern "C" {

int _qlx_sm4_ecb_crypt_ops(sm4_key_t **key, uint8_t **out, const uint8_t **in, uint32_t len, uint16_t nr, int enc) {
  // The null IV array is fine because no ECB branch of run_mode reads iv.
  return run("_qlx_sm4_ecb_crypt_ops", enc ? Mode::kEcbEnc : Mode::kEcbDec, key, out, in, nullptr, len, nr);
}

// Stringizing the name makes the log lines from run() show the exported function that was called.
#define QLX_OPS_DEF(name, mode)                                                                           \
  int name(sm4_key_t **key, uint8_t **out, const uint8_t **in, uint8_t **iv, uint32_t len, uint16_t nr) { \
    return run(#name, mode, key, out, in, iv, len, nr);                                                    \
  }

// The unnamed IV parameter is ignored; it gives ECB the same signature as the other modes. Errors
// are logged under the name of the shared ECB function.
int qlx_avx_sm4_ecb_encrypt_ops(sm4_key_t **key, uint8_t **out, const uint8_t **in, uint8_t **, uint32_t len,
                                uint16_t nr) {
  return _qlx_sm4_ecb_crypt_ops(key, out, in, len, nr, 1);
}
int qlx_avx_sm4_ecb_decrypt_ops(sm4_key_t **key, uint8_t **out, const uint8_t **in, uint8_t **, uint32_t len,
                                uint16_t nr) {
  return _qlx_sm4_ecb_crypt_ops(key, out, in, len, nr, 0);
}
QLX_OPS_DEF(qlx_avx_sm4_cbc_encrypt_ops, Mode::kCbcEnc)
QLX_OPS_DEF(qlx_avx_sm4_cbc_decrypt_ops, Mode::kCbcDec)
QLX_OPS_DEF(qlx_avx_sm4_ctr_crypt_ops, Mode::kCtr)
QLX_OPS_DEF(qlx_avx_sm4_cfb_encrypt_ops, Mode::kCfbEnc)
QLX_OPS_DEF(qlx_avx_sm4_cfb_decrypt_ops, Mode::kCfbDec)
QLX_OPS_DEF(qlx_avx_sm4_ofb_crypt_ops, Mode::kOfb)

int qlx_cis_sm4_cbc_encrypt_ops(sm4_key_t **key, uint8_t **out, const uint8_t **in, uint8_t **iv, uint32_t len,
                                uint16_t nr) {
  return run_cis(_qlx_sm4_cbc_encrypt_asm, key, out, in, iv, len, nr);
}
int qlx_cis_sm4_cfb_encrypt_ops(sm4_key_t **key, uint8_t **out, const uint8_t **in, uint8_t **iv, uint32_t len,
                                uint16_t nr) {
  return run_cis(_qlx_sm4_cfb_encrypt_asm, key, out, in, iv, len, nr);
}
int qlx_cis_sm4_ofb_crypt_ops(sm4_key_t **key, uint8_t **out, const uint8_t **in, uint8_t **iv, uint32_t len,
                              uint16_t nr) {
  return run_cis(_qlx_sm4_ofb_crypt_asm, key, out, in, iv, len, nr);
}

}  // extern "C"
