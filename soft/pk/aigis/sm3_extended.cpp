// sm3_extended.cpp - the one-shot SM3 digest and the SM3 output expansion
// (counter mode: block i is SM3(be32(i) || in)), both over the portable SM3
// of the software SM3 module, which works on a caller-held state and can
// neither allocate nor fail.
#include <cstdlib>
#include <cstring>

#include <openssl/crypto.h>

#include "foundation/log.h"
#include "qlx_aigis.h"
#include "qlx_sm3.h"

namespace {

constexpr uint64_t kBatchBytes = 2048;  // stack staging for overlapping calls

void expand_block(uint8_t md[32], uint32_t i, const uint8_t *in, uint64_t inlen) {
  sm3_plain_ctx_t s;
  const uint8_t ctr[4] = {static_cast<uint8_t>(i >> 24), static_cast<uint8_t>(i >> 16),
                          static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
  _sm3_init(&s);
  _sm3_update(&s, ctr, sizeof ctr);
  if (inlen != 0) _sm3_update(&s, in, inlen);
  _sm3_final(md, &s);
  OPENSSL_cleanse(&s, sizeof s);
}

// Writes the expansion straight to out; out must not overlap in.
void expand_direct(uint8_t *out, uint64_t outlen, const uint8_t *in, uint64_t inlen) {
  uint8_t md[32];
  for (uint64_t off = 0, i = 0; off < outlen; off += 32, ++i) {
    expand_block(md, static_cast<uint32_t>(i), in, inlen);
    const uint64_t n = outlen - off < 32 ? outlen - off : 32;
    memcpy(out + off, md, n);
  }
  OPENSSL_cleanse(md, sizeof md);
}

bool overlaps(const uint8_t *a, uint64_t alen, const uint8_t *b, uint64_t blen) {
  if (alen == 0 || blen == 0) return false;
  const uintptr_t a0 = reinterpret_cast<uintptr_t>(a), b0 = reinterpret_cast<uintptr_t>(b);
  return a0 < b0 + blen && b0 < a0 + alen;
}

}  // namespace

extern "C" {

QLX_EXPORT int sm3(const uint8_t *data, uint64_t size, uint8_t *md) {
  sm3_plain_ctx_t s;
  _sm3_init(&s);
  if (size != 0) _sm3_update(&s, data, size);
  _sm3_final(md, &s);
  OPENSSL_cleanse(&s, sizeof s);
  return 32;
}

QLX_EXPORT void sm3_extended(uint8_t *out, uint64_t outlen, const uint8_t *in, uint64_t inlen) {
  if (outlen == 0) return;
  if (out == nullptr || (in == nullptr && inlen != 0)) {
    QLX_LOG(QLX_LOG_ERR, "Invalid sm3_extended buffers out %p in %p\n", static_cast<void *>(out),
            static_cast<const void *>(in));
    return;
  }
  if (outlen > (uint64_t{UINT32_MAX} + 1) * 32) {
    // The block counter is 32 bits wide.
    QLX_LOG(QLX_LOG_ERR, "sm3_extended output of %lu bytes exceeds the counter range\n",
            static_cast<unsigned long>(outlen));
    return;
  }
  if (!overlaps(out, outlen, in, inlen)) {
    expand_direct(out, outlen, in, inlen);
    return;
  }
  if (outlen <= kBatchBytes) {
    // Every block reads all of in before the first byte of out is written.
    uint8_t stage[kBatchBytes];
    for (uint64_t off = 0, i = 0; off < outlen; off += 32, ++i)
      expand_block(stage + off, static_cast<uint32_t>(i), in, inlen);
    memcpy(out, stage, outlen);
    OPENSSL_cleanse(stage, sizeof stage);
    return;
  }
  uint8_t *copy = static_cast<uint8_t *>(malloc(inlen));
  if (copy == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "No memory for an overlapping sm3_extended of %lu bytes\n",
            static_cast<unsigned long>(outlen));
    memset(out, 0, outlen);
    return;
  }
  memcpy(copy, in, inlen);
  expand_direct(out, outlen, copy, inlen);
  OPENSSL_cleanse(copy, inlen);
  free(copy);
}

}  // extern "C"
