// ccp_hash.h - the hash engines of the simulated co-processor: SM3 (engine
// 9) and SHA-2 (engine 3), with the running context in the LSB.
//
// Context: the LSB bytes from the descriptor's LSB context id x 32, as the
// engine's image: the chaining words stored big-endian (32 bytes for SM3
// and SHA-256; 64 bytes for SHA-512, spanning that slot and the next).
// A command with init starts from the standard initial value and ignores
// the slot; without init it continues from the slot's image.
// Without end-of-message the length must be a whole number of blocks (64
// bytes; 128 for SHA-512), else kErrLength (the queue halts). With
// end-of-message the engine hashes the data's whole blocks, then pads the
// rest with the standard padding for the message bit length carried in
// descriptor dwords 4 and 5 (48 bits); zero data bytes are allowed. The
// image left in the slot after end-of-message is the digest.
//
// SHA-2 type (function bits 10-13): 2 SHA-256, 4 SHA-512; any other is
// kErrIllegalFunction. SM3's compression is the simulator's own (OpenSSL
// offers no SM3 midstate); SHA-256/512 continue the slot's state through
// OpenSSL's block transforms.
#ifndef QLX_SIM_CCP_CCP_HASH_H
#define QLX_SIM_CCP_CCP_HASH_H

#include <cstddef>
#include <cstdint>

#include "sim/ccp/ccp_engine.h"

namespace qlx::sim::ccp {

inline constexpr uint32_t kShaType256 = 2, kShaType512 = 4;

EngineStatus Sm3Engine(EngineCall &call);
EngineStatus ShaEngine(EngineCall &call);

// Sm3Compress: |nblocks| 64-byte blocks of |data| into the chaining words
// |v| (host order). Exposed for the engine's own tests.
void Sm3Compress(uint32_t v[8], const uint8_t *data, size_t nblocks);

}  // namespace qlx::sim::ccp

#endif
