// sym_release.cpp - what closing a session does to its seven multi-part
// contexts: every open operation ends, keys imported for an operation
// alone are destroyed, engine parts and heap copies are released, and
// everything that held key material or data is wiped.
#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

#include "foundation/log.h"
#include "qlx_sm4.h"
#include "qlx_sm_frontend.h"
#include "sdf/sdf_session.h"
#include "sdf/sym/sym_internal.h"

namespace {

void Idle(uint32_t *state) { __atomic_store_n(state, SDF_CTX_IDLE, __ATOMIC_RELEASE); }

void DestroyOwned(sdf_session_handle *s, sdf_key_handle *key, uint8_t *owns) {
  if (*owns == 0) return;
  *owns = 0;
  if (SDF_DestroyKey(s, key) != SDR_OK) QLX_LOG(QLX_LOG_ERR, "SDF_DestroyKey failed\n");
}

void ReleaseSym(sdf_session_handle *s, sdf_sym_ctx *c) {
  sdf_sym_end_owned_key(s, c);
  sdf_sym_ctx_clear(c);
  Idle(&c->state);
}

void ReleaseHash(sdf_hash_ctx *c) {
  if (c->sm3.ccp_ctx != nullptr || c->sm3.sw_ctx != nullptr) (void)qlx_sm3_digest_cleanup(&c->sm3);
  OPENSSL_cleanse(&c->sm3, sizeof c->sm3);
  c->failed = 0;
  Idle(&c->state);
}

void ReleaseHmac(sdf_session_handle *s, sdf_hmac_ctx *c) {
  DestroyOwned(s, c->key, &c->owns_key);
  OPENSSL_cleanse(&c->stream, sizeof c->stream);
  c->key = nullptr;
  c->failed = 0;
  Idle(&c->state);
}

void ReleaseAuth(sdf_auth_ctx *c) {
  sdf_auth_ctx_clear(c);
  Idle(&c->state);
}

}  // namespace

void sdf_auth_ctx_clear(sdf_auth_ctx *c) {
  if (c->gcm.gcm != nullptr || c->gcm.iv != nullptr || c->gcm.sm4.sw_ctx != nullptr ||
      c->gcm.sm4.ccp_ctx != nullptr)
    (void)qlx_sw_sm4_gcm_cleanup(&c->gcm);
  if (c->aad != nullptr) {
    OPENSSL_cleanse(c->aad, c->aad_len);
    std::free(c->aad);
  }
  const uint32_t state = c->state;
  OPENSSL_cleanse(c, sizeof *c);  // step count, stream, tag, held bytes, lengths
  c->state = state;
}

void sdf_session_ctx_release(sdf_session_handle *s) {
  ReleaseHash(&s->hash_ctx);
  ReleaseSym(s, &s->enc_ctx);
  ReleaseSym(s, &s->dec_ctx);
  ReleaseSym(s, &s->mac_ctx.sym);
  OPENSSL_cleanse(s->mac_ctx.mac, sizeof s->mac_ctx.mac);
  s->mac_ctx.has_mac = 0;
  s->mac_ctx.failed = 0;
  ReleaseHmac(s, &s->hmac_ctx);
  ReleaseAuth(&s->authenc_ctx);
  ReleaseAuth(&s->authdec_ctx);
}
