// gcm_multi_api.cpp - the multi-part authenticated-encryption calls:
// SDF_AuthEncInit, SDF_AuthEncUpdate, SDF_AuthEncFinal and the decryption
// triple, each on its context in the session record. A stream runs on the
// back-end its Init chose; Update and Final find the key handle in the
// session again before anything is read through it.
#include <openssl/crypto.h>

#include <cstring>

#include "foundation/log.h"
#include "sdf/gcm/gcm_api_checks.h"
#include "sdf/gcm/gcm_internal.h"
#include "sdf/sdf_frame.h"
#include "sdf/sym/sym_internal.h"

namespace {

// Carries a GCM message through Init, Updates and one Final, with separate session contexts for
// encryption and decryption, so one of each can be open at once. A step claims its context by
// moving the state word to busy and gives it back before returning: Init leaves it ready, Update
// keeps it ready while the stream lives, Final leaves it idle. In between, the context holds the
// key handle, the promised and processed lengths, the step count and, for decryption, the expected
// tag. The exported calls check arguments and pass a Side, which selects direction and context, to
// the shared Start, Update and Final.
struct Side {
  int direction;          // 0 encrypt, 1 decrypt
  const char *idle_line;  // an Update or Final before Init
  sdf_auth_ctx *Ctx(sdf_session_handle *s) const { return direction == 0 ? &s->authenc_ctx : &s->authdec_ctx; }
};
constexpr Side kEnc{0, "auth_enc context is not initialized"};
constexpr Side kDec{1, "auth_dec context is not initialized"};

// Call this only while holding the context busy, and touch nothing in the context afterwards: once
// the state word changes, another thread may claim it.
void Leave(sdf_auth_ctx *ctx, uint32_t to) { (void)check_and_transition_state(&ctx->state, SDF_CTX_BUSY, to, 0); }

// Init's common part after the argument checks: take the idle context,
// start the stream on the back-end the handle calls for, store the
// expected tag of a decryption, leave the context ready (idle on failure).
int Start(const Side &side, void *h, void *key, uint32_t alg, const uint8_t *iv, const uint8_t *aad,
          uint32_t aad_len, const uint8_t *tag, uint32_t tag_len, uint32_t total) {
  sdf_session_handle *s = nullptr;
  if (int rc = sdf_check_session(h, &s); rc != 0) return rc;
  sdf_auth_ctx *ctx = side.Ctx(s);
  // The context is claimed before the key lookup, so of two Inits racing for it only one goes on.
  // A refused claim returns without Leave, because the state word then belongs to someone else.
  if (int rc = check_and_transition_state(&ctx->state, SDF_CTX_IDLE, SDF_CTX_BUSY, 1); rc != SDR_OK) {
    QLX_LOG(QLX_LOG_ERR, "check_and_transition_state failed with %x\n", static_cast<unsigned>(rc));
    return rc;
  }
  sdf_key_handle *k = get_SessionKey(s, key);
  if (k == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "hKeyHandle is not exist\n");
    Leave(ctx, SDF_CTX_IDLE);
    return SDR_INARGERR;
  }
  // The choice is made once: later steps ask sdf_gcm_soft_stream, not cache_len. The XOR turns the
  // direction into the software side's encrypt flag, 0 into 1 and 1 into 0.
  const int rc = k->cache_len != 0 ? azn_do_auth_crypt_init(k, alg, iv, aad, aad_len, total, ctx, side.direction ^ 1)
                                   : zor_do_auth_crypt_init(k, alg, iv, aad, aad_len, total, ctx, side.direction);
  // This must follow the back-end's init, which resets the context and would wipe a tag stored
  // earlier. tag_len was limited to 12 to 16 by SDF_AuthDecInit.
  if (rc == SDR_OK && tag != nullptr) {
    std::memcpy(ctx->tag, tag, tag_len);
    ctx->tag_len = tag_len;
  }
  Leave(ctx, rc == SDR_OK ? SDF_CTX_READY : SDF_CTX_IDLE);
  return rc;
}

// Take: the ready context of an open stream, or the step's refusal (a
// context without a stream is left |back|: ready after an Update, idle
// after a Final).
int Take(const Side &side, sdf_session_handle *s, sdf_auth_ctx **out, uint32_t back) {
  sdf_auth_ctx *ctx = side.Ctx(s);
  const int rc = check_and_transition_state(&ctx->state, SDF_CTX_READY, SDF_CTX_BUSY, 1);
  if (rc == SDR_STEPERR) QLX_LOG(QLX_LOG_ERR, "%s\n", side.idle_line);
  if (rc != SDR_OK) return rc;
  // Being ready does not prove that a stream is open, so the step count is tested as well.
  if (ctx->steps == 0) {
    QLX_LOG(QLX_LOG_ERR, "Uninitialized auth encrypt operations\n");
    Leave(ctx, back);
    return SDR_STEPERR;
  }
  *out = ctx;
  return SDR_OK;
}

