// sm4_modes.cpp - single-stream SM4 modes over the vector kernels
// (qlx_avx_sm4_*): ECB, CBC, CTR, CFB (128-bit feedback), OFB and XTS with
// ciphertext stealing (GB/T 17964 tweak order).
//
// Parallel directions cut their whole blocks by a length ladder: 32-block
// kernels (AVX-512 + GFNI) while 512 bytes remain, 16-block (AVX2) while
// 256 remain, one 8-block call for 128, then one group of up to 7 blocks,
// then single blocks. Without AVX2/AES-NI every block goes through the
// single-block function. Stream state: the caller's iv and key->rem (see
// qlx_sm4.h). Serial directions run one-stream loops: CBC encryption the
// GFNI serial kernel or the AES-NI loop, CFB encryption and OFB the AES-NI
// loops (whole blocks, round keys converted once per call), else the
// single-block function. Single blocks are table-free wherever AES-NI or
// GFNI exists (sm4_single.h).
#include <openssl/crypto.h>

#include "foundation/log.h"
#include "soft/sm4/internal.h"
#include "soft/sm4/sm4_mode_steps.h"
#include "soft/sm4/sm4_serial.h"
#include "soft/sm4/sm4_single.h"

using namespace qlx::sm4;

namespace {

using Ecb32 = int (*)(const uint32_t *, uint8_t *, const uint8_t *);
using Blk = void (*)(const uint32_t *, uint8_t *, const uint8_t *, uint8_t *);

// Reorders the arguments: the kernels take (rk, out, in), the single-block function (in, out, rk).
// The schedule passed as rk decides the direction, and callers here also pass one buffer as both
// in and out.
inline void enc1(const uint32_t *rk, uint8_t *out, const uint8_t *in) { qlx_avx_sm4_encrypt(in, out, rk); }

// The cipher on the 16 bytes of a stream's iv, in place.
struct IvBlock {
  // Borrowed, not copied: the schedule must outlive the call that the functor is passed to.
  const uint32_t *rk;
  void operator()(uint8_t *io) const { qlx_avx_sm4_encrypt(io, io, rk); }
};

// Each 16-byte step finishes before the next is read, so out may be the same buffer as a, as in
// CBC decryption.
inline void xor_bytes(uint8_t *out, const uint8_t *a, const uint8_t *b, size_t n) {
  while (n >= 16) {
    xor16(out, a, b);
    out += 16, a += 16, b += 16, n -= 16;
  }
  for (size_t i = 0; i < n; ++i) out[i] = a[i] ^ b[i];
}

// Runs whole blocks through the widest kernels of a mode; returns the
// bytes handled (a multiple of 128, or 0 on the portable path). Wide
// forms (64 blocks with AVX-512, 32 with AVX2 only) interleave two units
// of the exported kernels and give the same bytes.
struct Kernels {
  // k64 and k32 run only with AVX-512, k32avx2 only without it, k16 and k8 in both cases. The last
  // argument of a Blk is the mode's running state: iv, counter or tweak, null for ECB.
  Blk k64, k32, k32avx2, k16, k8;
};

// Takes the largest step that still fits, then moves out and in past the bytes done. With AVX-512,
// 1936 bytes go as 1024 + 512 + 256 + 128, so 1920 is returned and the caller finishes the last
// 16. On the vector path fewer than 128 bytes of a whole-block run remain.
size_t ladder(const Kernels &k, const uint32_t *rk, uint8_t *&out, const uint8_t *&in, uint8_t *chain, size_t len) {
  // Nothing has been touched at this point, so the caller's own loop can process the full length
  // from the same pointers and chain.
  if (!cpu_has_vector()) {
    note_path(Path::kPortable);
    return 0;
  }
  size_t done = 0;
  Path p = Path::kVec16;
  if (cpu_has_avx512f()) {
    while (len - done >= 1024) {
      k.k64(rk, out + done, in + done, chain);
      done += 1024;
      p = Path::kVec32;
    }
    // A single test is enough: the loop above leaves less than 1024 bytes. The 128-byte test
    // further down relies on the 256-byte loop in the same way.
    if (len - done >= 512) {
      k.k32(rk, out + done, in + done, chain);
      done += 512;
      p = Path::kVec32;
    }
  } else {
    while (len - done >= 512) {
      k.k32avx2(rk, out + done, in + done, chain);
      done += 512;
    }
  }
  while (len - done >= 256) {
    k.k16(rk, out + done, in + done, chain);
    done += 256;
  }
  if (len - done >= 128) {
    k.k8(rk, out + done, in + done, chain);
    done += 128;
  }
  // The path noted stays kVec16 for runs under 512 bytes, and in the AVX2 branch even when the
  // 32-block kernel ran.
  note_path(p);
  out += done;
  in += done;
  return done;
}

// The ECB adapters drop the chain argument, which ECB has no use for, so that these kernels fit
// the Blk signature.
void ecb32_adapter(const uint32_t *rk, uint8_t *out, const uint8_t *in, uint8_t *) {
  sm4_gfni_avx512_crypt_blk32(rk, out, in);
}
void ecb16_adapter(const uint32_t *rk, uint8_t *out, const uint8_t *in, uint8_t *) {
  sm4_aesni_avx2_crypt16(rk, out, in);
}
void ecb8_adapter(const uint32_t *rk, uint8_t *out, const uint8_t *in, uint8_t *) {
  sm4_aesni_avx_crypt8(rk, out, in, 8);
}

// Whole-block ECB of len bytes (multiple of 16).
void ecb_blocks(const uint32_t *rk, uint8_t *out, const uint8_t *in, size_t len) {
  static const Kernels kEcb{sm4_gfni_avx512_crypt_blk64, ecb32_adapter, sm4_aesni_avx2_crypt_blk32, ecb16_adapter,
                            ecb8_adapter};
  len -= ladder(kEcb, rk, out, in, nullptr, len);
  // Two to seven blocks go in one call. A lone block, or everything on the portable path, falls to
  // the loop below.
  if (len > 16 && cpu_has_vector()) {
    sm4_aesni_avx_crypt8(rk, out, in, len / 16);
    return;
  }
  for (; len >= 16; len -= 16, in += 16, out += 16) enc1(rk, out, in);
}

int ecb_crypt(const uint32_t *rk, uint8_t *out, const uint8_t *in, uint32_t len) {
  if (whole_only(__func__, len)) return -22;
  ecb_blocks(rk, out, in, len);
  return 0;
}

// CTR keystream over |nblk| whole blocks, counter advanced.
void ctr_blocks(const uint32_t *rk, uint8_t *&out, const uint8_t *&in, uint8_t *ctr, size_t len) {
  static const Kernels kCtr{sm4_gfni_avx512_ctr_enc_blk64, sm4_gfni_avx512_ctr_enc_blk32, sm4_aesni_avx2_ctr_enc_blk32,
                            sm4_aesni_avx2_ctr_enc_blk16, sm4_aesni_avx_ctr_enc_blk8};
  // After a vector ladder the loop below runs at most once, for up to 7 blocks; on the portable
  // path it takes the whole length, 8 blocks at a time.
  len -= ladder(kCtr, rk, out, in, ctr, len);
  alignas(16) uint8_t buf[128];
  while (len >= 16) {
    size_t n = len / 16 > 8 ? 8 : len / 16;
    // Lays out consecutive counter values, which are then enciphered in place into keystream. For
    // n = 5 the blocks hold c to c+4 and ctr is left at c+5, ready for the next group or the tail.
    for (size_t j = 0; j < n; ++j) {
      memcpy(buf + 16 * j, ctr, 16);
      ctr_add(ctr, 1);
    }
    if (n > 1 && cpu_has_vector())
      sm4_aesni_avx_crypt8(rk, buf, buf, n);
    else
      for (size_t j = 0; j < n; ++j) enc1(rk, buf + 16 * j, buf + 16 * j);
    xor_bytes(out, in, buf, 16 * n);
    out += 16 * n, in += 16 * n, len -= 16 * n;
  }
}

}  // namespace

