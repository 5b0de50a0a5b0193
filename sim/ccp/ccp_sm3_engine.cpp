// ccp_sm3_engine.cpp - the SM3 engine (engine 9; contract in ccp_hash.h)
// with the simulator's own SM3 compression (GM/T 0004), checked against
// OpenSSL's EVP_sm3 by the engine's tests.
#include "sim/ccp/ccp_hash.h"
#include "sim/ccp/ccp_hash_run.h"

namespace qlx::sim::ccp {
namespace {

// Compresses 64-byte blocks into an eight-word state with SM3 and offers that to the shared hash
// runner. Sm3Engine passes RunHash an Sm3Algo, whose Blocks calls Sm3Compress, which runs
// CompressOne on each block in order; the state is all that passes from one block to the next.
constexpr uint32_t kSm3Iv[8] = {0x7380166f, 0x4914b2b9, 0x172442d7, 0xda8a0600,
                                0xa96f30bc, 0x163138aa, 0xe38dee4d, 0xb0fb0e4e};

// Masking both counts keeps a rotation by 0 defined, since a shift by 32 is not; the round loop
// asks for one at j = 0 and j = 32.
inline uint32_t Rotl(uint32_t x, unsigned n) { return (x << (n & 31)) | (x >> ((32 - n) & 31)); }
inline uint32_t P0(uint32_t x) { return x ^ Rotl(x, 9) ^ Rotl(x, 17); }
inline uint32_t P1(uint32_t x) { return x ^ Rotl(x, 15) ^ Rotl(x, 23); }

struct Sm3Algo {
  static constexpr size_t kBlock = 64, kImage = 32, kLenField = 8;
  uint32_t v[8];
  void Iv() { std::memcpy(v, kSm3Iv, sizeof v); }
  void Load(const uint8_t *img) {
    for (int i = 0; i < 8; ++i) v[i] = LoadBe32(img + 4 * i);
  }
  void Store(uint8_t *img) const {
    for (int i = 0; i < 8; ++i) StoreBe32(img + 4 * i, v[i]);
  }
  void Blocks(const uint8_t *p, size_t n) { Sm3Compress(v, p, n); }
};

void CompressOne(uint32_t v[8], const uint8_t *p) {
  uint32_t w[68], w1[64];
  for (int j = 0; j < 16; ++j) w[j] = LoadBe32(p + 4 * j);
  // The schedule runs to 68 words because w1[63] needs w[67].
  for (int j = 16; j < 68; ++j)
    w[j] = P1(w[j - 16] ^ w[j - 9] ^ Rotl(w[j - 3], 15)) ^ Rotl(w[j - 13], 7) ^ w[j - 6];
  for (int j = 0; j < 64; ++j) w1[j] = w[j] ^ w[j + 4];
  uint32_t a = v[0], b = v[1], c = v[2], d = v[3], e = v[4], f = v[5], g = v[6], h = v[7];
  for (int j = 0; j < 64; ++j) {
    const uint32_t t = j < 16 ? 0x79cc4519u : 0x7a879d8au;
    const uint32_t ss1 = Rotl(Rotl(a, 12) + e + Rotl(t, static_cast<unsigned>(j % 32)), 7);
    const uint32_t ss2 = ss1 ^ Rotl(a, 12);
    const uint32_t ff = j < 16 ? (a ^ b ^ c) : ((a & b) | (a & c) | (b & c));
    const uint32_t gg = j < 16 ? (e ^ f ^ g) : ((e & f) | (~e & g));
    const uint32_t tt1 = ff + d + ss2 + w1[j];
    const uint32_t tt2 = gg + h + ss1 + w[j];
    // Each register takes its neighbour's old value, so d must be set before c is replaced, and c
    // before b.
    d = c;
    c = Rotl(b, 9);
    b = a;
    a = tt1;
    h = g;
    g = Rotl(f, 19);
    f = e;
    e = P0(tt2);
  }
  // The old state is mixed back in, so v must stay unmodified during the rounds.
  v[0] ^= a, v[1] ^= b, v[2] ^= c, v[3] ^= d, v[4] ^= e, v[5] ^= f, v[6] ^= g, v[7] ^= h;
}

}  // namespace

void Sm3Compress(uint32_t v[8], const uint8_t *data, size_t nblocks) {
  for (size_t i = 0; i < nblocks; ++i) CompressOne(v, data + 64 * i);
}

EngineStatus Sm3Engine(EngineCall &call) {
  Sm3Algo a;
  return RunHash(call, a);
}

}  // namespace qlx::sim::ccp
