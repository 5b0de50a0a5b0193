// sdf_session.cpp - SDF_OpenSession and SDF_CloseSession: a session on its
// device's list and the process's registry.
#include "sdf/sdf_session.h"

#include "foundation/log.h"
#include "sdf/agreement/agreement_handle.h"
#include "sdf/sdf_frame.h"
#include "sdf/sdf_key_handle.h"
#include "sdf/sdf_settings.h"
#include "sdf/sdf_slot_ledger.h"

namespace {

bool LockSessions(sdf_device_handle *d) {
  if (mutex_lock_timeout(&d->session_lock, sdf_timeout_ms()) == 1) return true;
  QLX_LOG(QLX_LOG_ERR, "lock timeout\n");
  return false;
}

// Inserts |s| at the head of its device's list; the caller holds the lock.
void DeviceInsert(sdf_device_handle *d, sdf_session_handle *s) {
  s->dev_next = d->session_head;
  if (s->dev_next != nullptr) __atomic_store_n(&s->dev_next->dev_pprev, &s->dev_next, __ATOMIC_RELAXED);
  __atomic_store_n(&s->dev_pprev, &d->session_head, __ATOMIC_RELAXED);
  d->session_head = s;
  ++d->session_count;
}

// Takes |s| off its device's list (once: dev_pprev notes it); the caller
// holds the lock.
void DeviceRemove(sdf_device_handle *d, sdf_session_handle *s) {
  if (s->dev_pprev == nullptr) return;
  if (s->dev_next != nullptr) __atomic_store_n(&s->dev_next->dev_pprev, s->dev_pprev, __ATOMIC_RELAXED);
  *s->dev_pprev = s->dev_next;
  s->dev_next = nullptr;
  __atomic_store_n(&s->dev_pprev, nullptr, __ATOMIC_RELAXED);
  --d->session_count;
}

bool add_SessionHandle(sdf_device_handle *d, sdf_session_handle *s) {
  // The record comes cleared from sdf_session_alloc.
  if (!LockSessions(d)) return false;
  s->device = d;
  sdf_session_set_valid(s);
  DeviceInsert(d, s);
  mutex_unlock(&d->session_lock);
  if (sdf_session_link(s) == 0) return true;
  if (LockSessions(d)) {
    DeviceRemove(d, s);
    mutex_unlock(&d->session_lock);
  }
  return false;
}

bool remove_SessionHandle(sdf_session_handle *s) {
  sdf_device_handle *d = s->device;
  // Read without the lock: a neighbour's insert or removal may rewrite
  // the pointer meanwhile (atomically), but only this session's own close
  // makes it NULL.
  if (__atomic_load_n(&s->dev_pprev, __ATOMIC_RELAXED) != nullptr) {
    if (!LockSessions(d)) return false;
    DeviceRemove(d, s);
    mutex_unlock(&d->session_lock);
  }
  return sdf_session_unlink(s) == 0;
}

}  // namespace

sdf_session_handle *sdf_device_first_session(sdf_device_handle *d) {
  if (!LockSessions(d)) return nullptr;
  sdf_session_handle *s = d->session_head;
  mutex_unlock(&d->session_lock);
  return s;
}

extern "C" int SDF_OpenSession(void *hDeviceHandle, void **phSessionHandle) {
  return SDF_FRAME_RUN({
    if (hDeviceHandle == nullptr || phSessionHandle == nullptr) {
      QLX_LOG(QLX_LOG_ERR, "hDeviceHandle or phSessionHandle is null\n");
      return SDR_INARGERR;
    }
    sdf_device_handle *d = sdf_device_lookup(hDeviceHandle);
    if (d == nullptr) {
      QLX_LOG(QLX_LOG_ERR, "device handle is invalid\n");
      return SDR_INARGERR;
    }
    // The out variable's value is only looked up, never read through: it
    // may be uninitialised or a freed handle.
    if (sdf_session_lookup(*phSessionHandle) != nullptr) {
      QLX_LOG(QLX_LOG_ERR, "session handle is already open\n");
      return SDR_INARGERR;
    }
    sdf_session_handle *s = sdf_session_alloc();
    if (s == nullptr) {
      QLX_LOG(QLX_LOG_ERR, "calloc failed\n");
      return SDR_NOBUFFER;
    }
    if (!add_SessionHandle(d, s)) {
      QLX_LOG(QLX_LOG_ERR, "add_SessionHandle failed\n");
      sdf_session_free(s);
      return SDR_EXT_TIMEOUT;
    }
    *phSessionHandle = s;
    (void)sdf_slot_reclaim_dead();  // the session-key slots of processes that ended without closing
    return 0;
  });
}

extern "C" int SDF_CloseSession(void *hSessionHandle) {
  return SDF_FRAME_RUN({
    sdf_session_handle *s = nullptr;
    if (int r = sdf_check_session(hSessionHandle, &s); r != 0) return r;
    sdf_session_ctx_release(s);  // open operations end first: their own keys go with them
    for (sdf_key_handle *k; (k = sdf_key_handles_first(s)) != nullptr;) {
      if (int r = SDF_DestroyKey(s, k); r != 0) {
        QLX_LOG(QLX_LOG_ERR, "SDF_DestroyKey failed\n");
        return r;
      }
    }
    if (s->key_handles != nullptr) return SDR_EXT_TIMEOUT;  // key_lock not had (logged)
    if (int r = sdf_agreement_session_close(s); r != 0) return r;
    if (!remove_SessionHandle(s)) {
      QLX_LOG(QLX_LOG_ERR, "remove_SessionHandle failed\n");
      return SDR_HARDFAIL;
    }
    sdf_session_free(s);
    return 0;
  });
}
