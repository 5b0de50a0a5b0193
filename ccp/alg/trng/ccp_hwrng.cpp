// ccp_hwrng.cpp - reads of a co-processor's TRNG output register (see
// qlx_ccp_rng.h).
#include <cstring>

#include "ccp/ccp_queue_pool.h"
#include "device/pci_dev.h"
#include "foundation/log.h"
#include "platform/regs.h"
#include "qlx_ccp_rng.h"

namespace {

constexpr uint32_t kTrngOut = 0x0C;  // TRNG output register of the window
constexpr uint32_t kMaxZeroWords = 33;

// The register window of a device, chosen through a queue held for the
// instant of the choice; NULL when there is no co-processor.
const volatile uint8_t *PickDevice() {
  ccp_cmd_queue *q = ccp_get_queue();
  if (q == nullptr) return nullptr;
  const volatile uint8_t *regs = nullptr;
  if (q->ccp != nullptr && q->ccp->pci != nullptr)
    regs = static_cast<const volatile uint8_t *>(q->ccp->pci->mem_resource[2].addr);
  ccp_put_queue(q);
  return regs;
}

}  // namespace

extern "C" int qlx_ccp_read_hwrng(char *buffer, uint32_t length) {
  if (buffer == nullptr && length != 0) return -22;
  const volatile uint8_t *regs = PickDevice();
  if (regs == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "no co-processor device for the TRNG\n");
    return -19;
  }
  uint64_t off = 0;  // 64-bit: no overflow near 2^31
  uint32_t zeros = 0;
  for (; off + 4 <= length; off += 4) {
    const uint32_t w = reg_read32(regs + kTrngOut);  // a fresh word, load-fenced
    std::memcpy(buffer + off, &w, 4);                // little-endian host order
    if (w == 0 && zeros++ >= kMaxZeroWords) {
      QLX_LOG(QLX_LOG_ERR, "TRNG generate abnormal\n");
      return -12;
    }
  }
  if (off < length) {
    const uint32_t w = reg_read32(regs + kTrngOut);
    std::memcpy(buffer + off, &w, length - off);
  }
  return 0;
}
