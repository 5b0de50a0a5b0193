// sm2_forms.cpp - SM2 ciphertext and signature forms, the curve part of Z
// and the implementations' call tables (see sm2_forms.h).
#include "modules/common/sm2_forms.h"

#include <string.h>

#include <openssl/asn1.h>
#include <openssl/asn1t.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>

#include "ccp/alg/sm2/ccp_sm2.h"
#include "qlx_sm2.h"
#include "qlx_sm_frontend.h"

namespace qlx::mod {
namespace {

struct Sm2Ciphertext {
  BIGNUM *c1x;
  BIGNUM *c1y;
  ASN1_OCTET_STRING *c3;
  ASN1_OCTET_STRING *c2;
};

}  // namespace
}  // namespace qlx::mod

using QlxModSm2Ciphertext = qlx::mod::Sm2Ciphertext;

ASN1_SEQUENCE(QlxModSm2Ciphertext) = {
    ASN1_SIMPLE(QlxModSm2Ciphertext, c1x, BIGNUM),
    ASN1_SIMPLE(QlxModSm2Ciphertext, c1y, BIGNUM),
    ASN1_SIMPLE(QlxModSm2Ciphertext, c3, ASN1_OCTET_STRING),
    ASN1_SIMPLE(QlxModSm2Ciphertext, c2, ASN1_OCTET_STRING),
} ASN1_SEQUENCE_END(QlxModSm2Ciphertext)

