// ccp_ghash.h - GHASH (NIST SP 800-38D, section 6.4) for the simulated GCM
// engines (AES-GCM, SM4-GCM).
//
// OpenSSL's EVP GCM cannot hand out or take back its running state, which
// the engines must keep in the LSB between runs, so the simulator hashes
// with this small portable multiplier instead. The cipher stays OpenSSL's.
//
// Ghash holds the hash subkey H and the accumulator Y (both as the 16-byte
// big-endian blocks of the standard). Update() takes whole blocks;
// UpdatePadded() takes any length and zero-pads its last partial block, as
// GCM does for the AAD and the ciphertext. Not thread-safe; no allocation.
#ifndef QLX_SIM_CCP_CCP_GHASH_H
#define QLX_SIM_CCP_CCP_GHASH_H

#include <cstddef>
#include <cstdint>

namespace qlx::sim::ccp {

class Ghash {
 public:
  // |h|: the hash subkey E(K, 0^128); |y|: the accumulator to continue
  // from (NULL: zero, a fresh hash).
  Ghash(const uint8_t h[16], const uint8_t *y);
  // Y = (Y xor X_i) * H for each 16-byte block X_i of |data| (|len| a
  // multiple of 16; a trailing partial block is ignored).
  void Update(const uint8_t *data, size_t len);
  // As Update, with a last partial block padded with zero bytes.
  void UpdatePadded(const uint8_t *data, size_t len);
  // The length block [len(A)]64 || [len(C)]64 (in bytes here, hashed as bits).
  void UpdateLengths(uint64_t aad_bytes, uint64_t text_bytes);
  void Get(uint8_t y[16]) const;

 private:
  void MulH();
  uint64_t hh_, hl_;  // H, high and low 64 bits
  uint64_t yh_, yl_;  // Y
};

}  // namespace qlx::sim::ccp

#endif
