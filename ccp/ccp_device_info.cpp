// Read-only views of the set-up devices: the device report, the device
// array, the algorithm-support block, devices per NUMA node, the CPU model
// and the guest owner id of a device.
#include <stdio.h>
#include <string.h>

#include "ccp/ccp_queue_pool.h"
#include "ccp/ccp_setup_internal.h"
#include "foundation/log.h"
#include "foundation/shared_cfg.h"
#include "platform/cpu.h"

using namespace qlx_ccp_setup;

extern "C" {

// The result points into the live table, not a copy: CCP_MAX_DEVS slots, NULL where empty, and it
// dangles once ccp_devices_info_cleanup frees ccp_devs.
ccp_device **ccp_get_devs_info(void) { return ccp_devs == nullptr ? nullptr : ccp_devs->devs; }

ccp_crypto_alg_info *ccp_get_crypto_alg_info(void) {
  qlx_shared_cfg_t *cfg = qlx_shared_cfg;
  // All ones is refused along with NULL because it equals MAP_FAILED, what mmap returns on
  // failure.
  if (cfg == nullptr || cfg == reinterpret_cast<qlx_shared_cfg_t *>(~static_cast<uintptr_t>(0))) {
    QLX_LOG(QLX_LOG_ERR, "Invalid qlx_shared_cfg %p.\n", static_cast<void *>(cfg));
    return nullptr;
  }
  // Acquire keeps later reads of the block from moving ahead of this check. State 0 yields NULL,
  // while state 1 is only logged and the block is still returned.
  const int32_t state = __atomic_load_n(&cfg->alg_info.state, __ATOMIC_ACQUIRE);
  if (state == 0) {
    QLX_LOG(QLX_LOG_ERR, "Algotithm information is not inited.\n");
    return nullptr;
  }
  if (state == 1) QLX_LOG(QLX_LOG_ERR, "Algorithm information is not loaded, return default value.\n");
  return &cfg->alg_info;
}

// Returns -1 without a device table, so 0 means the table exists but no device is on |node|.
int ccp_get_numa_ccp_num(int node) {
  if (ccp_devs == nullptr) return -1;
  int n = 0;
  for (int i = 0; i < CCP_MAX_DEVS; i++) {
    const ccp_device *d = ccp_devs->devs[i];
    if (d != nullptr && d->pci != nullptr && d->pci->numa_node == node) n++;
  }
  return n;
}

int get_cpuid_model(int32_t *model) {
  if (model == nullptr) return -1;
  uint32_t r[4] = {0, 0, 0, 0};
  qlx_plat_cpuid(1, 0, r);
  int32_t m = static_cast<int32_t>((r[0] >> 4) & 0xFu);
  // The extended model (bits 16-19) counts only when the family field is 0xF. EAX 0x00830F10 has
  // base model 1 and extended model 3, giving 1 + 3 * 16 = 49.
  if (((r[0] >> 8) & 0xFu) == 0xFu) m += static_cast<int32_t>(((r[0] >> 16) & 0xFu) * 16u);
  *model = m;
  return 0;
}

int64_t ccp_queue_get_gid(ccp_device *dev) {
  const void *bar4 = (dev != nullptr && dev->pci != nullptr) ? dev->pci->mem_resource[4].addr : nullptr;
  if (bar4 == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "The file resource4 is not exist, pls check.\n");
    return -1;
  }
  // The low word of the 64-bit value at 0x400, through the seam.
  return static_cast<int64_t>(reg_read32(static_cast<const volatile uint8_t *>(bar4) + 0x400));
}

