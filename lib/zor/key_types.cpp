// key_types.cpp - key types the library knows, their tables and the block
// and IV sizes of the symmetric ones.
#include "foundation/log.h"
#include "qlx_zor.h"

extern "C" {

const uint8_t g_dev_ktypes[2] = {0x0B, 0x0A};
const uint8_t g_intl_ktypes[6] = {0x02, 0x0A, 0x0B, 0x1A, 0x1B, 0x1E};
const uint8_t g_app_ktypes[9] = {0x82, 0x89, 0x84, 0x86, 0x90, 0x85, 0x87, 0x8F, 0x91};

int zor_get_sym_block_and_iv_size(uint32_t *block_size, uint32_t *iv_size, uint32_t key_type) {
  const uint32_t t = key_type & 0xFF;
  uint32_t n;
  switch (t) {
    case ZOR_KT_KEK:
    case ZOR_KT_APP_SM4:
    case ZOR_KT_APP_SYM_128:
    case ZOR_KT_APP_SYM_192:
    case ZOR_KT_APP_SYM_256:
      n = 16;
      break;
    case ZOR_KT_APP_SYM_8:
      n = 8;
      break;
    default:
      QLX_LOG(QLX_LOG_ERR, "key_type: %u is unsupported\n", t);
      return -14;
  }
  *block_size = n;
  *iv_size = n;
  return 0;
}

int zor_key_is_internal(uint32_t key_id) {
  const uint32_t t = key_id >> 24;
  return t >= 0x01 && t <= 0x1E;
}

}  // extern "C"
