// mac_multi.cpp - the CBC-MAC over data in pieces: SDF_CalculateMACInit,
// SDF_CalculateMACUpdate and SDF_CalculateMACFinal on the session's MAC
// context, through the multi-part symmetric back-end (CBC encryption whose
// last output block is the MAC so far).
#include <openssl/crypto.h>

#include <cstring>

#include "foundation/log.h"
#include "sdf/sdf_frame.h"
#include "sdf/sym/sym_internal.h"
#include "sdf/sym/sym_thread_buffer.h"

namespace {

#define MAC_REFUSE(msg, code)       \
  do {                              \
    QLX_LOG(QLX_LOG_ERR, msg "\n"); \
    return code;                    \
  } while (0)

constexpr uint32_t kMacLen = 16;
constexpr uint32_t kChunk = 0x100000;  // a chunk's output always fits cmac_outbuff

// cmac_outbuff: the CBC output of one chunk.
thread_local SdfThreadBuffer<kChunk> cmac_outbuff;

void Leave(sdf_mac_ctx *c, uint32_t to) { (void)check_and_transition_state(&c->sym.state, SDF_CTX_BUSY, to, 0); }

// The operation ends: everything but the state word wiped, idle.
void End(void *session, sdf_mac_ctx *c) {
  sdf_sym_end_owned_key(session, &c->sym);
  sdf_sym_ctx_clear(&c->sym);
  OPENSSL_cleanse(c->mac, sizeof c->mac);
  c->has_mac = 0;
  c->failed = 0;
  Leave(c, SDF_CTX_IDLE);
}

int Take(sdf_mac_ctx *c) {
  const int rc = check_and_transition_state(&c->sym.state, SDF_CTX_READY, SDF_CTX_BUSY, 1);
  if (rc == SDR_STEPERR) QLX_LOG(QLX_LOG_ERR, "cmac context is not initialized\n");
  return rc;
}

// The chunks of one Update; the MAC so far follows every chunk that gave
// output. A failure after the first chunk went out, or of the firmware
// step itself, leaves the chaining value and held bytes of no message.
int Walk(void *s, sdf_mac_ctx *c, const uint8_t *data, uint32_t len, uint8_t *out) {
  for (uint32_t done = 0; done < len;) {
    const uint32_t n = len - done < kChunk ? len - done : kChunk;
    uint32_t produced = 0;
    const int rc = zor_do_crypt_update(s, data + done, n, out, &produced, &c->sym, 0);
    if (rc != SDR_OK) {
      // Only a buffer refused before the first chunk went out leaves the
      // stream as it was.
      if (done > 0 || rc != SDR_NOBUFFER) c->failed = 1;
      return rc;
    }
    if (produced >= kMacLen) {
      std::memcpy(c->mac, out + (produced - kMacLen), kMacLen);
      c->has_mac = 1;
    }
    done += n;
  }
  return SDR_OK;
}

int Update(void *h, const uint8_t *data, uint32_t len) {
  if (data == nullptr) MAC_REFUSE("pucData is NULL", SDR_INARGERR);
  sdf_session_handle *s = nullptr;
  if (int rc = sdf_check_session(h, &s); rc != 0) return rc;
  sdf_mac_ctx *c = &s->mac_ctx;
  if (int rc = Take(c); rc != SDR_OK) return rc;
  uint8_t *out = cmac_outbuff.Get();
  int rc = SDR_OK;
  if (out == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "malloc cmac buffer failed\n");
    rc = SDR_NOBUFFER;
  } else if (c->failed != 0) {
    QLX_LOG(QLX_LOG_ERR, "cmac stream failed before\n");
    rc = SDR_STEPERR;
  } else if (len != 0) {
    rc = Walk(s, c, data, len, out);
  }
  if (rc != SDR_OK && c->sym.alg == 0) {  // the key is gone: the operation ended
    End(s, c);
    return rc;
  }
  Leave(c, SDF_CTX_READY);
  return rc;
}

int Final(void *h, uint8_t *mac, uint32_t *mac_len) {
  if (mac == nullptr) MAC_REFUSE("pucMAC is NULL", SDR_OUTARGERR);
  if (mac_len == nullptr) MAC_REFUSE("puiMACLength is NULL", SDR_OUTARGERR);
  sdf_session_handle *s = nullptr;
  if (int rc = sdf_check_session(h, &s); rc != 0) return rc;
  sdf_mac_ctx *c = &s->mac_ctx;
  if (int rc = Take(c); rc != SDR_OK) return rc;
  int rc = SDR_OK;
  if (c->failed != 0) {
    QLX_LOG(QLX_LOG_ERR, "cmac stream failed before\n");
    rc = SDR_STEPERR;
  } else if (c->sym.held_len != 0) {
    // The caller may still complete the block with another Update.
    QLX_LOG(QLX_LOG_ERR, "not support the input not multiple of 16 bytes\n");
    Leave(c, SDF_CTX_READY);
    return SDR_STEPERR;
  } else if (c->has_mac == 0) {
    QLX_LOG(QLX_LOG_ERR, "no data was given to the cmac\n");
    rc = SDR_STEPERR;
  } else {
    std::memcpy(mac, c->mac, kMacLen);
    *mac_len = kMacLen;
  }
  End(s, c);
  return rc;
}

}  // namespace

extern "C" {

int SDF_CalculateMACInit(void *hSessionHandle, void *hKeyHandle, uint32_t uiAlgID, uint8_t *pucIV,
                         uint32_t uiIVLength) {
  return SDF_FRAME_RUN({
    if (uiAlgID != SGD_AES_MAC && uiAlgID != SGD_SM4_MAC) {
      QLX_LOG(QLX_LOG_ERR, "uiAlgID 0x%x is invalid\n", uiAlgID);
      return SDR_INARGERR;
    }
    if (pucIV == nullptr) MAC_REFUSE("pucIV is NULL", SDR_INARGERR);
    if (uiIVLength == 0) MAC_REFUSE("uiIVLength is zero", SDR_INARGERR);
    sdf_session_handle *s = nullptr;
    if (int rc = sdf_check_session(hSessionHandle, &s); rc != 0) return rc;
    if (get_SessionKey(s, hKeyHandle) == nullptr) MAC_REFUSE("hKeyHandle is invalid", SDR_INARGERR);
    sdf_mac_ctx *c = &s->mac_ctx;
    if (int rc = check_and_transition_state(&c->sym.state, SDF_CTX_IDLE, SDF_CTX_BUSY, 1); rc != SDR_OK) {
      QLX_LOG(QLX_LOG_ERR, "check_and_transition_state failed with %x\n", static_cast<unsigned>(rc));
      return rc;
    }
    const uint32_t cbc = sdf_sym_family(uiAlgID) | SDF_SYM_MODE_CBC;
    const int rc = zor_do_crypt_init(hKeyHandle, cbc, pucIV, uiIVLength, &c->sym);
    OPENSSL_cleanse(c->mac, sizeof c->mac);
    c->has_mac = 0;
    c->failed = 0;
    Leave(c, rc == SDR_OK ? SDF_CTX_READY : SDF_CTX_IDLE);
    return rc;
  });
}

int SDF_CalculateMACUpdate(void *hSessionHandle, uint8_t *pucData, uint32_t uiDataLength) {
  return SDF_FRAME_RUN({ return Update(hSessionHandle, pucData, uiDataLength); });
}

int SDF_CalculateMACFinal(void *hSessionHandle, uint8_t *pucMAC, uint32_t *puiMACLength) {
  return SDF_FRAME_RUN({ return Final(hSessionHandle, pucMAC, puiMACLength); });
}

}  // extern "C"