extern "C" {

int _qlx_sm4_ecb_crypt(const uint32_t *rk, uint8_t *out, const uint8_t *in, uint32_t len) {
  return ecb_crypt(rk, out, in, len);
}

int qlx_avx_sm4_ecb_encrypt(sm4_key_t *key, uint8_t *out, const uint8_t *in, uint8_t *, uint32_t len) {
  return _qlx_sm4_ecb_crypt(key->rkey_enc, out, in, len);
}
int qlx_avx_sm4_ecb_decrypt(sm4_key_t *key, uint8_t *out, const uint8_t *in, uint8_t *, uint32_t len) {
  return _qlx_sm4_ecb_crypt(key->rkey_dec, out, in, len);
}

int qlx_avx_sm4_cbc_encrypt(sm4_key_t *key, uint8_t *out, const uint8_t *in, uint8_t *iv, uint32_t len) {
  if (len == 0) return 0;
  if (whole_only(__func__, len)) return -22;
  // GFNI is tried before AES-NI here, the reverse of the order in single_variant(). Each block
  // needs the previous ciphertext, so the ladder cannot be used.
  if (cpu_has_serial_gfni()) {
    gfni_serial_cbc_encrypt(key->rkey_enc, out, in, iv, len / 16);
    return 0;
  }
  if (cpu_has_aesni_sbox()) {
    aesni_cbc_encrypt(key->rkey_enc, out, in, iv, len / 16);
    return 0;
  }
  alignas(16) uint8_t x[16];
  memcpy(x, iv, 16);
  for (uint32_t off = 0; off < len; off += 16) {
    xor16(x, x, in + off);
    qlx_avx_sm4_encrypt(x, x, key->rkey_enc);
    memcpy(out + off, x, 16);
  }
  // The last ciphertext block becomes the iv, so a following call continues the same chain.
  memcpy(iv, x, 16);
  return 0;
}

int qlx_avx_sm4_cbc_decrypt(sm4_key_t *key, uint8_t *out, const uint8_t *in, uint8_t *iv, uint32_t len) {
  if (len == 0) return 0;
  if (whole_only(__func__, len)) return -22;
  // Decryption is the same block function run with the round keys in reverse order.
  const uint32_t *rk = key->rkey_dec;
  size_t l = len;
  static const Kernels kCbc{sm4_gfni_avx512_cbc_dec_blk64, sm4_gfni_avx512_cbc_dec_blk32, sm4_aesni_avx2_cbc_dec_blk32,
                            sm4_aesni_avx2_cbc_dec_blk16, sm4_aesni_avx_cbc_dec_blk8};
  l -= ladder(kCbc, rk, out, in, iv, l);
  alignas(16) uint8_t saved[128];
  if (l > 16 && cpu_has_vector()) {
    size_t n = l / 16;
    // Saves what each block must be XORed with before out is written, since out may be in. For n =
    // 3, saved is iv, C0, C1 and the new iv is C2. The ladder left fewer than 8 blocks, so saved
    // is large enough.
    memcpy(saved, iv, 16);
    memcpy(saved + 16, in, 16 * (n - 1));
    memcpy(iv, in + 16 * (n - 1), 16);
    sm4_aesni_avx_crypt8(rk, out, in, n);
    xor_bytes(out, out, saved, 16 * n);
    return 0;
  }
  for (; l >= 16; l -= 16, in += 16, out += 16) {
    alignas(16) uint8_t c[16], p[16] = {0};
    // Keeps the ciphertext, which is the next iv, in case writing out overwrites it.
    memcpy(c, in, 16);
    qlx_avx_sm4_encrypt(c, p, rk);
    xor16(out, p, iv);
    memcpy(iv, c, 16);
  }
  return 0;
}

// Here key->rem counts the bytes already used of the block before iv, while CFB and OFB count the
// bytes still unused. After 20 bytes from a fresh state, CTR holds 4 and the other two hold 12;
// both resume at byte 4 of the block.
int qlx_avx_sm4_ctr_crypt(sm4_key_t *key, uint8_t *out, const uint8_t *in, uint8_t *iv, uint32_t len) {
  if (len == 0) return 0;
  if (rem_invalid(key, __func__, __LINE__)) return -22;
  const uint32_t *rk = key->rkey_enc;
  size_t l = len;
  alignas(16) uint8_t ks[16];
  auto block = [rk](const uint8_t *i, uint8_t *o) { enc1(rk, o, i); };
  if (key->rem > 0) {
    l = ctr_pending(key, out, in, iv, l, ks, block);
    // ctr_pending has already stored the new position. Going on would reach the final assignment
    // with l = 0 and reset key->rem in the middle of a block.
    if (l == 0) return 0;
  }
  size_t whole = l & ~static_cast<size_t>(15);
  ctr_blocks(rk, out, in, iv, whole);
  l -= whole;
  if (l > 0) ctr_tail(out, in, iv, l, ks, block);
  key->rem = static_cast<uint8_t>(l % 16);
  return 0;
}

int qlx_avx_sm4_cfb_encrypt(sm4_key_t *key, uint8_t *out, const uint8_t *in, uint8_t *iv, uint32_t len) {
  if (len == 0) return 0;
  if (rem_invalid(key, __func__, __LINE__)) return -22;
  size_t l = len;
  if (key->rem > 0) {
    l = feed_pending(key, out, in, iv, l, Feed::kCfbEnc);
    if (l == 0) return 0;
  }
  if (l >= 16 && cpu_has_aesni_sbox()) {
    size_t whole = l & ~static_cast<size_t>(15);
    aesni_cfb_encrypt(key->rkey_enc, out, in, iv, whole / 16);
    l -= whole, in += whole, out += whole;
  }
  // iv becomes E(iv) ^ in, which is both the output block and the next feedback.
  for (; l >= 16; l -= 16, in += 16, out += 16) {
    qlx_avx_sm4_encrypt(iv, iv, key->rkey_enc);
    xor16(iv, iv, in);
    memcpy(out, iv, 16);
  }
  // Afterwards iv holds l ciphertext bytes followed by 16 - l unused keystream bytes; feed_pending
  // later replaces those with ciphertext, completing the feedback block. With no tail, key->rem is
  // already 0.
  if (l > 0) feed_tail(key, out, in, iv, l, Feed::kCfbEnc, IvBlock{key->rkey_enc});
  return 0;
}

int qlx_avx_sm4_cfb_decrypt(sm4_key_t *key, uint8_t *out, const uint8_t *in, uint8_t *iv, uint32_t len) {
  if (len == 0) return 0;
  if (rem_invalid(key, __func__, __LINE__)) return -22;
  // CFB deciphers with the encryption schedule, because the cipher only produces keystream. Its
  // inputs are the iv and ciphertext already at hand, so blocks can run in parallel.
  const uint32_t *rk = key->rkey_enc;
  size_t l = len;
  if (key->rem > 0) {
    l = feed_pending(key, out, in, iv, l, Feed::kCfbDec);
    if (l == 0) return 0;
  }
  size_t whole = l & ~static_cast<size_t>(15);
  static const Kernels kCfb{sm4_gfni_avx512_cfb_dec_blk64, sm4_gfni_avx512_cfb_dec_blk32, sm4_aesni_avx2_cfb_dec_blk32,
                            sm4_aesni_avx2_cfb_dec_blk16, sm4_aesni_avx_cfb_dec_blk8};
  size_t done = ladder(kCfb, rk, out, in, iv, whole);
  whole -= done;
  l -= done;
  alignas(16) uint8_t buf[128];
  while (whole >= 16) {
    size_t n = whole / 16 > 8 ? 8 : whole / 16;
    // The cipher inputs are the iv and all but the last ciphertext block; that last one becomes
    // the new iv. Both copies come before out is written, as out may be in.
    memcpy(buf, iv, 16);
    memcpy(buf + 16, in, 16 * (n - 1));
    memcpy(iv, in + 16 * (n - 1), 16);
    if (n > 1 && cpu_has_vector())
      sm4_aesni_avx_crypt8(rk, buf, buf, n);
    else
      for (size_t j = 0; j < n; ++j) enc1(rk, buf + 16 * j, buf + 16 * j);
    xor_bytes(out, in, buf, 16 * n);
    out += 16 * n, in += 16 * n, whole -= 16 * n, l -= 16 * n;
  }
  if (l > 0) feed_tail(key, out, in, iv, l, Feed::kCfbDec, IvBlock{rk});
  return 0;
}

int qlx_avx_sm4_ofb_crypt(sm4_key_t *key, uint8_t *out, const uint8_t *in, uint8_t *iv, uint32_t len) {
  if (len == 0) return 0;
  if (rem_invalid(key, __func__, __LINE__)) return -22;
  size_t l = len;
  if (key->rem > 0) {
    l = feed_pending(key, out, in, iv, l, Feed::kOfb);
    if (l == 0) return 0;
  }
  if (l >= 16 && cpu_has_aesni_sbox()) {
    size_t whole = l & ~static_cast<size_t>(15);
    aesni_ofb_crypt(key->rkey_enc, out, in, iv, whole / 16);
    l -= whole, in += whole, out += whole;
  }
  // iv is itself the keystream block and never takes in data, so the same call encrypts and
  // decrypts, but each block has to wait for the one before.
  for (; l >= 16; l -= 16, in += 16, out += 16) {
    qlx_avx_sm4_encrypt(iv, iv, key->rkey_enc);
    xor16(out, in, iv);
  }
  if (l > 0) feed_tail(key, out, in, iv, l, Feed::kOfb, IvBlock{key->rkey_enc});
  return 0;
}

}  // extern "C"

