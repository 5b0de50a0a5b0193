// Checks of an authorisation code: the session's grants, the firmware's
// whole-index check, and the KEK trial operation.
#include "sdf/sdf_authcheck.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

#include "foundation/log.h"
#include "qlx_sdf.h"
#include "qlx_zor.h"
#include "qlx_zor_batch.h"
#include "qlx_zor_dev.h"
#include "qlx_zor_helpers.h"
#include "qlx_zor_sm2.h"
#include "sdf/sdf_keys.h"
#include "sdf/sdf_records.h"
#include "sdf/sdf_settings.h"

namespace {

constexpr uint32_t kSm4CmacAlg = 0x400;
// Firmware statuses of the key-authorisation check (positive codes).
constexpr int32_t kStatusBeyondMax = 6, kStatusKeyNotExist = 15;
// Answers of a decryption whose key has been opened but whose ciphertext
// is refused: the library's C3 check (-22) or an engine's failure (22),
// and the firmware's decryption error (28).
constexpr int32_t kStatusCcpSm2 = 22, kStatusSm2Decrypt = 28;
// The decryption trial's dummy ciphertext record: C1, C3 and L, then C2.
constexpr size_t kTrialRecord = 200;
constexpr uint32_t kTrialCipherLen = 32;

// Wipes an authorisation record's code on every path out.
struct WipeAuth {
  zor_auth_info *a;
  ~WipeAuth() { OPENSSL_cleanse(a->code, sizeof a->code); }
};

enum class Grant { kNone, kSame, kCleared };

// CompareGrant: the session's grant of (|kind|, |index|) against |code|; a
// grant whose code differs is cleared (its stored code wiped).
Grant CompareGrant(void *session, int kind, uint32_t index, const uint8_t *code) {
  sdf_auth_table &t = static_cast<sdf_session_handle *>(session)->auth[kind];
  if (!get_bitmap_status(t.granted, index)) return Grant::kNone;
  if (CRYPTO_memcmp(&t.code[index], code, 4) == 0) return Grant::kSame;
  set_bitmap_status(t.granted, index, 0);
  OPENSSL_cleanse(&t.code[index], sizeof t.code[index]);
  return Grant::kCleared;
}

}  // namespace

extern "C" {

int check_authcode_valid_by_type_fast(void *session, uint32_t key_type, uint32_t index, const uint8_t *code) {
  if (code == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "authcode is null\n");
    return SDR_INARGERR;
  }
  if (index > KEY_INTERNAL_MAX_NUM) return SDR_KEYERR;
  if (sdf_auth_check_runtime_on()) return 0;
  const int kind = sdf_auth_kind_of(key_type);
  if (kind < 0) return SDR_KEYTYPEERR;
  switch (CompareGrant(session, kind, index, code)) {
    case Grant::kNone: return SDR_NOTSUPPORT;
    case Grant::kSame: return 0;
    default: return SDR_PRKRERR;
  }
}

int check_authcode_valid_slow(void *session, uint32_t index, const uint8_t *code) {
  (void)session;
  if (code == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "authcode is null\n");
    return SDR_INARGERR;
  }
  if (sdf_auth_check_runtime_on()) return 0;
  static constexpr uint32_t kTypes[6] = {ZOR_KT_ISK_SM2_SIGN, ZOR_KT_ISK_SM2_ENCRYPT, ZOR_KT_ISK_RSA_2048_SIGN,
                                         ZOR_KT_ISK_RSA_2048_ENCRYPT, ZOR_KT_ISK_PQC_AIGIS2_SIGN, ZOR_KT_KEK};
  const uint32_t n = sdf_unified_kek_auth_on() ? 6 : 5;
  zor_key_auth_req reqs[6];
  std::memset(reqs, 0, sizeof reqs);
  for (uint32_t i = 0; i < n; ++i) {
    reqs[i].key_id = ZOR_KEY_ID(kTypes[i], index);
    (void)fill_auth_info(&reqs[i].auth, code);
  }
  struct Wipe {
    zor_key_auth_req *r;
    ~Wipe() { OPENSSL_cleanse(r, 6 * sizeof *r); }
  } wipe{reqs};
  // Every refused code counts towards the firmware's lock-out of the whole
  // key store (all processes). The keys are asked one at a time until the
  // first present one answers: a wrong code is refused once, never once
  // per key of the index. Once a key has taken the code, the rest are
  // asked together in one batch.
  uint32_t absent = 0, from = 0;
  bool opened = false;
  while (from < n) {
    const uint32_t count = opened ? n - from : 1;
    const int rc = zor_check_keyauth_batch(&reqs[from], count);
    if (rc != 0) {
      QLX_LOG(QLX_LOG_ERR, "zor_check_keyauth failed with %d\n", rc);
      return static_cast<int>(convert_to_sdf_err(rc));
    }
    for (uint32_t i = from; i < from + count; ++i) {
      // The firmware answers with positive statuses; compare magnitudes.
      const int32_t st = reqs[i].status < 0 ? -reqs[i].status : reqs[i].status;
      if (st == 0) {
        opened = true;
        continue;
      }
      if (st == kStatusKeyNotExist || st == kStatusBeyondMax) {
        ++absent;
        continue;
      }
      QLX_LOG(QLX_LOG_ERR, "pucPassword is invalid for type: 0x%x, return_code: %d\n", kTypes[i], reqs[i].status);
      return static_cast<int>(convert_to_sdf_err(reqs[i].status));
    }
    from += count;
  }
  if (absent == n) {
    QLX_LOG(QLX_LOG_ERR, "uiKeyIndex: %d does not exist\n", static_cast<int>(index));
    return SDR_KEYNOTEXIST;
  }
  return 0;
}

}  // extern "C"

