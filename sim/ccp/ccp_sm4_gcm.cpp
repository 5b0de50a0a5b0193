// ccp_sm4_gcm.cpp - the SM4-GCM engine 12 (see ccp_sm4_gcm.h).
#include "sim/ccp/ccp_sm4_gcm.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "sim/ccp/ccp_ghash.h"
#include "sim/ccp/ccp_sm4.h"

namespace qlx::sim::ccp {
namespace {

// Encrypts or decrypts SM4-GCM blocks while carrying counter and GHASH from one descriptor to the
// next. A run loads the 64-byte context into a local buffer, derives the hash key, hashes and
// copies any AAD, then handles the text in chunks, and the context is written back as the very
// last step. A run that fails earlier therefore leaves the stored context as it was, even if some
// output has been written.
constexpr size_t kChunk = 64 * 1024;  // a multiple of 16
constexpr size_t kCtxBytes = 64;

uint32_t Ctr32(const uint8_t *b) {
  return (static_cast<uint32_t>(b[12]) << 24) | (static_cast<uint32_t>(b[13]) << 16) |
         (static_cast<uint32_t>(b[14]) << 8) | b[15];
}
void SetCtr32(uint8_t *b, uint32_t v) {
  b[12] = static_cast<uint8_t>(v >> 24);
  b[13] = static_cast<uint8_t>(v >> 16);
  b[14] = static_cast<uint8_t>(v >> 8);
  b[15] = static_cast<uint8_t>(v);
}


}  // namespace

EngineStatus Sm4GcmEngine(EngineCall &call) {
  const Descriptor &d = call.desc;
  if ((d.function & ~0xFFu) != 0) return EngineStatus::Error(kErrIllegalFunction);
  const bool enc = (d.function >> 7) & 1u;
  const uint32_t aad = d.init ? (d.function & 0x7Fu) : 0u;
  // The first test must come first, since the unsigned subtraction would wrap. With INIT, function
  // 0x94 means encryption with 20 AAD bytes, so a length of 52 leaves 32 bytes of text.
  if (aad > d.length || (d.length - aad) % 16 != 0) return EngineStatus::Error(kErrLength);
  const uint64_t text = d.length - aad;
  if (d.length == 0) return EngineStatus::Ok();
  uint8_t key[16], st[kCtxBytes];
  EngineStatus s = call.Read(d.key, d.key_mem, key, sizeof key, kAccKey);
  if (!s.ok()) return s;
  const uint64_t lsb = static_cast<uint64_t>(d.lsb_ctx) * kLsbSlotBytes;
  s = call.Read(lsb, 1, st, sizeof st, kAccKey);
  if (!s.ok()) return s;
  Sm4Block ecb;
  const bool keyed = ecb.Init(key, true);
  OPENSSL_cleanse(key, sizeof key);
  uint8_t h[16] = {};
  if (!keyed || !ecb.Run(h, h, 16)) return EngineStatus::Error(kErrEngine);
  uint8_t *ctr = st, *acc = st + 32, *pending = st + 48;
  if (d.init) {
    // Data starts at counter 2 because GCM keeps counter 1 for masking the tag.
    SetCtr32(ctr, 2);  // inc32(J0), J0 = IV || 00000001
    std::memset(acc, 0, 16);
    std::memset(pending, 0, 16);
  }
  // Built only after the reset above, since it starts from the accumulator.
  Ghash g(h, acc);
  if (aad > 0) {
    // The size field has 7 bits, so at most 127 bytes are read.
    uint8_t a[128];
    s = call.Read(d.src, d.src_mem, a, aad, kAccSrc);
    if (!s.ok()) return s;
    g.UpdatePadded(a, aad);
    s = call.Write(d.dst, d.dst_mem, a, aad, kAccDst);
    if (!s.ok()) return s;
  }
  bool have_pending = !d.init && enc;
  thread_local std::vector<uint8_t> buf, ks;
  const size_t need = static_cast<size_t>(std::min<uint64_t>(kChunk, text));
  if (buf.size() < need) buf.resize(need), ks.resize(need);
  for (uint64_t done = 0; done < text;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, text - done));
    s = call.Read(d.src + aad + done, d.src_mem, buf.data(), n, kAccSrc);
    if (!s.ok()) return s;
    for (size_t o = 0; o < n; o += 16) {
      std::memcpy(ks.data() + o, ctr, 16);
      SetCtr32(ctr, Ctr32(ctr) + 1u);
    }
    if (!ecb.Run(ks.data(), ks.data(), n)) return EngineStatus::Error(kErrEngine);
    // GHASH covers ciphertext, so decryption must hash the buffer before the XOR below overwrites
    // it.
    if (!enc) g.Update(buf.data(), n);
    for (size_t i = 0; i < n; ++i) buf[i] ^= ks[i];
    if (enc) {
      // Hashing runs one block behind: a first run over C1, C2, C3 folds C1 and C2 and leaves C3
      // pending, and the next run folds C3 first.
      for (size_t o = 0; o < n; o += 16) {
        if (have_pending) g.Update(pending, 16);
        std::memcpy(pending, buf.data() + o, 16);
        have_pending = true;
      }
    }
    s = call.Write(d.dst + aad + done, d.dst_mem, buf.data(), n, kAccDst);
    if (!s.ok()) return s;
    done += n;
  }
  OPENSSL_cleanse(ks.data(), need);
  // Puts the accumulator back into st, so it must precede the write of the context.
  g.Get(acc);
  return call.Write(lsb, 1, st, sizeof st, kAccKey);
}

}  // namespace qlx::sim::ccp
