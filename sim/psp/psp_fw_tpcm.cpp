// psp_fw_tpcm.cpp - the TPCM: firmware update and information (0x130) and
// the measurement test (0x90). Digests with OpenSSL's SM3.
#include <openssl/evp.h>

#include <cstring>
#include <vector>

#include "sim/psp/psp_hw.h"
#include "sim/psp/psp_model.h"

namespace qlx::sim::psp {
namespace {

// Hashes data the caller points at and keeps a record of the last image. One command digests a
// 44-byte block and hands back part of the result; the other either records an image's digest,
// length and parameter or reports that record. The record lives in PeriState under its mutex,
// while all guest memory is read and written without the lock.
constexpr uint32_t kMaxImage = 0x200000;
constexpr uint32_t kMeasureCmd = 44, kMeasureResp = 12;

bool Sm3(const uint8_t *p, size_t n, uint8_t out[32]) {
  unsigned len = 0;
  return EVP_Digest(p, n, out, &len, EVP_sm3(), nullptr) == 1 && len == 32;
}

}  // namespace

uint16_t PspDevice::Tpcm(const Cmd &c) {
  PeriState &p = *peri_;
  uint8_t b[32] = {};
  if (c.id == kCmdTpcmTest) {
    if (!Phys(c.pa, b, 32, false)) return kStAddr;
    // Both lengths must match exactly, so the fixed arrays below always fit.
    if (Get<uint32_t>(b, 16) != kMeasureCmd || Get<uint32_t>(b, 28) != kMeasureResp) return kStSize;
    uint8_t cmd[kMeasureCmd], d[32];
    if (!Phys(Get<uint64_t>(b, 8), cmd, sizeof cmd, false)) return kStAddr;
    if (!Sm3(cmd, sizeof cmd, d)) return kStSize;
    // Only the first 12 of the 32 digest bytes are returned.
    return Phys(Get<uint64_t>(b, 20), d, kMeasureResp, true) ? kStOk : kStAddr;
  }
  if (!Phys(c.pa, b, 20, false)) return kStAddr;
  const uint32_t op = Get<uint32_t>(b, 0);
  if (op == 0) {
    const uint32_t len = Get<uint32_t>(b, 16);
    // Bounded before the allocation; exactly 0x200000 still passes.
    if (len == 0 || len > kMaxImage) return kStSize;
    std::vector<uint8_t> image(len);
    if (!Phys(Get<uint64_t>(b, 8), image.data(), len, false)) return kStAddr;
    uint8_t d[32];
    if (!Sm3(image.data(), len, d)) return kStSize;
    // Locked only once reading and hashing succeeded, so a failed update leaves the old record
    // whole.
    std::lock_guard<std::mutex> g(p.mu);
    ++p.tpcm_updates;
    p.tpcm_param = Get<uint32_t>(b, 4);
    p.tpcm_len = len;
    std::memcpy(p.tpcm_digest, d, 32);
    return kStOk;
  }
  if (op != 1) return kStSize;
  // Information, 56 bytes: updates, last parameter, last length, the last
  // image's SM3 digest, "qlxsim-tpcm" and a zero.
  uint8_t info[56] = {};
  {
    std::lock_guard<std::mutex> g(p.mu);
    Put<uint32_t>(info, 0, p.tpcm_updates);
    Put<uint32_t>(info, 4, p.tpcm_param);
    Put<uint32_t>(info, 8, p.tpcm_len);
    std::memcpy(info + 12, p.tpcm_digest, 32);
  }
  std::memcpy(info + 44, "qlxsim-tpcm", 11);
  // The reply follows the 20-byte request, so the buffer must span 76 bytes.
  return Phys(c.pa + 20, info, sizeof info, true) ? kStOk : kStAddr;
}

}  // namespace qlx::sim::psp
