// eng_ec_key.cpp - key bytes and signature forms of the public-key methods
// (see eng_ec_key.h).
#include "modules/engine/eng_ec_key.h"

#include <string.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/objects.h>
#include <openssl/params.h>

#include "modules/common/sm2_forms.h"
#include "modules/engine/eng_log.h"
#include "modules/engine/internal.h"

namespace qlx::eng {

namespace {

// The legacy form: the EC_KEY inside the EVP_PKEY.
bool LegacyBytes(const EC_KEY *key, int nid, uint8_t xy[64], uint8_t d[32]) {
  const EC_GROUP *g = key != nullptr ? EC_KEY_get0_group(key) : nullptr;
  if (g == nullptr || EC_GROUP_get_curve_name(g) != nid) return false;
  const EC_POINT *pt = EC_KEY_get0_public_key(key);
  uint8_t buf[65];
  if (pt == nullptr || EC_POINT_point2oct(g, pt, POINT_CONVERSION_UNCOMPRESSED, buf, sizeof buf, nullptr) != sizeof buf)
    return false;
  if (d != nullptr) {
    const BIGNUM *bn = EC_KEY_get0_private_key(key);
    if (bn == nullptr || BN_bn2binpad(bn, d, 32) != 32) return false;
  }
  memcpy(xy, buf + 1, 64);
  return true;
}

// One number of a provider key (native byte order in the parameter) as
// 32 big-endian bytes; |secret| keeps the number in secure memory.
bool ParamBytes(const OSSL_PARAM *p, bool secret, uint8_t out[32]) {
  if (p->return_size == 0 || p->return_size > p->data_size) return false;
  BIGNUM *bn = secret ? BN_secure_new() : BN_new();
  const bool ok = bn != nullptr &&
                  BN_native2bn(static_cast<const unsigned char *>(p->data), static_cast<int>(p->return_size), bn) !=
                      nullptr &&
                  BN_bn2binpad(bn, out, 32) == 32;
  BN_clear_free(bn);
  return ok;
}

bool CurveIs(const char *name, int nid) {
  return OBJ_sn2nid(name) == nid || OBJ_ln2nid(name) == nid || EC_curve_nist2nid(name) == nid;
}

// The provider form: the key's parameters through its key manager.
bool ProviderBytes(const EVP_PKEY *pkey, int nid, uint8_t xy[64], uint8_t d[32]) {
  char group[64] = {};
  // Room for a number a little wider than 32 bytes, refused below.
  uint8_t x[48] = {}, y[48] = {}, priv[48] = {};
  OSSL_PARAM ps[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group),
                     OSSL_PARAM_construct_BN(OSSL_PKEY_PARAM_EC_PUB_X, x, sizeof x),
                     OSSL_PARAM_construct_BN(OSSL_PKEY_PARAM_EC_PUB_Y, y, sizeof y),
                     OSSL_PARAM_construct_BN(OSSL_PKEY_PARAM_PRIV_KEY, priv, sizeof priv), OSSL_PARAM_construct_end()};
  if (d == nullptr) ps[3] = OSSL_PARAM_construct_end();
  bool ok = EVP_PKEY_get_params(pkey, ps) == 1 && OSSL_PARAM_modified(&ps[0]) && CurveIs(group, nid) &&
            OSSL_PARAM_modified(&ps[1]) && OSSL_PARAM_modified(&ps[2]) && ParamBytes(&ps[1], false, xy) &&
            ParamBytes(&ps[2], false, xy + 32);
  if (ok && d != nullptr) ok = OSSL_PARAM_modified(&ps[3]) && ParamBytes(&ps[3], true, d);
  OPENSSL_cleanse(priv, sizeof priv);
  if (!ok && d != nullptr) OPENSSL_cleanse(d, 32);
  return ok;
}

}  // namespace

bool CtxKeyBytes(EVP_PKEY_CTX *ctx, int nid, uint8_t xy[64], uint8_t d[32]) {
  const EVP_PKEY *pkey = EVP_PKEY_CTX_get0_pkey(ctx);
  if (pkey == nullptr) return false;
  // A key with an EC_KEY inside (the engine's own, or one assigned) is
  // read there; asking a provider key for its EC_KEY fails for SM2 keys,
  // which OpenSSL 3.0 does not type as EC.
  const bool ok = EVP_PKEY_get_base_id(pkey) == EVP_PKEY_EC ? LegacyBytes(EVP_PKEY_get0_EC_KEY(pkey), nid, xy, d)
                                                            : ProviderBytes(pkey, nid, xy, d);
  if (!ok && d != nullptr) OPENSSL_cleanse(d, 32);
  return ok;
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
