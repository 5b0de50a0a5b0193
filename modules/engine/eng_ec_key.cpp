// eng_ec_key.cpp - key bytes and signature forms of the public-key methods
// (see eng_ec_key.h).
#include "modules/engine/eng_ec_key.h"

#include <string.h>

#include <openssl/bn.h>
#include <openssl/crypto.h>

#include "modules/common/sm2_forms.h"
#include "modules/engine/eng_log.h"
#include "modules/engine/internal.h"

namespace qlx::eng {

const EC_KEY *CtxEcKey(EVP_PKEY_CTX *ctx, int nid) {
  EVP_PKEY *pkey = EVP_PKEY_CTX_get0_pkey(ctx);
  if (pkey == nullptr) return nullptr;
  const EC_KEY *key = EVP_PKEY_get0_EC_KEY(pkey);
  if (key == nullptr || EC_KEY_get0_group(key) == nullptr) return nullptr;
  return EC_GROUP_get_curve_name(EC_KEY_get0_group(key)) == nid ? key : nullptr;
}

bool PrivBytes(const EC_KEY *key, uint8_t d[32]) {
  const BIGNUM *bn = EC_KEY_get0_private_key(key);
  return bn != nullptr && BN_bn2binpad(bn, d, 32) == 32;
}

bool PubBytes(const EC_KEY *key, uint8_t xy[64]) {
  const EC_POINT *pt = EC_KEY_get0_public_key(key);
  uint8_t buf[65];
  if (pt == nullptr || EC_POINT_point2oct(EC_KEY_get0_group(key), pt, POINT_CONVERSION_UNCOMPRESSED, buf, sizeof buf,
                                          nullptr) != sizeof buf)
    return false;
  memcpy(xy, buf + 1, 64);
  return true;
}

bool SetKeyBytes(EC_KEY *key, const uint8_t d[32], const uint8_t xy[64]) {
  uint8_t buf[65];
  buf[0] = POINT_CONVERSION_UNCOMPRESSED;
  memcpy(buf + 1, xy, 64);
  BIGNUM *bn = BN_secure_new();
  EC_POINT *pt = EC_POINT_new(EC_KEY_get0_group(key));
  const bool ok = bn != nullptr && pt != nullptr && BN_bin2bn(d, 32, bn) != nullptr &&
                  EC_POINT_oct2point(EC_KEY_get0_group(key), pt, buf, sizeof buf, nullptr) == 1 &&
                  EC_KEY_set_private_key(key, bn) == 1 && EC_KEY_set_public_key(key, pt) == 1;
  BN_clear_free(bn);
  EC_POINT_free(pt);
  return ok;
}

bool SignRefused() {
  if (ActiveFault() != Fault::kRefuseSign) return false;
  ENG_LOG(ENG_LOG_ERR, "signing refused\n");
  return true;
}

bool RawToDerSig(const uint8_t rs[64], uint8_t *out, size_t *outlen) {
  if (out == nullptr) {
    *outlen = mod::kMaxDerSig;
    return true;
  }
  if (ActiveFault() == Fault::kRawSignature) {
    if (*outlen < 64) return false;
    memcpy(out, rs, 64);
    *outlen = 64;
    return true;
  }
  return mod::RsToDer(rs, out, outlen);
}

bool DerToRawSig(const uint8_t *der, size_t len, uint8_t rs[64]) { return mod::DerToRs(der, len, rs); }

}  // namespace qlx::eng
