// agreement_sponsor.cpp - the sponsor's side of the SM2 key exchange:
// SDF_GenerateAgreementDataWithECC (step 1: own public keys and an
// agreement handle), SDF_GenerateKeyWithECC (step 2: a session key) and
// VQSDF_GenerateKeyWithECC with its alias (step 2: the agreed secret).
#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

#include "foundation/log.h"
#include "qlx_sdf.h"
#include "sdf/agreement/agreement_handle.h"
#include "sdf/agreement/agreement_keys.h"
#include "sdf/sdf_frame.h"
#include "sdf/sdf_settings.h"
#include "sdf/sdf_sm2_ops.h"

namespace {

// The last firmware build without the agreed secret handed back.
constexpr uint32_t kLastBuildWithoutExport = 1880;

// Claimed: a handle claimed for one step 2, given back unless retired.
class Claimed {
 public:
  // A failed claim is only logged here. The caller must test get() before using the record, and
  // the destructor then has nothing to give back.
  Claimed(sdf_session_handle *s, void *h) : rec_(sdf_agreement_claim(s, h)) {
    if (rec_ == nullptr) QLX_LOG(QLX_LOG_ERR, "hAgreementHandle is invalid\n");
  }
  // Each early return of a step 2 between the claim and Retire runs through here, so a call that
  // fails on the grant, the key export or the agreement leaves the handle usable for another try.
  ~Claimed() {
    if (rec_ != nullptr) sdf_agreement_unclaim(rec_);
  }
  // Two copies would give back the same record twice.
  Claimed(const Claimed &) = delete;
  Claimed &operator=(const Claimed &) = delete;
  sdf_agreement_handle *get() const { return rec_; }
  // Retire: the temporary key destroyed and the record freed (0), or the
  // failure with the record kept for another step 2.
  int Retire() {
    // rec_ is cleared before the retire because success frees the record, and the destructor would
    // otherwise unclaim freed memory. After this call get() returns null, so nothing may be read
    // from the record any more.
    sdf_agreement_handle *r = rec_;
    rec_ = nullptr;
    return sdf_agreement_retire(r);
  }

