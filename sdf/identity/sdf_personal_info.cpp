// sdf_personal_info.cpp - VQSDF_ProcessPersonalInfo (the ACode: HMAC-SM3 of
// a packed identity-card number under a KEK) and VQSDF_GenerateRuvoCode
// (the EACode: SM4-CBC of an ACode under a KEK), each one request sent
// directly to the firmware.
#include <openssl/crypto.h>

#include <cstring>

#include "foundation/log.h"
#include "qlx_zor.h"
#include "qlx_zor_hmac.h"
#include "qlx_zor_keys.h"
#include "qlx_zor_sym.h"
#include "sdf/identity/sdf_identity_internal.h"

namespace {

constexpr uint32_t kCardLen = 18, kPackedLen = 9, kCodeLen = 32, kRandomLen = 16;
constexpr uint32_t kHmacSm3 = 0x00020211;
constexpr uint32_t kSm4Cbc = 0x402;

// 1 when |c| is a decimal digit, else 0 (no branch on the character).
uint32_t DigitBit(uint8_t c) { return static_cast<uint32_t>(static_cast<uint8_t>(c - '0') <= 9); }

// id_to_bytes: the 18 characters packed two to a byte (high nibble first);
// a last X or x is the nibble 0xF. SDR_INARGERR (logged) for any other
// non-digit; the message names the position, not the number. The whole
// number is scanned whatever it holds: only the verdict branches.
int id_to_bytes(const uint8_t *id, uint8_t out[kPackedLen]) {
  const uint8_t last = id[kCardLen - 1];
  const uint32_t last_x = static_cast<uint32_t>((last | 0x20) == 'x');
  const uint32_t last_ok = last_x | DigitBit(last);
  uint32_t first_bad = 0;  // 1-based position of the first non-digit, 0 for none
  for (uint32_t i = kCardLen - 1; i-- > 0;) {
    const uint32_t bad = DigitBit(id[i]) ^ 1u;
    first_bad = (first_bad & (bad - 1)) | ((i + 1) & (0u - bad));
  }
  if (!last_ok) {
    QLX_LOG(QLX_LOG_ERR, "last_char: %c is not digit\n", last);
    return SDR_INARGERR;
  }
  if (first_bad != 0) {
    QLX_LOG(QLX_LOG_ERR, "id_str: character %u is invalid\n", first_bad);
    return SDR_INARGERR;
  }
  const uint8_t tail = static_cast<uint8_t>(((last - '0') & (last_x - 1)) | (0xF & (0u - last_x)));
  for (uint32_t k = 0; k < kPackedLen; ++k) {
    const uint8_t lo = k + 1 == kPackedLen ? tail : static_cast<uint8_t>(id[2 * k + 1] - '0');
    out[k] = static_cast<uint8_t>((id[2 * k] - '0') << 4 | lo);
  }
  return 0;
}

// The session's code for the KEK at |index|, or NULL logged.
const uint8_t *KekCode(void *session, uint32_t index) {
  const uint8_t *code = get_key_authcode(session, index, ZOR_KT_KEK);
  if (code == nullptr) QLX_LOG(QLX_LOG_ERR, "uiSecretKeyIndex Permission denied\n");
  return code;
}

int CheckCard(const uint8_t *card, uint32_t len) {
  if (card == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "pucIDCard is NULL\n");
    return SDR_INARGERR;
  }
  if (len != kCardLen) {
    QLX_LOG(QLX_LOG_ERR, "uiIDCardLength: %d is invalid\n", static_cast<int>(len));
    return SDR_INARGERR;
  }
  // Measured no further than one character past the length it must have.
  if (strnlen(reinterpret_cast<const char *>(card), kCardLen + 1) != kCardLen) {
    QLX_LOG(QLX_LOG_ERR, "pucIDCard and uiIDCardLength do not match\n");
    return SDR_INARGERR;
  }
  return 0;
}

// The output checks both calls share: buffer, length word, room for 32.
int CheckOut(const uint8_t *out, const uint32_t *len, const char *out_name, const char *len_name) {
  if (out == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "%s is NULL\n", out_name);
    return SDR_OUTARGERR;
  }
  if (len == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "%s is NULL\n", len_name);
    return SDR_OUTARGERR;
  }
  if (*len < kCodeLen) {
    QLX_LOG(QLX_LOG_ERR, "%s is smaller than 32\n", len_name);
    return SDR_OUTARGERR;
  }
  return 0;
}

