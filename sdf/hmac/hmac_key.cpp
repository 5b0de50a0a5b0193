// hmac_key.cpp - the algorithm words and firmware key names of the SDF
// HMAC requests.
#include "qlx_zor.h"
#include "qlx_zor_hmac.h"
#include "sdf/hmac/hmac_internal.h"
#include "sdf/sym/sym_internal.h"

uint32_t sdf_hmac_alg_word(uint32_t alg) {
  if (alg == SDF_HMAC_SM3) return ZOR_HMAC_SM3;
  if (alg == SDF_HMAC_SHA256) return ZOR_HMAC_SHA256;
  return 0;
}

uint32_t sdf_hmac_key_id(const sdf_key_handle *key) {
  uint32_t id = 0;
  if (key->bits == 128 && sdf_sym_key_id(key, SGD_SM4, &id) == 0) return id;
  return ZOR_KEY_ID(get_symkey_type(key->bits), key->key_id);
}
