// ccp_aes.h - the AES engine (engine 0) of the simulated co-processor.
//
// Function field (15 bits): bits 13-14 key type (0 AES-128, 1 AES-192,
// 2 AES-256; 3 is kErrIllegalFunction), bits 8-12 mode (0 ECB, 1 CBC,
// 2 XTS, 8 GCM; others kErrIllegalFunction), bit 7 encrypt, bits 0-6 the
// AAD size (GCM only; must be 0 in the other modes). The key is read at the
// key address (XTS: key 1 then key 2, each of the key type's size). The
// mode's context lives in the LSB from the context slot (LSB context id x
// 32) on; source and destination may be the same buffer.
//
//   ECB  length a multiple of 16 (else kErrLength).
//   CBC  as ECB; the slot holds the IV before and the last ciphertext block
//        after the run (the chaining value of the next run).
//   XTS  as ECB; the slot holds the tweak of the first block, already
//        encrypted under key 2 (IEEE 1619: T = E(K2, i)); block j uses
//        T x alpha^j; the slot holds the tweak of the next block after the
//        run. Key 2 is read but not used by the engine itself.
//   GCM  a 64-byte state in the two slots from the context slot, in the
//        format below (the host treats it as opaque). A run with INIT
//        starts from J0 = slot bytes 0-11 || 0x00000001 (a 12-byte IV) and
//        hashes the first |size| source bytes as AAD (size > length:
//        kErrLength); a run without INIT continues from the state (a state
//        that is not one, or one whose message was completed:
//        kErrEngine). The remaining source bytes are encrypted or
//        decrypted into the destination from its first byte on; a run
//        without EOM must leave whole blocks (else kErrLength). EOM
//        completes the message (a partial last block allowed) and writes
//        the 16-byte tag right after the output. INIT and EOM mean nothing
//        in the other modes.
//
// GCM state (64 bytes): J0 [0,16), GHASH accumulator [16,32), AAD bytes
// (u64 LE) [32,40), text bytes (u64 LE) [40,48), byte 48: 1 once EOM
// completed the message, [56,64) kAesGcmStateMagic (u64 LE).
//
// The cipher is OpenSSL's (AES-ECB and AES-CBC through EVP); the XTS tweak
// chain and the GCM counter and GHASH (ccp_ghash.h) are the simulator's own.
#ifndef QLX_SIM_CCP_CCP_AES_H
#define QLX_SIM_CCP_CCP_AES_H

#include <cstdint>

#include "sim/ccp/ccp_engine.h"

namespace qlx::sim::ccp {

inline constexpr uint32_t kAesModeEcb = 0, kAesModeCbc = 1, kAesModeXts = 2, kAesModeGcm = 8;
inline constexpr uint64_t kAesGcmStateMagic = 0x31534d4347534541ull;  // "AESGCMS1"
inline constexpr uint32_t kAesGcmStateBytes = 64;

EngineStatus AesEngine(EngineCall &call);

}  // namespace qlx::sim::ccp

#endif
