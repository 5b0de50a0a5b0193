// sdf_key_state.cpp - state, refresh, destruction and clearing of the
// device's internal keys, the key manager's slot usage and the read-back of
// a session key; each change drops what the calling session cached of the
// keys it touched.
#include <openssl/crypto.h>
#include <pthread.h>
#include <time.h>

#include <cstring>

#include "foundation/log.h"
#include "qlx_sdf.h"
#include "qlx_zor.h"
#include "qlx_zor_dev.h"
#include "qlx_zor_keys.h"
#include "sdf/sdf_audit.h"
#include "sdf/sdf_authcode.h"
#include "sdf/sdf_frame.h"
#include "sdf/sdf_key_cache.h"
#include "sdf/sdf_key_handle.h"
#include "sdf/sdf_key_transfer.h"
#include "sdf/sdf_keys.h"
#include "sdf/sdf_records.h"
#include "sdf/sdf_settings.h"
#include "sdf/sdf_sysauth.h"

namespace {

// Asks the firmware to report on, refresh, destroy or clear device keys, then brings the host's
// own copies into line. Refreshing or destroying a single key needs the code that get_key_authcode
// finds for the session, while destroying or clearing the whole store needs a system password,
// which SysAuth turns into an auth block. Cached entries are dropped only after the firmware has
// reported success. A clear goes further and walks the global session list, taking the list lock
// first and then each session's key_lock, to erase the values held in key handles.
constexpr uint32_t kKeyValueMax = 32;
// The key types VQSDF_DestroyAllKey destroys, every index of each, in the
// order their statuses are examined (Aigis keys stay).
constexpr uint32_t kDestroyAllTypes[] = {ZOR_KT_KEK, ZOR_KT_ISK_SM2_SIGN, ZOR_KT_ISK_SM2_ENCRYPT,
                                         ZOR_KT_ISK_RSA_2048_SIGN, ZOR_KT_ISK_RSA_2048_ENCRYPT};
// Sizes the request array, the fill loop, the batch call and the wipe alike, so a type added to
// the table reaches all four.
constexpr uint32_t kDestroyAllCount = sizeof kDestroyAllTypes / sizeof kDestroyAllTypes[0];

// check_keytype_is_valid answers 0 for a valid type, so the sense is turned round here. The
// callers answer SDR_KEYTYPEERR on false.
bool TypeValid(uint32_t type) {
  if (check_keytype_is_valid(type) == 0) return true;
  QLX_LOG(QLX_LOG_ERR, "uiKeyType 0x%x invalid\n", type);
  return false;
}

int SysAuth(const uint8_t *pwd, uint32_t len, zor_auth_info *auth) { return sdf_sys_auth(pwd, len, auth); }

// Sends one batch with a request per table entry. Failure shows at two levels: rc for the batch
// call and status for each request. The first non-zero status in table order is the one returned,
// so if requests 1 and 3 both fail, the caller sees the status of request 1.
int DestroyAll(sdf_session_handle *s, const uint8_t *pwd, uint32_t len) {
  zor_key_destroy_req reqs[kDestroyAllCount];
  struct Wipe {
    zor_key_destroy_req *r;
    // The member is a pointer, so the size is built from the count; sizeof *r would cover only the
    // first of the five requests, and each of them holds a copy of the auth block.
    ~Wipe() { OPENSSL_cleanse(r, sizeof(zor_key_destroy_req) * kDestroyAllCount); }
  } wipe{reqs};
  std::memset(reqs, 0, sizeof reqs);
  if (int rc = SysAuth(pwd, len, &reqs[0].auth); rc != SDR_OK) return rc;
  for (uint32_t i = 0; i < kDestroyAllCount; ++i) {
    reqs[i].key_id = ZOR_KEY_ID(kDestroyAllTypes[i], ZOR_KEY_INDEX_ALL);
    // The password is processed once, into request 0, and copied from there; for i = 0 the
    // assignment changes nothing.
    reqs[i].auth = reqs[0].auth;
  }
  const int rc = zor_key_destroy_batch(reqs, kDestroyAllCount);
  if (rc != 0) {
    sdf_log_batch_failure("zor_key_destroy_batch", rc, reqs[0].status);
    return rc;
  }
  for (const zor_key_destroy_req &r : reqs) {
    if (r.status == 0) continue;
    sdf_log_batch_failure("zor_key_destroy_batch", rc, r.status);
    return r.status;
  }
  sdf_key_cache_drop_all(s);
  return SDR_OK;
}

}  // namespace

