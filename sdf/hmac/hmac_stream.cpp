// hmac_stream.cpp - the streaming HMAC of a session: SDF_HMACInit,
// SDF_HMACUpdate and SDF_HMACFinal, one firmware request per step on the
// one step record the session's HMAC context keeps (the running state the
// firmware hands back stays in place from one step to the next).
#include <openssl/crypto.h>

#include "foundation/log.h"
#include "qlx_zor_hmac.h"
#include "sdf/hmac/hmac_internal.h"
#include "sdf/sdf_frame.h"
#include "sdf/sym/sym_internal.h"

namespace {

#define HMAC_REFUSE(msg, code)      \
  do {                              \
    QLX_LOG(QLX_LOG_ERR, msg "\n"); \
    return code;                    \
  } while (0)

// Gives up the BUSY hold taken by Init or Take; each path that took the hold must end here once,
// directly or through End.
void Leave(sdf_hmac_ctx *c, uint32_t to) { (void)check_and_transition_state(&c->state, SDF_CTX_BUSY, to, 0); }

// The stream ends: a key it owns is destroyed (while the session still
// has it), everything but the state word wiped, idle.
void End(void *session, sdf_hmac_ctx *c) {
  // The lookup comes first because the key may have left the session since Init; it is then
  // skipped instead of being destroyed a second time.
  if (c->owns_key != 0 && get_SessionKey(session, c->key) != nullptr &&
      SDF_DestroyKey(session, c->key) != SDR_OK)
    QLX_LOG(QLX_LOG_ERR, "SDF_DestroyKey failed\n");
  OPENSSL_cleanse(&c->stream, sizeof c->stream);
  c->key = nullptr;
  c->owns_key = 0;
  c->failed = 0;
  // Must stay last: once the state is IDLE, another Init may claim the context, so the fields have
  // to be cleared by then.
  Leave(c, SDF_CTX_IDLE);
}

// Claims an initialised stream for one call by moving READY to BUSY. On failure nothing is held,
// and the caller returns without Leave.
int Take(sdf_hmac_ctx *c) {
  const int rc = check_and_transition_state(&c->state, SDF_CTX_READY, SDF_CTX_BUSY, 1);
  if (rc == SDR_STEPERR) QLX_LOG(QLX_LOG_ERR, "hmac context is not initialized\n");
  return rc;
}

int Init(void *h, void *key, uint32_t alg) {
  sdf_session_handle *s = nullptr;
  if (int rc = sdf_check_session(h, &s); rc != 0) return rc;
  const uint32_t word = sdf_hmac_alg_word(alg);
  if (word == 0) {
    QLX_LOG(QLX_LOG_ERR, "uiAlgID 0x%x is invalid\n", alg);
    return SDR_INARGERR;
  }
  sdf_hmac_ctx *c = &s->hmac_ctx;
  // Only an idle context can start a stream. When the move is refused, the return comes before the
  // wipe below, so a stream already under way keeps its state and key.
  if (int rc = check_and_transition_state(&c->state, SDF_CTX_IDLE, SDF_CTX_BUSY, 1); rc != SDR_OK) return rc;
  OPENSSL_cleanse(&c->stream, sizeof c->stream);
  c->key = nullptr;
  c->owns_key = 0;
  c->failed = 0;
  const sdf_key_handle *k = get_SessionKey(s, key);
  int rc = SDR_INARGERR;
  if (k == nullptr)
    QLX_LOG(QLX_LOG_ERR, "hKeyHandle is not exist\n");
  else
    rc = sdf_hmac_step_init(&c->stream, k, word);
  if (rc != SDR_OK) {
    // A failed start leaves no stream behind: the context is idle again and Init may be repeated.
    OPENSSL_cleanse(&c->stream, sizeof c->stream);
    Leave(c, SDF_CTX_IDLE);
    return rc;
  }
  // The handle is kept, not the looked-up result, so Update and Final can look it up again and
  // notice a key that has gone.
  c->key = static_cast<sdf_key_handle *>(key);
  Leave(c, SDF_CTX_READY);
  return SDR_OK;
}

int Update(void *h, const uint8_t *data, uint32_t len) {
  sdf_session_handle *s = nullptr;
  if (int rc = sdf_check_session(h, &s); rc != 0) return rc;
  sdf_hmac_ctx *c = &s->hmac_ctx;
  if (int rc = Take(c); rc != SDR_OK) return rc;
  int rc = SDR_OK;
  // A failed stream goes back to READY, not IDLE, so that further updates are refused with
  // SDR_STEPERR until Final clears it.
  if (c->failed != 0) {
    QLX_LOG(QLX_LOG_ERR, "hmac stream failed before\n");
    rc = SDR_STEPERR;
  } else if (data == nullptr && len != 0) {  // refused before any work: the stream goes on
    QLX_LOG(QLX_LOG_ERR, "pucData is NULL\n");
    rc = SDR_INARGERR;
  } else if (len != 0) {
    // The update request itself carries no key; this lookup only confirms that the key still
    // exists. End already releases the context, hence the direct return without Leave.
    if (get_SessionKey(s, c->key) == nullptr) {
      QLX_LOG(QLX_LOG_ERR, "hKeyHandle is not exist\n");
      End(s, c);
      return SDR_INARGERR;
    }
    if (const int r = sdf_hmac_step_update(&c->stream, data, len); r != 0) {
      rc = r;
      // Part of the data may have been absorbed, so a MAC over this state would match no known
      // message.
      c->failed = 1;
    }
  }
  Leave(c, SDF_CTX_READY);
  return rc;
}

int Final(void *h, uint8_t *mac, uint32_t *mac_len) {
  // Both pointers are checked before the stream is claimed, so a call refused here leaves it READY
  // and Final can be called again with proper buffers.
  if (mac == nullptr) HMAC_REFUSE("pucHMAC is NULL", SDR_OUTARGERR);
  if (mac_len == nullptr) HMAC_REFUSE("puiHMACLength is NULL", SDR_OUTARGERR);
  sdf_session_handle *s = nullptr;
  if (int rc = sdf_check_session(h, &s); rc != 0) return rc;
  sdf_hmac_ctx *c = &s->hmac_ctx;
  if (int rc = Take(c); rc != SDR_OK) return rc;
  if (c->failed != 0) {
    QLX_LOG(QLX_LOG_ERR, "hmac stream failed before\n");
    End(s, c);
    return SDR_STEPERR;
  }
  // The final request needs the key's id and code once more, as the record does not keep the code.
  const sdf_key_handle *k = get_SessionKey(s, c->key);
  if (k == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "hKeyHandle is not exist\n");
    End(s, c);
    return SDR_INARGERR;
  }
  const int rc = sdf_hmac_step_final(&c->stream, k, mac);  // writes only on success
  if (rc == 0) *mac_len = SDF_HMAC_LEN;
  // Final closes the stream even when the firmware step failed; a new MAC has to begin with Init.
  End(s, c);
  return rc;
}

}  // namespace

extern "C" {

int SDF_HMACInit(void *hSessionHandle, void *hKeyHandle, uint32_t uiAlgID) {
  return SDF_FRAME_RUN({ return Init(hSessionHandle, hKeyHandle, uiAlgID); });
}

int SDF_HMACUpdate(void *hSessionHandle, uint8_t *pucData, uint32_t uiDataLength) {
  return SDF_FRAME_RUN({ return Update(hSessionHandle, pucData, uiDataLength); });
}

int SDF_HMACFinal(void *hSessionHandle, uint8_t *pucHMAC, uint32_t *puiHMACLength) {
  return SDF_FRAME_RUN({ return Final(hSessionHandle, pucHMAC, puiHMACLength); });
}

}  // extern "C"