// Negative means failure. Success returns the bdf text length of the last present device, such as
// 9 for "0:03:00.2", or 0 when none is present.
int qlx_get_ccp_device_info(qlx_ccp_device_info *info, int count) {
  if (info == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "The input parameter is NULL !\n");
    return -1;
  }
  if (ccp_devs == nullptr) {
    for (int i = 0; i < count; i++) info[i].present = 0;
    QLX_LOG(QLX_LOG_DEBUG, "Please check whether it is in CCP mode\n");
    return 0;
  }
  int ret = 0;
  for (int i = 0; i < count; i++) {
    qlx_ccp_device_info *rec = &info[i];
    // |count| may exceed the table: records from CCP_MAX_DEVS on are reported absent rather than
    // read past its end.
    const ccp_device *d = i < CCP_MAX_DEVS ? ccp_devs->devs[i] : nullptr;
    if (d == nullptr) {
      rec->present = 0;
      continue;
    }
    const ccp_crypto_alg_info *alg = ccp_get_crypto_alg_info();
    if (alg == nullptr) {
      QLX_LOG(QLX_LOG_ERR, "get crypto alg info error!\n");
      return -1;
    }
    if (Regs(d) == nullptr) {
      QLX_LOG(QLX_LOG_ERR, "The file resource2 is not exist, pls check.\n");
      return -1;
    }
    const qlx_pci_device *pci = d->pci;
    rec->q_count = static_cast<uint8_t>(d->q_count);
    rec->dev_index = static_cast<uint8_t>(pci->dev_idx);
    static_assert(sizeof rec->alg_info == sizeof *alg, "alg info copy");
    memcpy(rec->alg_info, alg, sizeof rec->alg_info);
    ret = snprintf(rec->bdf, sizeof rec->bdf, "%u:%02x:%02x.%01x", pci->addr.domain, pci->addr.bus,
                   pci->addr.devid, pci->addr.function);
    rec->cmd_timeout = Rd(d, CCP_REG_CMD_TIMEOUT);
    // The shift leaves the top 13 bits of the register, which fit the 16-bit field.
    rec->version_hi = static_cast<uint16_t>(Rd(d, CCP_REG_VERSION) >> 19);
    int used = 0;
    for (int s = 0; s < d->q_count && s < CCP_MAX_HW_QUEUES; s++)
      used += __builtin_popcountll(d->queues[s].lsb_private_map);
    rec->lsb_slots_used = static_cast<uint16_t>(used);
    rec->busy_queues = 0;
    if (d->q_count > 0) {
      const auto *locks = reinterpret_cast<const int32_t *>(SharedPage(d));
      for (int s = 0; s < d->q_count && s < CCP_MAX_HW_QUEUES; s++) {
        const ccp_cmd_queue *q = &d->queues[s];
        // Lock words are indexed by hardware queue number, not by slot s, since queues[] holds
        // only present queues and the two can differ. Without a shared page, busy_queues stays 0.
        if (locks != nullptr && __atomic_load_n(&locks[q->id], __ATOMIC_ACQUIRE) != 0) rec->busy_queues++;
        const uint32_t st = QRd(q, CCP_Q_STATUS);
        // Read once so that the three fields below describe the same moment. For example,
        // 0x00020C05 splits into source 2, code 3 and descriptor 5.
        const uint32_t dma = QRd(q, CCP_Q_DMA_STATUS);
        qlx_ccp_queue_info *qi = &rec->queues[s];
        qi->status = static_cast<uint8_t>((st >> 7) & 7u);
        qi->dma_err_src = static_cast<uint8_t>((dma >> 16) & 7u);
        qi->dma_err_code = static_cast<uint16_t>((dma >> 10) & 0x3Fu);
        qi->dma_err_desc = static_cast<uint16_t>(dma & 0x3FFu);
        qi->reserved = 0;
        qi->dma_read_status = QRd(q, CCP_Q_DMA_RD_STATUS);
        qi->dma_write_status = QRd(q, CCP_Q_DMA_WT_STATUS);
      }
    }
    // Set last, once the record is filled; the -1 exits above leave this record's flag as the
    // caller passed it.
    rec->present = 1;
  }
  return ret;
}

}  // extern "C"
