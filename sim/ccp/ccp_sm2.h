// ccp_sm2.h - the SM2/ECC engine (engine 8) of the simulated co-processor.
//
// Descriptor forms (the form follows the device's registers, by the same
// rule as the library's set-up: key information when the version register
// has bit 10 set or register 0x104 holds 2 in bits 21-22):
//  - key information: function = mode << 11 | random | curve << 14; the
//    length follows from the mode and the key (second operand) is read at
//    the descriptor's key address:
//      0 verify: source e || r || s (96 bytes), key = public key x || y
//      1 lP:     source l (32),                 key = point P x || y
//      2 kG:     source k (32; not read when random is set), no key
//      3 sign:   source e (32),                 key = private key d (32)
//  - legacy (SM2 curve only): function = mode << 12 | random; every operand
//    lies in the source as the library's command area lays it out: scalar
//    or digest at 0, point, key or signature at 32, public key at 96; the
//    length must cover them (verify 160, lP 96, kG 32, sign 64).
// Other function bits, a mode above 3, a short length or a key in the LSB
// halt the queue (illegal function / length / reserved bits).
//
// Results at the destination: the u32 status word (little-endian) at + 0;
// on success the result point (kG, lP) or r || s (sign) from + 32, and for
// a kG whose k the engine drew, that k at + 96. Nothing else is written
// (bytes 4-31 keep what they held). Status values and the arithmetic:
// ccp_sm2_math.h.
//
// Drawn scalars (sign always draws; kG when random is set) come from the
// device's k list first, in order, then from OpenSSL's generator in
// [0, n) (0 reads as K_INVALID). Control lines ("ccp <dev> sm2 ..."):
//   sm2 k <hex> [<hex> ...]   appends scalars (1-64 hex digits each, taken
//                             as a 32-byte big-endian number; 0 and values
//                             >= n are allowed, to force K_INVALID)
//   sm2 k clear               forgets the list
//   sm2 k count               the number of scalars left
#ifndef QLX_SIM_CCP_CCP_SM2_H
#define QLX_SIM_CCP_CCP_SM2_H

#include <array>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "sim/ccp/ccp_engine.h"

namespace qlx::sim::ccp {

class Sm2EccEngine {
 public:
  // |regs|: the device's register window (read for the descriptor form).
  explicit Sm2EccEngine(const uint8_t *regs) : regs_(regs) {}
  EngineStatus Run(EngineCall &call);
  // |args|: the words after "sm2". 0, -EINVAL.
  int Control(const std::vector<std::string> &args, std::string *reply);
  bool KeyInfo() const;

 private:
  void Draw(int curve, uint8_t k[32]);
  const uint8_t *regs_;
  std::mutex mu_;
  std::deque<std::array<uint8_t, 32>> klist_;
};

}  // namespace qlx::sim::ccp

#endif
