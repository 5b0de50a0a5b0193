// sm4_mode_steps.h - the steps both single-stream mode families share (the
// vector modes, sm4_modes.cpp, and the instruction modes,
// sm4_cis_modes.cpp): the partial blocks of the stream modes around the
// stream state (iv, key->rem; see qlx_sm4.h), and an XTS run around its
// whole-block routine. Each family passes its own block cipher, so one
// stream may alternate between the two.
#ifndef QLX_SOFT_SM4_MODE_STEPS_H
#define QLX_SOFT_SM4_MODE_STEPS_H

#include <openssl/crypto.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "foundation/log.h"
#include "soft/sm4/internal.h"

namespace qlx::sm4 {

// ECB/CBC take whole blocks only: -22 after an error line naming |fn|
// when len is not a multiple of 16; 0 otherwise.
[[nodiscard]] inline int whole_only(const char *fn, uint32_t len) {
  if (len % 16 != 0) {
    qlx_log_site(&g_qlx_log_level, QLX_LOG_ERR, fn, __LINE__, "inl = %u, invalid.\n", len);
    return -22;
  }
  return 0;
}

// How a stream mode uses its keystream block s: out = in ^ s; CFB also
// feeds the ciphertext back into s (encryption: the output; decryption:
// the input, read before out is written, as out may be in).
enum class Feed { kOfb, kCfbEnc, kCfbDec };

inline void feed_bytes(uint8_t *out, const uint8_t *in, uint8_t *s, size_t n, Feed f) {
  for (size_t i = 0; i < n; ++i) {
    const uint8_t c = in[i];
    out[i] = c ^ s[i];
    if (f == Feed::kCfbEnc) s[i] = out[i];
    if (f == Feed::kCfbDec) s[i] = c;
  }
}

// CFB/OFB: the key->rem keystream bytes left in iv by the last call, as
// far as len goes; out and in advanced. Returns the bytes still to do.
inline size_t feed_pending(sm4_key_t *key, uint8_t *&out, const uint8_t *&in, uint8_t *iv, size_t len, Feed f) {
  const size_t k = len < key->rem ? len : key->rem;
  feed_bytes(out, in, iv + (16 - key->rem), k, f);
  key->rem = static_cast<uint8_t>(key->rem - k);
  out += k, in += k;
  return len - k;
}

// CFB/OFB: the last n (1..15) bytes of a call from the next keystream
// block, which block(iv) (the cipher on 16 bytes in place) puts in iv;
// key->rem keeps the rest for the next call.
template <class Block>
inline void feed_tail(sm4_key_t *key, uint8_t *out, const uint8_t *in, uint8_t *iv, size_t n, Feed f,
                      Block block) {
  block(iv);
  feed_bytes(out, in, iv, n, f);
  key->rem = static_cast<uint8_t>(16 - n);
}

// CTR: the key->rem keystream bytes left by the last call (the block of
// the counter before iv, which block(in, out) enciphers again into ks), as
// far as len goes; out and in advanced. Returns the bytes still to do.
template <class Block>
inline size_t ctr_pending(sm4_key_t *key, uint8_t *&out, const uint8_t *&in, uint8_t *iv, size_t len,
                          uint8_t ks[16], Block block) {
  uint8_t c[16];
  memcpy(c, iv, 16);
  ctr_dec(c);
  block(c, ks);
  size_t pos = key->rem;
  while (pos < 16 && len > 0) {
    *out++ = *in++ ^ ks[pos++];
    --len;
  }
  key->rem = static_cast<uint8_t>(pos % 16);
  return len;
}

// CTR: the last n (1..15) bytes of a call from the block of counter iv
// (block(in, out) into ks), the counter then advanced; the caller keeps n
// in key->rem.
template <class Block>
inline void ctr_tail(uint8_t *out, const uint8_t *in, uint8_t *iv, size_t n, uint8_t ks[16], Block block) {
  block(iv, ks);
  ctr_add(iv, 1);
  for (size_t i = 0; i < n; ++i) out[i] = in[i] ^ ks[i];
}

// XTS over len (>= 16) bytes with ciphertext stealing, the arguments
// checked by the caller: the tweak from iv under the second key (set by
// set_key(k2, key2), 0 on success; -22 when it fails), encrypt(in, out)
// one block under it, blocks(rk, out, in, t, whole) the whole blocks
// (advancing out, in and the tweak t) and block(rk, io) one block in place
// for the stealing tail. The second key's schedule and the scratch blocks
// are wiped.
template <class SetKey, class Encrypt, class Blocks, class Block>
inline int xts_run(sm4_key_t *key, uint8_t *out, const uint8_t *in, const uint8_t *iv, size_t len, bool enc,
                   SetKey set_key, Encrypt encrypt, Blocks blocks, Block block) {
  sm4_key_t k2;
  memset(&k2, 0, sizeof(k2));
  if (set_key(&k2, key->key2) != 0) return -22;
  alignas(16) uint8_t t[16], pp[16], cc[16];
  encrypt(iv, t, k2.rkey_enc);
  const uint32_t *rk = enc ? key->rkey_enc : key->rkey_dec;
  const size_t b = len % 16;
  const size_t whole = enc ? (len - b) : (b ? len - b - 16 : len);
  blocks(rk, out, in, t, whole);
  if (b > 0) xts_steal(block, rk, out, in, t, b, enc, pp, cc);
  OPENSSL_cleanse(&k2, sizeof(k2));
  OPENSSL_cleanse(pp, sizeof(pp));
  OPENSSL_cleanse(cc, sizeof(cc));
  return 0;
}

}  // namespace qlx::sm4

#endif
