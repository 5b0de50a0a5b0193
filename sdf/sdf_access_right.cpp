// Access rights: SDF_GetPrivateKeyAccessRight and its kin give, take back
// and change the session's grants on internal keys.
#include <openssl/crypto.h>

#include <cstring>

#include "foundation/log.h"
#include "qlx_sdf.h"
#include "qlx_zor.h"
#include "qlx_zor_dev.h"
#include "sdf/sdf_audit.h"
#include "sdf/sdf_authcheck.h"
#include "sdf/sdf_authcode.h"
#include "sdf/sdf_frame.h"
#include "sdf/sdf_key_cache.h"
#include "sdf/sdf_keys.h"
#include "sdf/sdf_records.h"
#include "sdf/sdf_settings.h"
#include "sdf/sdf_sysauth.h"

namespace {

// The key types of an index in the order SDF_GetPrivateKeyAccessRight
// visits them.
constexpr uint32_t kTypes[] = {ZOR_KT_KEK, ZOR_KT_ISK_SM2_SIGN, ZOR_KT_ISK_SM2_ENCRYPT, ZOR_KT_ISK_RSA_2048_SIGN,
                               ZOR_KT_ISK_RSA_2048_ENCRYPT, ZOR_KT_ISK_PQC_AIGIS2_SIGN};
// The firmware build from which the key-authorisation check exists for
// every key type of an index.
constexpr uint32_t kLastTrialBuild = 2355;
constexpr int32_t kKeyNotExist = 15;

// A derived code, wiped on every path out.
struct Code {
  uint8_t b[4] = {};
  Code() = default;
  Code(const Code &) = delete;
  Code &operator=(const Code &) = delete;
  ~Code() { OPENSSL_cleanse(b, sizeof b); }
};

sdf_auth_table &Table(sdf_session_handle *s, uint32_t type) { return s->auth[sdf_auth_kind_of(type)]; }

// Stores |code| for (type, index) and then sets the grant; a set grant
// keeps its code unless |replace|.
void Grant(sdf_session_handle *s, uint32_t type, uint32_t index, const uint8_t *code, bool replace) {
  sdf_auth_table &t = Table(s, type);
  if (get_bitmap_status(t.granted, index) && !replace) return;
  std::memcpy(&t.code[index], code, 4);
  set_bitmap_status(t.granted, index, 1);
}

// Clears the grant and wipes its code, and what the session cached under
// it (the plain private key of an SM2 half).
void Revoke(sdf_session_handle *s, uint32_t type, uint32_t index) {
  sdf_auth_table &t = Table(s, type);
  set_bitmap_status(t.granted, index, 0);
  OPENSSL_cleanse(&t.code[index], sizeof t.code[index]);
  if (type == ZOR_KT_ISK_SM2_SIGN || type == ZOR_KT_ISK_SM2_ENCRYPT) sdf_key_cache_drop_one(s, type, index);
}

// Whether SDF_GetPrivateKeyAccessRight covers the KEK.
bool CoversKek() { return sdf_unified_kek_auth_on(); }

// Firmware after the trial builds: the session's grants first; at the
// first type they do not vouch for, the firmware checks the whole index.
// *fresh is set when the firmware vouched for the code on every key.
int CheckIndexFast(sdf_session_handle *s, uint32_t index, const uint8_t *code, bool *fresh) {
  for (uint32_t type : kTypes) {
    if (type == ZOR_KT_KEK && !CoversKek()) continue;
    if (check_authcode_valid_by_type_fast(s, type, index, code) == 0) continue;
    const int rc = check_authcode_valid_slow(s, index, code);
    if (rc != 0) {
      QLX_LOG(QLX_LOG_ERR, "check_authcode_valid_slow failed with 0x%x\n", static_cast<unsigned>(rc));
      return rc;
    }
    *fresh = true;
    return 0;
  }
  return 0;
}

// Trial builds: each present type tried on its own.
int CheckIndexByTrial(sdf_session_handle *s, uint32_t index, const uint8_t *code) {
  uint32_t absent = 0;
  for (uint32_t type : kTypes) {
    const bool skip = (type == ZOR_KT_KEK && !CoversKek()) ||
                      (index == 0 && type != ZOR_KT_ISK_SM2_SIGN && type != ZOR_KT_ISK_SM2_ENCRYPT);
    if (skip) {
      ++absent;
      continue;
    }
    const int rc = check_authcode_valid(s, type, index, code);
    if (rc == static_cast<int>(SDR_KEYNOTEXIST)) {
      ++absent;
      continue;
    }
    if (rc != 0) {
      QLX_LOG(QLX_LOG_ERR, "pucPassword is invalid for type: 0x%x\n", type);
      return rc;
    }
  }
  if (absent == sizeof kTypes / sizeof kTypes[0]) {
    QLX_LOG(QLX_LOG_ERR, "uiKeyIndex: %d does not exist\n", static_cast<int>(index));
    return SDR_KEYNOTEXIST;
  }
  return 0;
}

// One key type on firmware after the trial builds: the grant, else one
// key-authorisation check request.
int CheckOneFast(sdf_session_handle *s, uint32_t type, uint32_t index, const uint8_t *code) {
  if (check_authcode_valid_by_type_fast(s, type, index, code) == 0) return 0;
  zor_key_auth_req r;
  std::memset(&r, 0, sizeof r);
  r.key_id = ZOR_KEY_ID(type, index);
  (void)fill_auth_info(&r.auth, code);
  const int rc = zor_check_keyauth_batch(&r, 1);
  OPENSSL_cleanse(r.auth.code, sizeof r.auth.code);
  if (rc == 0 && r.status == 0) return 0;
  QLX_LOG(QLX_LOG_ERR, "%s failed %d(%s), return_code %d(%s)\n", "zor_check_keyauth", rc, get_zor_rc_str(-rc),
          r.status, get_zor_rc_str(r.status < 0 ? -r.status : r.status));
  return rc != 0 ? rc : -(r.status < 0 ? -r.status : r.status);
}

bool IndexValid(uint32_t index, const char *fmt) {
  if (index <= KEY_INTERNAL_MAX_NUM) return true;
  QLX_LOG(QLX_LOG_ERR, fmt, static_cast<int>(index), KEY_INTERNAL_MAX_NUM);
  return false;
}

constexpr char kIndexMsg[] = "uiKeyIndex %d invalid, KEY_INTERNAL_MAX_NUM %d\n";
constexpr char kIndexMsgVq[] = "uiKeyIndex %d invalid, max index %d\n";

// The result of a key-authorisation change: the call's result, else the
// request's status, as a negated firmware code.
int ChangeResult(int rc, int32_t status) { return rc != 0 ? rc : -(status < 0 ? -status : status); }

int ChangeKey(sdf_session_handle *s, void *h, uint32_t type, uint32_t index, zor_keyauth_change_req *req) {
  (void)s;
  SDF_AUDIT(SDF_AUDIT_VQ_CHANGE_RIGHT, type, static_cast<int>(index), sdf_audit_handle(h));
  const int rc = zor_change_keyauth(req, 1);
  const int32_t st = req->status < 0 ? -req->status : req->status;
  if (rc == 0 && st == 0) return 0;
  if (rc == 0 && st == kKeyNotExist) return SDR_KEYNOTEXIST;
  QLX_LOG(QLX_LOG_ERR, "%s failed %d(%s), return_code %d(%s)\n", "zor_change_keyauth", rc, get_zor_rc_str(-rc),
          req->status, get_zor_rc_str(st));
  return ChangeResult(rc, req->status);
}

int ChangeSystem(zor_keyauth_change_req *req) {
  SDF_AUDIT(SDF_AUDIT_CHANGE_SYS_REQUEST);
  // Both codes are system authorisations: the firmware takes them only
  // with that type word.
  req->old_auth.type = SDF_SYS_AUTH_TYPE;
  req->new_auth.type = SDF_SYS_AUTH_TYPE;
  const int rc = zor_change_sysauth(0, &req->old_auth, &req->new_auth);
  if (rc == 0) {
    SDF_AUDIT(SDF_AUDIT_CHANGE_SYS_OK);
    return 0;
  }
  QLX_LOG(QLX_LOG_ERR, "zor_change_sysauth failed with %d[%s]\n", rc, get_zor_rc_str(rc < 0 ? -rc : rc));
  return rc;
}

// Fills the private-key caches of |index| (both SM2 halves) that do not
// already serve the session's code: a key that exists is read out of the
// firmware under the session's grant. A failure leaves that half empty,
// and so does a key-store change while the key is read out (the value
// read may be the replaced key's): only a value read within one
// generation is cached.
void FillKeyCache(void *h, sdf_session_handle *s, uint32_t index) {
  for (int half : {SDF_PRIKEY_SIGN, SDF_PRIKEY_ENC}) {
    const uint32_t type = half == SDF_PRIKEY_SIGN ? ZOR_KT_ISK_SM2_SIGN : ZOR_KT_ISK_SM2_ENCRYPT;
    const uint8_t *granted = get_key_authcode(h, index, type);
    if (granted == nullptr) continue;
    Code code;
    std::memcpy(code.b, granted, sizeof code.b);
    const uint64_t gen = sdf_key_cache_check(s);
    if (sdf_prikey_cache_serves(s, index, half, code.b)) continue;
    uint32_t state = 0;
    if (VQSDF_GetKeyState(h, index, type, &state) != SDR_OK || state == 0) continue;
    ECCrefPublicKey pub;
    ECCrefPrivateKey priv;
    if (VQSDF_ExportKeyPair_ECC(h, index, type, &pub, &priv) == SDR_OK)
      (void)sdf_prikey_cache_fill_since(s, index, half, &priv, code.b, gen);
    OPENSSL_cleanse(&priv, sizeof priv);
  }
}

int ChangeRight(void *h, uint32_t index, uint32_t type, const uint8_t *old_pwd, uint32_t old_len,
                const uint8_t *new_pwd, uint32_t new_len) {
  if (check_keytype_is_valid(type) != 0) {
    QLX_LOG(QLX_LOG_ERR, "uiKeyType 0x%x invalid\n", type);
    return SDR_INARGERR;
  }
  if (old_pwd == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "pucPassword is NULL\n");
    return SDR_INARGERR;
  }
  if (new_pwd == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "pucNewPassword is NULL\n");
    return SDR_INARGERR;
  }
  if (!IndexValid(index, kIndexMsgVq)) return SDR_INARGERR;
  sdf_session_handle *s = nullptr;
  if (int rc = sdf_check_session(h, &s); rc != 0) return rc;
  Code old_code, new_code;
  if (calculate_authcode_from_password(old_pwd, old_len, old_code.b, index, type) != 0 ||
      calculate_authcode_from_password(new_pwd, new_len, new_code.b, index, type) != 0) {
    QLX_LOG(QLX_LOG_ERR, "calculate_authcode_from_password failed\n");
    return SDR_PRKRERR;
  }
  zor_keyauth_change_req req;
  std::memset(&req, 0, sizeof req);
  req.key_id = ZOR_KEY_ID(type, index);
  (void)fill_auth_info(&req.old_auth, old_code.b);
  (void)fill_auth_info(&req.new_auth, new_code.b);
  const int rc = index != 0 ? ChangeKey(s, h, type, index, &req) : ChangeSystem(&req);
  OPENSSL_cleanse(&req, sizeof req);
  return rc;
}

}  // namespace

