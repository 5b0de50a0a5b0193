// ccp_report.cpp - demo step: the library's own co-processor start-up.
//
// qlx_demo_ccp runs qlx_ccp_init on the machine at hand (the simulated one
// named by QLX_SIM_ROOT in the demo), prints the device report of
// qlx_get_ccp_device_info, copies 4096 bytes through every hardware queue
// of the virtual-queue table with pass-through descriptors (memory -> LSB
// -> memory, the drain wait while holding the queue), compares every byte
// with the source, and tears the library down with qlx_ccp_destroy. It
// returns 0 when start-up succeeded and every copy matched, -1 otherwise,
// printing a line for each step. Available with C and C++ linkage.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "ccp/ccp_desc.h"
#include "ccp/ccp_doorbell.h"
#include "ccp/ccp_queue_pool.h"
#include "device/pci_dev.h"
#include "foundation/dma_mem.h"
#include "qlx_ccp.h"

namespace {

constexpr uint32_t kCopy = 4096;

void PrintDevice(int slot, const qlx_ccp_device_info &d) {
  static const char *const kAlg[] = {"sm2", "sm3", "sm4", "sm4-ctr", "sm4-gcm", "sm4-xts", "ecc", "aes", "sha2", "trng"};
  std::printf("  slot %d: %s, device index %u, %u queues (%u taken), version bits 0x%x, %u private LSB slots, "
              "command timeout %u\n    engines:",
              slot, d.bdf, d.dev_index, d.q_count, d.busy_queues, d.version_hi, d.lsb_slots_used, d.cmd_timeout);
  for (int i = 0; i < 10; ++i)
    if (d.alg_info[i + 1]) std::printf(" %s", kAlg[i]);
  std::printf("\n");
  for (int q = 0; q < d.q_count && q < 5; ++q)
    std::printf("    queue %d: status %u, DMA error source %u code %u\n", q, d.queues[q].status,
                d.queues[q].dma_err_src, d.queues[q].dma_err_code);
}

// Copies kCopy bytes from src to dst through queue |q| (held); releases it.
int CopyThrough(ccp_cmd_queue *q, const uint8_t *src, uint8_t *dst) {
  uint32_t piece = 32;  // one LSB slot, unless the queue has a private region
  if (q->lsb >= 0 && q->lsb_pt_slot >= q->lsb * 16 && q->lsb_pt_slot < q->lsb * 16 + 16)
    piece = static_cast<uint32_t>(q->lsb * 16 + 16 - q->lsb_pt_slot) * 32u;
  const uint64_t lsb = static_cast<uint64_t>(q->lsb_pt_slot) * 32u;
  for (uint32_t off = 0; off < kCopy; off += piece) {
    const uint32_t n = kCopy - off < piece ? kCopy - off : piece;
    ccp_passthru_param in = {reinterpret_cast<uintptr_t>(src + off), lsb, 0, 0, n, 1};
    ccp_passthru_param out = {lsb, reinterpret_cast<uintptr_t>(dst + off), 0, 0, n, 0};
    q->ccp->actions->passthru(&in, q, 0, 0);
    q->ccp->actions->passthru(&out, q, 0, 0);
  }
  ccp_crypto_run(q);
  const int rc = ccp_check_queue_busy_simple(q);
  if (rc == 0 && q->ring_idx == 0) ccp_vq_lap_bump(q->vq_idx);
  ccp_put_queue(q);
  return rc;
}

int CopyEveryQueue() {
  auto *buf = static_cast<uint8_t *>(mem_pool_dma_alloc(2 * kCopy));
  if (buf == nullptr) {
    std::printf("co-processor: no DMA buffer for the copies\n");
    return -1;
  }
  int queues = 0, good = 0;
  for (int vq = 0; vq < CCP_MAX_VQ; ++vq) {
    if (ccp_get_vq_by_idx(vq) == nullptr) continue;
    ++queues;
    for (uint32_t i = 0; i < kCopy; ++i) buf[i] = static_cast<uint8_t>(i * 7 + static_cast<uint32_t>(vq));
    std::memset(buf + kCopy, 0, kCopy);
    ccp_cmd_queue *q = ccp_get_specific_queue(vq, 1);
    if (q == nullptr) {
      std::printf("  vq %3d: could not be taken\n", vq);
      continue;
    }
    const int dev = q->ccp->pci != nullptr ? q->ccp->pci->dev_idx : -1;
    const int hwq = static_cast<int>(q->id);
    const int rc = CopyThrough(q, buf, buf + kCopy);
    const bool same = rc == 0 && std::memcmp(buf, buf + kCopy, kCopy) == 0;
    std::printf("  vq %3d (device %d, queue %d): %u bytes %s\n", vq, dev, hwq, kCopy,
                rc != 0 ? "NOT completed (watchdog)" : same ? "copied, every byte matches" : "copied but DIFFER");
    good += same;
  }
  mem_pool_dma_free(buf);
  std::printf("co-processor: %d of %d queues copied correctly\n", good, queues);
  return queues > 0 && good == queues ? 0 : -1;
}

}  // namespace

int qlx_demo_ccp(void) {
  std::printf("co-processor: starting the library (with no device-broker daemon running, it logs the failed "
              "connection and opens the devices itself)\n");
  std::fflush(stdout);
  const int rc = qlx_ccp_init(0);
  if (rc != 0 || qlx_ccp_state != 2) {
    std::printf("co-processor: qlx_ccp_init failed (%d)\n", rc);
    return -1;
  }
  std::printf("co-processor: qlx_ccp_init succeeded\n");
  static qlx_ccp_device_info info[CCP_MAX_DEVS];
  std::memset(info, 0, sizeof info);
  const int r = qlx_get_ccp_device_info(info, CCP_MAX_DEVS);
  int present = 0;
  for (int i = 0; i < CCP_MAX_DEVS; ++i) present += info[i].present;
  std::printf("co-processor: device report (result %d), %d devices\n", r, present);
  for (int i = 0; i < CCP_MAX_DEVS; ++i)
    if (info[i].present) PrintDevice(i, info[i]);
  const int copies = r >= 0 && present > 0 ? CopyEveryQueue() : -1;
  qlx_ccp_destroy();
  std::printf("co-processor: qlx_ccp_destroy done (state %d)\n", qlx_ccp_state);
  return copies == 0 && qlx_ccp_state == 0 ? 0 : -1;
}

// The same entry with C linkage, for callers that declare it extern "C".
extern "C" int qlx_demo_ccp_c(void) __asm__("qlx_demo_ccp");
extern "C" int qlx_demo_ccp_c(void) { return qlx_demo_ccp(); }
