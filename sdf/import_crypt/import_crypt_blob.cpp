// import_crypt_blob.cpp - the wrapped session key of an import-and-crypt
// request, laid out as the firmware reads it.
#include <cstring>

#include "foundation/log.h"
#include "sdf/import_crypt/import_crypt_internal.h"
#include "sdf/sdf_sm2_point.h"

static_assert(sizeof(zor_enc_key_blob) == 3112, "zor_enc_key_blob");
static_assert(SDF_ENC_KEY_KEK_MAX + 8 + 32 == sizeof(zor_enc_key_blob), "KEK bound");
static_assert(SDF_ENC_KEY_SM2_C_MAX + SDF_ENC_KEY_SM2_HEAD == ZOR_KEY_CIPHER_LEN, "SM2 bound");

int sdf_enc_key_blob_fill(zor_enc_key_blob *blob, uint32_t kind, int sm2, const uint8_t *key, uint32_t len) {
  if (sm2 == 0) {
    if (len > SDF_ENC_KEY_KEK_MAX) {
      QLX_LOG(QLX_LOG_ERR, "uiKeyLength %u is beyond %u\n", len, SDF_ENC_KEY_KEK_MAX);
      return SDR_INARGERR;
    }
    std::memset(blob, 0, sizeof *blob);
    blob->key_code = kind & 0xFFu;
    blob->length = len;
    if (len > 0) std::memcpy(blob->cipher, key, len);
    return 0;
  }
  ECCCipher head;  // the fixed part, read once (C follows at offsetof(C))
  std::memcpy(&head, key, offsetof(ECCCipher, C));
  if (head.L > SDF_ENC_KEY_SM2_C_MAX) {
    QLX_LOG(QLX_LOG_ERR, "pucKey->L %u is beyond %u\n", head.L, SDF_ENC_KEY_SM2_C_MAX);
    return SDR_INARGERR;
  }
  // The device's SM2 key multiplies C1: only a point of the curve goes there.
  if (int rc = sdf_sm2_c1_check(&head, "pucKey", SDR_INARGERR); rc != 0) return rc;
  std::memset(blob, 0, sizeof *blob);
  blob->key_code = kind & 0xFFu;
  blob->length = head.L + SDF_ENC_KEY_SM2_HEAD;
  uint8_t *d = blob->cipher;
  d[0] = 0x04;
  std::memcpy(d + 1, head.x + ECCref_MAX_LEN - 32, 32);  // coordinates right-aligned in their fields
  std::memcpy(d + 33, head.y + ECCref_MAX_LEN - 32, 32);
  std::memcpy(d + 65, head.M, 32);
  std::memcpy(d + SDF_ENC_KEY_SM2_HEAD, key + offsetof(ECCCipher, C), head.L);
  return 0;
}
