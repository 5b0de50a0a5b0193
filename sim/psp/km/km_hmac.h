// km_hmac.h - the hash pieces of the simulated firmware's HMAC commands.
//
// Md runs SM3 (the co-processor model's own compression), SHA-256 and
// SHA-1 (OpenSSL's block transforms) block by block from a chaining value
// that can be stored and loaded, so a MAC can be computed across several
// commands. The streaming commands never hand that value out in the clear:
// Seal/Unseal encrypt it (AES-256-XTS under a key drawn once per server)
// with the count and the algorithm as the tweak.
#ifndef QLX_SIM_PSP_KM_KM_HMAC_H
#define QLX_SIM_PSP_KM_KM_HMAC_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qlx::sim::psp::km::hmac {

inline constexpr uint32_t kSm3 = 0x20211, kSha256 = 0x10014, kSha1 = 0x10012;
inline constexpr size_t kBlock = 64;

// MacLen: 32 (SM3, SHA-256), 20 (SHA-1) or 0 outside the table.
size_t MacLen(uint32_t alg);

// Md: one running hash of algorithm |alg| (one of the table's).
class Md {
 public:
  explicit Md(uint32_t alg) : alg_(alg) { Init(); }
  void Init();
  // Blocks: |n| whole blocks of |p|.
  void Blocks(const uint8_t *p, size_t n);
  // Finish: the last |n| bytes of |p| (any length) with the padding for a
  // message of |total| bytes; the digest (MacLen bytes) into |out|.
  void Finish(const uint8_t *p, size_t n, uint64_t total, uint8_t *out);
  // Store/Load: the chaining value, big-endian words (MacLen bytes).
  void Store(uint8_t *img) const;
  void Load(const uint8_t *img);

 private:
  uint32_t alg_;
  uint32_t h_[8] = {};
};

// KeyBlock: the 64-byte HMAC key block of |key| (hashed when longer).
void KeyBlock(uint32_t alg, const std::vector<uint8_t> &key, uint8_t out[kBlock]);
// Mac: RFC 2104 HMAC of |data| under |key| (OpenSSL); false if refused.
bool Mac(uint32_t alg, const std::vector<uint8_t> &key, const std::vector<uint8_t> &data, uint8_t *out);
// Seal/Unseal: |n| (20 or 32) bytes in place under the model key, the
// tweak made of |count| and |alg|.
bool Seal(uint8_t *p, size_t n, uint32_t count, uint32_t alg, bool enc);

}  // namespace qlx::sim::psp::km::hmac

#endif
