// kekwrap_ops.cpp - one operation with a private key the caller holds
// wrapped by a device KEK, loaded into a temporary slot for the call: the
// raw RSA private-key operation, an SM2 signature, and a session key
// SM2-encrypted to the wrapped key loaded behind a new key handle.
#include <openssl/crypto.h>

#include <cstring>

#include "foundation/log.h"
#include "qlx_zor.h"
#include "qlx_zor_rsa.h"
#include "qlx_zor_sm2.h"
#include "sdf/kekwrap/kekwrap_internal.h"
#include "sdf/sdf_frame.h"
#include "sdf/sdf_key_handle.h"
#include "sdf/sdf_sesskey.h"

using namespace sdf::kekwrap;

namespace {

constexpr uint32_t kRsaRaw = 3;
// Given to the firmware as the room in pucDataOutput. The caller's *puiOutputLength is not read as
// a capacity, so the buffer must hold 256 bytes, the size of a 2048-bit result.
constexpr uint32_t kRsaOut = 256;

}  // namespace

extern "C" {

// The session is checked before the output and data pointers, so a bad session hides those errors.
// The temporary slot t is not dropped by hand: its destructor does that on every return after
// LoadTemp, including a failed operation.
int VQSDF_ImportKeyWithKEKAndPrivateKeyOperation_RSA(void *hSessionHandle, uint32_t uiKeyIndex, uint32_t uiSymAlgID,
                                                     void * /*pReserved*/, uint8_t *pucPrivateKey,
                                                     uint8_t *pucDataInput, uint32_t uiInputLength,
                                                     uint8_t *pucDataOutput, uint32_t *puiOutputLength) {
  return SDF_FRAME_RUN({
    if (!AlgOk(uiSymAlgID)) return SDR_ALGNOTSUPPORT;
    if (int r = NullIn(pucPrivateKey, "pucPrivateKey"); r != 0) return r;
    sdf_session_handle *s = nullptr;
    if (int r = sdf_check_session(hSessionHandle, &s); r != 0) return r;
    if (puiOutputLength == nullptr || pucDataOutput == nullptr) {
      QLX_LOG(QLX_LOG_ERR, puiOutputLength == nullptr ? "puiOutputLength is null\n" : "pucDataOutput is null\n");
      return SDR_OUTARGERR;
    }
    if (uiInputLength == 0) {
      // Tested before the data pointer, so a null pucDataInput with length 0 is reported as a zero
      // length.
      QLX_LOG(QLX_LOG_ERR, "uiInputLength is zero\n");
      return SDR_INARGERR;
    }
    if (int r = NullIn(pucDataInput, "pucDataInput"); r != 0) return r;
    const uint8_t *kek_code = KekGrant(s, uiKeyIndex, "uiKeyIndex");
    if (kek_code == nullptr) return SDR_PARDENY;
    Wrapped w{};
    if (int r = RsaWrapped(pucPrivateKey, "pucPrivateKey", &w); r != 0) return r;
    Slot t;
    if (int r = LoadTemp(KekId(uiKeyIndex), kek_code, kRsaKind, w, &t); r != 0) return r;
    zor_rsa_decrypt_req q;
    std::memset(&q, 0, sizeof q);
    q.key = t.id();
    q.padding = kRsaRaw;
    q.src = pucDataInput;
    q.src_len = uiInputLength;
    q.dest = pucDataOutput;
    q.dest_len = kRsaOut;
    int r = fill_auth_info(&q.auth, t.code());
    if (r == 0) {
      // The firmware's output goes directly to the caller's buffer, with no copy in between.
      // *puiOutputLength is set from q.dest_len only on success, so the caller must not use the
      // buffer after an error.
      const int rc = zor_rsa_decrypt_batch(&q, 1);
      r = BatchResult("zor_rsa_decrypt_batch", rc, q.status);
    }
    if (r == 0) *puiOutputLength = q.dest_len;
    OPENSSL_cleanse(&q, sizeof q);
    return r;
  });
}

// pucData is handed over as the digest with its length unchanged, and nothing is hashed here, so
// the caller must pass the finished digest and not the message. All argument checks come before
// the session check, so a bad argument is reported even on a bad session.
int VQSDF_ImportKeyWithKEKAndSign_ECC(void *hSessionHandle, uint32_t uiKeyIndex, uint32_t uiSymAlgID,
                                      void * /*pReserved*/, ECCrefPrivateKey *pucPrivateKey,
                                      ECCrefPublicKey *pucPublicKey, uint32_t uiSignAlgID, uint8_t *pucData,
                                      uint32_t uiDataLength, ECCSignature *pucSignature) {
  return SDF_FRAME_RUN({
    if (!AlgOk(uiSymAlgID)) return SDR_ALGNOTSUPPORT;
    if (int r = NullIn(pucPrivateKey, "pucPrivateKey"); r != 0) return r;
    if (int r = Sm2PubArg(pucPublicKey, "pucPublicKey"); r != 0) return r;
    if (uiSignAlgID != SGD_SM2_1) {
      QLX_LOG(QLX_LOG_ERR, "uiSignAlgID 0x%x unsupport, only SGD_SM2_1 (0x%x)\n", uiSignAlgID, SGD_SM2_1);
      return SDR_ALGNOTSUPPORT;
    }
    if (int r = NullIn(pucData, "pucData"); r != 0) return r;
    if (uiDataLength == 0) {
      QLX_LOG(QLX_LOG_ERR, "uiDataLength is zero\n");
      return SDR_INARGERR;
    }
    if (pucSignature == nullptr) {
      QLX_LOG(QLX_LOG_ERR, "pucSignature is null\n");
      return SDR_OUTARGERR;
    }
    sdf_session_handle *s = nullptr;
    const uint8_t *kek_code = nullptr;
    if (int r = CheckSessionAndGrant(hSessionHandle, uiKeyIndex, &s, &kek_code); r != 0) return r;
    Wrapped w{};
    if (int r = Sm2Wrapped(pucPrivateKey, "pucPrivateKey", &w); r != 0) return r;
    Slot t;
    if (int r = LoadTemp(KekId(uiKeyIndex), kek_code, kSm2Kind, w, &t); r != 0) return r;
    zor_ecc_sig sig;
    std::memset(&sig, 0, sizeof sig);
    zor_ecc_sign_req q;
    std::memset(&q, 0, sizeof q);
    q.key = t.id();
    q.digest = pucData;
    q.digest_len = uiDataLength;
    q.sig = &sig;
    int r = fill_auth_info(&q.auth, t.code());
    if (r == 0) {
      // Signs into the local sig, not into pucSignature, since the firmware's record differs from
      // the caller's. The conversion runs only on success, so a failed call leaves pucSignature as
      // it was.
      const int rc = zor_ecc_sign_batch(&q, 1);
      r = BatchResult("zor_ecc_sign_batch", rc, q.status);
    }
    if (r == 0) convert_struct_format(pucSignature, &sig, SDF_RECORD_ECCSIGNATURE, SDF_TO_API);
    OPENSSL_cleanse(&q, sizeof q);
    return r;
  });
}

// The SM2 key goes into t, and the session key is opened under it into k. The class of k is the
// top byte of its id, as 0x89000000 >> 24 gives 0x89. For the 128-bit symmetric class the same
// ciphertext is loaded a second time, as an SM4 session key under k's code, from the copy made
// before the first load. The handle then covers both slots, with the key size taken from the
// class.
int VQSDF_ImportKeyWithECCAndKEK(void *hSessionHandle, uint32_t uiKeyIndex, uint32_t uiSymAlgID,
                                 void * /*pReserved*/, ECCrefPrivateKey *pucPrivateKey, ECCrefPublicKey *pucPublicKey,
                                 ECCCipher *pucKey, void **phKeyHandle) {
  return SDF_FRAME_RUN({
    if (!AlgOk(uiSymAlgID)) return SDR_ALGNOTSUPPORT;
    if (int r = NullIn(pucPrivateKey, "pucPrivateKey"); r != 0) return r;
    if (int r = Sm2PubArg(pucPublicKey, "pucPublicKey"); r != 0) return r;
    if (int r = NullIn(pucKey, "pucKey"); r != 0) return r;
    sdf_session_handle *s = nullptr;
    if (int r = sdf_check_session(hSessionHandle, &s); r != 0) return r;
    if (phKeyHandle == nullptr) {
      // *phKeyHandle is cleared right after this test, so refusals from the KEK grant onward leave
      // it null, while those up to here leave the caller's variable untouched.
      QLX_LOG(QLX_LOG_ERR, "phKeyHandle is null\n");
      return SDR_OUTARGERR;
    }
    *phKeyHandle = nullptr;
    const uint8_t *kek_code = KekGrant(s, uiKeyIndex, "uiKeyIndex");
    if (kek_code == nullptr) return SDR_PARDENY;
    Wrapped w{};
    if (int r = Sm2Wrapped(pucPrivateKey, "pucPrivateKey", &w); r != 0) return r;
    // A longer C2 would not fit the blob, and C1 meets the caller's key
    // in the firmware: both refused before any command.
    zor_key_blob blob, again;
    if (int r = CipherToBlob(pucKey, "pucKey", kBlobOpen, &blob); r != 0) return r;
    std::memcpy(&again, &blob, sizeof blob);
    Slot t;
    if (int r = LoadTemp(KekId(uiKeyIndex), kek_code, kSm2Kind, w, &t); r != 0) {
      // This return bypasses the wipes at the end of the function, and zor_key_blob is wiped by
      // hand here, unlike the Envelope wrapper of the exchange calls. Any new early return after
      // the blobs are filled needs the same two lines.
      OPENSSL_cleanse(&blob, sizeof blob);
      OPENSSL_cleanse(&again, sizeof again);
      return r;
    }
    Slot k, twin;
    int r = k.Load(t.id(), t.code(), kAttrAny, kModeSym, &blob);
    const uint32_t type = k.id() >> 24;
    if (r == 0) r = sdf_sesskey_class_check(k.id(), 0);  // a refused class goes with k
    if (r == 0 && type == ZOR_KT_APP_SYM_128)
      r = twin.Load(t.id(), t.code(), SDF_KT_SM4_SESSION << 24, kModeSym, &again, k.code());
    if (r == 0) {
      // The handle takes both slots; when none can be made it destroys them.
      r = sdf_sesskey_handle(s, k.id(), twin.id(), get_symkey_bits(type), k.code(), phKeyHandle);
      // Both releases belong after the handle call and only in this branch. Released earlier, the
      // slots would have no owner if a step failed; not released, the destructors would destroy
      // slots the handle uses. When a load or the class check fails, this branch is skipped and
      // the destructors clean up. Without a twin its id is passed as 0.
      k.Release();
      twin.Release();
    }
    OPENSSL_cleanse(&blob, sizeof blob);
    OPENSSL_cleanse(&again, sizeof again);
    return r;
  });
}

}  // extern "C"