 private:
  sdf_agreement_handle *rec_;
};

// The sponsor's side of a step 2 with the responder's identity and keys.
sdf_agree_side SponsorSide(const sdf_agreement_handle *a, const uint8_t *grant, const uint8_t *rid, uint32_t rid_len,
                           const ECCrefPublicKey *rpub, const ECCrefPublicKey *rtmp) {
  // The side only borrows: tmp_code and id_self point into the agreement record, the peer keys and
  // id_other into the caller's arguments. It must not be used after Retire, which may have freed
  // the record.
  sdf_agree_side side{};
  // 0 marks the sponsor; the responder's side of the exchange sets 1.
  side.role = 0;
  side.isk_index = a->isk_index;
  side.grant = grant;
  side.tmp_key = a->tmp_key;
  side.tmp_code = a->tmp_code;
  side.peer = rpub;
  side.peer_tmp = rtmp;
  side.id_self = a->id;
  side.id_self_len = a->id_len;
  side.id_other = rid;
  side.id_other_len = rid_len;
  return side;
}

// The responder's two public keys: both given, 256 bits and on the curve.
int ResponderKeys(const ECCrefPublicKey *pub, const ECCrefPublicKey *tmp) {
  // Both null checks come before either key is examined, so a missing temporary key is reported
  // ahead of a malformed public key.
  if (pub == nullptr) return sdf_refuse("pucResponsePublicKey is null", SDR_INARGERR);
  if (tmp == nullptr) return sdf_refuse("pucResponseTmpPublicKey is null", SDR_INARGERR);
  if (int r = sdf_agree_peer_key(pub, "pucResponsePublicKey"); r != 0) return r;
  return sdf_agree_peer_key(tmp, "pucResponseTmpPublicKey");
}

// Step 1 makes the temporary key pair first, then exports the device's own public key, and keeps
// in a new record what step 2 will need. *out is null on each failure after the first check and
// gets the record only at the very end.
int GenerateData(void *h, uint32_t index, uint32_t bits, const uint8_t *id, uint32_t id_len, ECCrefPublicKey *pub,
                 ECCrefPublicKey *tmp_pub, void **out) {
  if (out == nullptr) return sdf_refuse("phAgreementHandle is null", SDR_OUTARGERR);
  *out = nullptr;
  if (id == nullptr) return sdf_refuse("pucSponsorID is null", SDR_INARGERR);
  if (id_len == 0) return sdf_refuse("uiSponsorIDLength is zero", SDR_INARGERR);
  // The identity is copied into the record's own id field below, so its length has to be bounded
  // before anything is allocated.
  if (id_len > SDF_AGREE_ID_MAX) {
    QLX_LOG(QLX_LOG_ERR, "uiSponsorIDLength %u beyond %u\n", id_len, SDF_AGREE_ID_MAX);
    return SDR_INARGERR;
  }
  if (pub == nullptr) return sdf_refuse("pucSponsorPublicKey is null", SDR_OUTARGERR);
  if (tmp_pub == nullptr) return sdf_refuse("pucSponsorTmpPublicKey is null", SDR_OUTARGERR);
  sdf_session_handle *s = nullptr;
  if (int r = sdf_check_session(h, &s); r != 0) return r;
  const uint8_t *grant = sdf_agree_grant(s, index);
  if (grant == nullptr) return SDR_PARDENY;
  // Zeroed memory matters here: the failure path below hands tmp_key and tmp_code to the drop even
  // if the temporary key was never made.
  auto *rec = static_cast<sdf_agreement_handle *>(std::calloc(1, sizeof(sdf_agreement_handle)));
  if (rec == nullptr) return sdf_refuse("malloc failed", SDR_NOBUFFER);
  ECCrefPublicKey tmp{};
  // The temporary public key goes to a local first, so the caller's tmp_pub stays untouched when
  // the export after it fails.
  int r = sdf_agree_tmp_new(index, grant, SDF_AGREE_TMP_SPONSOR, &rec->tmp_key, rec->tmp_code, &tmp);
  if (r == 0) r = SDF_ExportEncPublicKey_ECC(h, index, pub);
  if (r != 0) {
    (void)sdf_agree_tmp_drop(rec->tmp_key, rec->tmp_code);
    // The record holds the temporary key's code, so it is wiped before its memory goes back to the
    // heap.
    OPENSSL_cleanse(rec, sizeof *rec);
    std::free(rec);
    return r;
  }
  // Step 2 takes neither a key length nor a key index; it relies on the values stored here.
  rec->key_bits = bits;
  rec->isk_index = index;
  std::memcpy(rec->id, id, id_len);  // bytes, NULs included: they are part of Z
  rec->id_len = id_len;
  std::memcpy(tmp_pub, &tmp, sizeof tmp);
  // The record joins the session only once all its fields are set. Up to this point nothing else
  // refers to it, which is why the failure path can simply free it.
  sdf_agreement_add(rec, s);
  *out = rec;
  return 0;
}

// Step 2 with a key handle as its result: check the arguments, claim the record, agree the session
// key, then retire the record. The handle is used up only by success; a failure before Retire
// gives it back through the destructor of Claimed.
int GenerateKey(void *h, const uint8_t *rid, uint32_t rid_len, const ECCrefPublicKey *rpub,
                const ECCrefPublicKey *rtmp, void *agreement, void **out) {
  if (out == nullptr) return sdf_refuse("phKeyHandle is null", SDR_OUTARGERR);
  *out = nullptr;
  if (rid == nullptr) return sdf_refuse("pucResponseID is null", SDR_INARGERR);
  if (rid_len == 0) return sdf_refuse("uiResponseIDLength is zero", SDR_INARGERR);
  if (int r = ResponderKeys(rpub, rtmp); r != 0) return r;
  sdf_session_handle *s = nullptr;
  if (int r = sdf_check_session(h, &s); r != 0) return r;
  if (agreement == nullptr) return sdf_refuse("hAgreementHandle is null", SDR_INARGERR);
  // The claim is taken after the argument and session checks, so a call refused by those never
  // touches the handle.
  Claimed a(s, agreement);
  if (a.get() == nullptr) return SDR_INARGERR;
  const uint8_t *grant = sdf_agree_grant(s, a.get()->isk_index);
  if (grant == nullptr) return SDR_PARDENY;
  const uint32_t bits = a.get()->key_bits;
  ECCrefPublicKey dev{};
  // The device's public key is fetched for 128-bit keys only. For other lengths dev is passed on
  // zeroed.
  if (bits == 128) {
    if (int r = SDF_ExportEncPublicKey_ECC(h, a.get()->isk_index, &dev); r != 0) {
      QLX_LOG(QLX_LOG_ERR, "SDF_ExportEncPublicKey_ECC failed %d\n", r);
      return r;
    }
  }
  const sdf_agree_side side = SponsorSide(a.get(), grant, rid, rid_len, rpub, rtmp);
  void *key = nullptr;
  if (int r = sdf_agree_session_key(s, side, bits, &dev, &key); r != 0) return r;
  // The temporary key goes with the handle; when it stays, so does the
  // handle (for another step 2), and the new key is undone.
  if (int r = a.Retire(); r != 0) {
    // A failed destroy is only logged. The caller gets the retire's error, and *out is still null.
    if (int d = SDF_DestroyKey(s, key); d != 0) QLX_LOG(QLX_LOG_ERR, "SDF_DestroyKey failed %d\n", d);
    return r;
  }
  *out = key;
  return 0;
}

// Step 2 with the agreed secret itself as its result, written to the caller's buffer instead of
// being loaded into a key handle. Claim, grant and retire work as in GenerateKey.
int ExportSecret(void *h, const uint8_t *rid, uint32_t rid_len, const ECCrefPublicKey *rpub,
                 const ECCrefPublicKey *rtmp, void *agreement, uint8_t *secret) {
  // The bound is inclusive: build 1880 is refused and 1881 is the first to pass. This comes before
  // the argument checks, so an old build answers SDR_NOTSUPPORT whatever the arguments are.
  if (sdf_fw_version() <= kLastBuildWithoutExport) {
    QLX_LOG(QLX_LOG_ERR, "current bios version (%d) too low\n", static_cast<int>(sdf_fw_version()));
    return SDR_NOTSUPPORT;
  }
  if (secret == nullptr) return sdf_refuse("Secret is null", SDR_INARGERR);
  if (rid == nullptr) return sdf_refuse("pucResponseID is null", SDR_INARGERR);
  if (rpub == nullptr) return sdf_refuse("pucResponsePublicKey is null", SDR_INARGERR);
  if (rtmp == nullptr) return sdf_refuse("pucResponseTmpPublicKey is null", SDR_INARGERR);
  sdf_session_handle *s = nullptr;
  if (int r = sdf_check_session(h, &s); r != 0) return r;
  if (agreement == nullptr) return sdf_refuse("hAgreementHandle is null", SDR_INARGERR);
  if (int r = ResponderKeys(rpub, rtmp); r != 0) return r;
  Claimed a(s, agreement);
  if (a.get() == nullptr) return SDR_INARGERR;
  const uint8_t *grant = sdf_agree_grant(s, a.get()->isk_index);
  if (grant == nullptr) return SDR_PARDENY;
  // A response-ID length of 0 is the default identity.
  const sdf_agree_side side = SponsorSide(a.get(), grant, rid, rid_len, rpub, rtmp);
  // The size comes from the key length given in step 1, not from this call: 128 bits write 16
  // bytes and 256 bits write 32, so the caller's buffer must have that room.
  if (int r = sdf_agree_export(side, secret, a.get()->key_bits / 8); r != 0) return r;
  return a.Retire();
}

}  // namespace

