// sdf_sesskey.cpp - session-key slots and handles shared by the session-key
// entry points: the clean-up of a failed call and the handle at the end.
#include "sdf/sdf_sesskey.h"

#include "foundation/log.h"
#include "qlx_sdf.h"
#include "qlx_zor.h"
#include "sdf/sdf_key_handle.h"

void sdf_sesskey_drop(uint32_t k, uint32_t c, const uint8_t code[4]) {
  if (k != 0) (void)destroy_zor_key(k & ZOR_KEY_INDEX_ALL, k >> 24, code);
  if (c != 0) (void)destroy_zor_key(c & ZOR_KEY_INDEX_ALL, SDF_KT_SM4_SESSION, code);
}

int sdf_sesskey_handle(sdf_session_handle *s, uint32_t k, uint32_t c, uint32_t bits, const uint8_t code[4],
                       void **out) {
  sdf_key_handle *h = new_KeyHandle(s, k, c, static_cast<int32_t>(bits), code, 4);
  if (h == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "new_KeyHandle failed\n");
    sdf_sesskey_drop(k, c, code);
    return SDR_NOBUFFER;
  }
  *out = h;
  return 0;
}

int sdf_sesskey_pair_result(const char *fn, int rc, int32_t st0, int32_t st1, uint32_t n) {
  int32_t st = st0;
  if (st == 0 && n > 1) st = st1;
  const int r = sdf_batch_result(rc, st);
  if (r != 0) sdf_log_batch_failure(fn, rc, st);
  return r;
}
