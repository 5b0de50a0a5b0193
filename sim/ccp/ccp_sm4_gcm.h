// ccp_sm4_gcm.h - the SM4-GCM engine (engine 12) of the simulated
// co-processor.
//
// Function: bits 0-6 the AAD size (read only with INIT), bit 7 the
// direction (1 encrypt); any other bit is kErrIllegalFunction. The 16-byte
// key is read at the key address. The engine keeps a 64-byte context in
// the two LSB slots from the descriptor's LSB context id on:
//    0-15  counter block for the next data block
//   16-31  not used (left as found)
//   32-47  GHASH accumulator
//   48-63  pending ciphertext block (encryption): the last block the engine
//          wrote, whose GHASH it has not folded in yet
// A run:
//   INIT     J0 = bytes 0-11 || 00000001, accumulator 0; the first `size`
//            source bytes are AAD (hashed zero-padded, copied through to the
//            destination), the data follows them; the pending block is not
//            read.
//   no INIT  counter and accumulator from the context; an encryption run
//            first folds the pending block in.
// The data (length - AAD) must be whole 16-byte blocks (else kErrLength);
// counters are inc32 (the low 32 bits wrap, bits 0-95 stay). Encryption
// folds every ciphertext block but its last, which it leaves at 48-63;
// decryption folds exactly its input blocks. H = E(K, 0) each run. No tag:
// the host completes it. A run without data bytes changes nothing but, with
// INIT, sets the counter to inc32(J0) and the accumulator to the AAD's
// GHASH (pending block zero). EOM changes nothing. Cipher: OpenSSL's
// SM4-ECB; GHASH: the simulator's Ghash.
#ifndef QLX_SIM_CCP_CCP_SM4_GCM_H
#define QLX_SIM_CCP_CCP_SM4_GCM_H

#include "sim/ccp/ccp_engine.h"

namespace qlx::sim::ccp {

EngineStatus Sm4GcmEngine(EngineCall &call);

}  // namespace qlx::sim::ccp

#endif
