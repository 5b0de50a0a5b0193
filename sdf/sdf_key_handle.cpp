// sdf_key_handle.cpp - key-handle records: creation, the ownership lookup,
// destruction of their slots and of the record.
#include "sdf/sdf_key_handle.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

#include "foundation/log.h"
#include "qlx_zor.h"
#include "qlx_zor_keys.h"
#include "sdf/sdf_audit.h"
#include "sdf/sdf_frame.h"
#include "sdf/sdf_key_transfer.h"
#include "sdf/sdf_settings.h"
#include "sdf/sdf_slot_ledger.h"

namespace {

constexpr int32_t kKeyNotExist = 15;  // the firmware's "no key in that slot"

// The type byte of a firmware key id.
uint32_t TypeOf(uint32_t id) { return id >> 24; }

bool LockKeys(sdf_session_handle *s) { return mutex_lock_timeout(&s->key_lock, sdf_timeout_ms()) == 1; }
void UnlockKeys(sdf_session_handle *s) { mutex_unlock(&s->key_lock); }

// Whether |key| is on |s|'s list; the caller holds key_lock. Only list
// members are compared, so |key| is never read.
bool Listed(const sdf_session_handle *s, const void *key) {
  for (const sdf_key_handle *k = s->key_handles; k != nullptr; k = k->next)
    if (k == key) return true;
  return false;
}

void FreeRecord(sdf_key_handle *k) {
  OPENSSL_cleanse(k->cache, sizeof k->cache);
  OPENSSL_cleanse(k->auth_code, sizeof k->auth_code);
  std::free(k);
}

// A slot status that leaves the slot gone: destroyed now, or already
// (cleared, reset, destroyed by an earlier request whose answer was lost).
bool SlotGone(int32_t status) { return status == 0 || status == kKeyNotExist; }

// Destroys the slots |k| still holds in one batch; ids whose slots are
// gone leave the handle. 0 when no slot is left, else the result of the
// first slot that stayed (logged).
int DestroySlots(sdf_key_handle *k) {
  zor_key_destroy_req reqs[2];
  uint32_t *ids[2];
  uint32_t n = 0;
  std::memset(reqs, 0, sizeof reqs);
  const bool twin = k->bits == 128 && k->sm4_key_id != 0;
  if (k->key_id != 0) ids[n++] = &k->key_id;
  if (twin) ids[n++] = &k->sm4_key_id;
  if (n == 0) return 0;
  for (uint32_t i = 0; i < n; ++i) {
    reqs[i].key_id = *ids[i];
    (void)fill_auth_info(&reqs[i].auth, k->auth_code);
    sdf_slot_forget(*ids[i]);  // never noted while its destruction may be under way
  }
  const int rc = zor_key_destroy_batch(reqs, n);
  int result = 0;
  if (rc != 0) {
    sdf_log_batch_failure("zor_key_destroy_batch", rc, reqs[0].status);
    result = rc;
  } else {
    for (uint32_t i = 0; i < n; ++i) {
      if (SlotGone(reqs[i].status)) {
        *ids[i] = 0;
      } else if (result == 0) {
        sdf_log_batch_failure("zor_key_destroy_batch", 0, reqs[i].status);
        result = reqs[i].status;
      }
    }
  }
  OPENSSL_cleanse(reqs, sizeof reqs);
  for (uint32_t i = 0; i < n; ++i) sdf_slot_note(*ids[i], k->auth_code);  // the slots that stayed
  return result;
}

// With key_cache on a handle keeps its key's value for the software
// paths; a value of another length than the handle states is not kept.
void SaveValue(sdf_key_handle *k) {
  uint32_t len = sizeof k->cache;
  if (sdf_read_key_value(k->key_id, k->auth_code, k->cache, &len) == SDR_OK && len == k->bits / 8) {
    k->cache_len = len;
    return;
  }
  OPENSSL_cleanse(k->cache, sizeof k->cache);
  QLX_LOG(QLX_LOG_WARNING, "save the key fail\n");
}

}  // namespace

void sdf_log_batch_failure(const char *fn, int rc, int status) {
  const int a = rc < 0 ? -rc : rc, b = status < 0 ? -status : status;
  QLX_LOG(QLX_LOG_ERR, "%s failed %d(%s), return_code %d(%s)\n", fn, rc, get_zor_rc_str(a), status,
          get_zor_rc_str(b));
}

