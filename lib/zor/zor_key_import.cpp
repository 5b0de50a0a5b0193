// zor_key_import.cpp - key import (0x1104), direct form: the firmware
// unwraps each blob with a firmware key and loads the key into a slot. A
// batch with an RSA unwrapping key goes one request per command; loading
// an internal key is audited (one request) and saves the root-key image.
#include "foundation/dma_copy.h"
#include "lib/zor/frame.h"
#include "qlx_zor_batch.h"

using namespace qlx::zor;

namespace {

constexpr uint32_t kEntry = 3200, kFields = 88, kBlob = sizeof(zor_key_cipher);

bool RsaType(uint32_t key) {
  switch (key >> 24) {
    case ZOR_KT_ISK_RSA_2048_SIGN: case ZOR_KT_ISK_RSA_2048_ENCRYPT: case ZOR_KT_APP_RSA_1024:
    case ZOR_KT_APP_RSA_2048: case ZOR_KT_APP_RSA_4096:
      return true;
    default:
      return false;
  }
}

int Import(zor_key_wrap_req *reqs, uint32_t num) {
  const char *fn = "zor_keyimport_decrypt_and_load_batch";
  ZorCmd c(fn);
  int r = DirectAlloc(c, ZOR_SUB_KEY_IMPORT_BATCH, num, kEntry);
  if (r != 0) return r;
  bool internal = false;
  for (uint32_t i = 0; i < num; ++i) {
    if (reqs[i].enc_key == nullptr) {
      ZOR_LOG(fn, QLX_LOG_ERR, "reqs[%u].enc_key is null pointer\n", i);
      return -2;
    }
    uint8_t *e = DirectEntry(c, i, kEntry);
    memcpy(e + 4, reinterpret_cast<const uint8_t *>(&reqs[i]) + 4, kFields - 4);
    qlx_dma_memcpy(e + kFields, reqs[i].enc_key, kBlob);
    internal |= zor_key_is_internal(reqs[i].key) != 0;
  }
  if (num == 1 && InternalName(reqs[0].key) != nullptr)
    Audit("Operation: Import %s To Index: %u\n", InternalName(reqs[0].key), reqs[0].key & ZOR_KEY_INDEX_ALL);
  r = DirectSend(c);
  if (r != 0) return r;
  for (uint32_t i = 0; i < num; ++i) {
    const uint8_t *e = DirectEntry(c, i, kEntry);
    reqs[i].status = static_cast<int32_t>(Get32(e));
    if (reqs[i].status != 0) continue;
    reqs[i].key = Get32(e + 44);
    qlx_dma_memcpy(reqs[i].enc_key, e + kFields, kBlob);
  }
  if (internal) (void)zor_finish(ZOR_SUB_KEY_IMPORT_BATCH);
  return 0;
}

}  // namespace

extern "C" int zor_keyimport_decrypt_and_load_batch(zor_key_wrap_req *reqs, uint32_t num) {
  // A null array is refused as the sibling batches refuse it.
  int r = zor_batch_check(__func__, reqs, num);
  if (r != 0) return r;
  bool rsa = false;
  for (uint32_t i = 0; i < num; ++i) {
    reqs[i].status = 0;
    rsa |= RsaType(reqs[i].wrap_key);
  }
  if (num > 1 && rsa) return OnePerCommand(reqs, num, [](zor_key_wrap_req *q) { return Import(q, 1); });
  return Import(reqs, num);
}
