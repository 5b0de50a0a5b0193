// sdf_keys.cpp - grants, key types, session-key types and the
// authorisation field of key-management requests.
#include "sdf/sdf_keys.h"

#include <openssl/crypto.h>

#include "foundation/log.h"
#include "qlx_zor.h"
#include "qlx_zor_helpers.h"
#include "sdf/sdf_settings.h"

// Decides which authorisation code a key request carries. sdf_auth_kind_of maps a key type to the
// index of one of the session's auth tables; get_key_authcode tests the grant bit for the key
// index in that table and returns a pointer to the stored code, not a copy. fill_auth_info puts a
// four-byte code into a request and takes a null code as the order to draw a random one, so a null
// from get_key_authcode must be checked before it is passed on.
int get_bitmap_status(const uint8_t *bitmap, uint32_t bit) {
  if (bitmap == nullptr) return 0;
  return (bitmap[bit / 8] & (0x80u >> (bit % 8))) != 0 ? 1 : 0;
}

void set_bitmap_status(uint8_t *bitmap, uint32_t bit, uint32_t value) {
  if (bitmap == nullptr) return;
  // Bit 10, for example, is mask 0x80 >> 2 = 0x20 in byte 1. The bitmap's length is not known
  // here: the caller keeps |bit| in range.
  const auto mask = static_cast<uint8_t>(0x80u >> (bit % 8));
  if ((value & 0xFFu) != 0)
    bitmap[bit / 8] = static_cast<uint8_t>(bitmap[bit / 8] | mask);
  else
    bitmap[bit / 8] = static_cast<uint8_t>(bitmap[bit / 8] & ~mask);
}

int sdf_auth_kind_of(uint32_t key_type) {
  switch (key_type) {
    case ZOR_KT_KEK: return SDF_AUTH_KEK;
    case ZOR_KT_ISK_SM2_SIGN: return SDF_AUTH_SM2_SIGN;
    case ZOR_KT_ISK_SM2_ENCRYPT: return SDF_AUTH_SM2_ENC;
    case ZOR_KT_ISK_RSA_2048_SIGN: return SDF_AUTH_RSA_SIGN;
    case ZOR_KT_ISK_RSA_2048_ENCRYPT: return SDF_AUTH_RSA_ENC;
    case ZOR_KT_ISK_PQC_AIGIS2_SIGN: return SDF_AUTH_AIGIS_SIGN;
    default: return -1;
  }
}

int check_keytype_is_valid(uint32_t key_type) { return sdf_auth_kind_of(key_type) < 0 ? SDR_KEYTYPEERR : 0; }

extern "C" {

const uint8_t *get_key_authcode(void *session, uint32_t index, uint32_t key_type) {
  // The bound is inclusive: index KEY_INTERNAL_MAX_NUM passes, so each table needs one entry more
  // than that number.
  if (session == nullptr || index > KEY_INTERNAL_MAX_NUM) return nullptr;
  const int kind = sdf_auth_kind_of(key_type);
  if (kind < 0) return nullptr;
  const sdf_auth_table &t = static_cast<sdf_session_handle *>(session)->auth[kind];
  if (get_bitmap_status(t.granted, index)) return reinterpret_cast<const uint8_t *>(&t.code[index]);
  // Without a grant, only a KEK falls back to the shared default code, and only while unified KEK
  // authorisation is off.
  if (kind == SDF_AUTH_KEK && !sdf_unified_kek_auth_on()) return g_default_key_auth;
  return nullptr;
}

uint32_t get_symkey_type(uint32_t bits) {
  switch (bits) {
    case 128: return ZOR_KT_APP_SYM_128;
    case 192: return ZOR_KT_APP_SYM_192;
    case 256: return ZOR_KT_APP_SYM_256;
    default: return ZOR_KT_APP_SYM_OTHER;
  }
}

int fill_auth_info(struct zor_auth_info *auth, const uint8_t *code) {
  if (auth == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "auth is null\n");
    return SDR_INARGERR;
  }
  auth->type = ZOR_AUTH_OWN;
  if (code != nullptr) {
    for (int i = 0; i < 4; ++i) auth->code[i] = code[i];
    return 0;
  }
  // A failed draw must not leave a guessable code in a request: the bytes
  // are cleared and the caller gets a failure it cannot take for success.
  if (ccp_rand_get(auth->code, sizeof auth->code) != 0) {
    OPENSSL_cleanse(auth->code, sizeof auth->code);
    QLX_LOG(QLX_LOG_ERR, "no random authorisation code\n");
    return SDR_RANDERR;
  }
  return 0;
}

}  // extern "C"