extern "C" sdf_key_handle *new_KeyHandle(void *session, uint32_t key_id, uint32_t sm4_key_id, int32_t bits,
                                         const uint8_t *code, int32_t code_len) {
  if (key_id < SDF_KEY_ID_MIN) {
    QLX_LOG(QLX_LOG_ERR, "session handle1 0x%x invalid\n", key_id);
    return nullptr;
  }
  if (sm4_key_id != 0 && sm4_key_id < SDF_KEY_ID_MIN) {
    QLX_LOG(QLX_LOG_ERR, "session handle2 0x%x invalid\n", sm4_key_id);
    return nullptr;
  }
  // An exported helper: the session is found in the registry before it is
  // read.
  sdf_session_handle *s = sdf_session_lookup(session);
  if (s == nullptr || code == nullptr || code_len < 0 || code_len > 4) {
    QLX_LOG(QLX_LOG_ERR, "invalid argument\n");
    return nullptr;
  }
  auto *k = static_cast<sdf_key_handle *>(std::calloc(1, sizeof(sdf_key_handle)));
  if (k == nullptr) return nullptr;
  std::memcpy(k->auth_code, code, static_cast<size_t>(code_len));
  k->bits = static_cast<uint32_t>(bits);
  k->key_id = key_id;
  k->sm4_key_id = sm4_key_id;
  k->owner = s;
  k->is_kek = TypeOf(key_id) == ZOR_KT_KEK ? 1 : 0;
  if (sdf_key_cache_on()) SaveValue(k);
  if (!LockKeys(s)) {
    // An unlisted handle could never be destroyed with its session: the
    // caller gets none and destroys the slots it made.
    QLX_LOG(QLX_LOG_ERR, "lock timeout\n");
    FreeRecord(k);
    return nullptr;
  }
  k->next = s->key_handles;
  if (k->next != nullptr) k->next->pprev = &k->next;
  k->pprev = &s->key_handles;
  s->key_handles = k;
  UnlockKeys(s);
  return k;
}

extern "C" sdf_key_handle *get_SessionKey(void *session, void *key) {
  sdf_session_handle *s = sdf_session_lookup(session);
  if (s == nullptr || key == nullptr) return nullptr;
  if (!LockKeys(s)) {
    QLX_LOG(QLX_LOG_ERR, "lock timeout\n");
    return nullptr;
  }
  const bool listed = Listed(s, key);
  UnlockKeys(s);
  return listed ? static_cast<sdf_key_handle *>(key) : nullptr;
}

sdf_key_handle *sdf_key_handles_first(sdf_session_handle *s) {
  if (!LockKeys(s)) {
    QLX_LOG(QLX_LOG_ERR, "lock timeout\n");
    return nullptr;
  }
  sdf_key_handle *k = s->key_handles;
  UnlockKeys(s);
  return k;
}

int delete_KeyHandle(sdf_session_handle *s, sdf_key_handle *key) {
  if (!LockKeys(s)) {
    QLX_LOG(QLX_LOG_ERR, "lock timeout\n");
    return SDR_EXT_TIMEOUT;
  }
  if (!Listed(s, key)) {
    UnlockKeys(s);
    QLX_LOG(QLX_LOG_ERR, "hKeyHandle is not exist\n");
    return SDR_INARGERR;
  }
  if (key->next != nullptr) key->next->pprev = key->pprev;
  *key->pprev = key->next;
  UnlockKeys(s);
  FreeRecord(key);
  return 0;
}

extern "C" int SDF_DestroyKey(void *hSessionHandle, void *hKeyHandle) {
  return SDF_FRAME_RUN({
    if (hKeyHandle == nullptr) {
      QLX_LOG(QLX_LOG_ERR, "hKeyHandle invalid\n");
      return SDR_INARGERR;
    }
    sdf_session_handle *s = nullptr;
    if (int r = sdf_check_session(hSessionHandle, &s); r != 0) return r;
    sdf_key_handle *k = get_SessionKey(s, hKeyHandle);
    if (k == nullptr) {
      QLX_LOG(QLX_LOG_ERR, "hKeyHandle is not exist\n");
      return SDR_INARGERR;
    }
    // An id of 0 is a slot already destroyed; any other id needs its type.
    if (k->key_id != 0 && k->key_id < SDF_KEY_ID_MIN) {
      QLX_LOG(QLX_LOG_ERR, "session handle1 0x%x invalid\n", k->key_id);
      return SDR_INARGERR;
    }
    if (k->sm4_key_id != 0 && k->sm4_key_id < SDF_KEY_ID_MIN) {
      QLX_LOG(QLX_LOG_ERR, "session handle2 0x%x invalid\n", k->sm4_key_id);
      return SDR_INARGERR;
    }
    // The destruction batch blocks the thread's signals around its command
    // itself.
    if (k->is_kek == 0) {
      if (int r = DestroySlots(k); r != 0) return r;
    }
    if (int r = delete_KeyHandle(s, k); r != 0) {
      QLX_LOG(QLX_LOG_ERR, "delete_KeyHandle failed\n");
      return r;
    }
    SDF_AUDIT(SDF_AUDIT_DESTROY_KEY, sdf_audit_handle(s), sdf_audit_handle(hKeyHandle));
    return 0;
  });
}
