// zor_destroy.cpp - the key destruction batch (0x1106): the caller's 44-byte
// requests copied whole behind a direct batch head, the firmware's per-key
// statuses copied back, and the root-key image saved after a success that
// named an internal key type.
#include <stdio.h>

#include "lib/zor/frame.h"
#include "psp/psp_lock.h"
#include "qlx_config.h"
#include "qlx_zor_keys.h"

using namespace qlx::zor;

namespace {

constexpr uint32_t kHead = sizeof(zor_batch_head), kRec = sizeof(zor_key_destroy_req);

// Audit: the record of a single internal key destroyed under its own
// authorisation (only the types with a wording of their own).
void Audit(uint32_t key) {
  const char *what = nullptr;
  switch (key >> 24) {
    case ZOR_KT_KEK: what = "KEK"; break;
    case ZOR_KT_ISK_SM2_SIGN: what = "ISK_SM2_SIGN"; break;
    case ZOR_KT_ISK_SM2_ENCRYPT: what = "ISK_SM2_ENCRYPT"; break;
    default: return;
  }
  if (qlx_optimize_nc_enabled()) return;
  (void)zor_write_log_to_file("Operation: Destroy %s For Index: %u, Using Its Own Authorization\n", what,
                              key & ZOR_KEY_INDEX_ALL);
}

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
  const uint32_t len = kHead + kRec * num;
  ZorCmd c(fn);
  r = c.Alloc(len, ZOR_SUB_KEY_DESTROY_BATCH, kHead);
  if (r != 0) return r;
  uint8_t *b = c.buf();
  Put64(b + 12, c.Pa());
  Put32(b + 20, num);
  memcpy(b + kHead, reqs, size_t{kRec} * num);
  if (GuestLegacy()) {
    r = c.MapTable(1);
    if (r == 0) r = c.MapFill(c.Pa(), c.size(), 12, c.size(), 0);
    if (r != 0) return r;
    if (psp_sys_dbg_is_open()) {
      char l[160];
      snprintf(l, sizeof l, "\t&phy_addr      : 0x%p, phy_addr      : 0x%lx, cmdresp_length   : 0x%x\n",
               static_cast<void *>(b + 12), static_cast<unsigned long>(Get64(b + 12)), c.size());
      c.DebugDump(l);
    }
  }
  if (num == 1 && internal) Audit(reqs[0].key_id);
  uint32_t st = 0;
  r = c.Dispatch(&st);
  if (r != 0) {
    ZOR_LOG(fn, QLX_LOG_ERR, "psp_dispatch_cmd failed with ret: %d[%s], pspret: %u\n", r, get_zor_rc_str(-r), st);
    return r;
  }
  memcpy(reqs, b + kHead, size_t{kRec} * num);
  if (internal) (void)zor_finish(ZOR_SUB_KEY_DESTROY_BATCH);
  return 0;
}
