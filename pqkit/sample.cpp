// sample.cpp - the kit's samplers of secrets and masks over sm3_extended.
//
// Each sampler reads a byte stream: a first stream of fixed length, then, if
// asked for or when it runs dry, further bytes of a second stream (counter
// mode makes a longer expansion of the same input a prefix-extension, so a
// second stream can always be continued). The buffer is bounded; past its
// end (never reached in practice) the remaining coefficients are 0.
#include <cstring>

#include <openssl/crypto.h>

#include "pqkit/aigis2.h"
#include "pqkit/reduce.h"

namespace qlx::pqkit {
namespace {

constexpr size_t kStreamCap = 2048;

struct Stream {
  uint8_t buf[kStreamCap];
  size_t len = 0;  // bytes available
  size_t pos = 0;  // next unread byte
  const uint8_t *in2 = nullptr;  // input of the second stream
  size_t in2len = 0;
  size_t sec_start = 0;  // offset of the second stream in buf
  size_t sec_len = 0;    // bytes of the second stream in buf
  bool sec_started = false;

  ~Stream() { OPENSSL_cleanse(buf, len); }  // only the bytes written

  // Appends add more bytes of the second stream; false when full.
  bool extend(size_t add) {
    if (!sec_started) {
      sec_start = len;
      sec_len = 0;
      sec_started = true;
    }
    if (sec_start + sec_len + add > kStreamCap) return false;
    sec_len += add;
    sm3_extended(buf + sec_start, sec_len, in2, in2len);
    len = sec_start + sec_len;
    return true;
  }

  // Makes n unread bytes available; false when the cap is reached.
  bool need(size_t n, size_t step) {
    while (len - pos < n)
      if (!extend(step)) return false;
    return true;
  }
};

// Small coefficients from 4-bit nibbles (low nibble first). eta 2: nibble
// t < 15 gives 2 - (t mod 5); eta 4: nibble t <= 8 gives 4 - t.
template <int Eta>
bool nibble_coeff(uint8_t t, uint32_t *out) {
  if constexpr (Eta == 2) {
    if (t >= 15) return false;
    *out = (kQ + 2 - t % 5) % kQ;
  } else {
    if (t > 8) return false;
    *out = (kQ + 4 - t) % kQ;
  }
  return true;
}

template <int Eta>
void fill_small(aigis_poly *a, Stream *s, int from, int to) {
  int ctr = from;
  while (ctr < to) {
    if (!s->need(1, 136)) break;
    const uint8_t b = s->buf[s->pos++];
    uint32_t v;
    if (nibble_coeff<Eta>(b & 15, &v)) a->coeffs[ctr++] = v;
    if (ctr < to && nibble_coeff<Eta>(b >> 4, &v)) a->coeffs[ctr++] = v;
  }
  for (; ctr < to; ++ctr) a->coeffs[ctr] = 0;
}

// The stream of the eta samplers: 272 bytes of SM3-extended over
// seed || nonce || 0 first, continued by seed || nonce || 1. The inputs are
// wiped on the way out, as the stream's buffer is.
struct EtaStream {
  uint8_t in[34], in2[34];
  Stream s;
  EtaStream(const uint8_t seed[32], uint8_t nonce) {
    memcpy(in, seed, 32);
    in[32] = nonce;
    in[33] = 0;
    memcpy(in2, in, 33);
    in2[33] = 1;
    s.in2 = in2;
    s.in2len = sizeof in2;
    sm3_extended(s.buf, 272, in, sizeof in);
    s.len = 272;
  }
  ~EtaStream() {
    OPENSSL_cleanse(in, sizeof in);
    OPENSSL_cleanse(in2, sizeof in2);
  }
  EtaStream(const EtaStream &) = delete;
  EtaStream &operator=(const EtaStream &) = delete;
};

}  // namespace
}  // namespace qlx::pqkit

using namespace qlx::pqkit;

extern "C" {

void pqmagic_aigis_sig2_std_poly_uniform_eta1(aigis_poly *a, const uint8_t seed[32], uint8_t nonce) {
  EtaStream e(seed, nonce);
  fill_small<AIGIS2_ETA1>(a, &e.s, 0, AIGIS2_N);
}

void pqmagic_aigis_sig2_std_poly_uniform_eta2(aigis_poly *a, const uint8_t seed[32], uint8_t nonce) {
  EtaStream e(seed, nonce);
  Stream &s = e.s;
  fill_small<AIGIS2_ETA2>(a, &s, 0, 223);
  // A slow first stream: take 136 bytes of the second one up front.
  if (!s.sec_started && s.len - s.pos <= 84) s.extend(136);
  fill_small<AIGIS2_ETA2>(a, &s, 223, AIGIS2_N);
}

void pqmagic_aigis_sig2_std_poly_uniform_gamma1m1(aigis_poly *a, const uint8_t seed[80], uint16_t nonce) {
  uint8_t in[82];
  memcpy(in, seed, 80);
  in[80] = static_cast<uint8_t>(nonce);
  in[81] = static_cast<uint8_t>(nonce >> 8);
  Stream s;
  // The second stream is the first one continued.
  s.in2 = in;
  s.in2len = sizeof in;
  s.sec_started = true;
  s.sec_start = 0;
  s.sec_len = 680;
  sm3_extended(s.buf, 680, in, sizeof in);
  s.len = 680;
  // Nine bytes give four 18-bit candidates t (little-endian); t <= 2 gamma1 - 2
  // gives gamma1 - 1 - t.
  constexpr uint32_t kMax = 2 * AIGIS2_GAMMA1 - 2;
  int ctr = 0;
  while (ctr < AIGIS2_N) {
    if (!s.need(9, 136)) break;
    const uint8_t *b = s.buf + s.pos;
    s.pos += 9;
    uint32_t t[4];
    t[0] = b[0] | uint32_t{b[1]} << 8 | (uint32_t{b[2]} & 0x03) << 16;
    t[1] = b[2] >> 2 | uint32_t{b[3]} << 6 | (uint32_t{b[4]} & 0x0F) << 14;
    t[2] = b[4] >> 4 | uint32_t{b[5]} << 4 | (uint32_t{b[6]} & 0x3F) << 12;
    t[3] = b[6] >> 6 | uint32_t{b[7]} << 2 | uint32_t{b[8]} << 10;
    for (int i = 0; i < 4 && ctr < AIGIS2_N; ++i)
      if (t[i] <= kMax) a->coeffs[ctr++] = (kQ + AIGIS2_GAMMA1 - 1 - t[i]) % kQ;
  }
  for (; ctr < AIGIS2_N; ++ctr) a->coeffs[ctr] = 0;
  OPENSSL_cleanse(in, sizeof in);
}

}  // extern "C"
