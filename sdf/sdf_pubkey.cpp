// Public halves of the device's key pairs, each served from the session's
// cache once the firmware has answered for it.
#include <cstring>

#include "foundation/log.h"
#include "qlx_sdf.h"
#include "qlx_zor.h"
#include "qlx_zor_batch.h"
#include "qlx_zor_rsa.h"
#include "sdf/sdf_frame.h"
#include "sdf/sdf_key_cache.h"
#include "sdf/sdf_key_cache_testing.h"
#include "sdf/sdf_records.h"
#include "sdf/sdf_settings.h"

namespace {

// Slots count from 0, so 257 of them make 256 the highest index; ExportRsa refuses larger ones
// before it indexes the bitmap or the cache.
constexpr uint32_t kRsaMaxIndex = SDF_RSA_CACHE_SLOTS - 1;  // 256
// The last firmware build without RSA public-key export.
constexpr uint32_t kLastBuildWithoutRsaExport = 1867;

// Cache entries are read and written under the session's key lock
// (sdf_key_cache.h); bit order of the SDF bitmaps.
int AbsStatus(int32_t st) { return st < 0 ? -st : st; }

// The export batch's failure: logged; the mapped batch result, else the
// mapped status.
int ExportFailed(const char *batch, int rc, int32_t status) {
  QLX_LOG(QLX_LOG_ERR, "%s failed %d(%s), return_code %d(%s)\n", batch, rc, get_zor_rc_str(-rc), status,
          get_zor_rc_str(AbsStatus(status)));
  // A batch failure wins over the request's own status. The status is returned as a negative
  // number whatever its sign was, so 5 and -5 both come back as -5.
  return rc != 0 ? rc : -AbsStatus(status);
}

// The output pointer is tested before the handle, so a call with both wrong gets SDR_INARGERR.
int CheckOut(void *out, void *h, sdf_session_handle **s) {
  if (out == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "pucPublicKey is null\n");
    return SDR_INARGERR;
  }
  return sdf_check_session(h, s);
}

// Tries the session's cache first, then asks the firmware, converts the answer, offers it to the
// cache and copies it out. |type| selects the firmware key and |sign| the cache, so callers must
// pass a matching pair; otherwise one kind of key would be cached as the other.
int ExportEcc(void *h, uint32_t index, ECCrefPublicKey *out, uint32_t type, bool sign) {
  // The index is unsigned, so a negative argument arrives as a huge value and is refused here.
  // 4096 itself passes, since the caches have 4097 slots.
  if (index > KEY_INTERNAL_MAX_NUM) {
    QLX_LOG(QLX_LOG_ERR, "uiKeyIndex %d invalid, max index %d\n", static_cast<int>(index), KEY_INTERNAL_MAX_NUM);
    return SDR_INARGERR;
  }
  sdf_session_handle *s = nullptr;
  if (int rc = CheckOut(out, h, &s); rc != 0) return rc;
  uint8_t *valid = sign ? s->ecc_sign_pubkey_valid : s->ecc_enc_pubkey_valid;
  ECCrefPublicKey *cache = sign ? s->ecc_sign_pubkey_cache : s->ecc_enc_pubkey_cache;
  // The generation before the firmware read: a key changed meanwhile is
  // returned but not cached.
  const uint64_t gen = sdf_key_cache_check(s);
  if (sdf_pubkey_cache_get(s, valid, index, &cache[index], out, sizeof *out)) return SDR_OK;
  zor_ecc_pubkey pub;
  std::memset(&pub, 0, sizeof pub);
  zor_pubkey_export_req r;
  // Zeroed so that the fields not set below go to the firmware call as 0.
  std::memset(&r, 0, sizeof r);
  r.key = ZOR_KEY_ID(type, index);
  r.ecc_pub = &pub;
  const int rc = zor_ecc_pubkey_export_batch(&r, 1);
  // |rc| covers the batch and |status| its single request; if either is nonzero, the call ends
  // before the cache store and the final copy.
  if (rc != 0 || r.status != 0) return ExportFailed("zor_ecc_pubkey_export_batch", rc, r.status);
  // The converter is given a record kind but no sizes, so a size mismatch between the two structs
  // has to stop the build.
  static_assert(sizeof pub == sizeof *out);
  ECCrefPublicKey api;
  convert_struct_format(&api, &pub, SDF_RECORD_ECCPUBKEY, SDF_TO_API);
  sdf_key_cache_test_pass(SDF_KEY_CACHE_STOP_PUBLIC_READ, index);
  sdf_pubkey_cache_put(s, valid, index, &cache[index], &api, sizeof api, gen);
  // Copied from the local record, not the cache entry, so the caller gets the key even when it was
  // not cached.
  std::memcpy(out, &api, sizeof api);
  return SDR_OK;
}

