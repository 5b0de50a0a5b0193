// The SM3-instruction row: SM3 and SM3-HMAC over the maker's instruction
// kernels (_sm3_compress_qlx, _sm3_final_compress_qlx). Runs only where
// the processor (or the simulated machine's emulator) has the instructions.
#include <cstring>

#include "soft/sm3/sm3_row.h"

namespace {
using namespace qlx::sm3;
}

extern "C" {

QLX_EXPORT int qlx_cis_sm3_init(sm3_ctx_t *s) {
  RowInit(s);
  return 0;
}

QLX_EXPORT int qlx_cis_sm3_update(sm3_ctx_t *s, const uint8_t *data, size_t len) {
  return RowUpdate<_sm3_compress_qlx>(s, data, len);
}

QLX_EXPORT int qlx_cis_sm3_final(sm3_ctx_t *s, uint8_t *md) {
  RowPad<_sm3_compress_qlx>(s);
  s->num = 0;
  // The last chaining value goes straight to md and stays out of digest.
  _sm3_final_compress_qlx(s, s->block, md, 1);
  return 0;
}

using CisHmac = HmacRow<qlx_cis_sm3_init, qlx_cis_sm3_update, qlx_cis_sm3_final>;

QLX_EXPORT int qlx_cis_sm3_hmac_init(sm3_hmac_ctx_t *h, const uint8_t *key, size_t key_len) {
  return CisHmac::init(h, key, key_len);
}
QLX_EXPORT int qlx_cis_sm3_hmac_update(sm3_hmac_ctx_t *h, const uint8_t *data, size_t len) {
  return CisHmac::update(h, data, len);
}
QLX_EXPORT int qlx_cis_sm3_hmac_final(sm3_hmac_ctx_t *h, uint8_t *md) { return CisHmac::final(h, md); }

}  // extern "C"
