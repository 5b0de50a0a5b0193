// zor_destroy.cpp - the key destruction batch (0x1106): the caller's 44-byte
// requests copied whole behind a direct batch head, the firmware's per-key
// statuses copied back, and the root-key image saved after a success that
// named an internal key type.
#include "lib/zor/frame.h"
#include "qlx_zor_keys.h"

using namespace qlx::zor;

namespace {
constexpr uint32_t kRec = sizeof(zor_key_destroy_req);
}  // namespace

extern "C" int zor_key_destroy_batch(zor_key_destroy_req *reqs, uint32_t num) {
  const char *fn = __func__;
  int r = zor_batch_check(fn, reqs, num);
  if (r != 0) return r;
  bool internal = false;
  for (uint32_t i = 0; i < num; ++i) {
    reqs[i].status = 0;
    internal |= zor_key_is_internal(reqs[i].key_id) != 0;
  }
  ZorCmd c(fn);
  r = DirectAlloc(c, ZOR_SUB_KEY_DESTROY_BATCH, num, kRec);
  if (r != 0) return r;
  memcpy(DirectEntry(c, 0, kRec), reqs, size_t{kRec} * num);
  // The audit record goes before the map table, as before the dispatch.
  if (num == 1 && internal && InternalName(reqs[0].key_id) != nullptr)
    Audit("Operation: Destroy %s For Index: %u, Using Its Own Authorization\n", InternalName(reqs[0].key_id),
          reqs[0].key_id & ZOR_KEY_INDEX_ALL);
  r = DirectSend(c);
  if (r != 0) return r;
  memcpy(reqs, DirectEntry(c, 0, kRec), size_t{kRec} * num);
  if (internal) (void)zor_finish(ZOR_SUB_KEY_DESTROY_BATCH);
  return 0;
}
