// sm2_rand.cpp - random scalars and key checks for the software SM2
// operations (see sm2_internal.h).
#include "foundation/log.h"
#include "platform/cpu.h"
#include "soft/pk/sm2/sm2_internal.h"

namespace qlx::sm2 {

namespace {

// Failed draws tolerated per scalar, and values out of range redrawn. A
// working source fails rarely and gives an out-of-range value with
// probability about 2^-32, so these bounds only stop a broken source.
constexpr int kMaxFailedDraws = 32;
constexpr int kMaxRangeRetries = 64;

}  // namespace

int DrawScalar(uint64_t k[4], int sub) {
  uint64_t upper[4] = {sm2n[0] - 1 - static_cast<uint64_t>(sub), sm2n[1], sm2n[2], sm2n[3]};
  int failed = 0;
  for (int attempt = 0; attempt < kMaxRangeRetries; ++attempt) {
    for (int i = 0; i < 4;) {
      if (qlx_plat_rdrand64(&k[i]) == 1) {
        ++i;
        continue;
      }
      if (++failed >= kMaxFailedDraws) {
        Wipe(k, 32);
        QLX_LOG(QLX_LOG_ERR, "random source unavailable after %d failed draws\n", failed);
        return -1;
      }
    }
    if (!IsZero4(k) && Cmp4(k, upper) <= 0) return 0;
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

int PrivateKeyInRange(const uint64_t d[4]) {
  uint64_t upper[4] = {sm2n[0] - 2, sm2n[1], sm2n[2], sm2n[3]};
  return !IsZero4(d) && Cmp4(d, upper) <= 0;
}

}  // namespace qlx::sm2