extern "C" {

int SDF_GenerateAgreementDataWithECC(void *hSessionHandle, uint32_t uiISKIndex, uint32_t uiKeyBits,
                                     uint8_t *pucSponsorID, uint32_t uiSponsorIDLength,
                                     ECCrefPublicKey *pucSponsorPublicKey, ECCrefPublicKey *pucSponsorTmpPublicKey,
                                     void **phAgreementHandle) {
  return SDF_FRAME_RUN({
    return GenerateData(hSessionHandle, uiISKIndex, uiKeyBits, pucSponsorID, uiSponsorIDLength, pucSponsorPublicKey,
                        pucSponsorTmpPublicKey, phAgreementHandle);
  });
}

// The result also passes through sdf_agree_count under this entry point's name, as the responder's
// does; step 1 and the secret's export return theirs directly.
int SDF_GenerateKeyWithECC(void *hSessionHandle, uint8_t *pucResponseID, uint32_t uiResponseIDLength,
                           ECCrefPublicKey *pucResponsePublicKey, ECCrefPublicKey *pucResponseTmpPublicKey,
                           void *hAgreementHandle, void **phKeyHandle) {
  return SDF_FRAME_RUN({
    return sdf_agree_count("SDF_GenerateKeyWithECC", GenerateKey(hSessionHandle, pucResponseID, uiResponseIDLength,
                                                 pucResponsePublicKey, pucResponseTmpPublicKey, hAgreementHandle,
                                                 phKeyHandle));
  });
}

int VQSDF_GenerateKeyWithECC(void *hSessionHandle, uint8_t *pucResponseID, uint32_t uiResponseIDLength,
                             ECCrefPublicKey *pucResponsePublicKey, ECCrefPublicKey *pucResponseTmpPublicKey,
                             void *hAgreementHandle, uint8_t *pucSecret) {
  return SDF_FRAME_RUN({
    return ExportSecret(hSessionHandle, pucResponseID, uiResponseIDLength, pucResponsePublicKey,
                        pucResponseTmpPublicKey, hAgreementHandle, pucSecret);
  });
}

// Same arguments and result as VQSDF_GenerateKeyWithECC, with one more trace frame under this name
// around it.
int SDF_GenerateKeyWithECC_Ex_XQ(void *hSessionHandle, uint8_t *pucResponseID, uint32_t uiResponseIDLength,
                                 ECCrefPublicKey *pucResponsePublicKey, ECCrefPublicKey *pucResponseTmpPublicKey,
                                 void *hAgreementHandle, uint8_t *pucSecret) {
  sdf::TraceFrame trace(__func__);
  return VQSDF_GenerateKeyWithECC(hSessionHandle, pucResponseID, uiResponseIDLength, pucResponsePublicKey,
                                  pucResponseTmpPublicKey, hAgreementHandle, pucSecret);
}

}  // extern "C"
