// sym_kek_wrap.cpp - VQSDF_EncryptECCKeyPairWithKEK: a caller's SM2
// private key wrapped by a device KEK (SM4-ECB of d and one block of
// sixteen 0x10 bytes), through the direct entry: d never enters memory
// other processes can read.
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <cstring>

#include "foundation/log.h"
#include "qlx_zor.h"
#include "sdf/sdf_audit.h"
#include "sdf/sdf_frame.h"
#include "sdf/sym/sym_internal.h"

namespace {

constexpr uint32_t kWrapped = 48;

// 1 < d < n on the SM2 curve and d·G computable; d from the last 32 bytes
// of the record. OpenSSL objects freed (d's copies cleared) on every path.
bool is_valid_sm2_private_key(const ECCrefPrivateKey *key) {
  EC_GROUP *group = EC_GROUP_new_by_curve_name(NID_sm2);
  EC_KEY *ec = EC_KEY_new();
  BIGNUM *d = BN_secure_new();
  EC_POINT *pub = nullptr;
  bool ok = false;
  if (group != nullptr && ec != nullptr && d != nullptr && BN_bin2bn(key->K + 32, 32, d) != nullptr &&
      EC_KEY_set_group(ec, group) == 1 && EC_KEY_set_private_key(ec, d) == 1) {
    if (BN_cmp(d, BN_value_one()) > 0 && BN_cmp(d, EC_GROUP_get0_order(group)) < 0) {
      pub = EC_POINT_new(group);
      if (pub == nullptr) QLX_LOG(QLX_LOG_ERR, "EC_POINT_new failed\n");
      ok = pub != nullptr && EC_POINT_mul(group, pub, d, nullptr, nullptr, nullptr) == 1 &&
           EC_KEY_set_public_key(ec, pub) == 1;
    }
  } else {
    QLX_LOG(QLX_LOG_ERR, "error: failed to set private key");
  }
  EC_POINT_free(pub);
  BN_clear_free(d);
  EC_KEY_free(ec);
  EC_GROUP_free(group);
  return ok;
}

// The temporary KEK handle is destroyed on every path once it exists.
int WrapWithKek(void *h, const ECCrefPrivateKey *key, uint32_t index, uint8_t *out, uint32_t *out_len) {
  void *kek = nullptr;
  const int got = VQSDF_GetKEKHandle(h, index, &kek);
  if (got != SDR_OK || kek == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "VQSDF_GetKEKHandle failed\n");
    if (kek != nullptr) (void)SDF_DestroyKey(h, kek);
    return got != SDR_OK ? got : SDR_KEYNOTEXIST;
  }
  uint8_t in[kWrapped];
  std::memcpy(in, key->K + 32, 32);
  std::memset(in + 32, 0x10, 16);
  uint8_t wrapped[kWrapped];
  uint32_t len = 0;
  const int rc = sdf_sym_crypt_direct(h, kek, SGD_SM4_ECB, nullptr, in, kWrapped, wrapped, &len, 0);
  OPENSSL_cleanse(in, sizeof in);
  if (SDF_DestroyKey(h, kek) != SDR_OK) QLX_LOG(QLX_LOG_ERR, "SDF_DestroyKey failed\n");
  if (rc != 0) return rc;
  std::memcpy(out, wrapped, kWrapped);
  *out_len = len;
  return 0;
}

}  // namespace

extern "C" int VQSDF_EncryptECCKeyPairWithKEK(void *hSessionHandle, void *, ECCrefPrivateKey *pucPrivateKey,
                                              uint32_t uiKEKIndex, uint8_t *pucKey, uint32_t *puiKeyLen) {
  return SDF_FRAME_RUN({
    if (pucPrivateKey == nullptr) {
      QLX_LOG(QLX_LOG_ERR, "pucPrivateKey is null\n");
      return SDR_INARGERR;
    }
    if (pucKey == nullptr) {
      QLX_LOG(QLX_LOG_ERR, "pucKey is null\n");
      return SDR_OUTARGERR;
    }
    if (puiKeyLen == nullptr) {
      QLX_LOG(QLX_LOG_ERR, "puiKeyLen is null\n");
      return SDR_OUTARGERR;
    }
    sdf_session_handle *s = nullptr;
    if (int rc = sdf_check_session(hSessionHandle, &s); rc != 0) return rc;
    if (!is_valid_sm2_private_key(pucPrivateKey)) {
      QLX_LOG(QLX_LOG_ERR, "pucPrivateKey is invalid\n");
      return SDR_INARGERR;
    }
    SDF_AUDIT(SDF_AUDIT_ENC_PAIR_KEK, static_cast<int>(uiKEKIndex), sdf_audit_handle(hSessionHandle));
    if (get_key_authcode(s, uiKEKIndex, ZOR_KT_KEK) == nullptr) {
      QLX_LOG(QLX_LOG_ERR, "uiEncKeyIndex %d type %x Permission denied\n", static_cast<int>(uiKEKIndex),
              static_cast<unsigned>(ZOR_KT_KEK));
      return SDR_PARDENY;
    }
    return WrapWithKek(hSessionHandle, pucPrivateKey, uiKEKIndex, pucKey, puiKeyLen);
  });
}