// Follows the same path as ExportEcc, with a firmware version gate added and the reply copied by
// field before conversion.
int ExportRsa(void *h, uint32_t index, RSArefPublicKey *out, uint32_t type, bool sign) {
  if (index > kRsaMaxIndex) {
    QLX_LOG(QLX_LOG_ERR, "uiKeyIndex %d invalid, RSA MAX INDEX %d\n", static_cast<int>(index),
            static_cast<int>(kRsaMaxIndex));
    return SDR_INARGERR;
  }
  sdf_session_handle *s = nullptr;
  if (int rc = CheckOut(out, h, &s); rc != 0) return rc;
  // Build 1867 is still refused and 1868 is the first to pass. The session check comes earlier, so
  // a bad handle is reported as such on old firmware too.
  if (sdf_fw_version() <= kLastBuildWithoutRsaExport) {
    QLX_LOG(QLX_LOG_ERR, "current bios version (%d) too low\n", static_cast<int>(sdf_fw_version()));
    return SDR_NOTSUPPORT;
  }
  uint8_t *valid = sign ? s->rsa_sign_pubkey_valid : s->rsa_enc_pubkey_valid;
  RSArefPublicKey *cache = sign ? s->rsa_sign_pubkey_cache : s->rsa_enc_pubkey_cache;
  // Taken before the firmware read, for the same reason as in ExportEcc.
  const uint64_t gen = sdf_key_cache_check(s);
  if (sdf_pubkey_cache_get(s, valid, index, &cache[index], out, sizeof *out)) return SDR_OK;
  zor_rsa_pubkey pub;
  std::memset(&pub, 0, sizeof pub);
  zor_rsa_pubkey_export_req r;
  std::memset(&r, 0, sizeof r);
  r.key = ZOR_KEY_ID(type, index);
  r.rsa_pub = &pub;
  const int rc = zor_rsa_pubkey_export_batch(&r, 1);
  if (rc != 0 || r.status != 0) return ExportFailed("zor_rsa_pubkey_export_batch", rc, r.status);
  RSArefPublicKey fw;
  fw.bits = pub.bits;
  // The lengths come from the destination, so the firmware record's |m| and |e| must be at least
  // as long as those of |fw|.
  std::memcpy(fw.m, pub.m, sizeof fw.m);
  std::memcpy(fw.e, pub.e, sizeof fw.e);
  RSArefPublicKey api;
  convert_struct_format(&api, &fw, SDF_RECORD_RSAPUBKEY, SDF_TO_API);
  sdf_pubkey_cache_put(s, valid, index, &cache[index], &api, sizeof api, gen);
  std::memcpy(out, &api, sizeof api);
  return SDR_OK;
}

}  // namespace

extern "C" {

int SDF_ExportSignPublicKey_ECC(void *hSessionHandle, uint32_t uiKeyIndex, ECCrefPublicKey *pucPublicKey) {
  return SDF_FRAME_RUN(
      { return ExportEcc(hSessionHandle, uiKeyIndex, pucPublicKey, ZOR_KT_ISK_SM2_SIGN, true); });
}

int SDF_ExportEncPublicKey_ECC(void *hSessionHandle, uint32_t uiKeyIndex, ECCrefPublicKey *pucPublicKey) {
  return SDF_FRAME_RUN(
      { return ExportEcc(hSessionHandle, uiKeyIndex, pucPublicKey, ZOR_KT_ISK_SM2_ENCRYPT, false); });
}

// RSA indexes end at 256, while the ECC calls accept up to 4096.
int SDF_ExportSignPublicKey_RSA(void *hSessionHandle, uint32_t uiKeyIndex, RSArefPublicKey *pucPublicKey) {
  return SDF_FRAME_RUN(
      { return ExportRsa(hSessionHandle, uiKeyIndex, pucPublicKey, ZOR_KT_ISK_RSA_2048_SIGN, true); });
}

int SDF_ExportEncPublicKey_RSA(void *hSessionHandle, uint32_t uiKeyIndex, RSArefPublicKey *pucPublicKey) {
  return SDF_FRAME_RUN(
      { return ExportRsa(hSessionHandle, uiKeyIndex, pucPublicKey, ZOR_KT_ISK_RSA_2048_ENCRYPT, false); });
}

// Checks the key the caller supplies, using neither the index nor the session's caches; the
// session only has to be open. The point is built as 64 bytes, the last 32 of x followed by the
// last 32 of y.
int VQSDF_CheckPublicKey_ECC(void *hSessionHandle, uint32_t uiUnused, ECCrefPublicKey *pucPublicKey) {
  (void)uiUnused;
  return SDF_FRAME_RUN({
    if (pucPublicKey == nullptr) {
      QLX_LOG(QLX_LOG_ERR, "pucPrivateKey is null\n");
      return SDR_INARGERR;
    }
    sdf_session_handle *s = nullptr;
    if (int rc = sdf_check_session(hSessionHandle, &s); rc != 0) return rc;
    uint8_t point[64];
    std::memcpy(point, pucPublicKey->x + sizeof pucPublicKey->x - 32, 32);
    std::memcpy(point + 32, pucPublicKey->y + sizeof pucPublicKey->y - 32, 32);
    if (ccp_sm2_is_pubkey_valid(point, true) != 0) {
      // A nonzero result means the point was refused, despite the function's yes-or-no name.
      QLX_LOG(QLX_LOG_ERR, "sm2 pubkey is invalid\n");
      return SDR_INARGERR;
    }
    return SDR_OK;
  });
}

}  // extern "C"
