// ccp_ghash.cpp - GHASH by the bitwise multiplication of SP 800-38D,
// algorithm 1 (see ccp_ghash.h).
#include "sim/ccp/ccp_ghash.h"

#include <cstring>

namespace qlx::sim::ccp {
namespace {

uint64_t Be64(const uint8_t *p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

void PutBe64(uint8_t *p, uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

}  // namespace

Ghash::Ghash(const uint8_t h[16], const uint8_t *y)
    : hh_(Be64(h)), hl_(Be64(h + 8)), yh_(y ? Be64(y) : 0), yl_(y ? Be64(y + 8) : 0) {}

void Ghash::MulH() {
  // Z = Y * H in GF(2^128) with the bit order of the standard: bit 0 is the
  // most significant bit of the first byte; R = 11100001 || 0^120.
  uint64_t zh = 0, zl = 0;
  uint64_t vh = hh_, vl = hl_;
  for (int i = 0; i < 128; ++i) {
    const uint64_t bit = i < 64 ? (yh_ >> (63 - i)) & 1u : (yl_ >> (127 - i)) & 1u;
    const uint64_t mask = 0 - bit;
    zh ^= vh & mask;
    zl ^= vl & mask;
    const uint64_t lsb = vl & 1u;
    vl = (vl >> 1) | (vh << 63);
    vh = (vh >> 1) ^ ((0 - lsb) & 0xE100000000000000ull);
  }
  yh_ = zh;
  yl_ = zl;
}

void Ghash::Update(const uint8_t *data, size_t len) {
  for (size_t off = 0; off + 16 <= len; off += 16) {
    yh_ ^= Be64(data + off);
    yl_ ^= Be64(data + off + 8);
    MulH();
  }
}

void Ghash::UpdatePadded(const uint8_t *data, size_t len) {
  const size_t whole = len & ~static_cast<size_t>(15);
  Update(data, whole);
  if (whole == len) return;
  uint8_t last[16] = {};
  std::memcpy(last, data + whole, len - whole);
  Update(last, 16);
}

void Ghash::UpdateLengths(uint64_t aad_bytes, uint64_t text_bytes) {
  uint8_t b[16];
  PutBe64(b, aad_bytes * 8u);
  PutBe64(b + 8, text_bytes * 8u);
  Update(b, 16);
}

void Ghash::Get(uint8_t y[16]) const {
  PutBe64(y, yh_);
  PutBe64(y + 8, yl_);
}

}  // namespace qlx::sim::ccp