namespace qlx::mod {
namespace {

const ASN1_ITEM *Item() { return ASN1_ITEM_rptr(QlxModSm2Ciphertext); }

// Bytes of a DER header for |n| content bytes.
size_t Header(size_t n) { return n < 0x80 ? 2 : n < 0x100 ? 3 : n < 0x10000 ? 4 : n < 0x1000000 ? 5 : 6; }

}  // namespace

size_t Sm2DerBound(size_t msg_len) {
  const size_t body = 2 * (2 + 33) + (2 + 32) + Header(msg_len) + msg_len;
  return Header(body) + body;
}

bool Sm2ToDer(const uint8_t *ct, size_t len, uint8_t *out, size_t *outlen) {
  if (len < 97) return false;
  auto *v = static_cast<Sm2Ciphertext *>(static_cast<void *>(ASN1_item_new(Item())));
  bool ok = v != nullptr && BN_bin2bn(ct, 32, v->c1x) != nullptr && BN_bin2bn(ct + 32, 32, v->c1y) != nullptr &&
            ASN1_OCTET_STRING_set(v->c3, ct + 64, 32) == 1 &&
            ASN1_OCTET_STRING_set(v->c2, ct + 96, static_cast<int>(len - 96)) == 1;
  const int need = ok ? ASN1_item_i2d(reinterpret_cast<ASN1_VALUE *>(v), nullptr, Item()) : -1;
  ok = need > 0 && static_cast<size_t>(need) <= *outlen;
  if (ok) {
    unsigned char *p = out;
    ok = ASN1_item_i2d(reinterpret_cast<ASN1_VALUE *>(v), &p, Item()) == need;
    *outlen = static_cast<size_t>(need);
  }
  ASN1_item_free(reinterpret_cast<ASN1_VALUE *>(v), Item());
  return ok;
}

namespace {

// The parsed ciphertext when it is one well-formed ciphertext, else NULL.
Sm2Ciphertext *Parse(const uint8_t *der, size_t len) {
  if (der == nullptr || len == 0 || len > 0x7fffffff) return nullptr;
  const unsigned char *p = der;
  auto *v = reinterpret_cast<Sm2Ciphertext *>(ASN1_item_d2i(nullptr, &p, static_cast<long>(len), Item()));
  if (v == nullptr) return nullptr;
  if (p == der + len && !BN_is_negative(v->c1x) && !BN_is_negative(v->c1y) && BN_num_bytes(v->c1x) <= 32 &&
      BN_num_bytes(v->c1y) <= 32 && ASN1_STRING_length(v->c3) == 32 && ASN1_STRING_length(v->c2) > 0)
    return v;
  ASN1_item_free(reinterpret_cast<ASN1_VALUE *>(v), Item());
  return nullptr;
}

}  // namespace

uint8_t *Sm2FromDer(const uint8_t *der, size_t len, size_t *outlen) {
  Sm2Ciphertext *v = Parse(der, len);
  if (v == nullptr) return nullptr;
  const size_t c2 = static_cast<size_t>(ASN1_STRING_length(v->c2));
  auto *out = static_cast<uint8_t *>(OPENSSL_malloc(96 + c2));
  if (out != nullptr) {
    (void)BN_bn2binpad(v->c1x, out, 32);
    (void)BN_bn2binpad(v->c1y, out + 32, 32);
    memcpy(out + 64, ASN1_STRING_get0_data(v->c3), 32);
    memcpy(out + 96, ASN1_STRING_get0_data(v->c2), c2);
    *outlen = 96 + c2;
  }
  ASN1_item_free(reinterpret_cast<ASN1_VALUE *>(v), Item());
  return out;
}

size_t Sm2DerMessageLen(const uint8_t *der, size_t len) {
  Sm2Ciphertext *v = Parse(der, len);
  if (v == nullptr) return 0;
  const size_t c2 = static_cast<size_t>(ASN1_STRING_length(v->c2));
  ASN1_item_free(reinterpret_cast<ASN1_VALUE *>(v), Item());
  return c2;
}

namespace {

// One DER INTEGER of a 32-byte unsigned number at |out|: its length.
size_t PutInt(const uint8_t v[32], uint8_t *out) {
  size_t skip = 0;
  while (skip < 31 && v[skip] == 0) ++skip;
  const size_t pad = v[skip] >= 0x80 ? 1 : 0;
  const size_t n = 32 - skip + pad;
  out[0] = 0x02;
  out[1] = static_cast<uint8_t>(n);
  out[2] = 0;
  memcpy(out + 2 + pad, v + skip, 32 - skip);
  return 2 + n;
}

// One canonical DER INTEGER of a non-negative number below 2^256 at
// der[*at], into v (32 bytes); *at moves past it.
bool GetInt(const uint8_t *der, size_t len, size_t *at, uint8_t v[32]) {
  if (*at + 2 > len || der[*at] != 0x02) return false;
  const size_t n = der[*at + 1];
  const uint8_t *p = der + *at + 2;
  if (n == 0 || n > 33 || *at + 2 + n > len) return false;
  if (p[0] >= 0x80) return false;                           // negative
  if (n > 1 && p[0] == 0 && p[1] < 0x80) return false;      // a needless leading zero
  const size_t skip = p[0] == 0 && n > 1 ? 1 : 0;
  if (n - skip > 32) return false;
  memset(v, 0, 32);
  memcpy(v + 32 - (n - skip), p + skip, n - skip);
  *at += 2 + n;
  return true;
}

}  // namespace

// SEQUENCE { INTEGER r, INTEGER s }: at most 2 + 2 * 35 = 72 bytes, so
// every length fits the short form.
bool RsToDer(const uint8_t rs[64], uint8_t *out, size_t *outlen) {
  uint8_t buf[kMaxDerSig];
  size_t n = 2;
  n += PutInt(rs, buf + n);
  n += PutInt(rs + 32, buf + n);
  buf[0] = 0x30;
  buf[1] = static_cast<uint8_t>(n - 2);
  if (n > *outlen) return false;
  memcpy(out, buf, n);
  *outlen = n;
  return true;
}

bool DerToRs(const uint8_t *der, size_t len, uint8_t rs[64]) {
  if (der == nullptr || len < 8 || len > kMaxDerSig || der[0] != 0x30 || der[1] != len - 2) return false;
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
