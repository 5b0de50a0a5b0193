// hash_api.cpp - the SM3 hash calls: SDF_HashInit, SDF_HashUpdate and
// SDF_HashFinal on the session's hash context through the algorithm
// interface, and the one-shot VQSDF_Hash on a call-local state; both can
// start with the signer's identity digest Z.
#include <openssl/crypto.h>

#include <cstring>

#include "foundation/log.h"
#include "qlx_config.h"
#include "qlx_sm_frontend.h"
#include "qlx_zor_helpers.h"
#include "sdf/hash/hash_internal.h"
#include "sdf/sdf_frame.h"
#include "sdf/sdf_stats.h"
#include "sdf/sym/sym_internal.h"

namespace {

// The message must be a string literal, since "\n" is pasted onto it. The macro returns from the
// enclosing function, so Update and Final use it only before Take; past that point a return would
// skip Leave and keep the context BUSY.
#define HASH_REFUSE(msg, code)      \
  do {                              \
    QLX_LOG(QLX_LOG_ERR, msg "\n"); \
    return code;                    \
  } while (0)

constexpr uint32_t kDigestLen = 32;

// Ends the BUSY hold that Take or SDF_HashInit gained. Each path after a successful hold has to
// come through here, or later calls on the session's hash context find it BUSY.
void Leave(sdf_hash_ctx *c, uint32_t to) { (void)check_and_transition_state(&c->state, SDF_CTX_BUSY, to, 0); }

// Statistics of SDF_HashUpdate and VQSDF_Hash: on every path.
int Counted(const char *fn, uint32_t len, int rc) {
  // A relaxed load is enough because the flag only decides whether to count. The hash call has
  // already run by now, as its result is the argument rc, and len is counted even when that call
  // failed.
  if (__atomic_load_n(&g_qlm_monitor, __ATOMIC_RELAXED) != 0) {
    (void)qlx_add_hash_status_info(SDF_QLM_CLASS_SM3, len);
    (void)qlx_add_failure_status_info(fn, rc);
  }
  return rc;
}

// Init's work on the taken context: a fresh stream, then Z when asked.
int Start(sdf_hash_ctx *c, ECCrefPublicKey *pub, const uint8_t *id, uint32_t id_len) {
  // Runs while the caller holds the context BUSY; on any error SDF_HashInit puts it back to IDLE,
  // so a half-started stream is never READY.
  if (int rc = qlx_sm3_digest_init(&c->sm3); rc != 0) {
    QLX_LOG(QLX_LOG_ERR, "qlx_sm3_digest_init failed %d\n", rc);
    return SDR_UNKNOWERR;
  }
  if (!sdf_hash_wants_z(pub, id, id_len)) return SDR_OK;
  // The key size matters only when Z is wanted; a plain SM3 stream never looks at the key.
  if (pub->bits != 256) HASH_REFUSE("pucPublicKey bits only support 256", SDR_INARGERR);
  uint8_t z[kDigestLen];
  // The coordinate fields are 64 bytes wide with the value right-aligned, so a 256-bit coordinate
  // occupies bytes 32 to 63.
  int rc = sdf_compute_z_digest(id, id_len, pub->x + 32, pub->y + 32, z);
  // Z has to go in ahead of any data: later updates then continue the message Z || data.
  if (rc == 0) rc = qlx_sm3_digest_update(&c->sm3, z, sizeof z);
  if (rc != 0) {
    QLX_LOG(QLX_LOG_ERR, "Scatter Z value failed %d\n", rc);
    return SDR_STEPERR;
  }
  return SDR_OK;
}

// Claims the stream by moving READY to BUSY, so two calls cannot change the SM3 state at once.
// Without a preceding successful SDF_HashInit the context is not READY and the claim fails.
int Take(sdf_hash_ctx *c) {
  const int rc = check_and_transition_state(&c->state, SDF_CTX_READY, SDF_CTX_BUSY, 1);
  if (rc == SDR_STEPERR) QLX_LOG(QLX_LOG_ERR, "hash context is not initialized\n");
  return rc;
}

int Update(void *h, const uint8_t *data, uint32_t len) {
  // A null pointer is refused even with length 0, whereas a non-null pointer with length 0
  // succeeds on a READY stream and changes nothing.
  if (data == nullptr) HASH_REFUSE("pucData is null", SDR_INARGERR);
  sdf_session_handle *s = nullptr;
  if (int rc = sdf_check_session(h, &s); rc != 0) return rc;
  sdf_hash_ctx *c = &s->hash_ctx;
  if (int rc = Take(c); rc != SDR_OK) return rc;
  int rc = SDR_OK;
  // Read only while BUSY is held. The branch sets rc instead of returning, so that Leave still
  // runs.
  if (c->failed != 0) {
    QLX_LOG(QLX_LOG_ERR, "hash stream failed before\n");
    rc = SDR_STEPERR;
  } else if (len != 0) {
    if (const int r = qlx_sm3_digest_update(&c->sm3, data, len); r != 0) {
      // Part of the data may be in the state: the stream cannot give a
      // digest of any message any more.
      QLX_LOG(QLX_LOG_ERR, "qlx_sm3_digest_update failed %d\n", r);
      c->failed = 1;
      rc = SDR_STEPERR;
    }
  }
  // Back to READY even after a failure: SDF_HashInit accepts only IDLE, so the caller needs
  // SDF_HashFinal to be able to end a failed stream.
  Leave(c, SDF_CTX_READY);
  return rc;
}

int Final(void *h, uint8_t *out, uint32_t *out_len) {
  if (out == nullptr) HASH_REFUSE("pucHash is null", SDR_OUTARGERR);
  if (out_len == nullptr) HASH_REFUSE("puiHashLength is null", SDR_OUTARGERR);
  sdf_session_handle *s = nullptr;
  if (int rc = sdf_check_session(h, &s); rc != 0) return rc;
  sdf_hash_ctx *c = &s->hash_ctx;
  if (int rc = Take(c); rc != SDR_OK) return rc;
  int rc = SDR_OK;
  if (c->failed != 0) {
    QLX_LOG(QLX_LOG_ERR, "hash stream failed before\n");
    rc = SDR_STEPERR;
  } else {
    // The digest is built locally, so the caller's buffer and length stay untouched when the final
    // step fails.
    uint8_t md[kDigestLen];
    if (const int r = qlx_sm3_digest_final(&c->sm3, md); r != 0) {
      QLX_LOG(QLX_LOG_ERR, "qlx_sm3_digest_final failed %d\n", r);
      rc = SDR_UNKNOWERR;
    } else {
      std::memcpy(out, md, kDigestLen);
      *out_len = kDigestLen;
    }
  }
  // Final ends the stream whatever the result; a second Final is refused until a new SDF_HashInit.
  c->failed = 0;
  Leave(c, SDF_CTX_IDLE);
  return rc;
}

// A call-local record wiped on every path out.
template <class T>
struct Wiped {
  T v{};
  Wiped() = default;
  ~Wiped() { OPENSSL_cleanse(&v, sizeof v); }
  Wiped(const Wiped &) = delete;
  Wiped &operator=(const Wiped &) = delete;
};

// VQSDF_Hash's digest on a call-local state.
int OneShot(ECCrefPublicKey *pub, const uint8_t *id, uint32_t id_len, const uint8_t *data, uint32_t len,
            uint8_t *out) {
  // The destructor wipes the state on the early returns below as well, including the one inside
  // HASH_REFUSE.
  Wiped<ccp_sm3_state> st;
  ccp_sm3_init_req i{};
  i.state = &st.v;
  // A batch of one can fail as a whole or in its single request, so both results must be zero.
  if (const int rc = ccp_sm3_init_batch(&i, 1); rc != 0 || i.status != 0) {
    QLX_LOG(QLX_LOG_ERR, "hash_init failed %d, return_code %d\n", rc, i.status);
    return SDR_UNKNOWERR;
  }
  if (sdf_hash_wants_z(pub, id, id_len)) {
    if (pub->bits != 256) HASH_REFUSE("pucPublicKey bits only support 256", SDR_INARGERR);
    ccp_sm3_update_req u{};
    uint8_t z[kDigestLen];
    int rc = sdf_compute_z_digest(id, id_len, pub->x + 32, pub->y + 32, z);
    if (rc == 0) {
      u.state = &st.v;
      u.data = z;
      u.len = kDigestLen;
      rc = ccp_sm3_update_batch(&u, 1);
    }
    if (rc != 0) {
      QLX_LOG(QLX_LOG_ERR, "Scatter Z value failed\n");
      return rc;
    }
  }
  Wiped<ccp_sm3_final_req> wf;
  ccp_sm3_final_req &f = wf.v;
  f.state = &st.v;
  // All the data goes in with the final request, with no separate update. For length 0 the pointer
  // is dropped, giving the digest of Z alone or of the empty message.
  f.data = len != 0 ? data : nullptr;
  f.len = len;
  int rc = ccp_sm3_final_batch(&f, 1);
  if (rc == 0) rc = f.status;
  if (rc != 0) {
    QLX_LOG(QLX_LOG_ERR, "hash_final failed\n");
  } else {
    std::memcpy(out, f.md, kDigestLen);
  }
  return rc;
}

int Hash(void *h, uint32_t alg, ECCrefPublicKey *pub, uint8_t *id, uint32_t id_len, const uint8_t *data, uint32_t len,
         uint8_t *out, uint32_t *out_len) {
  if (alg != SGD_SM3) {
    QLX_LOG(QLX_LOG_ERR, "only support SGD_SM3(%x)\n", SGD_SM3);
    return SDR_ALGNOTSUPPORT;
  }
  if (data == nullptr) HASH_REFUSE("pucData is null", SDR_INARGERR);
  if (out == nullptr) HASH_REFUSE("pucHash is null", SDR_OUTARGERR);
  if (out_len == nullptr) HASH_REFUSE("puiHashLength is null", SDR_OUTARGERR);
  // The length is capacity on entry and digest size on success: 20 is refused, 64 is accepted and
  // becomes 32. On failure it keeps the caller's value.
  if (*out_len < kDigestLen) {
    QLX_LOG(QLX_LOG_ERR, "puiHashLength is smaller than %d\n", static_cast<int>(kDigestLen));
    return static_cast<int>(SDR_EXT_SIZE);
  }
  sdf_session_handle *s = nullptr;
  // The session is only validated; its hash context is not used, so a stream open on it is
  // undisturbed.
  if (int rc = sdf_check_session(h, &s); rc != 0) return rc;
  // ENTL has 16 bits: 8191 bytes are 65528 bits and fit, 8192 bytes would be 65536 and do not.
  if (sdf_hash_wants_z(pub, id, id_len))
    if (int rc = sdf_hash_check_id(id_len); rc != SDR_OK) return rc;
  const int rc = OneShot(pub, id, id_len, data, len, out);
  if (rc == 0) *out_len = kDigestLen;
  return rc;
}

}  // namespace

