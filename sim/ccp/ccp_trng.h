// ccp_trng.h - the producer side of a simulated device's TRNG ring.
//
// Words come from a seeded generator (splitmix64; the seed is random unless
// a test sets one) and pass through the test scripts:
//   zero n          the next n words are 0;
//   stuck mask val  the bits in |mask| of every word read |val| until cleared;
//   bias p          every bit is 1 with probability p (0 to 1), independently,
//                   until cleared (the zero and stuck scripts apply on top).
// Fill() tops the ring of the control page up (protocol in
// sim/shared/ccp_ctl_page.h) and mirrors the newest word into the TRNG
// register, so plain memory reads see changing words too. A script change
// rewrites the words already in the ring that no reader has taken, so the
// script applies from the next read on. A word claimed by a reader that
// died before taking it is reclaimed after a second, so a killed client
// cannot stop the ring. Thread-safe.
#ifndef QLX_SIM_CCP_CCP_TRNG_H
#define QLX_SIM_CCP_CCP_TRNG_H

#include <chrono>
#include <cstdint>
#include <mutex>

#include "sim/shared/ccp_ctl_page.h"

namespace qlx::sim::ccp {

class TrngSource {
 public:
  TrngSource(qlx_ccp_ctl_page *ctl, uint32_t *reg);
  void Fill();
  void Seed(uint64_t seed);
  void ScriptZero(uint64_t count);
  void ScriptStuck(uint32_t mask, uint32_t value);
  // ScriptBias: p in [0, 1]; false (nothing changed) otherwise.
  [[nodiscard]] bool ScriptBias(double p);
  void ScriptClear();

 private:
  uint32_t NextLocked();
  uint64_t MixLocked();
  uint32_t BiasedLocked();
  void RewriteLocked();
  std::mutex mu_;
  qlx_ccp_ctl_page *ctl_;
  uint32_t *reg_;
  uint64_t state_ = 0;
  uint64_t zero_left_ = 0;
  uint32_t stuck_mask_ = 0, stuck_value_ = 0;
  bool biased_ = false;
  uint64_t one_below_ = 0;  // a 32-bit draw below this gives a one bit
  uint64_t stuck_pos_ = ~0ull;  // producer position blocked by an unconsumed word
  std::chrono::steady_clock::time_point stuck_since_{};
};

}  // namespace qlx::sim::ccp

#endif
