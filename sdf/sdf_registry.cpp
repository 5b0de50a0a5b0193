// sdf_registry.cpp - device and session records: allocation, and their
// place in the process-wide lists and the lock-free registries beside
// them (whose state is sdf_registry_state.cpp's).
#include <openssl/crypto.h>
#include <pthread.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "foundation/log.h"
#include "psp/psp_config.h"
#include "sdf/handle_set.h"
#include "sdf/sdf_records.h"

namespace {

// The write lock of a registry; false (logged) when it cannot be taken.
bool WriteLock(pthread_rwlock_t *l) {
  const int r = pthread_rwlock_wrlock(l);
  if (r == 0) return true;
  QLX_LOG(QLX_LOG_ERR, "rwlock timeout\n");
  return false;
}

// Links |rec| at the head of a list whose records carry list_next /
// list_pprev, and into |set|.
template <class Rec>
int Link(Rec *rec, Rec **head, sdf::HandleSet &set, pthread_rwlock_t *lock) {
  if (!WriteLock(lock)) return -1;
  if (!set.Insert(rec)) {
    pthread_rwlock_unlock(lock);
    QLX_LOG(QLX_LOG_ERR, "no memory for the handle registry\n");
    return -12;
  }
  rec->list_next = *head;
  if (*head != nullptr) (*head)->list_pprev = &rec->list_next;
  rec->list_pprev = head;
  *head = rec;
  pthread_rwlock_unlock(lock);
  return 0;
}

template <class Rec>
int Unlink(Rec *rec, sdf::HandleSet &set, pthread_rwlock_t *lock) {
  if (!WriteLock(lock)) return -1;
  // Out of the registry first: from here on no check finds the record.
  set.Erase(rec);
  if (rec->list_pprev != nullptr) {
    *rec->list_pprev = rec->list_next;
    if (rec->list_next != nullptr) rec->list_next->list_pprev = rec->list_pprev;
    rec->list_next = nullptr;
    rec->list_pprev = nullptr;
  }
  pthread_rwlock_unlock(lock);
  return 0;
}

}  // namespace

sdf_device_handle *sdf_device_alloc(void) {
  auto *d = static_cast<sdf_device_handle *>(std::calloc(1, sizeof(sdf_device_handle)));
  if (d == nullptr) QLX_LOG(QLX_LOG_ERR, "alloc device handle failed\n");
  return d;
}

sdf_session_handle *sdf_session_alloc(void) {
  // Only what the bits guard is left uninitialised: the record is about
  // 2 MB, and a session's open touches only its header, bitmaps and state
  // words.
  auto *s = static_cast<sdf_session_handle *>(std::malloc(sizeof(sdf_session_handle)));
  if (s == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "alloc session handle failed\n");
    return nullptr;
  }
  sdf_session_clear(s);
  return s;
}

void sdf_session_clear(sdf_session_handle *s) {
  std::memset(s, 0, offsetof(sdf_session_handle, auth));
  for (sdf_auth_table &t : s->auth) std::memset(t.granted, 0, sizeof t.granted);
  s->key_handles = nullptr;
  s->hash_ctx = {};
  s->authenc_ctx = {};
  s->authdec_ctx = {};
  s->enc_ctx = {};
  s->dec_ctx = {};
  s->mac_ctx.sym = {};
  s->hmac_ctx = {};
  std::memset(s->rsa_enc_pubkey_valid, 0, sizeof s->rsa_enc_pubkey_valid);
  std::memset(s->rsa_sign_pubkey_valid, 0, sizeof s->rsa_sign_pubkey_valid);
  std::memset(s->ecc_enc_pubkey_valid, 0, sizeof s->ecc_enc_pubkey_valid);
  std::memset(s->ecc_sign_pubkey_valid, 0, sizeof s->ecc_sign_pubkey_valid);
  std::memset(s->sm2_sign_prikey_valid, 0, sizeof s->sm2_sign_prikey_valid);
  std::memset(s->sm2_enc_prikey_valid, 0, sizeof s->sm2_enc_prikey_valid);
  s->key_gen_seen = psp_key_store_gen();
}

int sdf_device_link(sdf_device_handle *dev) { return Link(dev, &device_list, g_sdf_devices, &global_dev_rwlock); }
int sdf_session_link(sdf_session_handle *s) { return Link(s, &session_list, g_sdf_sessions, &global_session_rwlock); }
int sdf_device_unlink(sdf_device_handle *dev) { return Unlink(dev, g_sdf_devices, &global_dev_rwlock); }
int sdf_session_unlink(sdf_session_handle *s) { return Unlink(s, g_sdf_sessions, &global_session_rwlock); }

void sdf_device_set_valid(sdf_device_handle *dev) {
  __atomic_store_n(&dev->magic, SDF_HANDLE_MAGIC, __ATOMIC_RELEASE);
}

void sdf_session_set_valid(sdf_session_handle *s) {
  __atomic_store_n(&s->magic, SDF_HANDLE_MAGIC, __ATOMIC_RELEASE);
}

void sdf_device_free(sdf_device_handle *dev) {
  if (dev == nullptr) return;
  __atomic_store_n(&dev->magic, 0, __ATOMIC_RELEASE);
  OPENSSL_cleanse(dev->filekey_authcode, sizeof dev->filekey_authcode);
  std::free(dev);
}

namespace {

// Wipes entry i of |entries| (|size| bytes each) for every bit i set in
// |bitmap| (bit order of get_bitmap_status), |slots| bits. Only set bits
// are visited: an entry whose bit is clear holds no secret (a grant or a
// cache entry is wiped whenever its bit is cleared).
void WipeMarked(const uint8_t *bitmap, uint32_t slots, void *entries, size_t size) {
  for (uint32_t byte = 0; byte < (slots + 7) / 8; ++byte) {
    if (bitmap[byte] == 0) continue;
    for (uint32_t bit = 0; bit < 8; ++bit) {
      const uint32_t i = byte * 8 + bit;
      if (i < slots && (bitmap[byte] & (0x80u >> bit)) != 0)
        OPENSSL_cleanse(static_cast<uint8_t *>(entries) + size_t{i} * size, size);
    }
  }
}

}  // namespace

void sdf_session_free(sdf_session_handle *s) {
  if (s == nullptr) return;
  __atomic_store_n(&s->magic, 0, __ATOMIC_RELEASE);
  // Grant codes and cached private keys are secrets.
  for (sdf_auth_table &t : s->auth) WipeMarked(t.granted, SDF_KEY_SLOTS, t.code, sizeof t.code[0]);
  WipeMarked(s->sm2_sign_prikey_valid, SDF_KEY_SLOTS, s->sm2_sign_prikey_cache, sizeof(ECCrefPrivateKey));
  WipeMarked(s->sm2_enc_prikey_valid, SDF_KEY_SLOTS, s->sm2_enc_prikey_cache, sizeof(ECCrefPrivateKey));
  std::free(s);
}

extern "C" bool device_handle_is_valid(void *handle) { return sdf_device_lookup(handle) != nullptr; }

extern "C" bool session_handle_is_valid(void *handle) { return sdf_session_lookup(handle) != nullptr; }
