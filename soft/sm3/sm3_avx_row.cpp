// The AVX row: SM3 and SM3-HMAC over sm3_transform_avx.
#include <cstring>

#include "soft/sm3/sm3_row.h"

namespace {
using namespace qlx::sm3;
}

extern "C" {

QLX_EXPORT int qlx_avx_sm3_init(sm3_ctx_t *s) {
  RowInit(s);
  std::memset(s->block, 0, sizeof s->block);
  return 0;
}

QLX_EXPORT int qlx_avx_sm3_update(sm3_ctx_t *s, const uint8_t *data, size_t len) {
  return RowUpdate<sm3_transform_avx>(s, data, len);
}

QLX_EXPORT int qlx_avx_sm3_final(sm3_ctx_t *s, uint8_t *md) {
  RowPad<sm3_transform_avx>(s);
  // RowPad leaves the last padded block in s->block uncompressed, so this one-block call has to
  // come after the padding and before digest is read.
  sm3_transform_avx(s, s->block, 1);
  // Fills 32 bytes of md, most significant byte of each word first whatever the host's byte order:
  // digest[7] lands in md[28] to md[31].
  for (int i = 0; i < 8; ++i) StoreBe32(md + 4 * i, s->digest[i]);
  return 0;
}

using AvxHmac = HmacRow<qlx_avx_sm3_init, qlx_avx_sm3_update, qlx_avx_sm3_final>;

QLX_EXPORT int qlx_avx_sm3_hmac_init(sm3_hmac_ctx_t *h, const uint8_t *key, size_t key_len) {
  return AvxHmac::init(h, key, key_len);
}
QLX_EXPORT int qlx_avx_sm3_hmac_update(sm3_hmac_ctx_t *h, const uint8_t *data, size_t len) {
  return AvxHmac::update(h, data, len);
}
QLX_EXPORT int qlx_avx_sm3_hmac_final(sm3_hmac_ctx_t *h, uint8_t *md) { return AvxHmac::final(h, md); }

}  // extern "C"
