// zor_sym_keygen.cpp - symmetric key generation (0x1102), direct form: the
// firmware keeps each new key in a slot (flags bit 1, its id comes back) or
// returns it wrapped by a firmware key; with flags bit 2 the value comes
// in the caller's blob.
#include "foundation/dma_copy.h"
#include "lib/zor/frame.h"
#include "qlx_zor_batch.h"

using namespace qlx::zor;

namespace {
constexpr uint32_t kEntry = 3204, kFields = 92, kBlob = sizeof(zor_key_cipher);
}  // namespace

extern "C" int zor_sym_keygen_sym_encrypt_batch(zor_sym_keygen_req *reqs, uint32_t num) {
  const char *fn = __func__;
  int r = zor_batch_check(fn, reqs, num);
  if (r != 0) return r;
  for (uint32_t i = 0; i < num; ++i) {
    zor_sym_keygen_req &q = reqs[i];
    q.key &= ~ZOR_KEY_INDEX_ALL;
    q.status = 0;
    const bool blob_in = (q.flags & ZOR_KEYGEN_GIVEN) != 0, keep = (q.flags & ZOR_KEYGEN_KEEP) != 0;
    if ((blob_in || !keep) && q.enc_key == nullptr) {
      ZOR_LOG(fn, QLX_LOG_ERR, "reqs[%u].enc_key is null pointer\n", i);
      return -2;
    }
  }
  ZorCmd c(fn);
  r = DirectAlloc(c, ZOR_SUB_SYM_KEYGEN_BATCH, num, kEntry);
  if (r != 0) return r;
  for (uint32_t i = 0; i < num; ++i) {
    uint8_t *e = DirectEntry(c, i, kEntry);
    memcpy(e + 4, reinterpret_cast<const uint8_t *>(&reqs[i]) + 4, kFields - 4);
    if (reqs[i].flags & ZOR_KEYGEN_GIVEN) qlx_dma_memcpy(e + kFields, reqs[i].enc_key, kBlob);
  }
  r = DirectSend(c);
  if (r != 0) return r;
  for (uint32_t i = 0; i < num; ++i) {
    const uint8_t *e = DirectEntry(c, i, kEntry);
    zor_sym_keygen_req &q = reqs[i];
    q.status = static_cast<int32_t>(Get32(e));
    if (q.status != 0) continue;
    if (q.flags & ZOR_KEYGEN_KEEP)
      q.key = Get32(e + 48);
    else
      qlx_dma_memcpy(q.enc_key, e + kFields, kBlob);
  }
  return 0;
}