extern "C" {

int SDF_GetPrivateKeyAccessRight(void *hSessionHandle, uint32_t uiKeyIndex, uint8_t *pucPassword,
                                 uint32_t uiPwdLength) {
  return SDF_FRAME_RUN({
    if (!IndexValid(uiKeyIndex, kIndexMsg)) return SDR_INARGERR;
    if (pucPassword == nullptr) {
      QLX_LOG(QLX_LOG_ERR, "pucPassword is null\n");
      return SDR_INARGERR;
    }
    if (uiPwdLength < 8) {
      QLX_LOG(QLX_LOG_ERR, "uiPwdLength %d is invalid\n", static_cast<int>(uiPwdLength));
      return SDR_INARGERR;
    }
    sdf_session_handle *s = nullptr;
    if (int rc = sdf_check_session(hSessionHandle, &s); rc != 0) return rc;
    SDF_AUDIT(SDF_AUDIT_GET_RIGHT, static_cast<int>(uiKeyIndex), sdf_audit_handle(hSessionHandle));
    Code code;
    if (calculate_authcode_from_password(pucPassword, uiPwdLength, code.b, uiKeyIndex, ZOR_KT_ISK_SM2_SIGN) != 0) {
      QLX_LOG(QLX_LOG_ERR, "calculate_authcode_from_password failed\n");
      return SDR_PRKRERR;
    }
    // A code the firmware has just vouched for on every key of the index
    // replaces older grants, whose codes the keys no longer take.
    bool fresh = false;
    const int rc = sdf_fw_version() > kLastTrialBuild ? CheckIndexFast(s, uiKeyIndex, code.b, &fresh)
                                                      : CheckIndexByTrial(s, uiKeyIndex, code.b);
    if (rc != 0) return rc;
    for (uint32_t type : kTypes) {
      if (type == ZOR_KT_KEK && !CoversKek()) continue;
      Grant(s, type, uiKeyIndex, code.b, fresh);
    }
    // The cache takes the session's key_lock itself, never across a
    // firmware call.
    if (sdf_key_cache_on() && uiKeyIndex != 0) FillKeyCache(hSessionHandle, s, uiKeyIndex);
    return 0;
  });
}

int SDF_ReleasePrivateKeyAccessRight(void *hSessionHandle, uint32_t uiKeyIndex) {
  return SDF_FRAME_RUN({
    sdf_session_handle *s = nullptr;
    if (int rc = sdf_check_session(hSessionHandle, &s); rc != 0) return rc;
    if (!IndexValid(uiKeyIndex, kIndexMsg)) return SDR_INARGERR;
    SDF_AUDIT(SDF_AUDIT_RELEASE_RIGHT, static_cast<int>(uiKeyIndex), sdf_audit_handle(hSessionHandle));
    for (uint32_t type : kTypes) {
      if (type == ZOR_KT_KEK && !CoversKek()) continue;
      Revoke(s, type, uiKeyIndex);
    }
    return 0;
  });
}

int VQSDF_GetPrivateKeyAccessRight(void *hSessionHandle, uint32_t uiKeyIndex, uint32_t uiKeyType,
                                   uint8_t *pucPassword, uint32_t uiPwdLength) {
  return SDF_FRAME_RUN({
    if (!IndexValid(uiKeyIndex, kIndexMsgVq)) return SDR_INARGERR;
    if (check_keytype_is_valid(uiKeyType) != 0) {
      QLX_LOG(QLX_LOG_ERR, "uiKeyType 0x%x invalid\n", uiKeyType);
      return SDR_KEYTYPEERR;
    }
    if (pucPassword == nullptr) {
      QLX_LOG(QLX_LOG_ERR, "pucPassword is NULL\n");
      return SDR_INARGERR;
    }
    sdf_session_handle *s = nullptr;
    if (int rc = sdf_check_session(hSessionHandle, &s); rc != 0) return rc;
    SDF_AUDIT(SDF_AUDIT_VQ_GET_RIGHT, uiKeyType, static_cast<int>(uiKeyIndex), sdf_audit_handle(hSessionHandle));
    Code code;
    if (calculate_authcode_from_password(pucPassword, uiPwdLength, code.b, uiKeyIndex, uiKeyType) != 0) {
      QLX_LOG(QLX_LOG_ERR, "calculate_authcode_from_password failed\n");
      return SDR_PRKRERR;
    }
    int rc = 0;
    if (sdf_fw_version() > kLastTrialBuild) {
      rc = CheckOneFast(s, uiKeyType, uiKeyIndex, code.b);
    } else if ((rc = check_authcode_valid(s, uiKeyType, uiKeyIndex, code.b)) != 0) {
      QLX_LOG(QLX_LOG_ERR, "check_authcode_valid failed with 0x%x, type 0x%x, index %d\n",
              static_cast<unsigned>(rc), uiKeyType, static_cast<int>(uiKeyIndex));
    }
    if (rc != 0) return rc;
    Grant(s, uiKeyType, uiKeyIndex, code.b, false);
    return 0;
  });
}

int VQSDF_ReleasePrivateKeyAccessRight(void *hSessionHandle, uint32_t uiKeyIndex, uint32_t uiKeyType) {
  return SDF_FRAME_RUN({
    if (!IndexValid(uiKeyIndex, kIndexMsgVq)) return SDR_INARGERR;
    sdf_session_handle *s = nullptr;
    if (int rc = sdf_check_session(hSessionHandle, &s); rc != 0) return rc;
    SDF_AUDIT(SDF_AUDIT_VQ_RELEASE_RIGHT, uiKeyType, static_cast<int>(uiKeyIndex),
              sdf_audit_handle(hSessionHandle));
    if (check_keytype_is_valid(uiKeyType) != 0) {
      QLX_LOG(QLX_LOG_ERR, "uiKeyType 0x%x invalid\n", uiKeyType);
      return SDR_KEYTYPEERR;
    }
    Revoke(s, uiKeyType, uiKeyIndex);
    return 0;
  });
}

int VQSDF_GetKEKAccessRight(void *hSessionHandle, uint32_t uiKEKIndex, uint8_t *pucPassword, uint32_t uiPwdLength) {
  return SDF_FRAME_RUN({
    if (CoversKek()) {
      QLX_LOG(QLX_LOG_ERR,
              "Unified_KEK_Auth mode requires using the SDF_GetPrivateKeyAccessRight interface instead of this "
              "interface\n");
      return SDR_NOTSUPPORT;
    }
    return VQSDF_GetPrivateKeyAccessRight(hSessionHandle, uiKEKIndex, ZOR_KT_KEK, pucPassword, uiPwdLength);
  });
}

int VQSDF_ReleaseKEKAccessRight(void *hSessionHandle, uint32_t uiKEKIndex) {
  return SDF_FRAME_RUN({
    if (CoversKek()) {
      QLX_LOG(QLX_LOG_ERR,
              "Unified_KEK_Auth mode requires using the SDF_ReleasePrivateKeyAccessRight interface instead of this "
              "interface\n");
      return SDR_NOTSUPPORT;
    }
    return VQSDF_ReleasePrivateKeyAccessRight(hSessionHandle, uiKEKIndex, ZOR_KT_KEK);
  });
}

int VQSDF_ChangePrivateKeyAccessRight(void *hSessionHandle, uint32_t uiKeyIndex, uint32_t uiKeyType,
                                      uint8_t *pucPassword, uint32_t uiPwdLength, uint8_t *pucNewPassword,
                                      uint32_t uiNewPwdLength) {
  return SDF_FRAME_RUN({
    const int rc = ChangeRight(hSessionHandle, uiKeyIndex, uiKeyType, pucPassword, uiPwdLength, pucNewPassword,
                               uiNewPwdLength);
    if (rc != 0) SDF_AUDIT(uiKeyIndex != 0 ? SDF_AUDIT_VQ_CHANGE_RIGHT_FAILED : SDF_AUDIT_CHANGE_SYS_FAILED);
    return rc;
  });
}

}  // extern "C"
