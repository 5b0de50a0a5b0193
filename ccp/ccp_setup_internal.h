/* ccp_setup_internal.h - helpers shared by the device set-up and removal
 * files (ccp_setup*.cpp, ccp_regions.cpp, ccp_lsb.cpp, ccp_remove.cpp,
 * ccp_dma_mapping.cpp, ccp_device_info.cpp). Process-local state, touched
 * only by start-up and tear-down (one thread at a time). */
#ifndef QLX_CCP_CCP_SETUP_INTERNAL_H
#define QLX_CCP_CCP_SETUP_INTERNAL_H

#include <stdint.h>

#include "ccp/ccp_dev.h"
#include "ccp/ccp_setup.h"
#include "device/pci_dev.h"
#include "platform/regs.h"

/* Device-global register offsets (BAR 2). */
#define CCP_REG_QUEUE_MASK 0x000u
#define CCP_REG_PRIORITY 0x004u
#define CCP_REG_REQID 0x008u
#define CCP_REG_TRNG 0x00Cu
#define CCP_REG_CMD_TIMEOUT 0x010u
#define CCP_REG_LSB_PUBLIC0 0x018u
#define CCP_REG_LSB_PUBLIC1 0x01Cu
#define CCP_REG_LSB_PRIVATE0 0x020u
#define CCP_REG_LSB_PRIVATE1 0x024u
#define CCP_REG_LSB_PUBLIC6 0x030u
#define CCP_REG_LSB_PRIVATE6 0x034u
#define CCP_REG_REGION_EN0 0x038u /* four words, 0x038..0x044 */
#define CCP_REG_VERSION 0x100u
#define CCP_REG_FEATURE2 0x104u
#define CCP_REG_CONFIG0 0x6000u
#define CCP_REG_TRNG_CTL 0x6008u
#define CCP_REG_AES_MASK 0x6010u
#define CCP_REG_CLOCK_GATE 0x603Cu

/* Device-initialisation state word values (besides owner | 1). */
#define CCP_INIT_FREE 0
#define CCP_INIT_DONE 2

/* Bounds of cross-process waits during set-up. */
#define CCP_INIT_WAIT_MS 10000  /* owner that cannot be judged alive/dead */
#define CCP_INIT_PROBE_MS 5     /* liveness check interval */

namespace qlx_ccp_setup {

/* Process-wide counter that numbers devices in probe order. */
extern int32_t dev_num_counter;
/* NUMA node the start-up thread ran on (burst area binding); -1 none. */
extern int32_t burst_numa_node;

inline volatile uint8_t *Regs(const ccp_device *d) {
  if (d == nullptr || d->pci == nullptr) return nullptr;
  return static_cast<volatile uint8_t *>(d->pci->mem_resource[2].addr);
}
inline uint32_t Rd(const ccp_device *d, uint32_t off) { return reg_read32(Regs(d) + off); }
inline void Wr(const ccp_device *d, uint32_t off, uint32_t v) { reg_write32(Regs(d) + off, v); }
inline uint32_t QRd(const ccp_cmd_queue *q, uint32_t off) { return reg_read32(q->reg_base + off); }
inline void QWr(const ccp_cmd_queue *q, uint32_t off, uint32_t v) { reg_write32(q->reg_base + off, v); }

/* The device's index (pci->dev_idx) and its shared page (may be NULL). */
int DevIndex(const ccp_device *d);
uint8_t *SharedPage(const ccp_device *d);
int Mode(void);
/* DevVersion: low six bits of the version register. */
inline uint32_t DevVersion(const ccp_device *d) { return d->version & 0x3Fu; }

/* Regions outside DMA-mapping mode 1 (ccp_regions.cpp). 0 or -1. */
int CmdRegionFromCommon(ccp_device *d);
int UserRegionMap(ccp_device *d);
/* UserRegionRelease: undoes UserRegionMap (device mapping unless skipped). */
void UserRegionRelease(ccp_device *d, bool keep_device_mapping);
/* Mode-1 regions release (2 MiB hugepage files). */
void Mode1RegionsRelease(ccp_device *d);
/* Common area "qccp-dma-mem" (ccp_regions.cpp). 0 or -12. */
int CommonAreaCreate(ccp_devs_t *t);
void CommonAreaRelease(ccp_devs_t *t, bool keep_device_mapping);
/* BindPreferred: preferred-node memory policy for [addr, addr+len) when
 * NUMA works; failures are logged at debug level only. */
void BindPreferred(void *addr, uint64_t len, int node);
/* MakeDeviceVisible: mode 3 shared IOMMU range, mode 2 container mapping,
 * else -1. */
int MakeDeviceVisible(void *va, uint64_t iova, uint64_t len);

/* Registers and queues (ccp_setup_regs.cpp). */
/* ClaimInit: 1 initialiser, 0 reader (device initialised), -1 failure
 * (the wait could not be resolved; logged). |owner| gets the value the
 * initialiser stored (its id | 1). */
int ClaimInit(ccp_device *d, int32_t *word, int32_t *owner);
/* InitWord: the device's initialisation state word, NULL when absent. */
int32_t *InitWord(const ccp_device *d);
/* ProgramDevice: steps 12-14 (device registers, queues, state word).
 * 0 or -1. On failure the initialiser gives the word back (0). */
int ProgramDevice(ccp_device *d, bool initialiser, bool full, int32_t *word, int32_t owner);

/* LSB regions (ccp_lsb.cpp): assignment search and the shared map. */
void LsbAssign(ccp_device *d);
/* LsbSearch: pure search over |q_count| queue masks (bit r = region r may
 * be used), regions 1..top. Fills chosen[] and returns 1 on success; 0 on
 * failure (chosen[] all -1). */
int LsbSearch(const uint64_t *masks, int q_count, int top, int32_t *chosen);

/* Owner liveness for the initialisation word (ccp_setup_regs.cpp):
 * 1 alive, 0 dead, -1 cannot be judged. */
int OwnerAlive(int32_t owner);

}  // namespace qlx_ccp_setup

#endif
