// sym_key.cpp - the algorithm ids the symmetric calls take and the one
// rule that names the firmware key of a key handle for them.
#include "foundation/log.h"
#include "qlx_zor.h"
#include "sdf/sym/sym_internal.h"

bool sdf_sym_alg_known(uint32_t alg) {
  const uint32_t family = sdf_sym_family(alg), mode = sdf_sym_mode(alg);
  const bool mode_ok = mode == SDF_SYM_MODE_ECB || mode == SDF_SYM_MODE_CBC || mode == SDF_SYM_MODE_CFB ||
                       mode == SDF_SYM_MODE_OFB || mode == SDF_SYM_MODE_CTR;
  return (family == SGD_SM4 || family == SGD_AES) && mode_ok;
}

// The firmware class of a handle's own key.
static uint32_t ClassOf(const sdf_key_handle *key) { return key->key_id >> 24; }

int sdf_sym_key_id(const sdf_key_handle *key, uint32_t alg, uint32_t *key_id) {
  const uint32_t family = alg & 0xFFFFFF00u & ~0x02000000u;  // GCM ids name the same two families
  if (family == SGD_SM4) {
    const uint32_t type = key->is_kek != 0 ? static_cast<uint32_t>(ZOR_KT_KEK) : SDF_KT_SM4_SESSION;
    // A key the firmware loaded as an SM4 key (no twin) is its own SM4 slot.
    const bool own = key->is_kek == 0 && key->sm4_key_id == 0 && ClassOf(key) == SDF_KT_SM4_SESSION;
    *key_id = ZOR_KEY_ID(type, own ? key->key_id : key->sm4_key_id);
    return 0;
  }
  if (family == SGD_AES) {
    if (key->is_kek != 0) {
      QLX_LOG(QLX_LOG_ERR, "hKeyHandle is kek_type, unsupport SGD_AES\n");
      return SDR_ALGNOTSUPPORT;
    }
    // An SM4 key has no slot of an AES class: its index names another key.
    if (ClassOf(key) == SDF_KT_SM4_SESSION) {
      QLX_LOG(QLX_LOG_ERR, "hKeyHandle is an sm4 key (type 0x%x), unsupport SGD_AES\n", ClassOf(key));
      return SDR_KEYTYPEERR;
    }
    *key_id = ZOR_KEY_ID(get_symkey_type(key->bits), key->key_id);
    return 0;
  }
  QLX_LOG(QLX_LOG_ERR, "uiAlgID 0x%x not support, only support sm4 or aes\n", alg);
  return SDR_ALGNOTSUPPORT;
}
