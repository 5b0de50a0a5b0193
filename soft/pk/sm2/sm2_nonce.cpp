// sm2_nonce.cpp - hedged per-operation scalars for signing and encryption
// (see sm2_internal.h): the deterministic construction of RFC 6979 with
// HMAC-SM3, fed with the secret, the message value and, as its additional
// data, fresh words of the processor's random source and a counter. A
// stuck or biased source then still gives distinct scalars for distinct
// keys and messages, and a good source makes them unpredictable even to
// someone who knows the key.
#include <initializer_list>
#include <atomic>
#include <string.h>

#include "foundation/log.h"
#include "platform/cpu.h"
#include "qlx_sm3.h"
#include "soft/pk/sm2/sm2_ct.h"
#include "soft/pk/sm2/sm2_internal.h"

namespace qlx::sm2 {

namespace {

std::atomic<bool> g_raw_nonces{false};

// Failed draws tolerated per group of four words (a working source fails
// rarely, so this only stops a broken one).
constexpr int kMaxFailedDraws = 32;
// Candidates out of [1, n-1] (probability about 2^-32 each) redrawn.
constexpr int kMaxCandidates = 64;

// HMAC-SM3 with the key's inner and outer blocks absorbed once (the
// single-stream vector SM3 of this library; its kernels never fail).
struct Hmac {
  sm3_ctx_t in, out;
};

void HmacKey(Hmac *h, const uint8_t key[32]) {
  uint8_t b[64];
  for (int i = 0; i < 64; ++i) b[i] = static_cast<uint8_t>((i < 32 ? key[i] : 0) ^ 0x36);
  (void)qlx_avx_sm3_init(&h->in);
  (void)qlx_avx_sm3_update(&h->in, b, 64);
  for (int i = 0; i < 64; ++i) b[i] ^= 0x36 ^ 0x5c;
  (void)qlx_avx_sm3_init(&h->out);
  (void)qlx_avx_sm3_update(&h->out, b, 64);
  Wipe(b, sizeof b);
}

struct Piece {
  const uint8_t *p;
  size_t n;
};

// HmacRun: HMAC-SM3 of the concatenated parts (at most 183 bytes; the
// callers below pass at most 133) under the key absorbed in h. The padded inner message is laid out once
// and compressed by one call of the kernel, and the outer block is built
// directly: no buffered updates, and only the digest words of the
// absorbed states are copied.
void HmacRun(const Hmac &h, std::initializer_list<Piece> parts, uint8_t md[32]) {
  uint8_t buf[192];
  size_t m = 0;
  for (const Piece &x : parts) {
    memcpy(buf + m, x.p, x.n);
    m += x.n;
  }
  // Padding: 0x80, zeros, and the bit length (the key block included) in
  // the last eight bytes of the last block.
  const size_t nblk = (m + 9 + 63) / 64;
  buf[m] = 0x80;
  memset(buf + m + 1, 0, nblk * 64 - 8 - (m + 1));
  const uint64_t bits = (64 + static_cast<uint64_t>(m)) * 8;
  for (int j = 0; j < 8; ++j) buf[nblk * 64 - 1 - j] = static_cast<uint8_t>(bits >> (8 * j));
  sm3_ctx_t c;
  memcpy(c.digest, h.in.digest, sizeof c.digest);
  sm3_transform_avx(&c, buf, static_cast<int64_t>(nblk));
  // Outer block: the inner digest (big-endian words), 0x80, zeros and the
  // length of 96 bytes.
  uint8_t ob[64] = {};
  for (int i = 0; i < 8; ++i) {
    for (int j = 0; j < 4; ++j) ob[4 * i + j] = static_cast<uint8_t>(c.digest[i] >> (24 - 8 * j));
  }
  ob[32] = 0x80;
  ob[62] = 0x03;  // 768 bits
  memcpy(c.digest, h.out.digest, sizeof c.digest);
  sm3_transform_avx(&c, ob, 1);
  for (int i = 0; i < 8; ++i) {
    for (int j = 0; j < 4; ++j) md[4 * i + j] = static_cast<uint8_t>(c.digest[i] >> (24 - 8 * j));
  }
  Wipe(buf, sizeof buf);
  Wipe(ob, sizeof ob);
  Wipe(c.digest, sizeof c.digest);
}

}  // namespace

void UseRawNoncesForTest(bool on) { g_raw_nonces.store(on, std::memory_order_relaxed); }

int DrawWords(uint64_t w[4]) {
  int failed = 0;
  for (int i = 0; i < 4;) {
    if (qlx_plat_rdrand64(&w[i]) == 1) {
      ++i;
      continue;
    }
    if (++failed >= kMaxFailedDraws) {
      Wipe(w, 32);
      QLX_LOG(QLX_LOG_ERR, "random source unavailable after %d failed draws\n", failed);
      return -1;
    }
  }
  return 0;
}

void HedgedScalarFrom(uint64_t k[4], const uint8_t secret[32], const uint8_t msg[32],
                      const uint64_t rnd[4], uint32_t counter) {
  // h = msg mod n; the additional data is rnd (each word big-endian, the
  // first word first) followed by the counter (big-endian).
  uint64_t hv[4];
  uint8_t h1[32], extra[36], V[32], K[32];
  LoadBE32(hv, msg);
  ScReduce(hv, hv);
  StoreBE32(h1, hv);
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 8; ++j) extra[8 * i + j] = static_cast<uint8_t>(rnd[i] >> (56 - 8 * j));
  }
  for (int j = 0; j < 4; ++j) extra[32 + j] = static_cast<uint8_t>(counter >> (24 - 8 * j));
  memset(V, 0x01, 32);
  static const uint8_t kZeroByte = 0x00, kOneByte = 0x01;
  // The first key is all zeros: its absorbed blocks are made once.
  static const Hmac kZeroKey = [] {
    Hmac z;
    const uint8_t zero[32] = {};
    HmacKey(&z, zero);
    return z;
  }();
  Hmac m = kZeroKey;
  HmacRun(m, {{V, 32}, {&kZeroByte, 1}, {secret, 32}, {h1, 32}, {extra, 36}}, K);
  HmacKey(&m, K);
  HmacRun(m, {{V, 32}}, V);
  HmacRun(m, {{V, 32}, {&kOneByte, 1}, {secret, 32}, {h1, 32}, {extra, 36}}, K);
  HmacKey(&m, K);
  HmacRun(m, {{V, 32}}, V);
  for (int i = 0;; ++i) {
    HmacRun(m, {{V, 32}}, V);
    LoadBE32(k, V);
    // 1 <= k <= n - 1; a rejected candidate is thrown away, so testing it
    // with a branch tells nothing about the one kept.
    if (InRangeMask(k, 0) != 0 || i + 1 >= kMaxCandidates) break;
    HmacRun(m, {{V, 32}, {&kZeroByte, 1}}, K);
    HmacKey(&m, K);
    HmacRun(m, {{V, 32}}, V);
  }
  Wipe(&m, sizeof m);
  Wipe(V, sizeof V);
  Wipe(K, sizeof K);
  Wipe(extra, sizeof extra);
}

int NonceScalar(uint64_t k[4], const uint8_t secret[32], const uint8_t msg[32],
                uint32_t counter) {
  if (g_raw_nonces.load(std::memory_order_relaxed)) return DrawScalar(k, 0);
  uint64_t rnd[4];
  if (DrawWords(rnd) != 0) return -1;
  HedgedScalarFrom(k, secret, msg, rnd, counter);
  Wipe(rnd, sizeof rnd);
  if (InRangeMask(k, 0) == 0) {
    // Only a broken hash gives 64 candidates out of range in a row.
    Wipe(k, 32);
    QLX_LOG(QLX_LOG_ERR, "no nonce in range\n");
    return -1;
  }
  return 0;
}

}  // namespace qlx::sm2
