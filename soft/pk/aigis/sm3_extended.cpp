// sm3_extended.cpp - the one-shot SM3 digest and the SM3 output expansion
// (counter mode: block i is SM3(be32(i) || in)). The digest runs on the
// portable SM3; the expansion hashes up to 16 blocks side by side with the
// multi-lane SM3 (every block's message has the same length). Both work on
// states on the stack and can neither allocate nor fail.
#include <cstdlib>
#include <cstring>

#include <openssl/crypto.h>

#include "foundation/log.h"
#include "qlx_aigis.h"
#include "qlx_sm3.h"

namespace {

constexpr uint64_t kBatchBytes = 2048;  // stack staging for overlapping calls
constexpr unsigned kLanes = 16;          // blocks hashed side by side

// Lane counts the multi-lane SM3 accepts: 1..4, 8, 16.
uint16_t lane_count(uint64_t blocks) {
  if (blocks <= 4) return static_cast<uint16_t>(blocks);
  return blocks <= 8 ? 8 : 16;
}

// Blocks first .. first + count - 1 (count <= 16) of the expansion into
// md (32 bytes each). All lanes hash messages of the same length, so they
// stay in step; surplus lanes (to reach a supported lane count) hash the
// following counters and are dropped.
void expand_lanes(uint8_t *md, uint64_t first, unsigned count, const uint8_t *in, uint64_t inlen) {
  sm3_ctx_t st[kLanes];
  sm3_ctx_t *ctx[kLanes];
  uint8_t ctr[kLanes][4];
  uint8_t scratch[kLanes][32];
  const uint8_t *data[kLanes];
  uint8_t *out[kLanes];
  const uint16_t n = lane_count(count);
  for (unsigned i = 0; i < n; ++i) {
    const uint32_t c = static_cast<uint32_t>(first + i);
    ctr[i][0] = static_cast<uint8_t>(c >> 24);
    ctr[i][1] = static_cast<uint8_t>(c >> 16);
    ctr[i][2] = static_cast<uint8_t>(c >> 8);
    ctr[i][3] = static_cast<uint8_t>(c);
    ctx[i] = &st[i];
    out[i] = i < count ? md + 32 * i : scratch[i];
  }
  qlx_avx_sm3_init_ops(ctx, n);
  for (unsigned i = 0; i < n; ++i) data[i] = ctr[i];
  qlx_avx_sm3_update_ops(ctx, data, sizeof ctr[0], n);
  for (unsigned i = 0; i < n; ++i) data[i] = in;
  qlx_avx_sm3_update_ops(ctx, data, inlen, n);
  qlx_avx_sm3_final_ops(ctx, out, n);
  OPENSSL_cleanse(st, sizeof st);
  OPENSSL_cleanse(scratch, sizeof scratch);
}

// One block on the portable SM3 (cheaper than lanes for one or two short
// messages).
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

// Blocks first .. first + count - 1 into md, on lanes or one by one.
void expand_some(uint8_t *md, uint64_t first, unsigned count, const uint8_t *in, uint64_t inlen) {
  if (count <= 2 && inlen <= 256) {
    for (unsigned i = 0; i < count; ++i) expand_block(md + 32 * i, static_cast<uint32_t>(first + i), in, inlen);
    return;
  }
  expand_lanes(md, first, count, in, inlen);
}

// Writes the expansion straight to out; out must not overlap in.
void expand_direct(uint8_t *out, uint64_t outlen, const uint8_t *in, uint64_t inlen) {
  uint8_t md[kLanes * 32];
  const uint64_t blocks = (outlen + 31) / 32;
  for (uint64_t b = 0; b < blocks; b += kLanes) {
    const unsigned count = static_cast<unsigned>(blocks - b < kLanes ? blocks - b : kLanes);
    expand_some(md, b, count, in, inlen);
    const uint64_t off = b * 32;
    const uint64_t n = outlen - off < 32 * count ? outlen - off : 32 * count;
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
    const uint64_t blocks = (outlen + 31) / 32;
    for (uint64_t b = 0; b < blocks; b += kLanes)
      expand_some(stage + 32 * b, b, static_cast<unsigned>(blocks - b < kLanes ? blocks - b : kLanes), in, inlen);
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
