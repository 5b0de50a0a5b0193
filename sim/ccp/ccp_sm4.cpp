// ccp_sm4.cpp - the SM4 engines 10 and 11 (see ccp_sm4.h).
#include "sim/ccp/ccp_sm4.h"

#include "sim/ccp/ccp_sm4_gcm.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace qlx::sim::ccp {
namespace {

// Runs SM4 in ECB, CBC, OFB, CFB, XTS and CTR over a descriptor's data, building each mode from
// plain block calls. The two engine entry points check the function word and pass mode and
// direction to Run, which loads the key and register and then reads, transforms and writes one
// chunk at a time. RunChunk updates the register in place, which links the chunks, and Run stores
// it at the end for the next descriptor. A failure returns before that store, though chunks
// already written stay at the destination.
constexpr size_t kChunk = 64 * 1024;  // a multiple of 16
enum Mode : uint32_t { kEcb = 0, kCbc = 1, kOfb = 2, kCfb = 3, kXts = 4, kCtr = 5 };


void Xor(uint8_t *out, const uint8_t *a, const uint8_t *b, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = a[i] ^ b[i];
}

// 128-bit big-endian counter += 1.
void CounterInc(uint8_t c[16]) {
  // The carry stops at the first byte that does not wrap: an ending of 00 FF becomes 01 00, and
  // sixteen FF bytes become zero.
  for (int i = 15; i >= 0; --i)
    if (++c[i] != 0) break;
}

// T * alpha, GB/T 17964 order: the block as a big-endian number shifted
// right by one, 0xE1 into the first byte when a bit falls off the end.
void TweakDouble(uint8_t t[16]) {
  // The bit that falls off is saved before the loop overwrites it. The loop goes from the last
  // byte down because each byte needs its neighbour's old value. A block of zeros ending in 01
  // becomes E1 followed by zeros.
  const uint8_t carry = t[15] & 1u;
  for (int i = 15; i > 0; --i) t[i] = static_cast<uint8_t>((t[i] >> 1) | (t[i - 1] << 7));
  t[0] = static_cast<uint8_t>((t[0] >> 1) ^ (carry ? 0xE1u : 0u));
}

// Runs one chunk of |n| bytes from |in| to |out| (separate buffers) in
// |mode|, carrying |reg|. |tmp| holds at least |n| rounded up to 16 bytes.
bool RunChunk(uint32_t mode, bool enc, Sm4Block &blk, uint8_t reg[16], const uint8_t *in, uint8_t *out,
              uint8_t *tmp, size_t n) {
  uint8_t ks[16];
  switch (mode) {
    case kEcb:
      return blk.Run(in, out, n);
    case kCbc:
      // Decryption can pass the whole chunk to the cipher at once because all its inputs are
      // known; encryption must go block by block, as each input depends on the previous output.
      if (!enc) {
        if (!blk.Run(in, tmp, n)) return false;
        for (size_t o = 0; o < n; o += 16) {
          Xor(out + o, tmp + o, reg, 16);
          std::memcpy(reg, in + o, 16);
        }
        return true;
      }
      for (size_t o = 0; o < n; o += 16) {
        Xor(ks, in + o, reg, 16);
        if (!blk.Run(ks, reg, 16)) return false;
        std::memcpy(out + o, reg, 16);
      }
      return true;
    case kOfb:
    case kCfb:
      for (size_t o = 0; o < n; o += 16) {
        if (!blk.Run(reg, ks, 16)) return false;
        Xor(out + o, in + o, ks, 16);
        // OFB feeds back the key stream, CFB the ciphertext, which is the output when encrypting
        // and the input when decrypting.
        if (mode == kOfb) std::memcpy(reg, ks, 16);
        else std::memcpy(reg, enc ? out + o : in + o, 16);
      }
      return true;
    case kCtr: {
      // For n = 20 this gives 2 blocks: 32 bytes of key stream are made, 20 are used, and the
      // counter advances by 2.
      const size_t blocks = (n + 15) / 16;
      for (size_t b = 0; b < blocks; ++b) {
        std::memcpy(tmp + 16 * b, reg, 16);
        CounterInc(reg);
      }
      if (!blk.Run(tmp, tmp, blocks * 16)) return false;
      Xor(out, in, tmp, n);
      return true;
    }
    case kXts: {
      // The tweaks are kept because each block is XORed with its own both before and after the
      // cipher.
      std::vector<uint8_t> tw(n);
      for (size_t o = 0; o < n; o += 16) {
        std::memcpy(tw.data() + o, reg, 16);
        TweakDouble(reg);
      }
      Xor(tmp, in, tw.data(), n);
      if (!blk.Run(tmp, tmp, n)) return false;
      Xor(out, tmp, tw.data(), n);
      return true;
    }
    default:
      return false;
  }
}

EngineStatus Run(EngineCall &call, uint32_t mode, bool enc) {
  const Descriptor &d = call.desc;
  if (mode != kCtr && d.length % 16 != 0) return EngineStatus::Error(kErrLength);
  if (d.length == 0) return EngineStatus::Ok();
  uint8_t key[16], reg[16] = {};
  EngineStatus s = call.Read(d.key, d.key_mem, key, sizeof(key), kAccKey);
  if (!s.ok()) return s;
  const uint64_t lsb = static_cast<uint64_t>(d.lsb_ctx) * kLsbSlotBytes;
  if (mode != kEcb) {
    s = call.Read(lsb, 1, reg, sizeof(reg), kAccKey);
    if (!s.ok()) return s;
  }
  // Key-stream modes and CBC/CFB encryption run the block forwards.
  const bool block_enc = enc || mode == kOfb || mode == kCfb || mode == kCtr;
  Sm4Block blk;
  const bool keyed = blk.Init(key, block_enc);
  // Wiped before the result is tested, so the key leaves the stack on failure too.
  OPENSSL_cleanse(key, sizeof(key));
  if (!keyed) return EngineStatus::Error(kErrEngine);
  // The executor thread's buffers: grown once, then reused.
  thread_local std::vector<uint8_t> in, out, tmp;
  // Rounded up because CTR fills tmp in whole blocks even when the data ends in a partial one.
  const size_t need = std::min<size_t>(kChunk, (d.length + 15u) & ~size_t{15});
  if (in.size() < need) in.resize(need), out.resize(need), tmp.resize(need);
  for (uint64_t done = 0; done < d.length;) {
    // As kChunk is a multiple of 16, only the last chunk can end in a partial block; one in the
    // middle would discard key stream.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, d.length - done));
    s = call.Read(d.src + done, d.src_mem, in.data(), n, kAccSrc);
    if (!s.ok()) return s;
    if (!RunChunk(mode, enc, blk, reg, in.data(), out.data(), tmp.data(), n))
      return EngineStatus::Error(kErrEngine);
    s = call.Write(d.dst + done, d.dst_mem, out.data(), n, kAccDst);
    if (!s.ok()) return s;
    done += n;
  }
  if (mode != kEcb) return call.Write(lsb, 1, reg, sizeof(reg), kAccKey);
  return EngineStatus::Ok();
}

}  // namespace

EngineStatus Sm4Engine(EngineCall &call) {
  const uint32_t fn = call.desc.function;
  const uint32_t mode = (fn >> 8) & 0xFu;
  // For example 0x180 has bit 7 set and mode 1, so it is CBC encryption. Mode 5 is refused here
  // because CTR is reached only through its own engine.
  if ((fn & ~0xF80u) != 0 || mode > kXts) return EngineStatus::Error(kErrIllegalFunction);
  return Run(call, mode, (fn >> 7) & 1u);
}

EngineStatus Sm4CtrEngine(EngineCall &call) {
  // Accepts exactly 0x13F and 0x1BF.
  if ((call.desc.function & ~0x80u) != 0x13Fu) return EngineStatus::Error(kErrIllegalFunction);
  return Run(call, kCtr, true);
}

void InstallSm4Engines(EngineTable *table) {
  table->Set(kEngSm4, Sm4Engine);
  table->Set(kEngSm4Ctr, Sm4CtrEngine);
  table->Set(kEngSm4Gcm, Sm4GcmEngine);
}

}  // namespace qlx::sim::ccp
