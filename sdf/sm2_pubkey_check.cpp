// Whether 64 bytes are a usable SM2 public key: a point of the curve with
// reduced coordinates (the curve equation in the software engine's word
// arithmetic), and the byte-string helpers of the SM2 prime field the
// device layer exports.
#include "sdf/sm2_pubkey_check.h"

#include <cstring>

#include "qlx_sdf.h"
#include "soft/pk/sm2/sm2_internal.h"

namespace {

// The SM2 recommended curve (big-endian).
constexpr uint8_t kP[32] = {0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                            0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00,
                            0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr uint8_t kGx[32] = {0x32, 0xC4, 0xAE, 0x2C, 0x1F, 0x19, 0x81, 0x19, 0x5F, 0x99, 0x04,
                             0x46, 0x6A, 0x39, 0xC9, 0x94, 0x8F, 0xE3, 0x0B, 0xBF, 0xF2, 0x66,
                             0x0B, 0xE1, 0x71, 0x5A, 0x45, 0x89, 0x33, 0x4C, 0x74, 0xC7};
constexpr uint8_t kGy[32] = {0xBC, 0x37, 0x36, 0xA2, 0xF4, 0xF6, 0x77, 0x9C, 0x59, 0xBD, 0xCE,
                             0xE3, 0x6B, 0x69, 0x21, 0x53, 0xD0, 0xA9, 0x87, 0x7C, 0xC6, 0x2A,
                             0x47, 0x40, 0x02, 0xDF, 0x32, 0xE5, 0x21, 0x39, 0xF0, 0xA0};

uint64_t Word(const uint8_t *b) {
  uint64_t w;
  std::memcpy(&w, b, 8);
  return __builtin_bswap64(w);
}
void PutWord(uint8_t *b, uint64_t w) {
  w = __builtin_bswap64(w);
  std::memcpy(b, &w, 8);
}
uint32_t Word32(const uint8_t *b) {
  uint32_t w;
  std::memcpy(&w, b, 4);
  return __builtin_bswap32(w);
}
void PutWord32(uint8_t *b, uint32_t w) {
  w = __builtin_bswap32(w);
  std::memcpy(b, &w, 4);
}

// v >= p for a 64-byte v (p in the low 32 bytes).
bool AtLeastP(const uint8_t v[64]) {
  for (int i = 0; i < 32; ++i)
    if (v[i] != 0) return true;
  return ccp_sm2_bn_cmp_p(v + 32) >= 0;
}

// |add| (32 bytes) placed at bytes [off, off + 32) of a cleared 64-byte
// value, into |term|; bytes shifted beyond the top are dropped.
void Place(uint8_t term[64], const uint8_t add[32], int off) {
  std::memset(term, 0, 64);
  for (int i = 0; i < 32; ++i)
    if (off + i >= 0 && off + i < 64) term[off + i] = add[i];
}

}  // namespace

void ccp_sm2_bn_neg(uint8_t v[64]) {
  uint64_t carry = 1;
  for (int w = 7; w >= 0; --w) {
    const uint64_t x = ~Word(v + 8 * w) + carry;
    carry = carry != 0 && x == 0 ? 1 : 0;
    PutWord(v + 8 * w, x);
  }
}

void ccp_sm2_bn_add(uint8_t acc[64], const uint8_t v[64]) {
  uint64_t carry = 0;
  for (int w = 7; w >= 0; --w) {
    const uint64_t a = Word(acc + 8 * w), b = Word(v + 8 * w);
    const uint64_t s = a + b;
    const uint64_t s2 = s + carry;
    carry = (s < a ? 1 : 0) + (s2 < s ? 1 : 0);
    PutWord(acc + 8 * w, s2);
  }
}

void ccp_sm2_bn_mul(uint8_t acc[64], const uint8_t a[32], const uint8_t b[32], uint8_t tmp[64]) {
  std::memset(acc, 0, 64);
  for (int i = 0; i < 8; ++i) {  // 32-bit words of a, least significant first
    const uint64_t w = Word32(a + 28 - 4 * i);
    std::memset(tmp, 0, 64);
    uint64_t carry = 0;
    for (int j = 0; j < 8; ++j) {  // b * w, shifted to w's place
      const uint64_t prod = static_cast<uint64_t>(Word32(b + 28 - 4 * j)) * w + carry;
      PutWord32(tmp + 60 - 4 * (i + j), static_cast<uint32_t>(prod));
      carry = prod >> 32;
    }
    PutWord32(tmp + 60 - 4 * (i + 8), static_cast<uint32_t>(carry));
    ccp_sm2_bn_add(acc, tmp);
  }
}

void ccp_sm2_bn_mod_p(uint8_t v[64], uint8_t tmp1[64], uint8_t tmp2[64]) {
  // 2^256 = 2^224 + 2^96 - 2^64 + 1 (mod p): fold the high half down.
  for (int pass = 0; pass < 8; ++pass) {
    uint8_t h[32];
    std::memcpy(h, v, 32);
    std::memset(v, 0, 32);  // v = L
    Place(tmp1, h, 4);      // H * 2^224
    ccp_sm2_bn_add(v, tmp1);
    Place(tmp1, h, 20);  // H * 2^96
    ccp_sm2_bn_add(v, tmp1);
    Place(tmp1, h, 32);  // H
    ccp_sm2_bn_add(v, tmp1);
    Place(tmp2, h, 24);  // - H * 2^64
    ccp_sm2_bn_neg(tmp2);
    ccp_sm2_bn_add(v, tmp2);
  }
  Place(tmp2, kP, 32);
  ccp_sm2_bn_neg(tmp2);
  while (AtLeastP(v)) ccp_sm2_bn_add(v, tmp2);
}

int ccp_sm2_bn_cmp_p(const uint8_t x[32]) {
  for (int w = 0; w < 4; ++w) {
    const uint64_t a = Word(x + 8 * w), b = Word(kP + 8 * w);
    if (a != b) return a > b ? 1 : -1;
  }
  return 0;
}

extern "C" int ccp_sm2_is_pubkey_valid(const uint8_t key[64], bool extra_check) {
  const uint8_t *x = key, *y = key + 32;
  bool zero = true;
  for (int i = 0; i < 64; ++i) zero = zero && key[i] == 0;
  if (zero) return -22;
  if (ccp_sm2_bn_cmp_p(x) != -1 || ccp_sm2_bn_cmp_p(y) != -1) return -22;
  if (extra_check && std::memcmp(x, kGx, 32) == 0) {
    if (std::memcmp(y, kGy, 32) == 0) return -22;
    // -G: y + Gy == p (mod 2^256).
    uint8_t s[64] = {}, g[64] = {};
    std::memcpy(s + 32, y, 32);
    std::memcpy(g + 32, kGy, 32);
    ccp_sm2_bn_add(s, g);
    if (std::memcmp(s + 32, kP, 32) == 0) return -22;
  }
  // Public data: the software engine's word arithmetic (variable time).
  uint64_t wx[4], wy[4];
  qlx::sm2::LoadBE32(wx, x);
  qlx::sm2::LoadBE32(wy, y);
  return qlx::sm2::OnCurve(wx, wy) != 0 ? 0 : -22;
}
