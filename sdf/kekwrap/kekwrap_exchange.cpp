// kekwrap_exchange.cpp - digital envelopes re-addressed from a private key
// the caller holds wrapped by a device KEK to another public key: the
// session key is opened into a slot by the wrapped key (loaded into a
// temporary slot) and exported encrypted to the target key. Both slots
// are destroyed before the call returns, the session key's first.
#include <openssl/crypto.h>

#include <cstring>

#include "foundation/log.h"
#include "qlx_zor.h"
#include "sdf/kekwrap/kekwrap_internal.h"
#include "sdf/sdf_frame.h"

using namespace sdf::kekwrap;

namespace {

constexpr uint32_t kRsaPubBits = 2048;
constexpr uint32_t kRsaScheme = 1;   // PKCS#1 v1.5
constexpr uint32_t kSm2Scheme = 11;  // the SM2 export's kind word
// Bounds both directions through the blob: the caller's envelope before it is copied into cipher,
// and the length the firmware reports before cipher is copied out. Neither copy in the RSA call
// may run without this test.
constexpr uint32_t kRsaEnvelopeMax = ZOR_KEY_CIPHER_LEN;

// Envelope: the blob holding an envelope in and, zeroed again, out.
struct Envelope {
  // One buffer serves twice. It first carries the incoming envelope to Slot::Load, is then zeroed,
  // and becomes the destination of the export. The zeroing between the two matters because the
  // export request must not start with the old type word, length or cipher bytes.
  zor_key_blob b;
  Envelope() { std::memset(&b, 0, sizeof b); }
  // Runs on every return path, so the early returns in both entry points need no wipe of their
  // own. OPENSSL_cleanse is used because a compiler may drop a plain memset on an object that is
  // about to die.
  ~Envelope() { OPENSSL_cleanse(&b, sizeof b); }
  Envelope(const Envelope &) = delete;
  Envelope &operator=(const Envelope &) = delete;
};

// Tests arguments only, before the session is looked at. The order decides which code a caller
// with several bad arguments gets: a null input together with a null output gives SDR_INARGERR.
// The upper limit on in_len is not tested here; the entry point compares it with the blob size
// later.
int RsaChecks(const uint8_t *priv, const RSArefPublicKey *pub, const uint8_t *in, uint32_t in_len,
              const uint8_t *out, const uint32_t *out_len) {
  if (int r = NullIn(priv, "pucExternalPrivateKey"); r != 0) return r;
  if (int r = NullIn(pub, "pucPublicKey"); r != 0) return r;
  if (pub->bits != kRsaPubBits) {
    QLX_LOG(QLX_LOG_ERR, "pucPublicKey bits only support 2048\n");
    return SDR_INARGERR;
  }
  if (int r = NullIn(in, "pucDEInput"); r != 0) return r;
  if (in_len == 0) {
    QLX_LOG(QLX_LOG_ERR, "uiDELength is zero\n");
    return SDR_INARGERR;
  }
  // When both are null the message names pucDEOutput; puiDELength is named only when it alone is
  // null.
  if (out == nullptr || out_len == nullptr) {
    QLX_LOG(QLX_LOG_ERR, out == nullptr ? "pucDEOutput is null\n" : "puiDELength is null\n");
    return SDR_OUTARGERR;
  }
  return 0;
}

// Covers null pointers and key sizes. What is inside the ciphertext, its C2 length and whether C1
// lies on the curve, is left to CipherToBlob, which the entry point calls before it loads a slot.
int EccChecks(const ECCrefPrivateKey *priv, const ECCrefPublicKey *ext_pub, const ECCrefPublicKey *pub,
              const ECCCipher *in, const ECCCipher *out) {
  if (int r = NullIn(priv, "pucExternalPrivateKey"); r != 0) return r;
  if (int r = Sm2PubArg(ext_pub, "pucExternalPublicKey"); r != 0) return r;
  if (int r = Sm2PubArg(pub, "pucPublicKey"); r != 0) return r;
  if (int r = NullIn(in, "pucEncDataIn"); r != 0) return r;
  // NullIn knows one result, so a null output record gives SDR_INARGERR here.
  return NullIn(out, "pucEncDataOut");
}

}  // namespace

