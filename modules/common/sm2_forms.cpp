// sm2_forms.cpp - SM2 ciphertext and signature forms, the curve part of Z
// and the implementations' call tables (see sm2_forms.h). The DER of both
// forms is written and read here directly (definite, minimal lengths;
// minimal non-negative integers), without OpenSSL's ASN.1 objects, whose
// allocations cost a noticeable share of a 32-byte operation.
#include "modules/common/sm2_forms.h"

#include <string.h>

#include <openssl/crypto.h>

#include "ccp/alg/sm2/ccp_sm2.h"
#include "qlx_sm2.h"
#include "qlx_sm_frontend.h"

namespace qlx::mod {
namespace {

constexpr uint8_t kSeq = 0x30, kInt = 0x02, kOctets = 0x04;

// Bytes of a DER length of |n|.
size_t LenBytes(size_t n) { return n < 0x80 ? 1 : n < 0x100 ? 2 : n < 0x10000 ? 3 : n < 0x1000000 ? 4 : 5; }

// Tag and length of |n| content bytes at |p|: the first content byte.
uint8_t *PutHeader(uint8_t *p, uint8_t tag, size_t n) {
  *p++ = tag;
  const size_t k = LenBytes(n);
  if (k == 1) {
    *p++ = static_cast<uint8_t>(n);
    return p;
  }
  *p++ = static_cast<uint8_t>(0x80 | (k - 1));
  for (size_t i = k - 1; i > 0; --i) *p++ = static_cast<uint8_t>(n >> (8 * (i - 1)));
  return p;
}

// Tag |tag| and a minimal definite length at der[*at] that fits the input:
// the content length in *n, *at at the content.
bool GetHeader(const uint8_t *der, size_t len, size_t *at, uint8_t tag, size_t *n) {
  if (*at + 2 > len || der[*at] != tag) return false;
  size_t i = *at + 1;
  const uint8_t first = der[i++];
  size_t v = first;
  if (first >= 0x80) {
    const size_t k = first & 0x7f;
    if (k == 0 || k > 4 || i + k > len || der[i] == 0) return false;  // indefinite, too long, not minimal
    v = 0;
    for (size_t j = 0; j < k; ++j) v = (v << 8) | der[i++];
    if (v < 0x80 || LenBytes(v) != k + 1) return false;
  }
  if (v > len - i) return false;
  *at = i;
  *n = v;
  return true;
}

// One DER INTEGER of a 32-byte unsigned number at |out|: its length.
size_t PutInt(const uint8_t v[32], uint8_t *out) {
  size_t skip = 0;
  while (skip < 31 && v[skip] == 0) ++skip;
  const size_t pad = v[skip] >= 0x80 ? 1 : 0;
  const size_t n = 32 - skip + pad;
  out[0] = kInt;
  out[1] = static_cast<uint8_t>(n);
  out[2] = 0;
  memcpy(out + 2 + pad, v + skip, 32 - skip);
  return 2 + n;
}

// One canonical DER INTEGER of a non-negative number below 2^256 at
// der[*at], into v (32 bytes); *at moves past it.
bool GetInt(const uint8_t *der, size_t len, size_t *at, uint8_t v[32]) {
  if (*at + 2 > len || der[*at] != kInt) return false;
  const size_t n = der[*at + 1];
  const uint8_t *p = der + *at + 2;
  if (n == 0 || n > 33 || *at + 2 + n > len) return false;
  if (p[0] >= 0x80) return false;                       // negative
  if (n > 1 && p[0] == 0 && p[1] < 0x80) return false;  // a needless leading zero
  const size_t skip = p[0] == 0 && n > 1 ? 1 : 0;
  if (n - skip > 32) return false;
  memset(v, 0, 32);
  memcpy(v + 32 - (n - skip), p + skip, n - skip);
  *at += 2 + n;
  return true;
}

// A DER ciphertext taken apart (pointers into the input).
struct CtView {
  uint8_t x[32], y[32];
  const uint8_t *c3;
  const uint8_t *c2;
  size_t c2_len;
};

bool Parse(const uint8_t *der, size_t len, CtView *v) {
  if (der == nullptr || len == 0 || len > 0x7fffffff) return false;
  size_t at = 0, n = 0;
  if (!GetHeader(der, len, &at, kSeq, &n) || at + n != len) return false;
  if (!GetInt(der, len, &at, v->x) || !GetInt(der, len, &at, v->y)) return false;
  if (!GetHeader(der, len, &at, kOctets, &n) || n != 32) return false;
  v->c3 = der + at;
  at += 32;
  if (!GetHeader(der, len, &at, kOctets, &n) || n == 0 || at + n != len) return false;
  v->c2 = der + at;
  v->c2_len = n;
  return true;
}

// Bytes of the SEQUENCE's content for a C2 of |c2| bytes whose INTEGERs
// take |ints| bytes.
size_t Body(size_t ints, size_t c2) { return ints + 2 + 32 + 1 + LenBytes(c2) + c2; }

}  // namespace

size_t Sm2DerBound(size_t msg_len) {
  const size_t body = Body(2 * (2 + 33), msg_len);
  return 1 + LenBytes(body) + body;
}

bool Sm2ToDer(const uint8_t *ct, size_t len, uint8_t *out, size_t *outlen) {
  if (len < 97 || len - 96 > 0x7fffffff) return false;
  const size_t c2 = len - 96;
  uint8_t ints[2 * 35];
  size_t ni = PutInt(ct, ints);
  ni += PutInt(ct + 32, ints + ni);
  const size_t body = Body(ni, c2), need = 1 + LenBytes(body) + body;
  if (need > *outlen) return false;
  uint8_t *p = PutHeader(out, kSeq, body);
  memcpy(p, ints, ni);
  p = PutHeader(p + ni, kOctets, 32);
  memcpy(p, ct + 64, 32);
  p = PutHeader(p + 32, kOctets, c2);
  memcpy(p, ct + 96, c2);
  *outlen = need;
  return true;
}

uint8_t *Sm2FromDer(const uint8_t *der, size_t len, size_t *outlen) {
  CtView v;
  if (!Parse(der, len, &v)) return nullptr;
  auto *out = static_cast<uint8_t *>(OPENSSL_malloc(96 + v.c2_len));
  if (out == nullptr) return nullptr;
  memcpy(out, v.x, 32);
  memcpy(out + 32, v.y, 32);
  memcpy(out + 64, v.c3, 32);
  memcpy(out + 96, v.c2, v.c2_len);
  *outlen = 96 + v.c2_len;
  return out;
}

size_t Sm2DerMessageLen(const uint8_t *der, size_t len) {
  CtView v;
  return Parse(der, len, &v) ? v.c2_len : 0;
}

// SEQUENCE { INTEGER r, INTEGER s }: at most 2 + 2 * 35 = 72 bytes, so
// every length fits the short form.
bool RsToDer(const uint8_t rs[64], uint8_t *out, size_t *outlen) {
  uint8_t buf[kMaxDerSig];
  size_t n = 2;
  n += PutInt(rs, buf + n);
  n += PutInt(rs + 32, buf + n);
  buf[0] = kSeq;
  buf[1] = static_cast<uint8_t>(n - 2);
  if (n > *outlen) return false;
  memcpy(out, buf, n);
  *outlen = n;
  return true;
}

bool DerToRs(const uint8_t *der, size_t len, uint8_t rs[64]) {
  if (der == nullptr || len < 8 || len > kMaxDerSig || der[0] != kSeq || der[1] != len - 2) return false;
  size_t at = 2;
  return GetInt(der, len, &at, rs) && GetInt(der, len, &at, rs + 32) && at == len;
}

const uint8_t kSm2ZCurve[128] = {
    // a
    0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFC,
    // b
    0x28, 0xE9, 0xFA, 0x9E, 0x9D, 0x9F, 0x5E, 0x34, 0x4D, 0x5A, 0x9E, 0x4B, 0xCF, 0x65, 0x09, 0xA7,
    0xF3, 0x97, 0x89, 0xF5, 0x15, 0xAB, 0x8F, 0x92, 0xDD, 0xBC, 0xBD, 0x41, 0x4D, 0x94, 0x0E, 0x93,
    // xG
    0x32, 0xC4, 0xAE, 0x2C, 0x1F, 0x19, 0x81, 0x19, 0x5F, 0x99, 0x04, 0x46, 0x6A, 0x39, 0xC9, 0x94,
    0x8F, 0xE3, 0x0B, 0xBF, 0xF2, 0x66, 0x0B, 0xE1, 0x71, 0x5A, 0x45, 0x89, 0x33, 0x4C, 0x74, 0xC7,
    // yG
    0xBC, 0x37, 0x36, 0xA2, 0xF4, 0xF6, 0x77, 0x9C, 0x59, 0xBD, 0xCE, 0xE3, 0x6B, 0x69, 0x21, 0x53,
    0xD0, 0xA9, 0x87, 0x7C, 0xC6, 0x2A, 0x47, 0x40, 0x02, 0xDF, 0x32, 0xE5, 0x21, 0x39, 0xF0, 0xA0};

const Sm2Ops kSm2CcpOps = {qlx_ccp_sm2_akcipher_init,    qlx_ccp_sm2_akcipher_cleanup,
                           qlx_ccp_sm2_akcipher_sign,    qlx_ccp_sm2_akcipher_verify,
                           qlx_ccp_sm2_akcipher_encrypt, qlx_ccp_sm2_akcipher_decrypt};
const Sm2Ops kSm2FrontOps = {qlx_sm2_akcipher_init,   qlx_sm2_akcipher_cleanup, qlx_sm2_akcipher_sign,
                             qlx_sm2_akcipher_verify, qlx_sm2_akcipher_encrypt, qlx_sm2_akcipher_decrypt};
const Sm2Ops kSm2SwOps = {qlx_sw_sm2_akcipher_init,    qlx_sw_sm2_akcipher_cleanup,
                          qlx_sw_sm2_akcipher_sign,    qlx_sw_sm2_akcipher_verify,
                          qlx_sw_sm2_akcipher_encrypt, qlx_sw_sm2_akcipher_decrypt};

}  // namespace qlx::mod