int ProcessPersonalInfo(void *s, uint32_t index, const uint8_t *card, uint32_t card_len, uint8_t *acode,
                        uint32_t *acode_len) {
  if (int rc = sdf_vendor_check_session(s); rc != 0) return rc;
  if (int rc = CheckCard(card, card_len); rc != 0) return rc;
  if (int rc = CheckOut(acode, acode_len, "pucACode", "puiACodeLength"); rc != 0) return rc;
  uint8_t packed[kPackedLen];
  if (int rc = id_to_bytes(card, packed); rc != 0) {
    QLX_LOG(QLX_LOG_ERR, "id_to_bytes failed with 0x%x\n", static_cast<unsigned>(rc));
    return rc;
  }
  const uint8_t *code = KekCode(s, index);
  if (code == nullptr) {
    OPENSSL_cleanse(packed, sizeof packed);
    return SDR_PARDENY;
  }
  zor_hmac_req r;
  std::memset(&r, 0, sizeof r);
  r.key_id = ZOR_KEY_ID(ZOR_KT_KEK, index);
  r.alg = kHmacSm3;
  int rc = fill_auth_info(&r.auth, code);
  r.src_data = packed;
  r.src_len = kPackedLen;
  r.dest_data = acode;
  r.dest_len = *acode_len;
  if (rc == 0) rc = sdf_batch_result("process_personal_info", zor_hmac_batch(&r, 1), r.status);
  if (rc == 0) *acode_len = kCodeLen;
  OPENSSL_cleanse(&r, sizeof r);
  OPENSSL_cleanse(packed, sizeof packed);
  return rc;
}

int CheckRuvoInput(const uint8_t *random, uint32_t random_len, const uint8_t *acode, uint32_t acode_len) {
  if (random == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "ucRandom is NULL\n");
    return SDR_INARGERR;
  }
  if (random_len != kRandomLen) {
    QLX_LOG(QLX_LOG_ERR, "uiRandomLength: %d is invalid\n", static_cast<int>(random_len));
    return SDR_INARGERR;
  }
  if (acode == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "pucACode is NULL\n");
    return SDR_INARGERR;
  }
  if (acode_len != kCodeLen) {
    QLX_LOG(QLX_LOG_ERR, "uiACodeLength: %d is invalid\n", static_cast<int>(acode_len));
    return SDR_INARGERR;
  }
  return 0;
}

int GenerateRuvoCode(void *s, uint32_t index, const uint8_t *random, uint32_t random_len, const uint8_t *acode,
                     uint32_t acode_len, uint8_t *eacode, uint32_t *eacode_len) {
  if (int rc = sdf_vendor_check_session(s); rc != 0) return rc;
  if (int rc = CheckRuvoInput(random, random_len, acode, acode_len); rc != 0) return rc;
  if (int rc = CheckOut(eacode, eacode_len, "pucEACode", "puiEACodeLength"); rc != 0) return rc;
  uint8_t iv[kRandomLen];
  std::memcpy(iv, random, sizeof iv);
  const uint8_t *code = KekCode(s, index);
  if (code == nullptr) return SDR_PARDENY;
  zor_sym_crypt_req r;
  std::memset(&r, 0, sizeof r);
  r.key_id = ZOR_KEY_ID(ZOR_KT_KEK, index);
  int rc = fill_auth_info(&r.auth, code);
  r.padding = ZOR_PADDING_NONE;
  r.crypt_mode = kSm4Cbc;
  r.iv = iv;
  r.src_data = acode;
  r.src_len = kCodeLen;
  r.dest_data = eacode;
  r.dest_len = *eacode_len;
  if (rc == 0) rc = sdf_batch_result("generate_ruvo_code", zor_sym_crypt_batch(&r, 1), r.status);
  if (rc == 0) *eacode_len = r.dest_len;
  OPENSSL_cleanse(&r, sizeof r);
  return rc;
}

}  // namespace

int VQSDF_ProcessPersonalInfo(void *hSessionHandle, uint32_t uiSecretKeyIndex, uint8_t *pucIDCard,
                              uint32_t uiIDCardLength, uint8_t *pucACode, uint32_t *puiACodeLength) {
  return sdf_vendor_run(__func__, [&] {
    return ProcessPersonalInfo(hSessionHandle, uiSecretKeyIndex, pucIDCard, uiIDCardLength, pucACode,
                               puiACodeLength);
  });
}

int VQSDF_GenerateRuvoCode(void *hSessionHandle, uint32_t uiSecretKeyIndex, uint8_t *ucRandom,
                           uint32_t uiRandomLength, uint8_t *pucACode, uint32_t uiACodeLength, uint8_t *pucEACode,
                           uint32_t *puiEACodeLength) {
  return sdf_vendor_run(__func__, [&] {
    return GenerateRuvoCode(hSessionHandle, uiSecretKeyIndex, ucRandom, uiRandomLength, pucACode, uiACodeLength,
                            pucEACode, puiEACodeLength);
  });
}