// Erases the values but leaves the handles linked in their sessions. Bytes and cache_len change
// together under key_lock, so a reader holding that lock cannot pair an old length with wiped
// bytes.
void sdf_key_handles_wipe_values(void) {
  timespec until;
  // pthread_rwlock_timedrdlock takes an absolute deadline measured on CLOCK_REALTIME, so the
  // relative timeout has to be added to that clock's present time.
  clock_gettime(CLOCK_REALTIME, &until);
  const uint64_t ms = sdf_timeout_ms();
  until.tv_sec += static_cast<time_t>(ms / 1000);
  until.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  // tv_nsec must stay below one second or the lock call rejects the deadline. With ms = 1500 and a
  // clock at 700000000 ns, the sum is 1200000000 ns, which becomes one more second and 200000000
  // ns.
  if (until.tv_nsec >= 1000000000L) {
    until.tv_sec += 1;
    until.tv_nsec -= 1000000000L;
  }
  // A read lock is enough, as the walk leaves the list's links alone and what it changes is
  // guarded by each session's key_lock.
  if (pthread_rwlock_timedrdlock(&global_session_rwlock, &until) != 0) {
    QLX_LOG(QLX_LOG_ERR, "rwlock timeout\n");
    return;
  }
  for (sdf_session_handle *s = session_list; s != nullptr; s = s->list_next) {
    // A return of 1 means the lock is held. Each session gets the full timeout afresh, and after a
    // timeout the loop must skip the unlock, since the lock was not obtained.
    if (mutex_lock_timeout(&s->key_lock, ms) != 1) {
      QLX_LOG(QLX_LOG_ERR, "lock timeout\n");
      continue;
    }
    for (sdf_key_handle *k = s->key_handles; k != nullptr; k = k->next) {
      OPENSSL_cleanse(k->cache, sizeof k->cache);
      k->cache_len = 0;
    }
    mutex_unlock(&s->key_lock);
  }
  pthread_rwlock_unlock(&global_session_rwlock);
}

