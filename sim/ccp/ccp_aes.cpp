// ccp_aes.cpp - the simulated AES engine (see ccp_aes.h).
#include "sim/ccp/ccp_aes.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "sim/ccp/ccp_ghash.h"

namespace qlx::sim::ccp {
namespace {

// Whole blocks per chunk mean that only the last chunk of a run can end in a partial block: 100000
// bytes go as 65536 and 34464.
constexpr size_t kChunk = 64 * 1024;  // multiple of 16

// The executor thread's cipher context and staging buffers: made once per
// thread, reused for every descriptor.
struct ThreadBufs {
  // Each run leaves its own cipher and key in here, so every Run function calls EvpInit before its
  // first EvpRun.
  EVP_CIPHER_CTX *evp = EVP_CIPHER_CTX_new();
  std::vector<uint8_t> data = std::vector<uint8_t>(kChunk);
  std::vector<uint8_t> aux = std::vector<uint8_t>(kChunk);
  ~ThreadBufs() {
    EVP_CIPHER_CTX_free(evp);
    OPENSSL_cleanse(data.data(), data.size());
    OPENSSL_cleanse(aux.data(), aux.size());
  }
};

ThreadBufs &Bufs() {
  thread_local ThreadBufs b;
  return b;
}

// Key bytes, wiped when the run ends.
struct KeyBuf {
  // Sized for the largest read, the two 32-byte keys of AES-256 XTS.
  uint8_t b[64] = {};
  ~KeyBuf() { OPENSSL_cleanse(b, sizeof b); }
};

const EVP_CIPHER *EcbCipher(uint32_t kt) {
  return kt == 0 ? EVP_aes_128_ecb() : kt == 1 ? EVP_aes_192_ecb() : EVP_aes_256_ecb();
}
const EVP_CIPHER *CbcCipher(uint32_t kt) {
  return kt == 0 ? EVP_aes_128_cbc() : kt == 1 ? EVP_aes_192_cbc() : EVP_aes_256_cbc();
}

bool EvpInit(EVP_CIPHER_CTX *c, const EVP_CIPHER *cipher, const uint8_t *key, const uint8_t *iv,
             int enc) {
  // With padding on, EVP would hold back the last block when decrypting, and EvpRun's output would
  // fall short of its input.
  return EVP_CipherInit_ex(c, cipher, nullptr, key, iv, enc) == 1 && EVP_CIPHER_CTX_set_padding(c, 0) == 1;
}

bool EvpRun(EVP_CIPHER_CTX *c, uint8_t *out, const uint8_t *in, size_t n) {
  int outl = 0;
  // EVP keeps an incomplete block to itself, so |n| must be a multiple of 16 or the length test
  // fails. No final call is needed.
  return EVP_CipherUpdate(c, out, &outl, in, static_cast<int>(n)) == 1 && static_cast<size_t>(outl) == n;
}

void Xor(uint8_t *dst, const uint8_t *a, size_t n) {
  for (size_t i = 0; i < n; ++i) dst[i] ^= a[i];
}

// T = T x alpha in GF(2^128), IEEE 1619 byte order (byte 0 least significant).
void XtsDouble(uint8_t t[16]) {
  uint8_t carry = 0;
  for (int i = 0; i < 16; ++i) {
    const uint8_t next = static_cast<uint8_t>(t[i] >> 7);
    t[i] = static_cast<uint8_t>((t[i] << 1) | carry);
    carry = next;
  }
  // The bit shifted out of byte 15 folds back as 0x87; 0 - carry is a mask of all ones or zero. A
  // tweak with only byte 15 set, to 0x80, becomes 0x87 in byte 0 and zeros elsewhere.
  t[0] ^= static_cast<uint8_t>(0x87 & (0 - carry));
}

uint64_t Le64(const uint8_t *p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
void PutLe64(uint8_t *p, uint64_t v) {
  for (int i = 0; i < 8; ++i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

struct Fields {
  uint32_t kt, mode, enc, size;
  size_t klen;  // bytes of one key
  uint64_t ctx; // LSB byte address of the context slot
};

// Streams |len| source bytes through |fn|(buf, n, done) chunk by chunk into
// the destination, |src_skip| bytes into the source.
template <typename Fn>
EngineStatus Stream(EngineCall &call, uint64_t src_skip, uint64_t len, Fn fn) {
  const Descriptor &d = call.desc;
  uint8_t *buf = Bufs().data.data();
  // A chunk is read whole before it is written, and the write position never passes the source
  // bytes still to be read, so source and destination may be the same buffer. A zero length
  // succeeds without calling |fn|. On an error the earlier chunks stay written, but the callers
  // return before they update the context slot.
  for (uint64_t done = 0; done < len;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, len - done));
    EngineStatus s = call.Read(d.src + src_skip + done, d.src_mem, buf, n, kAccSrc);
    if (!s.ok()) return s;
    if (!fn(buf, n, done)) return EngineStatus::Error(kErrEngine);
    s = call.Write(d.dst + done, d.dst_mem, buf, n, kAccDst);
    if (!s.ok()) return s;
    done += n;
  }
  return EngineStatus::Ok();
}

EngineStatus RunEcbCbc(EngineCall &call, const Fields &f, const uint8_t *key) {
  const Descriptor &d = call.desc;
  if (d.length % 16 != 0) return EngineStatus::Error(kErrLength);
  EVP_CIPHER_CTX *c = Bufs().evp;
  uint8_t iv[16] = {};
  if (f.mode == kAesModeCbc) {
    EngineStatus s = call.Read(f.ctx, 1, iv, 16, kAccSrc);
    if (!s.ok()) return s;
  }
  if (!EvpInit(c, f.mode == kAesModeCbc ? CbcCipher(f.kt) : EcbCipher(f.kt), key,
               f.mode == kAesModeCbc ? iv : nullptr, static_cast<int>(f.enc)))
    return EngineStatus::Error(kErrEngine);
  uint8_t *in_copy = Bufs().aux.data();
  EngineStatus s = Stream(call, 0, d.length, [&](uint8_t *buf, size_t n, uint64_t) {
    // Decryption runs in place and overwrites the ciphertext, so the last block, which is the next
    // chaining value, is saved first. |n| is at least 16 here.
    if (f.mode == kAesModeCbc && !f.enc) std::memcpy(in_copy, buf + n - 16, 16);
    if (!EvpRun(c, buf, buf, n)) return false;
    // EVP chains from chunk to chunk by itself; |iv| is tracked only for the slot.
    if (f.mode == kAesModeCbc) std::memcpy(iv, f.enc ? buf + n - 16 : in_copy, 16);
    return true;
  });
  if (!s.ok() || f.mode != kAesModeCbc) return s;
  return call.Write(f.ctx, 1, iv, 16, kAccDst);
}

EngineStatus RunXts(EngineCall &call, const Fields &f, const uint8_t *key) {
  const Descriptor &d = call.desc;
  if (d.length % 16 != 0) return EngineStatus::Error(kErrLength);
  uint8_t t[16];
  EngineStatus s = call.Read(f.ctx, 1, t, 16, kAccSrc);
  if (!s.ok()) return s;
  EVP_CIPHER_CTX *c = Bufs().evp;
  if (!EvpInit(c, EcbCipher(f.kt), key, nullptr, static_cast<int>(f.enc)))
    return EngineStatus::Error(kErrEngine);
  uint8_t *tw = Bufs().aux.data();
  s = Stream(call, 0, d.length, [&](uint8_t *buf, size_t n, uint64_t) {
    // Laying out the chunk's tweaks first lets one EVP call handle all its blocks and gives both
    // XORs the same values. |t| ends as the tweak of the block after the chunk, ready for the next
    // chunk or the slot.
    for (size_t off = 0; off < n; off += 16) {
      std::memcpy(tw + off, t, 16);
      XtsDouble(t);
    }
    Xor(buf, tw, n);
    if (!EvpRun(c, buf, buf, n)) return false;
    Xor(buf, tw, n);
    return true;
  });
  if (!s.ok()) return s;
  return call.Write(f.ctx, 1, t, 16, kAccDst);
}

// GCM counter blocks: inc32 of J0 by |first| + 1 .. |first| + n/16 (block
// index i of the message uses inc32^(i+1)(J0)), encrypted under the key.
bool GcmKeystream(EVP_CIPHER_CTX *c, const uint8_t j0[16], uint64_t first, uint8_t *ks, size_t n) {
  const uint32_t base = (static_cast<uint32_t>(j0[12]) << 24) | (static_cast<uint32_t>(j0[13]) << 16) |
                        (static_cast<uint32_t>(j0[14]) << 8) | j0[15];
  const size_t blocks = (n + 15) / 16;
  for (size_t i = 0; i < blocks; ++i) {
    uint8_t *b = ks + 16 * i;
    std::memcpy(b, j0, 12);
    // With J0 ending in 00000001, the first text block gets counter 2, and the second chunk
    // (|first| = 4096) starts at 4098. Counter 1 is left for the tag.
    const uint32_t ctr = base + static_cast<uint32_t>(first + i + 1);  // mod 2^32
    b[12] = static_cast<uint8_t>(ctr >> 24);
    b[13] = static_cast<uint8_t>(ctr >> 16);
    b[14] = static_cast<uint8_t>(ctr >> 8);
    b[15] = static_cast<uint8_t>(ctr);
  }
  return EvpRun(c, ks, ks, blocks * 16);
}

EngineStatus RunGcm(EngineCall &call, const Fields &f, const uint8_t *key) {
  const Descriptor &d = call.desc;
  uint8_t st[kAesGcmStateBytes];
  EngineStatus s = call.Read(f.ctx, 1, st, sizeof st, kAccSrc);
  if (!s.ok()) return s;
  const uint32_t aad = d.init ? f.size : 0;
  // Keeps the subtraction below from wrapping.
  if (aad > d.length) return EngineStatus::Error(kErrLength);
  const uint64_t text = d.length - aad;
  if (!d.eom && text % 16 != 0) return EngineStatus::Error(kErrLength);
  if (d.init) {
    // The slots may hold an older message's state; clearing all but the IV starts the accumulator,
    // both byte counts and the completed flag at zero.
    std::memset(st + 12, 0, sizeof st - 12);
    st[15] = 1;  // J0 = IV || 0^31 || 1
    PutLe64(st + 56, kAesGcmStateMagic);
  } else if (Le64(st + 56) != kAesGcmStateMagic || st[48] != 0) {
    return EngineStatus::Error(kErrEngine);
  }
  EVP_CIPHER_CTX *c = Bufs().evp;
  // The hash key is the encryption of a zero block. The context stays keyed for encryption, which
  // the keystream and the tag need in both directions.
  uint8_t h[16] = {};
  if (!EvpInit(c, EcbCipher(f.kt), key, nullptr, 1) || !EvpRun(c, h, h, 16))
    return EngineStatus::Error(kErrEngine);
  Ghash g(h, d.init ? nullptr : st + 16);
  if (aad > 0) {
    // The size field has 7 bits, so at most 127 bytes arrive here.
    uint8_t a[128];
    s = call.Read(d.src, d.src_mem, a, aad, kAccSrc);
    if (!s.ok()) return s;
    g.UpdatePadded(a, aad);
    PutLe64(st + 32, aad);
  }
  const uint64_t before = Le64(st + 40);
  if (before % 16 != 0) return EngineStatus::Error(kErrEngine);  // a partial block ended the text
  uint8_t *ks = Bufs().aux.data();
  s = Stream(call, aad, text, [&](uint8_t *buf, size_t n, uint64_t done) {
    if (!GcmKeystream(c, st, (before + done) / 16, ks, n)) return false;
    // GHASH covers the ciphertext, so decryption hashes before the XOR and encryption after it.
    if (!f.enc) g.UpdatePadded(buf, n);
    Xor(buf, ks, n);
    if (f.enc) g.UpdatePadded(buf, n);
    return true;
  });
  if (!s.ok()) return s;
  PutLe64(st + 40, before + text);
  if (d.eom) {
    g.UpdateLengths(Le64(st + 32), before + text);
    uint8_t tag[16];
    g.Get(tag);
    uint8_t ej0[16];
    if (!EvpRun(c, ej0, st, 16)) return EngineStatus::Error(kErrEngine);
    Xor(tag, ej0, 16);
    // The tag is written when decrypting too; it is not compared with an expected one here.
    s = call.Write(d.dst + text, d.dst_mem, tag, 16, kAccDst);
    if (!s.ok()) return s;
    st[48] = 1;
  }
  // The state is stored last, so a failed run leaves the slots as they were.
  g.Get(st + 16);
  return call.Write(f.ctx, 1, st, sizeof st, kAccDst);
}

}  // namespace

EngineStatus AesEngine(EngineCall &call) {
  const Descriptor &d = call.desc;
  Fields f;
  // For example 0x4894 is key type 2 (AES-256), mode 8 (GCM), encrypt, with 20 AAD bytes.
  f.kt = (d.function >> 13) & 3u;
  f.mode = (d.function >> 8) & 0x1Fu;
  f.enc = (d.function >> 7) & 1u;
  f.size = d.function & 0x7Fu;
  f.ctx = static_cast<uint64_t>(d.lsb_ctx) * kLsbSlotBytes;
  const bool known = f.mode == kAesModeEcb || f.mode == kAesModeCbc || f.mode == kAesModeXts ||
                     f.mode == kAesModeGcm;
  // Key type 3 must stop here: it would make |klen| 40, and an XTS read of 80 bytes would overrun
  // KeyBuf.
  if (f.kt == 3 || !known || (f.mode != kAesModeGcm && f.size != 0))
    return EngineStatus::Error(kErrIllegalFunction);
  f.klen = 16 + 8 * static_cast<size_t>(f.kt);
  KeyBuf key;
  EngineStatus s = call.Read(d.key, d.key_mem, key.b, f.mode == kAesModeXts ? 2 * f.klen : f.klen, kAccKey);
  if (!s.ok()) return s;
  switch (f.mode) {
    case kAesModeXts:
      return RunXts(call, f, key.b);
    case kAesModeGcm:
      return RunGcm(call, f, key.b);
    default:
      return RunEcbCbc(call, f, key.b);
  }
}

}  // namespace qlx::sim::ccp
