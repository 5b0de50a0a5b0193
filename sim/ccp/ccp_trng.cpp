// ccp_trng.cpp - TRNG ring producer (see ccp_trng.h).
#include "sim/ccp/ccp_trng.h"

#include <openssl/rand.h>

#include <chrono>
#include <cmath>

namespace qlx::sim::ccp {

TrngSource::TrngSource(qlx_ccp_ctl_page *ctl, uint32_t *reg) : ctl_(ctl), reg_(reg) {
  if (RAND_bytes(reinterpret_cast<unsigned char *>(&state_), sizeof state_) != 1)
    state_ = 0x9E3779B97F4A7C15ull ^ reinterpret_cast<uintptr_t>(this);
}

uint64_t TrngSource::MixLocked() {
  state_ += 0x9E3779B97F4A7C15ull;  // splitmix64
  uint64_t z = state_;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// A word of independent bits, each 1 with the scripted probability: every
// bit compares one 32-bit half of a generator output with the threshold.
uint32_t TrngSource::BiasedLocked() {
  uint32_t w = 0;
  for (int bit = 0; bit < 32; bit += 2) {
    const uint64_t z = MixLocked();
    w |= static_cast<uint32_t>((z & 0xFFFFFFFFu) < one_below_) << bit;
    w |= static_cast<uint32_t>((z >> 32) < one_below_) << (bit + 1);
  }
  return w;
}

uint32_t TrngSource::NextLocked() {
  uint32_t w = biased_ ? BiasedLocked() : static_cast<uint32_t>(MixLocked() >> 16);
  if (zero_left_ > 0) {
    --zero_left_;
    w = 0;
  }
  return (w & ~stuck_mask_) | (stuck_value_ & stuck_mask_);
}

void TrngSource::Fill() {
  std::lock_guard<std::mutex> g(mu_);
  const uint64_t n = QLX_CCP_TRNG_SLOTS;
  uint64_t pos = __atomic_load_n(&ctl_->trng_prod, __ATOMIC_RELAXED);
  for (;;) {
    qlx_ccp_trng_slot *s = &ctl_->trng[pos & (n - 1)];
    uint64_t seq = __atomic_load_n(&s->seq, __ATOMIC_ACQUIRE);  // pairs with the reader's release
    if (seq == pos + n) {  // a reader gave this position up unfilled: skip it
      ++pos;
      continue;
    }
    if (seq != pos) {
      // Ring full. When the word blocking us was claimed (trng_cons moved
      // past it) but stays unconsumed for a second, its reader died between
      // claim and take: reclaim the slot so the ring keeps flowing.
      const uint64_t blocked = pos - n;
      const uint64_t cons = __atomic_load_n(&ctl_->trng_cons, __ATOMIC_ACQUIRE);
      const auto now = std::chrono::steady_clock::now();
      if (seq != blocked + 1 || cons <= blocked) break;
      if (stuck_pos_ != pos) {
        stuck_pos_ = pos;
        stuck_since_ = now;
        break;
      }
      if (now - stuck_since_ < std::chrono::seconds(1)) break;
      uint64_t expect = seq;
      if (!__atomic_compare_exchange_n(&s->seq, &expect, pos, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
        continue;  // the reader took it after all: look again
    }
    uint32_t w = NextLocked();
    __atomic_store_n(&s->value, w, __ATOMIC_RELAXED);
    __atomic_store_n(&s->seq, pos + 1, __ATOMIC_RELEASE);  // publishes the word
    __atomic_store_n(reg_, w, __ATOMIC_RELAXED);
    __atomic_add_fetch(&ctl_->counters.trng_words, 1, __ATOMIC_RELAXED);
    ++pos;
  }
  __atomic_store_n(&ctl_->trng_prod, pos, __ATOMIC_RELEASE);
}

void TrngSource::RewriteLocked() {
  const uint64_t n = QLX_CCP_TRNG_SLOTS;
  uint64_t prod = __atomic_load_n(&ctl_->trng_prod, __ATOMIC_RELAXED);
  uint64_t cons = __atomic_load_n(&ctl_->trng_cons, __ATOMIC_ACQUIRE);
  for (uint64_t pos = cons; pos < prod; ++pos) {
    qlx_ccp_trng_slot *s = &ctl_->trng[pos & (n - 1)];
    if (__atomic_load_n(&s->seq, __ATOMIC_ACQUIRE) == pos + 1)
      __atomic_store_n(&s->value, NextLocked(), __ATOMIC_RELAXED);
  }
}

void TrngSource::Seed(uint64_t seed) {
  std::lock_guard<std::mutex> g(mu_);
  state_ = seed;
  RewriteLocked();
}

void TrngSource::ScriptZero(uint64_t count) {
  std::lock_guard<std::mutex> g(mu_);
  zero_left_ = count;
  RewriteLocked();
}

void TrngSource::ScriptStuck(uint32_t mask, uint32_t value) {
  std::lock_guard<std::mutex> g(mu_);
  stuck_mask_ = mask;
  stuck_value_ = value;
  RewriteLocked();
}

bool TrngSource::ScriptBias(double p) {
  if (!(p >= 0.0 && p <= 1.0)) return false;  // also refuses NaN
  std::lock_guard<std::mutex> g(mu_);
  biased_ = true;
  one_below_ = static_cast<uint64_t>(std::ldexp(p, 32));  // p = 1: 2^32, every draw below
  RewriteLocked();
  return true;
}

void TrngSource::ScriptClear() {
  std::lock_guard<std::mutex> g(mu_);
  zero_left_ = 0;
  stuck_mask_ = stuck_value_ = 0;
  biased_ = false;
  RewriteLocked();
}

}  // namespace qlx::sim::ccp