extern "C" {

// The algorithm, session and identity length are checked before the state changes, so such a
// refusal leaves a running stream as it was. An Init during a running stream is refused too,
// because the context is not IDLE.
int SDF_HashInit(void *hSessionHandle, uint32_t uiAlgID, ECCrefPublicKey *pucPublicKey, uint8_t *pucID,
                 uint32_t uiIDLength) {
  return SDF_FRAME_RUN({
    if (uiAlgID != SGD_SM3) {
      QLX_LOG(QLX_LOG_ERR, "only support SGD_SM3(%x)\n", SGD_SM3);
      return SDR_ALGNOTSUPPORT;
    }
    sdf_session_handle *s = nullptr;
    if (int rc = sdf_check_session(hSessionHandle, &s); rc != 0) return rc;
    if (sdf_hash_wants_z(pucPublicKey, pucID, uiIDLength))
      if (int rc = sdf_hash_check_id(uiIDLength); rc != SDR_OK) return rc;
    sdf_hash_ctx *c = &s->hash_ctx;
    if (int rc = check_and_transition_state(&c->state, SDF_CTX_IDLE, SDF_CTX_BUSY, 1); rc != SDR_OK) return rc;
    c->failed = 0;
    const int rc = Start(c, pucPublicKey, pucID, uiIDLength);
    Leave(c, rc == SDR_OK ? SDF_CTX_READY : SDF_CTX_IDLE);
    return rc;
  });
}

int SDF_HashUpdate(void *hSessionHandle, uint8_t *pucData, uint32_t uiDataLength) {
  return SDF_FRAME_RUN({ return Counted("SDF_HashUpdate", uiDataLength, Update(hSessionHandle, pucData, uiDataLength)); });
}

int SDF_HashFinal(void *hSessionHandle, uint8_t *pucHash, uint32_t *puiHashLength) {
  return SDF_FRAME_RUN({ return Final(hSessionHandle, pucHash, puiHashLength); });
}

int VQSDF_Hash(void *hSessionHandle, uint32_t uiAlgID, ECCrefPublicKey *pucPublicKey, uint8_t *pucID,
               uint32_t uiIDLength, uint8_t *pucData, uint32_t uiDataLength, uint8_t *pucHash,
               uint32_t *puiHashLength) {
  return SDF_FRAME_RUN({
    return Counted("VQSDF_Hash", uiDataLength,
                   Hash(hSessionHandle, uiAlgID, pucPublicKey, pucID, uiIDLength, pucData, uiDataLength, pucHash,
                        puiHashLength));
  });
}

}  // extern "C"
