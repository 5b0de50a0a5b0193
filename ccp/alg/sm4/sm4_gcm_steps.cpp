// sm4_gcm_steps.cpp - Pre, Post and Finish of the co-processor SM4-GCM
// (see sm4_gcm_steps.h).
#include "ccp/alg/sm4/sm4_gcm_steps.h"

#include <openssl/crypto.h>
#include <string.h>

#include "soft/ghash/ghash.h"
#include "soft/sm4gcm/gcm_state.h"

namespace qlx::ccp::sm4gcm {
namespace {

const sm4_key_t *KeyOf(const sm4_gcm128_t *g) { return static_cast<const sm4_key_t *>(g->sm4.sw_ctx); }

void Hash(sm4_gcm128_t *g, const uint8_t *p, size_t n) {
  if (n != 0) qlx_gcm_ghash_clmul(g->Xi, g->Htable, p, n);
}

// Device path, encryption: a pending block waits in Xn.
bool Pending(const sm4_gcm128_t *g, bool enc) { return enc && g->ghash_by_device != 0 && g->mres == 16; }

}  // namespace

void SetCtr32(uint8_t *y, uint32_t v) {
  y[12] = static_cast<uint8_t>(v >> 24);
  y[13] = static_cast<uint8_t>(v >> 16);
  y[14] = static_cast<uint8_t>(v >> 8);
  y[15] = static_cast<uint8_t>(v);
}

// Big-endian, as SetCtr32 writes it: bytes 12-15 hold 00 00 01 02 for 258.
uint32_t Ctr32(const uint8_t *y) {
  return (static_cast<uint32_t>(y[12]) << 24) | (static_cast<uint32_t>(y[13]) << 16) |
         (static_cast<uint32_t>(y[14]) << 8) | y[15];
}

// The subtraction is 64-bit so that a counter of 0 leaves 2^32 blocks, not 0. With a low word of
// 0xFFFFFFFE and 5 blocks the result is 2, and the caller goes on from 0.
size_t BlocksBeforeWrap(const uint8_t *y, size_t blocks) {
  const uint64_t left = (1ull << 32) - Ctr32(y);
  return blocks > left ? static_cast<size_t>(left) : blocks;
}

void Start(sm4_gcm128_t *g, const uint8_t *iv, size_t ivlen, bool ek0_later) {
  qlx::sm4gcm::setiv(g, iv, ivlen, !ek0_later);
  OPENSSL_cleanse(g->Xn, sizeof(g->Xn));
  OPENSSL_cleanse(g->EKi, sizeof(g->EKi));
}

// Yi must still be one past J0, so this has to run before any data block advances the counter.
void FillEk0(sm4_gcm128_t *g) {
  uint8_t j0[16];
  memcpy(j0, g->Yi, 16);
  SetCtr32(j0, Ctr32(j0) - 1u);
  g->block(j0, g->EK0, KeyOf(g));
}

// Uses up the key stream left in EKi and returns the bytes handled, or -1. With mres 5 and len 30
// it takes 11 bytes; of the other 19 the caller runs 16 and Post takes 3.
int64_t Pre(sm4_gcm128_t *g, const uint8_t *in, uint8_t *out, size_t len, bool enc, bool bulk_hashed) {
  // The last AAD block closes with the first data step.
  if (const int b = qlx::sm4gcm::begin_data(g, len); b != 0) return b < 0 ? -1 : 0;
  const bool host_hash = g->ghash_by_device == 0;
  size_t used = 0;
  uint32_t n = g->mres % 16;
  if (n != 0) {
    while (n != 0 && used < len) {
      // Read before out is written, since both may be the same buffer.
      const uint8_t c = in[used];
      const uint8_t o = static_cast<uint8_t>(c ^ g->EKi[n]);
      out[used++] = o;
      g->Xn[g->mres++] = enc ? o : c;
      n = (n + 1) % 16;
    }
    if (n != 0) return static_cast<int64_t>(used);
    // The block is complete. On the device path an encryption keeps it as
    // the pending block (Xn 0-15, mres 16) for the next run or step.
    if (!(enc && !host_hash && g->mres == 16)) {
      Hash(g, g->Xn, g->mres);
      g->mres = 0;
    }
  } else if (len >= 16 && g->mres != 0 && !Pending(g, enc)) {
    // Older bytes must enter the hash ahead of the whole blocks that follow. Below 16 bytes they
    // stay, and Post appends after them.
    Hash(g, g->Xn, g->mres);
    g->mres = 0;
  }
  // Ciphertext is hashed before the caller decrypts, because an in-place run overwrites it.
  if (!enc && host_hash && !bulk_hashed) Hash(g, in + used, (len - used) & ~static_cast<size_t>(15));
  return static_cast<int64_t>(used);
}

void Post(sm4_gcm128_t *g, const uint8_t *in, uint8_t *out, size_t len, bool enc, bool bulk_hashed) {
  const size_t bulk = len & ~static_cast<size_t>(15), tail = len % 16;
  if (enc && bulk != 0 && g->ghash_by_device == 0 && !bulk_hashed) Hash(g, out, bulk);
  if (tail == 0) return;
  in += bulk;
  out += bulk;
  if (Pending(g, enc)) {  // a partial block starts: fold the pending one first
    Hash(g, g->Xn, 16);
    g->mres = 0;
  }
  // EKi outlives the call: the next Pre continues at EKi[tail].
  g->block(g->Yi, g->EKi, KeyOf(g));
  SetCtr32(g->Yi, Ctr32(g->Yi) + 1u);
  for (size_t i = 0; i < tail; ++i) {
    const uint8_t c = in[i];
    out[i] = static_cast<uint8_t>(c ^ g->EKi[i]);
    g->Xn[g->mres + i] = enc ? out[i] : c;
  }
  g->mres += static_cast<uint32_t>(tail);
}

// Xi receives the computed tag even when the result is -1, which encrypting callers rely on when
// they pass no tag. A taglen of 0 compares nothing and gives 0, so callers must check the length
// first.
int Finish(sm4_gcm128_t *g, const uint8_t *tag, size_t taglen) {
  uint8_t t[16];
  qlx::sm4gcm::finish(g, t);
  memcpy(g->Xi, t, 16);
  OPENSSL_cleanse(t, sizeof(t));
  if (tag == nullptr || taglen > 16) return -1;
  return CRYPTO_memcmp(g->Xi, tag, taglen) != 0 ? 1 : 0;
}

}  // namespace qlx::ccp::sm4gcm
