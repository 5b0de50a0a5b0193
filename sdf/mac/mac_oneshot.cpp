// mac_oneshot.cpp - SDF_CalculateMAC: a MAC in one call, as the last block
// of a CBC encryption (SGD_SM4_MAC, SGD_AES_MAC) or as a CMAC computed by
// the firmware (SGD_SM4_MAC_1).
#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

#include "foundation/log.h"
#include "qlx_zor_batch.h"
#include "sdf/sdf_frame.h"
#include "sdf/sym/sym_internal.h"

namespace {

#define MAC_REFUSE(msg, code)       \
  do {                              \
    QLX_LOG(QLX_LOG_ERR, msg "\n"); \
    return code;                    \
  } while (0)

constexpr uint32_t kMacLen = 16;
constexpr uint32_t kCmacAlgWord = 0x400;  // the firmware's SM4 word for a CMAC
constexpr uint32_t kChunk = 0x100000;

// The firmware's CMAC of |data| chained from a copy of |iv|.
int Cmac(const sdf_key_handle *k, const uint8_t *iv, const uint8_t *data, uint32_t len, uint8_t *mac,
         uint32_t *mac_len) {
  zor_cmac_req r;
  std::memset(&r, 0, sizeof r);
  uint32_t key_id = 0;
  if (int rc = sdf_sym_key_id(k, SGD_SM4, &key_id); rc != 0) return rc;
  r.key = key_id;
  uint8_t iv_copy[16], out[kMacLen];
  std::memcpy(iv_copy, iv, sizeof iv_copy);
  r.alg_id = kCmacAlgWord;
  (void)fill_auth_info(&r.auth, k->auth_code);
  r.iv = iv_copy;
  r.src_data = data;
  r.src_len = len;
  r.mac = out;
  r.mac_len = sizeof out;
  const int rc = zor_cmac_batch(&r, 1);
  const int result = sdf_batch_result(rc, r.status);
  if (result != 0) {
    sdf_log_batch_failure("zor_cmac_batch", rc, r.status);
  } else {
    std::memcpy(mac, out, kMacLen);
    *mac_len = r.mac_len;
  }
  OPENSSL_cleanse(&r.auth, sizeof r.auth);
  return result;
}

// The CBC-MAC: the last block of SDF_Encrypt's CBC output, chained over
// chunks of at most 1 MiB (one firmware request takes no more), the IV
// copy carrying the chaining value from one chunk to the next.
int CbcMac(void *h, void *key, uint32_t alg, const uint8_t *iv, uint8_t *data, uint32_t len, uint8_t *mac,
           uint32_t *mac_len) {
  const uint32_t chunk = len < kChunk ? len : kChunk;
  const size_t room = size_t{chunk} + kMacLen;
  auto *scratch = static_cast<uint8_t *>(std::malloc(room));
  if (scratch == nullptr) MAC_REFUSE("malloc failed", SDR_NOBUFFER);
  uint8_t iv_copy[16];
  std::memcpy(iv_copy, iv, sizeof iv_copy);
  const uint32_t cbc = sdf_sym_family(alg) | SDF_SYM_MODE_CBC;
  int rc = SDR_OK;
  for (uint32_t done = 0; done < len && rc == SDR_OK;) {
    const uint32_t n = len - done < chunk ? len - done : chunk;
    uint32_t out_len = 0;
    rc = SDF_Encrypt(h, key, cbc, iv_copy, data + done, n, scratch, &out_len);
    if (rc != SDR_OK) {
      QLX_LOG(QLX_LOG_ERR, "SDF_Encrypt failed\n");
    } else if (out_len < kMacLen || out_len > room) {
      QLX_LOG(QLX_LOG_ERR, "SDF_Encrypt gave %u bytes for %u\n", out_len, n);
      rc = SDR_UNKNOWERR;
    } else if (done + n == len) {
      std::memcpy(mac, scratch + (out_len - kMacLen), kMacLen);
      *mac_len = kMacLen;
    }
    done += n;
  }
  std::free(scratch);
  return rc;
}

}  // namespace

extern "C" int SDF_CalculateMAC(void *hSessionHandle, void *hKeyHandle, uint32_t uiAlgID, uint8_t *pucIV,
                                uint8_t *pucData, uint32_t uiDataLength, uint8_t *pucMAC, uint32_t *puiMACLength) {
  return SDF_FRAME_RUN({
    if (pucIV == nullptr) MAC_REFUSE("pucIV is null", SDR_INARGERR);
    if (pucMAC == nullptr) MAC_REFUSE("pucMAC is null", SDR_OUTARGERR);
    if (puiMACLength == nullptr) MAC_REFUSE("puiMACLength is null", SDR_OUTARGERR);
    if (uiDataLength == 0) MAC_REFUSE("uiInputlength is zero", SDR_INARGERR);
    if (pucData == nullptr) MAC_REFUSE("pucData is null", SDR_INARGERR);
    sdf_session_handle *s = nullptr;
    if (int rc = sdf_check_session(hSessionHandle, &s); rc != 0) return rc;
    const sdf_key_handle *k = get_SessionKey(s, hKeyHandle);
    if (k == nullptr) MAC_REFUSE("hKeyHandle is not exist", SDR_INARGERR);
    if (uiAlgID == SGD_SM4_MAC_1) return Cmac(k, pucIV, pucData, uiDataLength, pucMAC, puiMACLength);
    if (uiAlgID == SGD_SM4_MAC || uiAlgID == SGD_AES_MAC)
      return CbcMac(s, hKeyHandle, uiAlgID, pucIV, pucData, uiDataLength, pucMAC, puiMACLength);
    MAC_REFUSE("only support SGD_SM4_MAC or SGD_SM4_MAC_1 and SGD_AES_MAC", SDR_ALGNOTSUPPORT);
  });
}
