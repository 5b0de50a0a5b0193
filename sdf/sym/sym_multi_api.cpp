// sym_multi_api.cpp - the multi-part symmetric calls: SDF_EncryptInit,
// SDF_EncryptUpdate, SDF_EncryptFinal and the decryption triple, each on
// its context in the session record.
#include "foundation/log.h"
#include "sdf/sdf_frame.h"
#include "sdf/sym/sym_internal.h"

namespace {

// Runs streamed encryption and decryption on two separate contexts of the session record, so one
// operation of each kind can be open at once. A Side carries the direction and picks the context,
// which lets both call triples share Start, Update and Final. Each of these takes the context by
// moving its state word to busy, works on it and then lets it go: Start leaves it ready, Update
// ready again unless the key is gone, and Final idle. Calls therefore come as one Init, any number
// of Updates and one Final.
#define MULTI_REFUSE(msg, code)     \
  do {                              \
    QLX_LOG(QLX_LOG_ERR, msg "\n"); \
    return code;                    \
  } while (0)

struct Side {
  int direction;          // 0 encrypt, 1 decrypt
  const char *idle_line;  // an Update or Final before Init
  sdf_sym_ctx *Ctx(sdf_session_handle *s) const { return direction == 0 ? &s->enc_ctx : &s->dec_ctx; }
};
constexpr Side kEnc{0, "sym_enc context is not initialized"};
constexpr Side kDec{1, "sym_dec context is not initialized"};

// Init's common part: take the idle context, fill it, leave it ready (or
// idle again on failure).
int Start(sdf_sym_ctx *ctx, void *key, uint32_t alg, const uint8_t *iv, uint32_t iv_len, bool log_wait) {
  // While an operation is open the word is ready or busy, so a second Init waits here for the
  // Final and returns SDR_EXT_TIMEOUT if it does not come in time. The open operation is not
  // touched.
  if (int rc = check_and_transition_state(&ctx->state, SDF_CTX_IDLE, SDF_CTX_BUSY, 1); rc != SDR_OK) {
    if (log_wait) QLX_LOG(QLX_LOG_ERR, "check_and_transition_state failed with %x\n", static_cast<unsigned>(rc));
    return rc;
  }
  // The arguments are judged before anything is written to the context, so a refusal leaves
  // nothing to undo.
  const int rc = zor_do_crypt_init(key, alg, iv, iv_len, ctx);
  (void)check_and_transition_state(&ctx->state, SDF_CTX_BUSY, rc == SDR_OK ? SDF_CTX_READY : SDF_CTX_IDLE, 0);
  return rc;
}

// Waits out a step running on another thread; an idle word gives SDR_STEPERR at once.
int Take(const Side &side, sdf_sym_ctx *ctx) {
  const int rc = check_and_transition_state(&ctx->state, SDF_CTX_READY, SDF_CTX_BUSY, 1);
  if (rc == SDR_STEPERR) QLX_LOG(QLX_LOG_ERR, "%s\n", side.idle_line);
  return rc;
}

int Update(const Side &side, void *h, const uint8_t *in, uint32_t len, uint8_t *out, uint32_t *out_len) {
  sdf_session_handle *s = nullptr;
  if (int rc = sdf_check_session(h, &s); rc != 0) return rc;
  sdf_sym_ctx *ctx = side.Ctx(s);
  if (int rc = Take(side, ctx); rc != SDR_OK) return rc;
  // Other refusals keep alg set, so the step can be given again. Zero can mark a cleared context
  // because every accepted id has a mode bit.
  const int rc = zor_do_crypt_update(s, in, len, out, out_len, ctx, side.direction);
  // A step that found its key gone ended the operation (context cleared).
  const uint32_t next = ctx->alg == 0 ? SDF_CTX_IDLE : SDF_CTX_READY;
  (void)check_and_transition_state(&ctx->state, SDF_CTX_BUSY, next, 0);
  return rc;
}

int Final(const Side &side, void *h, uint8_t *out, uint32_t *out_len) {
  sdf_session_handle *s = nullptr;
  if (int rc = sdf_check_session(h, &s); rc != 0) return rc;
  sdf_sym_ctx *ctx = side.Ctx(s);
  if (int rc = Take(side, ctx); rc != SDR_OK) return rc;
  int rc = SDR_OK;
  // After 20 bytes of input, 16 have been sent and 4 are held. CBC then fails here with *out_len
  // unwritten, while CTR sends the 4 bytes below.
  if (sdf_sym_block_mode(ctx->alg)) {
    if (ctx->held_len != 0) {
      QLX_LOG(QLX_LOG_ERR, "not support the input not multiple of 16 bytes\n");
      rc = SDR_STEPERR;
    } else {
      *out_len = 0;
    }
  } else {
    // NULL with length 0 asks for a flush, which sends a partial block too; with nothing held it
    // succeeds with length 0.
    rc = zor_do_crypt_update(s, nullptr, 0, out, out_len, ctx, side.direction);
  }
  // The operation ends here on every path, its own key with it.
  sdf_sym_end_owned_key(s, ctx);
  // Must follow the key's destruction, which reads the handle and the owns_key flag, and precede
  // the idle state, after which another Init may fill the context.
  sdf_sym_ctx_clear(ctx);
  (void)check_and_transition_state(&ctx->state, SDF_CTX_BUSY, SDF_CTX_IDLE, 0);
  return rc;
}

}  // namespace

