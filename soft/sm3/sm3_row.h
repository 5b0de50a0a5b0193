/* sm3_row.h - buffering, padding and HMAC shared by the two single-stream
 * rows. A row is a compression kernel `void (*)(sm3_ctx_t *, const uint8_t *,
 * int64_t)`; everything else (block buffer, counters, padding, the HMAC key
 * schedule) is the same for both, so either row can continue a record the
 * other began. Nothing here checks arguments or allocates. */
#ifndef QLX_SOFT_SM3_ROW_H
#define QLX_SOFT_SM3_ROW_H

#include <openssl/crypto.h>

#include <cstring>

#include "soft/sm3/sm3_internal.h"

namespace qlx::sm3 {

using Kernel = void (*)(sm3_ctx_t *, const uint8_t *, int64_t);

inline void RowInit(sm3_ctx_t *s) {
  std::memcpy(s->digest, kIv, sizeof kIv);
  s->nblocks = 0;
  s->num = 0;
}

template <Kernel K>
int RowUpdate(sm3_ctx_t *s, const uint8_t *p, size_t len) {
  if (len == 0) return 0;
  if (s->num > 0) {
    size_t fill = 64 - s->num;
    if (len < fill) {
      std::memcpy(s->block + s->num, p, len);
      s->num += static_cast<uint32_t>(len);
      return 0;
    }
    std::memcpy(s->block + s->num, p, fill);
    K(s, s->block, 1);
    s->nblocks++;
    s->num = 0;
    p += fill;
    len -= fill;
  }
  uint64_t nb = len / 64;
  if (nb > 0) {
    K(s, p, static_cast<int64_t>(nb));
    s->nblocks += nb;
  }
  size_t r = len % 64;
  if (r > 0) std::memcpy(s->block, p + nb * 64, r);
  s->num = static_cast<uint32_t>(r);
  return 0;
}

// Pads the pending bytes into the last block(s); compresses all but the
// block holding the length with K and returns that last block in s->block.
template <Kernel K>
void RowPad(sm3_ctx_t *s) {
  uint64_t bits = (s->nblocks * 64 + s->num) * 8;
  uint32_t n = s->num;
  s->block[n] = 0x80;
  std::memset(s->block + n + 1, 0, 63 - n);
  if (n >= 56) {
    K(s, s->block, 1);
    std::memset(s->block, 0, 56);
  }
  StoreBe64(s->block + 56, bits);
}

template <int (*Init)(sm3_ctx_t *), int (*Update)(sm3_ctx_t *, const uint8_t *, size_t),
          int (*Final)(sm3_ctx_t *, uint8_t *)>
struct HmacRow {
  static int init(sm3_hmac_ctx_t *h, const uint8_t *key, size_t key_len) {
    if (key_len <= 64) {
      if (key_len > 0) std::memcpy(h->key_block, key, key_len);
      std::memset(h->key_block + key_len, 0, 64 - key_len);
    } else {
      Init(&h->ctx);
      Update(&h->ctx, key, key_len);
      Final(&h->ctx, h->key_block);
      std::memset(h->key_block + 32, 0, 32);
    }
    for (uint8_t &b : h->key_block) b ^= 0x36;
    Init(&h->ctx);
    Update(&h->ctx, h->key_block, 64);
    return 0;
  }
  static int update(sm3_hmac_ctx_t *h, const uint8_t *p, size_t len) { return Update(&h->ctx, p, len); }
  static int final(sm3_hmac_ctx_t *h, uint8_t *md) {
    for (uint8_t &b : h->key_block) b ^= 0x6A;  // key ^ 0x36 -> key ^ 0x5C
    Final(&h->ctx, md);
    Init(&h->ctx);
    Update(&h->ctx, h->key_block, 64);
    Update(&h->ctx, md, 32);
    Final(&h->ctx, md);
    return 0;
  }
};

}  // namespace qlx::sm3

#endif
