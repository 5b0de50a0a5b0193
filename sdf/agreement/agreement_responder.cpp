// agreement_responder.cpp - the responder's side of the SM2 key exchange in
// one call: SDF_GenerateAgreementDataAndKeyWithECC returns the responder's
// public key and temporary public key and a session key agreed with the
// sponsor's. Its temporary key never outlives the call.
#include "foundation/log.h"
#include "qlx_sdf.h"
#include "qlx_zor.h"
#include "sdf/agreement/agreement_keys.h"
#include "sdf/sdf_frame.h"
#include "sdf/sdf_sm2_ops.h"

namespace {

struct Args {
  uint32_t index, bits;
  const uint8_t *rid;
  uint32_t rid_len;
  const uint8_t *sid;
  uint32_t sid_len;
  const ECCrefPublicKey *spub, *stmp;
  ECCrefPublicKey *rpub, *rtmp;
};

// The argument checks in their order (the key-handle output first).
int Check(const Args &a) {
  if (get_symkey_type(a.bits) == ZOR_KT_APP_SYM_OTHER) {
    QLX_LOG(QLX_LOG_ERR, "uiKeyBits: %d is invalid\n", static_cast<int>(a.bits));
    return SDR_INARGERR;
  }
  if (a.rid == nullptr) return sdf_refuse("pucResponseID is null", SDR_INARGERR);
  if (a.rid_len == 0) return sdf_refuse("uiResponseIDLength is zero", SDR_INARGERR);
  if (a.sid == nullptr) return sdf_refuse("pucSponsorID is null", SDR_INARGERR);
  if (a.sid_len == 0) return sdf_refuse("uiSponsorIDLength is zero", SDR_INARGERR);
  if (a.spub == nullptr) return sdf_refuse("pucSponsorPublicKey is null", SDR_INARGERR);
  if (a.stmp == nullptr) return sdf_refuse("pucSponsorTmpPublicKey is null", SDR_INARGERR);
  if (a.rpub == nullptr) return sdf_refuse("pucResponsePublicKey is null", SDR_OUTARGERR);
  if (a.rtmp == nullptr) return sdf_refuse("pucResponseTmpPublicKey is null", SDR_OUTARGERR);
  if (int r = sdf_agree_peer_key(a.spub, "pucSponsorPublicKey"); r != 0) return r;
  return sdf_agree_peer_key(a.stmp, "pucSponsorTmpPublicKey");
}

int Respond(void *h, const Args &a, void **out) {
  if (out == nullptr) return sdf_refuse("phKeyHandle is null", SDR_OUTARGERR);
  *out = nullptr;
  if (int r = Check(a); r != 0) return r;
  sdf_session_handle *s = nullptr;
  if (int r = sdf_check_session(h, &s); r != 0) return r;
  const uint8_t *grant = sdf_agree_grant(s, a.index);
  if (grant == nullptr) return SDR_PARDENY;
  // Own keys into locals first: the outputs may share memory with inputs.
  ECCrefPublicKey own{}, own_tmp{};
  if (int r = SDF_ExportEncPublicKey_ECC(h, a.index, &own); r != 0) {
    QLX_LOG(QLX_LOG_ERR, "SDF_ExportEncPublicKey_ECC failed %d\n", r);
    return r;
  }
  sdf_agree_side side{};
  side.role = 1;
  side.isk_index = a.index;
  side.grant = grant;
  uint8_t tmp_code[4] = {};
  int r = sdf_agree_tmp_new(a.index, grant, SDF_AGREE_TMP_RESPONDER, &side.tmp_key, tmp_code, &own_tmp);
  if (r != 0) return r;
  side.tmp_code = tmp_code;
  side.peer = a.spub;
  side.peer_tmp = a.stmp;
  side.id_self = a.rid;
  side.id_self_len = a.rid_len;
  side.id_other = a.sid;
  side.id_other_len = a.sid_len;
  void *key = nullptr;
  r = sdf_agree_session_key(s, side, a.bits, &own, &key);
  // The temporary key goes at the end of every call; a call that succeeded
  // so far and cannot destroy it fails and undoes its key.
  const int d = sdf_agree_tmp_drop(side.tmp_key, tmp_code);
  if (r == 0 && d != 0) {
    if (int u = SDF_DestroyKey(s, key); u != 0) QLX_LOG(QLX_LOG_ERR, "SDF_DestroyKey failed %d\n", u);
    r = d;
  }
  if (r != 0) return r;
  *a.rpub = own;
  *a.rtmp = own_tmp;
  *out = key;
  return 0;
}

}  // namespace

extern "C" int SDF_GenerateAgreementDataAndKeyWithECC(void *hSessionHandle, uint32_t uiISKIndex, uint32_t uiKeyBits,
                                                      uint8_t *pucResponseID, uint32_t uiResponseIDLength,
                                                      uint8_t *pucSponsorID, uint32_t uiSponsorIDLength,
                                                      ECCrefPublicKey *pucSponsorPublicKey,
                                                      ECCrefPublicKey *pucSponsorTmpPublicKey,
                                                      ECCrefPublicKey *pucResponsePublicKey,
                                                      ECCrefPublicKey *pucResponseTmpPublicKey, void **phKeyHandle) {
  return SDF_FRAME_RUN({
    const Args a{uiISKIndex,          uiKeyBits,           pucResponseID,        uiResponseIDLength,
                 pucSponsorID,        uiSponsorIDLength,   pucSponsorPublicKey,  pucSponsorTmpPublicKey,
                 pucResponsePublicKey, pucResponseTmpPublicKey};
    return sdf_agree_count("SDF_GenerateAgreementDataAndKeyWithECC", Respond(hSessionHandle, a, phKeyHandle));
  });
}
