// aigis_expand.cpp - the two scheme steps computed outside the kit: the
// public matrix from its seed, and the challenge polynomial.
#include <cstring>

#include <openssl/crypto.h>

#include "pqkit/aigis2.h"
#include "qlx_aigis.h"
#include "soft/pk/aigis/aigis_internal.h"

namespace {

constexpr uint32_t kQ = AIGIS2_Q;
constexpr size_t kFirst = 1008;  // first stream of one polynomial
constexpr size_t kMore = 168;    // second-stream step
constexpr size_t kCap = 2048;    // bound of the staged stream

// One polynomial of A: 3-byte little-endian groups masked to 22 bits, kept
// when below q. After 225 values, fewer than 258 unread bytes bring in 168
// bytes of the second stream (seed byte 1); should the bytes ever run out,
// the second stream continues (prefix-extension of the same expansion).
void expand_poly(aigis_poly *a, const uint8_t rho[32], uint8_t rs) {
  uint8_t buf[kCap];
  uint8_t in[34];
  memcpy(in, rho, 32);
  in[32] = rs;
  in[33] = 0;
  sm3_extended(buf, kFirst, in, sizeof in);
  size_t len = kFirst, pos = 0, sec_len = 0;
  in[33] = 1;
  auto extend = [&]() {
    if (kFirst + sec_len + kMore > kCap) return false;
    sec_len += kMore;
    sm3_extended(buf + kFirst, sec_len, in, sizeof in);
    len = kFirst + sec_len;
    return true;
  };
  int ctr = 0;
  bool decided = false;
  while (ctr < AIGIS2_N) {
    if (ctr == 225 && !decided) {
      decided = true;
      if (sec_len == 0 && len - pos < 258) extend();
    }
    if (len - pos < 3 && !extend()) break;
    const uint32_t t = (buf[pos] | uint32_t{buf[pos + 1]} << 8 | uint32_t{buf[pos + 2]} << 16) & 0x3FFFFF;
    pos += 3;
    if (t < kQ) a->coeffs[ctr++] = t;
  }
  for (; ctr < AIGIS2_N; ++ctr) a->coeffs[ctr] = 0;  // not reached in practice
}

}  // namespace

namespace qlx::aigis {

void challenge_blocks(aigis_poly *c, const uint8_t mu[48], const aigis_polyveck *w1, size_t block) {
  constexpr size_t kIn = AIGIS2_CRHBYTES + AIGIS2_K * AIGIS2_POLW1_BYTES + 1;  // 529
  constexpr size_t kBufMax = 136;
  if (block == 0 || block > kBufMax) block = kBufMax;
  uint8_t in[kIn];
  uint8_t buf[kBufMax];
  memcpy(in, mu, AIGIS2_CRHBYTES);
  for (int i = 0; i < AIGIS2_K; ++i)
    pqmagic_aigis_sig2_std_polyw1_pack(in + AIGIS2_CRHBYTES + i * AIGIS2_POLW1_BYTES, &w1->vec[i]);
  in[kIn - 1] = 0;
  sm3_extended(buf, block, in, kIn);
  // The sign word is the first 8 bytes of the first block (kept whole even
  // when a test shortens the blocks below 8 bytes).
  uint8_t first[8];
  if (block >= sizeof first)
    memcpy(first, buf, sizeof first);
  else
    sm3_extended(first, sizeof first, in, kIn);
  uint64_t signs = 0;
  for (int b = 0; b < 8; ++b) signs |= static_cast<uint64_t>(first[b]) << (8 * b);
  size_t pos = 8;
  memset(c, 0, sizeof *c);
  for (unsigned j = AIGIS2_N - AIGIS2_TAU; j < AIGIS2_N; ++j) {
    unsigned f;
    do {
      if (pos >= block) {
        ++in[kIn - 1];
        sm3_extended(buf, block, in, kIn);
        pos = 0;
      }
      f = buf[pos++];
    } while (f > j);
    c->coeffs[j] = c->coeffs[f];
    c->coeffs[f] = (signs & 1) ? AIGIS2_Q - 1 : 1;
    signs >>= 1;
  }
}

}  // namespace qlx::aigis

extern "C" {

QLX_EXPORT void expand_mat(aigis_polyvecl mat[5], const uint8_t rho[32]) {
  for (int r = 0; r < AIGIS2_K; ++r)
    for (int s = 0; s < AIGIS2_L; ++s) expand_poly(&mat[r].vec[s], rho, static_cast<uint8_t>(r + 16 * s));
}

QLX_EXPORT void challenge(aigis_poly *c, const uint8_t mu[48], const aigis_polyveck *w1) {
  qlx::aigis::challenge_blocks(c, mu, w1, 136);
}

}  // extern "C"