extern "C" {

// Only a zero IV length is refused before the context is taken; a length of 12 is refused later,
// by zor_do_crypt_init.
int SDF_EncryptInit(void *hSessionHandle, void *hKeyHandle, uint32_t uiAlgID, uint8_t *pucIV, uint32_t uiIVLength) {
  return SDF_FRAME_RUN({
    if (!sdf_sym_alg_known(uiAlgID)) {
      QLX_LOG(QLX_LOG_ERR, "uiAlgID 0x%x is invalid\n", uiAlgID);
      return SDR_ALGMODNOTSUPPORT;
    }
    if (sdf_sym_mode(uiAlgID) != SDF_SYM_MODE_ECB) {
      if (pucIV == nullptr) MULTI_REFUSE("pucIV is NULL", SDR_INARGERR);
      if (uiIVLength == 0) MULTI_REFUSE("uiIVLength is zero", SDR_INARGERR);
    }
    sdf_session_handle *s = nullptr;
    if (int rc = sdf_check_session(hSessionHandle, &s); rc != 0) return rc;
    if (get_SessionKey(s, hKeyHandle) == nullptr) MULTI_REFUSE("hKeyHandle is invalid", SDR_INARGERR);
    return Start(kEnc.Ctx(s), hKeyHandle, uiAlgID, pucIV, uiIVLength, true);
  });
}

// The algorithm and IV are judged by zor_do_crypt_init, once the context is taken.
int SDF_DecryptInit(void *hSessionHandle, void *hKeyHandle, uint32_t uiAlgID, uint8_t *pucIV, uint32_t uiIVLength) {
  return SDF_FRAME_RUN({
    sdf_session_handle *s = nullptr;
    if (int rc = sdf_check_session(hSessionHandle, &s); rc != 0) return rc;
    return Start(kDec.Ctx(s), hKeyHandle, uiAlgID, pucIV, uiIVLength, false);
  });
}

// NULL data is refused even with length 0, since zor_do_crypt_update would read that pair as a
// flush.
int SDF_EncryptUpdate(void *hSessionHandle, uint8_t *pucData, uint32_t uiDataLength, uint8_t *pucEncData,
                      uint32_t *puiEncDataLength) {
  return SDF_FRAME_RUN({
    if (pucData == nullptr) MULTI_REFUSE("pucData is NULL", SDR_INARGERR);
    if (pucEncData == nullptr) MULTI_REFUSE("pucEncData is NULL", SDR_INARGERR);
    if (puiEncDataLength == nullptr) MULTI_REFUSE("puiEncDataLength is NULL", SDR_INARGERR);
    return Update(kEnc, hSessionHandle, pucData, uiDataLength, pucEncData, puiEncDataLength);
  });
}

int SDF_DecryptUpdate(void *hSessionHandle, uint8_t *pucEncData, uint32_t uiEncDataLength, uint8_t *pucData,
                      uint32_t *puiDataLength) {
  return SDF_FRAME_RUN({
    if (pucData == nullptr) MULTI_REFUSE("pucData is NULL", SDR_OUTARGERR);
    if (pucEncData == nullptr) MULTI_REFUSE("pucEncData is NULL", SDR_INARGERR);
    if (puiDataLength == nullptr) MULTI_REFUSE("puiDataLength is NULL", SDR_OUTARGERR);
    return Update(kDec, hSessionHandle, pucEncData, uiEncDataLength, pucData, puiDataLength);
  });
}

// Both pointers are required in every mode, and a NULL one is refused before the context is taken,
// so the operation stays open.
int SDF_EncryptFinal(void *hSessionHandle, uint8_t *pucLastEncData, uint32_t *puiLastEncDataLength) {
  return SDF_FRAME_RUN({
    if (pucLastEncData == nullptr) MULTI_REFUSE("pucLastEncData is NULL", SDR_OUTARGERR);
    if (puiLastEncDataLength == nullptr) MULTI_REFUSE("puiLastEncDataLength is NULL", SDR_OUTARGERR);
    return Final(kEnc, hSessionHandle, pucLastEncData, puiLastEncDataLength);
  });
}

// No padding is examined or removed: in ECB and CBC the last whole block already came out of an
// Update, so success reports length 0.
int SDF_DecryptFinal(void *hSessionHandle, uint8_t *pucLastData, uint32_t *puiLastDataLength) {
  return SDF_FRAME_RUN({
    if (pucLastData == nullptr) MULTI_REFUSE("pucLastData is NULL", SDR_OUTARGERR);
    if (puiLastDataLength == nullptr) MULTI_REFUSE("puiLastDataLength is NULL", SDR_OUTARGERR);
    return Final(kDec, hSessionHandle, pucLastData, puiLastDataLength);
  });
}

}  // extern "C"
