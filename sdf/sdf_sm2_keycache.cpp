// sdf_sm2_keycache.cpp - where signatures and decryptions with device keys
// ask the session for a cached plain private key: the session's key cache
// (generation checked, index 0 never, served only under the grant code it
// was filled with), or null, and the firmware does the operation.
#include "sdf/sdf_key_cache.h"
#include "sdf/sdf_sm2_ops.h"

bool sdf_sm2_cached_prikey(sdf_session_handle *s, uint32_t index, int sign, ECCrefPrivateKey *out) {
  return sdf_prikey_cache_find(s, index, sign != 0 ? SDF_PRIKEY_SIGN : SDF_PRIKEY_ENC, out);
}
