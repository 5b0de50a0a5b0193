// sdf_sm2_keycache.cpp - where signatures and decryptions with device keys
// ask the session for a cached plain private key. No key is cached yet:
// the firmware does every such operation.
#include "sdf/sdf_sm2_ops.h"

const ECCrefPrivateKey *sdf_sm2_cached_prikey(sdf_session_handle *s, uint32_t index, int sign) {
  (void)s;
  (void)index;
  (void)sign;
  return nullptr;
}