extern "C" {

// Bit 0 of the firmware's state decides first: when clear, the answer is 0. When set, the answer
// is 2 if the session has an auth code for the key and 1 if not. *pkey_state is written only on
// success.
int VQSDF_GetKeyState(void *hSessionHandle, uint32_t uiKeyIndex, uint32_t uiKeyType, uint32_t *pkey_state) {
  return SDF_FRAME_RUN({
    if (pkey_state == nullptr) {
      QLX_LOG(QLX_LOG_ERR, "pkey_state is NULL\n");
      return SDR_INARGERR;
    }
    if (!TypeValid(uiKeyType)) return SDR_KEYTYPEERR;
    sdf_session_handle *s = nullptr;
    if (int rc = sdf_check_session(hSessionHandle, &s); rc != 0) return rc;
    zor_key_info_req r;
    std::memset(&r, 0, sizeof r);
    r.key_id = ZOR_KEY_ID(uiKeyType, uiKeyIndex);
    const int rc = zor_key_info_get(&r, 1);
    if (rc != 0 || r.status != 0) {
      sdf_log_batch_failure("zor_key_info_get", rc, r.status);
      return sdf_batch_result(rc, r.status);
    }
    if ((r.state & 1) == 0) *pkey_state = 0;
    else *pkey_state = get_key_authcode(hSessionHandle, uiKeyIndex, uiKeyType) != nullptr ? 2 : 1;
    return SDR_OK;
  });
}

int VQSDF_KeyRefresh(void *hSessionHandle, uint32_t uiKeyIndex, uint32_t uiKeyType) {
  return SDF_FRAME_RUN({
    sdf_session_handle *s = nullptr;
    if (int rc = sdf_check_session(hSessionHandle, &s); rc != 0) return rc;
    const uint8_t *code = get_key_authcode(hSessionHandle, uiKeyIndex, uiKeyType);
    if (code == nullptr) {
      QLX_LOG(QLX_LOG_ERR, "uiKeyIndex %d Permission denied\n", static_cast<int>(uiKeyIndex));
      return SDR_PARDENY;
    }
    zor_key_gen_req r;
    std::memset(&r, 0, sizeof r);
    r.key_id = ZOR_KEY_ID(uiKeyType, uiKeyIndex);
    (void)fill_auth_info(&r.auth, code);
    const int rc = zor_key_refresh(&r, 1);
    const int st = r.status;
    OPENSSL_cleanse(&r, sizeof r);
    if (rc != 0 || st != 0) {
      // st was copied out before the request was wiped, because the wipe clears r.status as well.
      sdf_log_batch_failure("zor_key_refresh", rc, st);
      return sdf_batch_result(rc, st);
    }
    // The refreshed key has new material: both of its cached halves go.
    sdf_key_cache_drop_one(s, uiKeyType, uiKeyIndex);
    return SDR_OK;
  });
}

// Works under the code the session already holds, so a session without one gets SDR_PARDENY before
// the firmware is asked. The cache drop and the audit record follow only a successful destroy.
int VQSDF_DestroyInternalKey(void *hSessionHandle, uint32_t uiKeyIndex, uint32_t uiKeyType) {
  return SDF_FRAME_RUN({
    if (!TypeValid(uiKeyType)) return SDR_KEYTYPEERR;
    sdf_session_handle *s = nullptr;
    if (int rc = sdf_check_session(hSessionHandle, &s); rc != 0) return rc;
    const uint8_t *code = get_key_authcode(hSessionHandle, uiKeyIndex, uiKeyType);
    if (code == nullptr) {
      QLX_LOG(QLX_LOG_ERR, "uiKeyIndex Permission denied\n");
      return SDR_PARDENY;
    }
    if (int rc = destroy_zor_key(uiKeyIndex, uiKeyType, code); rc != SDR_OK) {
      QLX_LOG(QLX_LOG_ERR, "destroy_zor_key failed %d\n", rc);
      return rc;
    }
    sdf_key_cache_drop_one(s, uiKeyType, uiKeyIndex);
    SDF_AUDIT(SDF_AUDIT_DESTROY_INTERNAL, uiKeyType, static_cast<int>(uiKeyIndex), sdf_audit_handle(hSessionHandle));
    return SDR_OK;
  });
}

int VQSDF_DestroyAllKey(void *hSessionHandle, uint8_t *pucSysPassword, uint32_t uiSysPwdLength) {
  return SDF_FRAME_RUN({
    // No password is no system authorisation (never the factory default).
    if (pucSysPassword == nullptr) {
      QLX_LOG(QLX_LOG_ERR, "pucSysPassword is null\n");
      return SDR_INARGERR;
    }
    sdf_session_handle *s = nullptr;
    if (int rc = sdf_check_session(hSessionHandle, &s); rc != 0) return rc;
    return DestroyAll(s, pucSysPassword, uiSysPwdLength);
  });
}

// The clear runs only if the password gave an auth block, and that block is wiped on either
// outcome before rc is examined.
int VQSDF_ClearAllKeys(void *hSessionHandle, uint32_t uiFlags, uint8_t *pucSysPassword, uint32_t uiSysPwdLength) {
  return SDF_FRAME_RUN({
    if (pucSysPassword == nullptr) {
      QLX_LOG(QLX_LOG_ERR, "pucSysPassword is null\n");
      return SDR_INARGERR;
    }
    sdf_session_handle *s = nullptr;
    if (int rc = sdf_check_session(hSessionHandle, &s); rc != 0) return rc;
    zor_auth_info auth;
    int rc = SysAuth(pucSysPassword, uiSysPwdLength, &auth);
    if (rc == SDR_OK && (rc = zor_clear_all_keys(&auth, uiFlags)) != 0)
      QLX_LOG(QLX_LOG_ERR, "zor_clear_all_keys failed %s\n", get_zor_rc_str(-rc));
    OPENSSL_cleanse(&auth, sizeof auth);
    if (rc != 0) return rc;
    sdf_key_cache_drop_all(s);
    // The cleared slots' values leave every key handle of the process too:
    // the software paths never use a key the store no longer holds.
    sdf_key_handles_wipe_values();
    return SDR_OK;
  });
}

int VQSDF_GetKeyUsage(void *hSessionHandle, void *pKeyUsage) {
  return SDF_FRAME_RUN({
    sdf_session_handle *s = nullptr;
    if (int rc = sdf_check_session(hSessionHandle, &s); rc != 0) return rc;
    if (int rc = zor_get_key_usage(static_cast<zor_key_usage *>(pKeyUsage)); rc != 0) {
      QLX_LOG(QLX_LOG_ERR, "zor_get_key_usage failed %s\n", get_zor_rc_str(-rc));
      return rc;
    }
    return SDR_OK;
  });
}

// The key goes through a local buffer of kKeyValueMax bytes, so the caller's buffer stays
// untouched until the length has been checked. *puiKeyLength is output only: pucKey must have room
// for the handle's bits / 8 bytes, for example 16 for a 128-bit key.
int VQSDF_ExportKey(void *hSessionHandle, void *hKeyHandle, uint8_t *pucKey, uint32_t *puiKeyLength) {
  return SDF_FRAME_RUN({
    if (pucKey == nullptr) {
      QLX_LOG(QLX_LOG_ERR, "pucKey is NULL\n");
      return SDR_INARGERR;
    }
    if (puiKeyLength == nullptr) {
      QLX_LOG(QLX_LOG_ERR, "puiKeyLength is NULL\n");
      return SDR_INARGERR;
    }
    if (hKeyHandle == nullptr) {
      // This check must come before the read: read_zor_key_by_ecc takes a null handle as a request
      // for the device key named by type and index.
      QLX_LOG(QLX_LOG_ERR, "phKeyHandle is NULL\n");
      return SDR_INARGERR;
    }
    uint8_t key[kKeyValueMax];
    uint32_t len = sizeof key;
    struct Wipe {
      uint8_t *k;
      ~Wipe() { OPENSSL_cleanse(k, kKeyValueMax); }
    } wipe{key};
    if (int rc = read_zor_key_by_ecc(hSessionHandle, hKeyHandle, 0, 0, key, &len); rc != SDR_OK) {
      QLX_LOG(QLX_LOG_ERR, "read hKeyHandle failed %s\n", get_zor_rc_str(-rc));
      return rc;
    }
    // The handle is the session's (read_zor_key_by_ecc found it there).
    const uint32_t want = static_cast<sdf_key_handle *>(hKeyHandle)->bits / 8;
    if (len != want) {
      QLX_LOG(QLX_LOG_ERR, "privkey_length is %d,                                        but expect equal to %d\n",
              static_cast<int>(len), static_cast<int>(want));
      return SDR_KEYERR;
    }
    std::memcpy(pucKey, key, len);
    *puiKeyLength = len;
    return SDR_OK;
  });
}

}  // extern "C"
