// eng_sm2_ct.cpp - SM2 ciphertext forms (see eng_sm2_ct.h).
#include "modules/engine/eng_sm2_ct.h"

#include <string.h>

#include <openssl/asn1.h>
#include <openssl/asn1t.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>

namespace qlx::eng {
namespace {

// Converts SM2 ciphertexts between a flat byte layout and a DER SEQUENCE by way of this record.
// The ASN.1 template ties the record to the SEQUENCE, so OpenSSL allocates, encodes, parses and
// frees it through Item(). Both directions fill a record, take the result from it and free it
// before returning, so no state outlives a call. Sm2DerBound can size the buffer for Sm2ToDer,
// while Sm2FromDer allocates its own.
struct Sm2Ciphertext {
  BIGNUM *c1x;
  BIGNUM *c1y;
  ASN1_OCTET_STRING *c3;
  ASN1_OCTET_STRING *c2;
};

}  // namespace
}  // namespace qlx::eng

using QlxSm2Ciphertext = qlx::eng::Sm2Ciphertext;

// DER output follows the order of these lines, C3 before C2, so reordering them changes the
// encoding.
ASN1_SEQUENCE(QlxSm2Ciphertext) = {
    ASN1_SIMPLE(QlxSm2Ciphertext, c1x, BIGNUM),
    ASN1_SIMPLE(QlxSm2Ciphertext, c1y, BIGNUM),
    ASN1_SIMPLE(QlxSm2Ciphertext, c3, ASN1_OCTET_STRING),
    ASN1_SIMPLE(QlxSm2Ciphertext, c2, ASN1_OCTET_STRING),
} ASN1_SEQUENCE_END(QlxSm2Ciphertext)

namespace qlx::eng {
namespace {

const ASN1_ITEM *Item() { return ASN1_ITEM_rptr(QlxSm2Ciphertext); }

// Bytes of a DER header for |n| content bytes.
size_t Header(size_t n) { return n < 0x80 ? 2 : n < 0x100 ? 3 : n < 0x10000 ? 4 : n < 0x1000000 ? 5 : 6; }

}  // namespace

size_t Sm2DerBound(size_t msg_len) {
  // Each INTEGER may take 33 content bytes, because DER puts a zero byte before a set top bit. For
  // a 16-byte message the body is 70 + 34 + 2 + 16 = 122 and the bound 124.
  const size_t body = 2 * (2 + 33) + (2 + 32) + Header(msg_len) + msg_len;
  return Header(body) + body;
}

bool Sm2ToDer(const uint8_t *ct, size_t len, uint8_t *out, size_t *outlen) {
  if (len < 97) return false;
  auto *v = static_cast<Sm2Ciphertext *>(static_cast<void *>(ASN1_item_new(Item())));
  bool ok = v != nullptr && BN_bin2bn(ct, 32, v->c1x) != nullptr && BN_bin2bn(ct + 32, 32, v->c1y) != nullptr &&
            ASN1_OCTET_STRING_set(v->c3, ct + 64, 32) == 1 &&
            ASN1_OCTET_STRING_set(v->c2, ct + 96, static_cast<int>(len - 96)) == 1;
  // With a null output pointer this pass only measures, so nothing is written before the length is
  // known to fit.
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

uint8_t *Sm2FromDer(const uint8_t *der, size_t len, size_t *outlen) {
  const unsigned char *p = der;
  auto *v = reinterpret_cast<Sm2Ciphertext *>(ASN1_item_d2i(nullptr, &p, static_cast<long>(len), Item()));
  if (v == nullptr) return nullptr;
  uint8_t *out = nullptr;
  const int c2 = ASN1_STRING_length(v->c2);
  // The decoder stops at the end of the SEQUENCE, so comparing p with the end of the input rejects
  // trailing bytes. The width checks ensure that the 32-byte padded writes below fit, which is why
  // their results are ignored.
  if (p == der + len && !BN_is_negative(v->c1x) && !BN_is_negative(v->c1y) && BN_num_bytes(v->c1x) <= 32 &&
      BN_num_bytes(v->c1y) <= 32 && ASN1_STRING_length(v->c3) == 32 && c2 > 0) {
    out = static_cast<uint8_t *>(OPENSSL_malloc(96 + static_cast<size_t>(c2)));
    if (out != nullptr) {
      (void)BN_bn2binpad(v->c1x, out, 32);
      (void)BN_bn2binpad(v->c1y, out + 32, 32);
      memcpy(out + 64, ASN1_STRING_get0_data(v->c3), 32);
      memcpy(out + 96, ASN1_STRING_get0_data(v->c2), static_cast<size_t>(c2));
      *outlen = 96 + static_cast<size_t>(c2);
    }
  }
  ASN1_item_free(reinterpret_cast<ASN1_VALUE *>(v), Item());
  return out;
}

}  // namespace qlx::eng
