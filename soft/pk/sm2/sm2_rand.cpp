// sm2_rand.cpp - random scalars and key checks for the software SM2
// operations (see sm2_internal.h).
#include "foundation/log.h"
#include "platform/cpu.h"
#include "soft/pk/sm2/sm2_ct.h"
#include "soft/pk/sm2/sm2_internal.h"

namespace qlx::sm2 {

namespace {

// Values out of range redrawn: a working source gives one with probability
// about 2^-32, so this bound only stops a broken source.
constexpr int kMaxRangeRetries = 64;

}  // namespace

uint64_t InRangeMask(const uint64_t v[4], int sub) {
  const uint64_t upper[4] = {sm2n[0] - 1 - static_cast<uint64_t>(sub), sm2n[1], sm2n[2], sm2n[3]};
  return ~MaskIsZero4(v) & ~MaskLess4(upper, v);
}

int DrawScalar(uint64_t k[4], int sub) {
  for (int attempt = 0; attempt < kMaxRangeRetries; ++attempt) {
    if (DrawWords(k) != 0) return -1;
    // A rejected value is discarded: the branch tells nothing of the kept one.
    if (InRangeMask(k, sub) != 0) return 0;
  }
  Wipe(k, 32);
  QLX_LOG(QLX_LOG_ERR, "random source gave no scalar in range after %d draws\n", kMaxRangeRetries);
  return -1;
}

int ValidPublicKey(const uint8_t key[64], uint64_t x[4], uint64_t y[4]) {
  LoadBE32(x, key);
  LoadBE32(y, key + 32);
  return OnCurve(x, y);
}

int PrivateKeyInRange(const uint64_t d[4]) { return InRangeMask(d, 1) != 0; }

}  // namespace qlx::sm2
