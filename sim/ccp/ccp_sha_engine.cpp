// ccp_sha_engine.cpp - the SHA-2 engine (engine 3; contract in
// ccp_hash.h): SHA-256 and SHA-512 continue the LSB's chaining value
// through OpenSSL's block transforms.
#include <openssl/sha.h>

#include "sim/ccp/ccp_hash.h"
#include "sim/ccp/ccp_hash_run.h"

namespace qlx::sim::ccp {
namespace {

// Continues a SHA-256 or SHA-512 computation from a stored chaining value. ShaEngine picks the
// algorithm from the descriptor's function field and passes RunHash a stack object that wraps an
// OpenSSL context. Load and Store convert between the context's state words and a big-endian byte
// image, while Blocks compresses whole blocks into that state.
struct Sha256Algo {
  static constexpr size_t kBlock = 64, kImage = 32, kLenField = 8;
  SHA256_CTX c;
  void Iv() { SHA256_Init(&c); }
  void Load(const uint8_t *img) {
    // Init sets the remaining context fields; the loop then replaces the standard initial state
    // with the saved one.
    SHA256_Init(&c);
    for (int i = 0; i < 8; ++i) c.h[i] = LoadBe32(img + 4 * i);
  }
  void Store(uint8_t *img) const {
    for (int i = 0; i < 8; ++i) StoreBe32(img + 4 * i, c.h[i]);
  }
  void Blocks(const uint8_t *p, size_t n) {
    // Transform updates only the state words, not OpenSSL's message-length counters, and adds no
    // padding.
    for (size_t i = 0; i < n; ++i) SHA256_Transform(&c, p + kBlock * i);
  }
};

struct Sha512Algo {
  static constexpr size_t kBlock = 128, kImage = 64, kLenField = 16;
  SHA512_CTX c;
  void Iv() { SHA512_Init(&c); }
  void Load(const uint8_t *img) {
    SHA512_Init(&c);
    for (int i = 0; i < 8; ++i)
      c.h[i] = (uint64_t{LoadBe32(img + 8 * i)} << 32) | LoadBe32(img + 8 * i + 4);
  }
  void Store(uint8_t *img) const {
    for (int i = 0; i < 8; ++i) {
      StoreBe32(img + 8 * i, static_cast<uint32_t>(c.h[i] >> 32));
      StoreBe32(img + 8 * i + 4, static_cast<uint32_t>(c.h[i]));
    }
  }
  void Blocks(const uint8_t *p, size_t n) {
    for (size_t i = 0; i < n; ++i) SHA512_Transform(&c, p + kBlock * i);
  }
};

}  // namespace

EngineStatus ShaEngine(EngineCall &call) {
  const uint32_t type = (call.desc.function >> 10) & 0xFu;
  if (type == kShaType256) {
    Sha256Algo a;
    return RunHash(call, a);
  }
  if (type == kShaType512) {
    Sha512Algo a;
    return RunHash(call, a);
  }
  return EngineStatus::Error(kErrIllegalFunction);
}

}  // namespace qlx::sim::ccp
