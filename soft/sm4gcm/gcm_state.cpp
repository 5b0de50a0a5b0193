// gcm_state.cpp - SM4-GCM steps (see gcm_state.h).
#include "soft/sm4gcm/gcm_state.h"

#include <string.h>

#include "soft/ghash/ghash.h"
#include "soft/sm4/internal.h"
#include "soft/sm4/sm4_stats.h"

namespace qlx::sm4gcm {
namespace {

// Runs SM4-GCM incrementally over one state: set_key derives the hash key, setiv the counter
// block, then aad, data and finish follow in that order. Xi accumulates the hash, Yi holds the
// next counter block, and Xn holds bytes not yet hashed. An unfinished AAD block stays inside Xi,
// counted by ares, until data moves it to the front of Xn, where mres counts what waits.
inline uint32_t ctr32(const uint8_t *y) {
  return (static_cast<uint32_t>(y[12]) << 24) | (static_cast<uint32_t>(y[13]) << 16) |
         (static_cast<uint32_t>(y[14]) << 8) | y[15];
}
inline void set_ctr32(uint8_t *y, uint32_t c) {
  y[12] = static_cast<uint8_t>(c >> 24);
  y[13] = static_cast<uint8_t>(c >> 16);
  y[14] = static_cast<uint8_t>(c >> 8);
  y[15] = static_cast<uint8_t>(c);
}
// Wraps modulo 2^32 with no carry into y[11]: low word FFFFFFFF becomes 00000000.
inline void inc32(uint8_t *y) { set_ctr32(y, ctr32(y) + 1u); }
inline void put_be64(uint8_t *p, uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}
inline const sm4_key_t *key_of(const sm4_gcm128_t *g) { return static_cast<const sm4_key_t *>(g->sm4.sw_ctx); }

void hash(sm4_gcm128_t *g, const uint8_t *p, size_t n) {
  if (n) qlx_gcm_ghash_clmul(g->Xi, g->Htable, p, n);
}

// Bulk CTR over whole blocks with the 32-bit counter of SP 800-38D: a run
// that would carry out of the low word is split there and the upper 96
// bits are restored, as the 128-bit counter of the CTR mode would
// otherwise carry into them.
int bulk(sm4_gcm128_t *g, uint8_t *out, const uint8_t *in, size_t len) {
  while (len > 0) {
    // With a low word of FFFFFFFE, left is 2, so a 64-byte request runs as 32 bytes, then 32 more
    // from counter 0.
    uint64_t left = (1ull << 32) - ctr32(g->Yi);  // blocks before the wrap
    size_t run = len;
    if (run / 16 > left) run = static_cast<size_t>(left * 16);
    uint8_t head[12];
    memcpy(head, g->Yi, 12);
    int r = qlx_sw_sm4_cipher_do_cipher(&g->sm4, out, g->Yi, in, run);
    if (r != 0) return r;
    memcpy(g->Yi, head, 12);
    out += run, in += run, len -= run;
  }
  return 0;
}

}  // namespace

// Keeps the sw_key pointer, so the schedule must outlive the state.
void set_key(sm4_gcm128_t *g, void *sw_key) {
  g->block = qlx_sw_sm4_encrypt;
  g->sm4.sw_ctx = sw_key;
  uint8_t zero[16] = {0}, h[16];
  g->block(zero, h, key_of(g));
  uint64_t a, b;
  memcpy(&a, h, 8);
  memcpy(&b, h + 8, 8);
  g->H[0] = __builtin_bswap64(a);
  g->H[1] = __builtin_bswap64(b);
  qlx_gcm_init_clmul(g->Htable, g->H);
  memset(h, 0, sizeof(h));
  // The barrier keeps the compiler from dropping the memset of h as a dead store.
  __asm__ volatile("" ::"r"(h) : "memory");
}

void setiv(sm4_gcm128_t *g, const uint8_t *iv, size_t ivlen, bool ek0) {
  g->aad_len = g->msg_len = 0;
  g->mres = g->ares = 0;
  if (ivlen == 12) {
    memcpy(g->Yi, iv, 12);
    g->Yi[12] = g->Yi[13] = g->Yi[14] = 0;
    g->Yi[15] = 1;
  } else {
    // Xi serves as scratch for hashing the IV, hence the second clearing below. A 20-byte IV folds
    // 16 bytes, then 4 zero-padded, then a block ending in the bit length 160.
    memset(g->Xi, 0, 16);
    size_t whole = ivlen & ~static_cast<size_t>(15);
    hash(g, iv, whole);
    if (ivlen > whole) {
      for (size_t i = 0; i < ivlen - whole; ++i) g->Xi[i] ^= iv[whole + i];
      qlx_gcm_gmult_clmul(g->Xi, g->Htable);
    }
    uint8_t lenb[8];
    put_be64(lenb, static_cast<uint64_t>(ivlen) * 8);
    for (int i = 0; i < 8; ++i) g->Xi[8 + i] ^= lenb[i];
    qlx_gcm_gmult_clmul(g->Xi, g->Htable);
    memcpy(g->Yi, g->Xi, 16);
  }
  memset(g->Xi, 0, 16);
  // Must precede inc32, since EK0 is the encryption of J0 itself.
  if (ek0) g->block(g->Yi, g->EK0, key_of(g));
  else memset(g->EK0, 0, 16);
  inc32(g->Yi);
}

int aad(sm4_gcm128_t *g, const uint8_t *in, size_t len) {
  if (g->msg_len != 0) return -1;
  uint64_t total = g->aad_len + len;
  if (total < g->aad_len || total > kMaxAad) return -1;
  g->aad_len = total;
  // AAD of 20 then 12 bytes: the first call leaves ares at 4, the second fills Xi[4..15], ares
  // wraps to 0 and the block is multiplied.
  if (g->ares) {
    while (g->ares && len) {
      g->Xi[g->ares] ^= *in++;
      --len;
      g->ares = (g->ares + 1) % 16;
    }
    if (g->ares) return 0;
    qlx_gcm_gmult_clmul(g->Xi, g->Htable);
  }
  size_t whole = len & ~static_cast<size_t>(15);
  hash(g, in, whole);
  in += whole;
  len -= whole;
  for (size_t i = 0; i < len; ++i) g->Xi[i] ^= in[i];
  g->ares = static_cast<uint32_t>(len);
  return 0;
}

int begin_data(sm4_gcm128_t *g, size_t len) {
  const uint64_t total = g->msg_len + len;
  // The limit equals 2^32 - 2 blocks, so the 32-bit counter never comes back round to J0.
  if (total < g->msg_len || total > kMaxMsg) return -1;
  g->msg_len = total;
  if (g->ares) {
    if (len == 0) {
      qlx_gcm_gmult_clmul(g->Xi, g->Htable);
      g->ares = 0;
      return 1;
    }
    // Hashing this block from a zero Xi gives the same value as multiplying Xi in place, and lets
    // it share one GHASH call with the message bytes after it.
    memcpy(g->Xn, g->Xi, 16);
    memset(g->Xi, 0, 16);
    g->mres = 16;
    g->ares = 0;
  }
  return 0;
}

int data(sm4_gcm128_t *g, uint8_t *out, const uint8_t *in, size_t len, bool enc) {
  if (const int b = begin_data(g, len); b != 0) return b < 0 ? -1 : 0;
  const bool sw_hash = g->ghash_by_device == 0;
  // mres is 16 higher when an AAD block sits in front, so its remainder is the offset into both
  // the partial block and the saved keystream EKi.
  uint32_t n = g->mres % 16;
  if (n) {
    while (n && len) {
      uint8_t c = *in++;
      uint8_t o = c ^ g->EKi[n];
      *out++ = o;
      g->Xn[g->mres++] = enc ? o : c;
      n = (n + 1) % 16;
      --len;
    }
    if (n) return 0;
    if (sw_hash) hash(g, g->Xn, g->mres);
    g->mres = 0;
  }
  // Only a moved AAD block can still be waiting here; with under 16 bytes of input it stays for
  // the tail to join.
  if (len >= 16 && g->mres) {
    if (sw_hash) hash(g, g->Xn, g->mres);
    g->mres = 0;
  }
  size_t whole = len & ~static_cast<size_t>(15);
  if (whole >= 2048 && sw_hash && qlx::sm4::cpu_has_gcm_stitch()) {
    // Long runs: CTR and GHASH in one pass (same bytes, same Xi).
    size_t done = qlx::sm4::gcm_ctr_ghash_stitched(key_of(g)->rkey_enc, out, in, g->Yi, whole, enc, g->Xi,
                                                   g->Htable);
    qlx::sm4::stat_bytes(4, done);
    in += done, out += done, len -= done, whole -= done;
  }
  if (whole) {
    // Ciphertext is what gets hashed, so decryption hashes before bulk, which may overwrite it in
    // place, and encryption hashes afterwards.
    if (!enc && sw_hash) hash(g, in, whole);
    int r = bulk(g, out, in, whole);
    if (r != 0) return r;
    if (enc && sw_hash) hash(g, out, whole);
    in += whole, out += whole, len -= whole;
  }
  if (len) {
    // Yi moves on at once; later calls use up the rest of this block from EKi.
    g->block(g->Yi, g->EKi, key_of(g));
    inc32(g->Yi);
    for (size_t i = 0; i < len; ++i) {
      uint8_t c = in[i];
      out[i] = c ^ g->EKi[i];
      g->Xn[g->mres + i] = enc ? out[i] : c;
    }
    g->mres += static_cast<uint32_t>(len);
  }
  return 0;
}

void finish(sm4_gcm128_t *g, uint8_t tag[16]) {
  uint32_t m = 0;
  if (g->mres) {
    // With 20 AAD and 5 message bytes, mres is 21 and m becomes 32; the lengths 160 and 40 bits
    // follow, and 48 bytes are hashed together.
    m = (g->mres + 15) & ~15u;
    memset(g->Xn + g->mres, 0, m - g->mres);
    if (m == 48) {
      hash(g, g->Xn, 48);
      m = 0;
    }
  } else if (g->ares) {
    qlx_gcm_gmult_clmul(g->Xi, g->Htable);
  }
  put_be64(g->Xn + m, g->aad_len * 8);
  put_be64(g->Xn + m + 8, g->msg_len * 8);
  hash(g, g->Xn, m + 16);
  g->mres = 0;
  g->ares = 0;
  // EK0 must be filled by now if setiv ran without ek0.
  for (int i = 0; i < 16; ++i) tag[i] = g->Xi[i] ^ g->EK0[i];
}

}  // namespace qlx::sm4gcm
