// ccp_rand_get.cpp - random bytes from the processor's RDRAND instruction.
#include "foundation/log.h"
#include "platform/cpu.h"
#include "qlx_zor_helpers.h"

// Fills buf from 32-bit RDRAND words, low byte first, and returns once fewer than four bytes
// remain. Length 10 takes three words (4 + 4 + 2); length 8 also draws three, the last storing
// nothing, so even length 0 fails when the instruction does.
extern "C" int ccp_rand_get(uint8_t *buf, uint32_t len) {
  if (buf == nullptr && len != 0) {
    QLX_LOG(QLX_LOG_ERR, "buf is NULL\n");
    return -22;
  }
  uint32_t done = 0;
  for (;;) {
    uint32_t word = 0;
    if (qlx_plat_rdrand32(&word) == 0) {
      QLX_LOG(QLX_LOG_ERR, "TRNG generate abnormal\n");
      return -9;
    }
    const uint32_t rest = len - done;
    if (rest < 4) {
      for (uint32_t i = 0; i < rest; ++i) buf[done + i] = static_cast<uint8_t>(word >> (8 * i));
      return 0;
    }
    for (uint32_t i = 0; i < 4; ++i) buf[done + i] = static_cast<uint8_t>(word >> (8 * i));
    done += 4;
  }
}