namespace {

// XTS whole blocks with the running tweak T (advanced past them).
void xts_blocks(const uint32_t *rk, uint8_t *&out, const uint8_t *&in, uint8_t *t, size_t len) {
  static const Kernels kXts{sm4_aesni_avx512_xts_blk64, sm4_aesni_avx512_xts_blk32, sm4_aesni_avx2_xts_blk32,
                            sm4_aesni_avx2_xts_blk16, sm4_aesni_avx_xts_blk8};
  len -= ladder(kXts, rk, out, in, t, len);
  alignas(16) uint8_t tw[128], buf[128];
  // With vector support this loop takes groups of two or more and leaves a lone block to the code
  // below; without it, every block is handled here with n = 1.
  while (len > 31 || (len >= 16 && !cpu_has_vector())) {
    size_t n = len / 16 > 8 ? 8 : len / 16;
    if (!cpu_has_vector()) n = 1;
    // Stores one tweak per block, as each is needed both before and after the cipher. t ends as
    // the tweak of the next block, where the stealing step picks it up.
    for (size_t j = 0; j < n; ++j) {
      memcpy(tw + 16 * j, t, 16);
      gf128_mul_x(t);
    }
    xor_bytes(buf, in, tw, 16 * n);
    if (n > 1)
      sm4_aesni_avx_crypt8(rk, buf, buf, n);
    else
      enc1(rk, buf, buf);
    xor_bytes(out, buf, tw, 16 * n);
    out += 16 * n, in += 16 * n, len -= 16 * n;
  }
  if (len >= 16) {
    xor16(buf, in, t);
    enc1(rk, buf, buf);
    xor16(out, buf, t);
    gf128_mul_x(t);
    out += 16, in += 16;
  }
  OPENSSL_cleanse(buf, sizeof(buf));
}

// Makes the checks xts_run leaves to its caller. Stealing needs at least one full block, hence the
// minimum of 16. iv is only read, so every call starts its tweak sequence anew.
int xts_crypt(sm4_key_t *key, uint8_t *out, const uint8_t *in, const uint8_t *iv, uint32_t len, bool enc) {
  if (key == nullptr || out == nullptr || in == nullptr || iv == nullptr || len < 16) return -22;
  auto blocks = [](const uint32_t *rk, uint8_t *&o, const uint8_t *&i, uint8_t *t, size_t whole) {
    xts_blocks(rk, o, i, t, whole);
  };
  // The tweak is enciphered in both directions; enc selects only the data schedule and the split.
  // For 40 bytes, encryption passes 32 to blocks and 8 to stealing, decryption 16 and 24.
  return xts_run(key, out, in, iv, len, enc, qlx_avx_sm4_set_key, qlx_avx_sm4_encrypt, blocks,
                 [](const uint32_t *k, uint8_t *io) { enc1(k, io, io); });
}

}  // namespace

extern "C" {
int qlx_avx_sm4_xts_encrypt(sm4_key_t *key, uint8_t *out, const uint8_t *in, uint8_t *iv, uint32_t len) {
  return xts_crypt(key, out, in, iv, len, true);
}
int qlx_avx_sm4_xts_decrypt(sm4_key_t *key, uint8_t *out, const uint8_t *in, uint8_t *iv, uint32_t len) {
  return xts_crypt(key, out, in, iv, len, false);
}
}
