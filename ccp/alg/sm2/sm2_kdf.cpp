// sm2_kdf.cpp - the software half of SM2 encryption and decryption: the
// key derivation XOR (C2 / M) and the C3 digest, on the portable SM3 with
// its state on the stack.
//
// Key derivation: block i is SM3(x2 || y2 || BE32(i)). The first 64 bytes
// are the same for every block, so their compression is done once and the
// state reused: one compression per 32 output bytes. The counter is still
// written into z[64..67] (the place the command area reserves for it).
#include <string.h>

#include "ccp/alg/sm2/sm2_internal.h"
#include "qlx_sm3.h"

using qlx::ccp::sm2::Wipe;

extern "C" void ccp_sm2_msg_xor_t(uint8_t *dst, const uint8_t *src, const uint8_t *t, uint32_t n) {
  uint32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t a, b;
    memcpy(&a, src + i, 8);
    memcpy(&b, t + i, 8);
    a ^= b;
    memcpy(dst + i, &a, 8);
  }
  for (; i < n; ++i) dst[i] = static_cast<uint8_t>(src[i] ^ t[i]);
}

extern "C" int ccp_sm2_kdf_and_xor_c2(uint8_t *c2, const uint8_t *m, uint32_t len, uint8_t *z,
                                      uint8_t *t) {
  if (len == 0) return 0;
  sm3_plain_ctx_t mid, blk;
  _sm3_init(&mid);
  _sm3_update(&mid, z, 64);  // x2 || y2: one whole block, compressed now
  uint32_t done = 0;
  for (uint32_t ct = 1; done < len; ++ct) {
    z[64] = static_cast<uint8_t>(ct >> 24);
    z[65] = static_cast<uint8_t>(ct >> 16);
    z[66] = static_cast<uint8_t>(ct >> 8);
    z[67] = static_cast<uint8_t>(ct);
    blk = mid;
    _sm3_update(&blk, z + 64, 4);
    _sm3_final(t, &blk);
    const uint32_t n = len - done < 32 ? len - done : 32;
    ccp_sm2_msg_xor_t(c2 + done, m + done, t, n);
    done += n;
  }
  Wipe(&mid, sizeof mid);
  Wipe(&blk, sizeof blk);
  return 0;
}

extern "C" int ccp_sm2_compute_c3(uint8_t *c3, const uint8_t *m, uint32_t len, const uint8_t *x2,
                                  const uint8_t *y2, uint8_t *buf) {
  (void)buf;  // the three parts are hashed in place: no copy of M is left behind
  sm3_plain_ctx_t s;
  _sm3_init(&s);
  _sm3_update(&s, x2, 32);
  _sm3_update(&s, m, len);
  _sm3_update(&s, y2, 32);
  _sm3_final(c3, &s);
  Wipe(&s, sizeof s);
  return 0;
}