int check_kek_authcode_valid(uint32_t index, const uint8_t *code) {
  uint8_t iv_data[32], mac[16];
  (void)ccp_rand_get(iv_data, sizeof iv_data);  // any bytes will do
  zor_cmac_req r;
  std::memset(&r, 0, sizeof r);
  WipeAuth wipe{&r.auth};
  r.key = ZOR_KEY_ID(ZOR_KT_KEK, index);
  r.alg_id = kSm4CmacAlg;
  (void)fill_auth_info(&r.auth, code);
  r.iv = iv_data;
  r.src_data = iv_data + 16;
  r.src_len = 16;
  r.mac = mac;
  r.mac_len = sizeof mac;
  const int rc = zor_cmac_batch(&r, 1);
  return static_cast<int>(convert_to_sdf_err(rc != 0 ? rc : r.status));
}

int check_isk_sign_authcode_valid(uint32_t index, const uint8_t *code) {
  uint8_t digest[32];
  (void)ccp_rand_get(digest, sizeof digest);  // any digest will do
  zor_ecc_sig sig;
  zor_ecc_sign_req r;
  std::memset(&r, 0, sizeof r);
  WipeAuth wipe{&r.auth};
  r.key = ZOR_KEY_ID(ZOR_KT_ISK_SM2_SIGN, index);
  (void)fill_auth_info(&r.auth, code);
  r.digest = digest;
  r.digest_len = sizeof digest;
  r.sig = &sig;
  const int rc = zor_ecc_sign_batch(&r, 1);
  return static_cast<int>(convert_to_sdf_err(rc != 0 ? rc : r.status));
}

int check_isk_encrypt_authcode_valid(uint32_t index, const uint8_t *code) {
  // No valid ciphertext: a key that takes the code opens and then refuses
  // the record. Only the request's own answer says so; a call that failed
  // as a whole opened nothing.
  auto *rec = static_cast<uint8_t *>(std::malloc(kTrialRecord));
  if (rec == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "malloc for enc_data failed\n");
    return SDR_INARGERR;
  }
  std::memset(rec, 0x01, kTrialRecord);
  auto *ct = reinterpret_cast<zor_ecc_cipher *>(rec);
  ct->L = kTrialCipherLen;
  uint8_t out[kTrialCipherLen];
  zor_ecc_decrypt_req r;
  std::memset(&r, 0, sizeof r);
  WipeAuth wipe{&r.auth};
  r.key = ZOR_KEY_ID(ZOR_KT_ISK_SM2_ENCRYPT, index);
  (void)fill_auth_info(&r.auth, code);
  r.enc_data = ct;
  r.dest_data = out;
  r.dest_len = sizeof out;
  const int rc = zor_ecc_decrypt_batch(&r, 1);
  std::free(rec);
  OPENSSL_cleanse(out, sizeof out);
  if (rc != 0) return static_cast<int>(convert_to_sdf_err(rc));
  const int32_t st = r.status < 0 ? -r.status : r.status;
  if (st == 0 || st == kStatusCcpSm2 || st == kStatusSm2Decrypt) return 0;
  return static_cast<int>(convert_to_sdf_err(r.status));
}

int check_rsa2048_sign_authcode_valid(uint32_t, const uint8_t *) { return 0; }
int check_rsa2048_encrypt_authcode_valid(uint32_t, const uint8_t *) { return 0; }
int check_aigis2_sign_authcode_valid(uint32_t, const uint8_t *) { return 0; }

int check_authcode_valid(void *session, uint32_t key_type, uint32_t index, const uint8_t *code) {
  if (code == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "authcode is null\n");
    return SDR_INARGERR;
  }
  if (index > KEY_INTERNAL_MAX_NUM) return SDR_KEYERR;
  if (sdf_auth_check_runtime_on()) return 0;
  const int kind = sdf_auth_kind_of(key_type);
  if (kind < 0) return SDR_KEYTYPEERR;
  if (session != nullptr && CompareGrant(session, kind, index, code) == Grant::kSame) return 0;
  switch (kind) {
    case SDF_AUTH_KEK: return check_kek_authcode_valid(index, code);
    case SDF_AUTH_SM2_SIGN: return check_isk_sign_authcode_valid(index, code);
    case SDF_AUTH_SM2_ENC: return check_isk_encrypt_authcode_valid(index, code);
    case SDF_AUTH_RSA_SIGN: return check_rsa2048_sign_authcode_valid(index, code);
    case SDF_AUTH_RSA_ENC: return check_rsa2048_encrypt_authcode_valid(index, code);
    default: return check_aigis2_sign_authcode_valid(index, code);
  }
}