// The stream's key handle, found in the session again; a handle the
// application destroyed ends the stream (what Init took released).
const sdf_key_handle *Key(sdf_session_handle *s, sdf_auth_ctx *ctx) {
  // The stored pointer serves only as a value to look up; nothing is read through it until the
  // session confirms the handle.
  const sdf_key_handle *k = get_SessionKey(s, ctx->key);
  if (k != nullptr) return k;
  QLX_LOG(QLX_LOG_ERR, "hKeyHandle is not exist\n");
  // Clearing also sets the step count to 0, which is how Update learns that the context must go
  // back to idle.
  sdf_auth_ctx_clear(ctx);
  return nullptr;
}

int Update(const Side &side, void *h, const uint8_t *in, uint32_t len, uint8_t *out, uint32_t *out_len) {
  sdf_session_handle *s = nullptr;
  if (int rc = sdf_check_session(h, &s); rc != 0) return rc;
  sdf_auth_ctx *ctx = nullptr;
  if (int rc = Take(side, s, &ctx, SDF_CTX_READY); rc != SDR_OK) return rc;
  int rc = SDR_OK;
  // The sum is taken in 64 bits because 32 would wrap: 0xFFFFFFF0 processed plus 0x20 would give
  // 0x10 and pass.
  if (uint64_t{ctx->processed_len} + len > ctx->total_len) {
    QLX_LOG(QLX_LOG_ERR, "not support data length %d bytes, max length %d, processed length %d\n", len,
            ctx->total_len, ctx->processed_len);
    rc = SDR_INARGERR;
  } else if (len == 0) {
    // An empty Update succeeds without counting as a step. Counting it would raise steps from 1 to
    // 2, and the firmware path would then send an update for a stream whose start never went out.
    rc = SDR_OK;
  } else if (in == nullptr || out == nullptr || out_len == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "invalid argument\n");
    rc = SDR_INARGERR;
  } else if (const sdf_key_handle *k = Key(s, ctx); k == nullptr) {
    rc = SDR_INARGERR;
  } else {
    rc = sdf_gcm_soft_stream(ctx) ? azn_do_auth_crypt_update(in, len, out, out_len, ctx)
                                  : zor_do_auth_crypt_update(k, in, len, out, out_len, ctx, side.direction);
    // Only what a step accepted counts towards the total.
    if (rc == SDR_OK) {
      ctx->processed_len += len;
      ++ctx->steps;
    }
  }
  // A zero step count means the stream ended inside this call, through a lost key handle or a
  // firmware failure after some pieces went through; a new Init is then needed. Other refusals
  // keep the stream open.
  Leave(ctx, ctx->steps == 0 ? SDF_CTX_IDLE : SDF_CTX_READY);
  return rc;
}

int Final(const Side &side, void *h, uint8_t *out, uint32_t *out_len, uint8_t *tag) {
  sdf_session_handle *s = nullptr;
  if (int rc = sdf_check_session(h, &s); rc != 0) return rc;
  sdf_auth_ctx *ctx = nullptr;
  if (int rc = Take(side, s, &ctx, SDF_CTX_IDLE); rc != SDR_OK) return rc;
  int rc = SDR_OK;
  // Read this before the back-end runs, since its final clears the context. In software, 20 bytes
  // leave 4 held after one whole block, so the caller must then supply an output.
  const uint32_t held = sdf_gcm_soft_stream(ctx) ? ctx->held_len : ctx->stream.pending_len;
  const sdf_key_handle *k = nullptr;
  // Less data than Init promised ends the stream: with 100 declared and 96 processed, the caller
  // gets SDR_STEPERR and must start over.
  if (ctx->processed_len != ctx->total_len) {
    QLX_LOG(QLX_LOG_ERR, "expected length is incorrect, max length %d, processed length %d\n", ctx->total_len,
            ctx->processed_len);
    rc = SDR_STEPERR;
  } else if (held > 0 && out == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "%u bytes held back but the last-part output is null\n", held);
    rc = SDR_OUTARGERR;
  } else if ((k = Key(s, ctx)) == nullptr) {
    rc = SDR_INARGERR;
  } else if (sdf_gcm_soft_stream(ctx)) {
    rc = azn_do_auth_crypt_final(out, out_len, tag, ctx, side.direction ^ 1);
  } else {
    // Decryption uses the tag stored at Init; the tag argument is null on that side.
    rc = side.direction == 0
             ? zor_do_auth_crypt_final(k, out, out_len, tag, SDF_GCM_TAG_LEN, ctx, 0)
             : zor_do_auth_crypt_final(k, out, out_len, ctx->tag, ctx->tag_len, ctx, 1);
  }
  // Refusals above never reached a back-end, so the clearing is done here for them, and before
  // Leave, while the context is still held.
  sdf_auth_ctx_clear(ctx);  // the operation ends here on every path
  Leave(ctx, SDF_CTX_IDLE);
  return rc;
}

}  // namespace