extern "C" {

// The wrapped private key must be in slot t first, because k.Load names t's id and code as the key
// that opens the envelope. Since t is declared before k, C++ destroys k first on an early return
// too, the same order the explicit k.Drop() gives on the normal path.
int VQSDF_ExchangeDigitEnvelopeBaseOnExternalRSAWithKEK(void *hSessionHandle, uint32_t uiKeyIndex,
                                                        uint32_t uiSymAlgID, void * /*pReserved*/,
                                                        uint8_t *pucExternalPrivateKey, RSArefPublicKey *pucPublicKey,
                                                        uint8_t *pucDEInput, uint32_t uiDELength,
                                                        uint8_t *pucDEOutput, uint32_t *puiDELength) {
  return SDF_FRAME_RUN({
    if (!AlgOk(uiSymAlgID)) return SDR_ALGNOTSUPPORT;
    if (int r = RsaChecks(pucExternalPrivateKey, pucPublicKey, pucDEInput, uiDELength, pucDEOutput, puiDELength);
        r != 0)
      return r;
    sdf_session_handle *s = nullptr;
    const uint8_t *kek_code = nullptr;
    if (int r = CheckSessionAndGrant(hSessionHandle, uiKeyIndex, &s, &kek_code); r != 0) return r;
    Wrapped w{};
    if (int r = RsaWrapped(pucExternalPrivateKey, "pucExternalPrivateKey", &w); r != 0) return r;
    // A longer envelope would not fit the blob: refused before any command.
    if (uiDELength > kRsaEnvelopeMax) {
      // No slot has been loaded at this point, so the refusal leaves nothing behind in the device.
      QLX_LOG(QLX_LOG_ERR, "uiDELength %u is beyond of %u\n", uiDELength, kRsaEnvelopeMax);
      return SDR_EXT_SIZE;
    }
    Slot t, k;
    if (int r = LoadTemp(KekId(uiKeyIndex), kek_code, kRsaKind, w, &t); r != 0) return r;
    Envelope env;
    env.b.key_code = kBlobOpen;
    env.b.length = uiDELength;
    std::memcpy(env.b.cipher, pucDEInput, uiDELength);
    if (int r = k.Load(t.id(), t.code(), kAttrAny, kModeRsaKey, &env.b); r != 0) return r;
    zor_rsa_pubkey pub;
    RsaPubToFirmware(pucPublicKey, &pub);
    std::memset(&env.b, 0, sizeof env.b);
    zor_rsa_pubkey_encrypt_key_export_req q;
    std::memset(&q, 0, sizeof q);
    q.key = k.id();
    q.padding = kRsaScheme;
    q.rsa_pub = &pub;
    q.enc_key = &env.b;
    int r = fill_auth_info(&q.auth, k.code());
    if (r == 0) {
      const int rc = zor_rsa_pubkey_encrypt_key_export_batch(&q, 1);
      // A failure does not return at once: r skips the copy to the caller, but the request is
      // still wiped and k still dropped.
      r = BatchResult("zor_rsa_pubkey_encrypt_key_export_batch", rc, q.status);
    }
    // The envelope under a 2048-bit key is 256 bytes; nothing longer than
    // the blob can come.
    if (r == 0 && env.b.length > kRsaEnvelopeMax) r = SDR_UNKNOWERR;
    if (r == 0) {
      // *puiDELength is written and never read as a capacity, so the caller's buffer must already
      // have room for the whole envelope, 2048 / 8 = 256 bytes. Both outputs stay untouched when r
      // is not 0.
      std::memcpy(pucDEOutput, env.b.cipher, env.b.length);
      *puiDELength = env.b.length;
    }
    OPENSSL_cleanse(&q, sizeof q);
    k.Drop();
    return r;
  });
}

// Follows the RSA call's path, with the input converted to a blob before either slot exists. The
// session key is opened with kModeSym, since the SM2 key in t is a firmware key, not an RSA one.
// For a 16-byte session key the exported blob is 97 + 16 = 113 bytes, and BlobToCipher turns it
// back into an ECCCipher with L = 16.
int VQSDF_ExchangeDigitEnvelopeBaseOnExternalECCWithKEK(void *hSessionHandle, uint32_t uiKeyIndex,
                                                        uint32_t uiSymAlgID, void * /*pReserved*/,
                                                        ECCrefPrivateKey *pucExternalPrivateKey,
                                                        ECCrefPublicKey *pucExternalPublicKey,
                                                        ECCrefPublicKey *pucPublicKey, ECCCipher *pucEncDataIn,
                                                        ECCCipher *pucEncDataOut) {
  return SDF_FRAME_RUN({
    if (!AlgOk(uiSymAlgID)) return SDR_ALGNOTSUPPORT;
    if (int r = EccChecks(pucExternalPrivateKey, pucExternalPublicKey, pucPublicKey, pucEncDataIn, pucEncDataOut);
        r != 0)
      return r;
    sdf_session_handle *s = nullptr;
    const uint8_t *kek_code = nullptr;
    if (int r = CheckSessionAndGrant(hSessionHandle, uiKeyIndex, &s, &kek_code); r != 0) return r;
    Wrapped w{};
    if (int r = Sm2Wrapped(pucExternalPrivateKey, "pucExternalPrivateKey", &w); r != 0) return r;
    // Checked before any command: C1 meets the caller's key in the firmware.
    Envelope env;
    if (int r = CipherToBlob(pucEncDataIn, "pucEncDataIn", kBlobOpen, &env.b); r != 0) return r;
    Slot t, k;
    if (int r = LoadTemp(KekId(uiKeyIndex), kek_code, kSm2Kind, w, &t); r != 0) return r;
    if (int r = k.Load(t.id(), t.code(), kAttrAny, kModeSym, &env.b); r != 0) return r;
    zor_ecc_pubkey pub;
    convert_struct_format(&pub, pucPublicKey, SDF_RECORD_ECCPUBKEY, SDF_TO_FIRMWARE);
    std::memset(&env.b, 0, sizeof env.b);
    zor_ecc_pubkey_encrypt_key_export_req q;
    std::memset(&q, 0, sizeof q);
    q.key = k.id();
    q.padding = kSm2Scheme;
    q.ecc_pub = &pub;
    q.enc_key = &env.b;
    int r = fill_auth_info(&q.auth, k.code());
    if (r == 0) {
      // The request holds pointers to pub and env.b, so both locals must outlive this call. It is
      // authorised with k's code, the one Load set for the slot, and not with the KEK's.
      const int rc = zor_ecc_pubkey_encrypt_key_export_batch(&q, 1);
      r = BatchResult("zor_ecc_pubkey_encrypt_key_export_batch", rc, q.status);
    }
    if (r == 0) r = BlobToCipher(env.b, kCipherLMax, pucEncDataOut);
    OPENSSL_cleanse(&q, sizeof q);
    k.Drop();
    return r;
  });
}

}  // extern "C"