extern "C" {

// uiDataLength is the total for all Updates together and is enforced to the byte. The session is
// checked last, inside Start, so a bad argument is reported first.
int SDF_AuthEncInit(void *hSessionHandle, void *hKeyHandle, uint32_t uiAlgID, uint8_t *pucStartVar,
                    uint32_t uiStartVarLength, uint8_t *pucAad, uint32_t uiAadLength, uint32_t uiDataLength) {
  return SDF_FRAME_RUN({
    if (pucStartVar == nullptr) GCM_REFUSE("pucStartVar is null", SDR_INARGERR);
    if (pucAad == nullptr && uiAadLength != 0) GCM_REFUSE("pucAad is null, but uiAadLength not zero", SDR_INARGERR);
    if (int rc = sdf_gcm_check_iv(uiStartVarLength, " now"); rc != SDR_OK) return rc;
    if (int rc = sdf_gcm_check_alg(uiAlgID); rc != SDR_OK) return rc;
    return Start(kEnc, hSessionHandle, hKeyHandle, uiAlgID, pucStartVar, pucAad, uiAadLength, nullptr, 0,
                 uiDataLength);
  });
}

// The expected tag is copied into the context, so the caller's buffer need not outlive this call.
int SDF_AuthDecInit(void *hSessionHandle, void *hKeyHandle, uint32_t uiAlgID, uint8_t *pucStartVar,
                    uint32_t uiStartVarLength, uint8_t *pucAad, uint32_t uiAadLength, uint8_t *pucAuthData,
                    uint32_t uiAuthDataLength, uint32_t uiDataLength) {
  return SDF_FRAME_RUN({
    if (pucStartVar == nullptr) GCM_REFUSE("pucStartVar is null", SDR_INARGERR);
    if (pucAad == nullptr && uiAadLength != 0) GCM_REFUSE("pucAad is null. but uiAadLength not zero", SDR_INARGERR);
    if (pucAuthData == nullptr) GCM_REFUSE("pucAuthData is null", SDR_INARGERR);
    if (uiAuthDataLength == 0) GCM_REFUSE("uiAuthDataLength is zero", SDR_INARGERR);
    if (int rc = sdf_gcm_check_iv(uiStartVarLength, " now"); rc != SDR_OK) return rc;
    if (int rc = sdf_gcm_check_tag_len(uiAuthDataLength); rc != SDR_OK) return rc;
    if (int rc = sdf_gcm_check_alg(uiAlgID); rc != SDR_OK) return rc;
    return Start(kDec, hSessionHandle, hKeyHandle, uiAlgID, pucStartVar, pucAad, uiAadLength, pucAuthData,
                 uiAuthDataLength, uiDataLength);
  });
}

int SDF_AuthEncUpdate(void *hSessionHandle, uint8_t *pucData, uint32_t uiDataLength, uint8_t *pucEncData,
                      uint32_t *puiEncDataLength) {
  return SDF_FRAME_RUN({ return Update(kEnc, hSessionHandle, pucData, uiDataLength, pucEncData, puiEncDataLength); });
}

int SDF_AuthDecUpdate(void *hSessionHandle, uint8_t *pucEncData, uint32_t uiEncDataLength, uint8_t *pucData,
                      uint32_t *puiDataLength) {
  return SDF_FRAME_RUN({ return Update(kDec, hSessionHandle, pucEncData, uiEncDataLength, pucData, puiDataLength); });
}

int SDF_AuthEncFinal(void *hSessionHandle, uint8_t *pucLastEncData, uint32_t *puiLastEncDataLength,
                     uint8_t *pucAuthData, uint32_t *puiAuthDataLength) {
  // The session is checked here so that a bad one is reported before argument errors; Final
  // resolves it again for itself.
  return SDF_FRAME_RUN({
    sdf_session_handle *s = nullptr;
    if (int rc = sdf_check_session(hSessionHandle, &s); rc != 0) return rc;
    if ((pucLastEncData == nullptr) != (puiLastEncDataLength == nullptr))
      GCM_REFUSE("pucLastEncData and puiLastEncDataLength must either both be NULL or both be non-NULL",
                 SDR_INARGERR);
    if (pucAuthData == nullptr) GCM_REFUSE("pucAuthData is null", SDR_INARGERR);
    if (puiAuthDataLength == nullptr) GCM_REFUSE("puiAuthDataLength is null", SDR_INARGERR);
    const int rc = Final(kEnc, hSessionHandle, pucLastEncData, puiLastEncDataLength, pucAuthData);
    if (rc == SDR_OK) *puiAuthDataLength = SDF_GCM_TAG_LEN;
    return rc;
  });
}

// Plaintext already handed out by Updates is unauthenticated until this returns SDR_OK; on any
// other result the caller must discard it.
int SDF_AuthDecFinal(void *hSessionHandle, uint8_t *pucLastData, uint32_t *puiLastDataLength) {
  return SDF_FRAME_RUN({
    if (pucLastData == nullptr && puiLastDataLength != nullptr)
      GCM_REFUSE("pucLastData is null, but puiLastDataLength not zero", SDR_INARGERR);
    if (pucLastData != nullptr && puiLastDataLength == nullptr)
      GCM_REFUSE("puiLastDataLength is null, but pucLastData not null", SDR_INARGERR);
    return Final(kDec, hSessionHandle, pucLastData, puiLastDataLength, nullptr);
  });
}

}  // extern "C"
