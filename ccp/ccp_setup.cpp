// ccp_setup_device: turns one bus-level device instance into a registered
// co-processor device record with its queues (see ccp/ccp_setup.h).
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "ccp/ccp_desc.h"
#include "ccp/ccp_queue_pool.h"
#include "ccp/ccp_setup_internal.h"
#include "foundation/core_hooks.h"
#include "foundation/driver_mode.h"
#include "foundation/host_share.h"
#include "foundation/log.h"
#include "foundation/pci_sysfs.h"
#include "foundation/shared_cfg.h"
#include "platform/cpu.h"
#include "platform/topology.h"
#include "sim/shared/pci_ids.h"

// The raw-image copies of device records assume these slot sizes.
static_assert(sizeof(ccp_devs_t) <= 448, "ccp_devs slot");
static_assert(sizeof(ccp_device) <= 1152, "ccp_device slot");
static_assert(sizeof(qlx_pci_device) <= 320, "qlx_pci_device slot");

namespace qlx_ccp_setup {

// Next value for dev_num. It goes back to 0 whenever the device table is freed, by the last
// removal or by a failed set-up that leaves the table empty.
int32_t dev_num_counter = 0;

// Falls back to index 0 for a missing or out-of-range index, so the result can be used as an array
// index or region offset without a further check.
int DevIndex(const ccp_device *d) {
  if (d == nullptr || d->pci == nullptr) return 0;
  const int i = d->pci->dev_idx;
  return (i >= 0 && i < CCP_MAX_DEVS) ? i : 0;
}

// Unlike DevIndex, a bad index gives nullptr here, so a caller can't touch device 0's page by
// mistake. The acquire load orders later reads through the page after the pointer itself.
uint8_t *SharedPage(const ccp_device *d) {
  if (d == nullptr || d->pci == nullptr || d->pci->dev_idx < 0 || d->pci->dev_idx >= CCP_MAX_DEVS) return nullptr;
  return static_cast<uint8_t *>(__atomic_load_n(&qlx_shr_pg_cfg[d->pci->dev_idx], __ATOMIC_ACQUIRE));
}

int Mode(void) { return get_ccp_vfio_mode_type(); }

namespace {

// Rows 0 to 3 of the id table are skipped on purpose: a device listed only there gets false, and
// ccp_setup_device then decides from its registers.
bool FullProgrammingId(const qlx_pci_device *pci) {
  if (pci->id.vendor_id != QLX_PCI_VENDOR_ID) return false;
  for (int row = 4; row < QLX_PCI_ID_ROWS; row++)
    if (vaqel_ccp_pci_ids[row].vendor == pci->id.vendor_id && vaqel_ccp_pci_ids[row].device == pci->id.device_id)
      return true;
  return false;
}

// The guest set-up lock (int32 at 0xD4 of the device page), DMA-mapping
// mode 1 in a virtual machine. Bounded: a holder that died must not stop
// every later process for ever.
class GuestLock {
 public:
  // Returns 0 without holding anything when the device has no shared page; word_ then stays null
  // and the destructor does nothing. Returns -1 only when the wait runs out.
  int Take(ccp_device *d) {
    uint8_t *pg = SharedPage(d);
    if (pg == nullptr) return 0;
    if (d->vm_gid == 0) {
      const int64_t v = ccp_queue_get_gid(d);
      d->vm_gid = static_cast<int32_t>(v);
    }
    int32_t val = d->vm_gid != 0 ? d->vm_gid : 4;  // never the free value
    word_ = reinterpret_cast<int32_t *>(pg + CCP_PG_GUEST_LOCK);
    struct timespec t0, t;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    for (;;) {
      // Must be reset on each try: a failed exchange stores the holder's value in exp, and
      // comparing against that next time would take the lock from its holder. The same value is
      // what the time-out message prints.
      int32_t exp = 0;
      if (__atomic_compare_exchange_n(word_, &exp, val, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) return 0;
      __builtin_ia32_pause();
      clock_gettime(CLOCK_MONOTONIC, &t);
      // The nanosecond difference may be negative and still adds up: from 5.9 s to 6.1 s gives
      // 1000 - 800 = 200 ms.
      if ((t.tv_sec - t0.tv_sec) * 1000 + (t.tv_nsec - t0.tv_nsec) / 1000000 >= CCP_INIT_WAIT_MS) {
        QLX_LOG(QLX_LOG_ERR, "ccp %d: guest set-up lock held (0x%x) for %d ms, giving up\n", DevIndex(d),
                static_cast<unsigned>(exp), CCP_INIT_WAIT_MS);
        // Forget the word, or the destructor would free a lock that another process holds.
        word_ = nullptr;
        return -1;
      }
    }
  }
  ~GuestLock() {
    if (word_ != nullptr) __atomic_exchange_n(word_, 0, __ATOMIC_RELEASE);
  }

 private:
  int32_t *word_ = nullptr;
};

// Fills the shared algorithm table only while its state is 1, then moves the state to 2. The flags
// are relaxed stores published by the final release exchange, so a reader that loads state 2 with
// acquire sees them all. Example: version 0x240 has bits 6 and 9 set, giving sm2 = 1 and sm4_ctr =
// 1.
void FillAlgInfo(uint32_t version, uint32_t feature2) {
  if (qlx_shared_cfg == nullptr) return;
  ccp_crypto_alg_info *a = &qlx_shared_cfg->alg_info;
  if (__atomic_load_n(&a->state, __ATOMIC_ACQUIRE) != 1) return;
  auto bit = [&](int b) { return static_cast<int32_t>((version >> b) & 1u); };
  __atomic_store_n(&a->sm2, bit(6), __ATOMIC_RELAXED);
  __atomic_store_n(&a->sm3, bit(7), __ATOMIC_RELAXED);
  __atomic_store_n(&a->sm4, bit(8), __ATOMIC_RELAXED);
  __atomic_store_n(&a->sm4_ctr, bit(9), __ATOMIC_RELAXED);
  __atomic_store_n(&a->sm4_gcm, bit(14), __ATOMIC_RELAXED);
  // Bits 6 to 8 form one field, and any non-zero value counts: 0x80 gives 2, stored as 1.
  __atomic_store_n(&a->sm4_xts, ((feature2 >> 6) & 7u) != 0 ? 1 : 0, __ATOMIC_RELAXED);
  __atomic_store_n(&a->ecc, bit(10), __ATOMIC_RELAXED);
  __atomic_store_n(&a->aes, bit(11), __ATOMIC_RELAXED);
  __atomic_store_n(&a->sha2, bit(12), __ATOMIC_RELAXED);
  __atomic_store_n(&a->trng, bit(13), __ATOMIC_RELAXED);
  int32_t exp = 1;
  __atomic_compare_exchange_n(&a->state, &exp, 2, false, __ATOMIC_RELEASE, __ATOMIC_RELAXED);
}

// Creates the process's device table (and, outside mode 1, the common
// area). 0 or -12.
int DevsCreate() {
  auto *t = static_cast<ccp_devs_t *>(calloc(1, sizeof(ccp_devs_t)));
  if (t == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "fail to allocate the device table\n");
    return -12;
  }
  // calloc left 0 here, which is a valid descriptor that CommonAreaRelease would close.
  t->shm_fd = -1;
  if (Mode() != 1) {
    const int r = CommonAreaCreate(t);
    if (r != 0) {
      free(t);
      return r;
    }
  }
  // Published only once the common area exists, so a failure leaves ccp_devs null and a later call
  // starts afresh.
  ccp_devs = t;
  return 0;
}

// Releases what a failed set-up of |d| made, then frees it; a table that
// holds no device goes too (with its common area), so that a failed
// start-up leaves no fixed mapping behind that would block the next one.
void SetupFailed(ccp_device *d) {
  // Works at any stage of set-up: regions not yet mapped still have the zero sizes from calloc and
  // are passed over.
  if (Mode() == 1) Mode1RegionsRelease(d);
  else UserRegionRelease(d, false);
  free(d);
  if (ccp_devs != nullptr && ccp_devs->dev_count == 0) {
    CommonAreaRelease(ccp_devs, false);
    free(ccp_devs);
    ccp_devs = nullptr;
    dev_num_counter = 0;
  }
}

}  // namespace

}  // namespace qlx_ccp_setup

using namespace qlx_ccp_setup;

// Returns 0, -1, or -12 when the device table cannot be created. The table slot and inst->ccp_dev
// are written last, so a failed call leaves no pointer to the freed record in either.
extern "C" int ccp_setup_device(void *instance) {
  auto *inst = static_cast<qlx_driver_instance *>(instance);
  if (inst == nullptr || inst->magic != QLX_DRIVER_INSTANCE_MAGIC || inst->pci == nullptr) return -1;
  qlx_pci_device *pci = inst->pci;
  if (pci->mdev == 1 && (pci->dev_idx < 0 || pci->dev_idx >= CCP_MAX_DEVS)) return -1;
  if (pci->dev_idx < 0 || pci->dev_idx >= CCP_MAX_DEVS) {
    QLX_LOG(QLX_LOG_ERR, "device index %d out of range\n", pci->dev_idx);
    return -1;
  }
  auto *d = static_cast<ccp_device *>(calloc(1, sizeof(ccp_device)));
  if (d == nullptr) return -1;
  d->pci = pci;
  d->cmd_region_fd = d->usr_region_fd = -1;
  volatile uint8_t *regs = Regs(d);
  const bool vm = qlx_plat_is_guest() != 0;

  bool full = FullProgrammingId(pci);
  // Example: version 0x46 has low six bits 6, so queue mask 0x1F (bit 5 clear) selects full
  // programming and 0x3F does not.
  if (!full && regs != nullptr && (Rd(d, CCP_REG_VERSION) & 0x3Fu) == 6 &&
      ((Rd(d, CCP_REG_QUEUE_MASK) >> 5) & 1u) == 0)
    full = true;

  // The first device fixes the mode for the process. This must precede DevsCreate and the region
  // calls, which all branch on it.
  if (Mode() == 0) set_ccp_vfio_mode_type(pci->mdev == 1 ? 3 : 2);
  // Declared at function scope so that the lock covers the rest of set-up and is released on every
  // return path.
  GuestLock guest_lock;
  if (Mode() == 1 && vm && guest_lock.Take(d) != 0) {
    free(d);
    return -1;
  }

  if (ccp_devs == nullptr) {
    const int r = DevsCreate();
    if (r != 0) {
      free(d);
      return r;
    }
  }
  if (ccp_devs->dev_count >= CCP_MAX_DEVS) {
    free(d);
    return -1;
  }
  // These two checks use the same slot choice as the registration at the end: a mediated device
  // goes to its own dev_idx, any other to the next position by count.
  if (pci->mdev != 1 && ccp_devs->devs[ccp_devs->dev_count] != nullptr) {
    QLX_LOG(QLX_LOG_ERR, "device slot %u already taken\n", ccp_devs->dev_count);
    free(d);
    return -1;
  }
  if (pci->mdev == 1 && ccp_devs->devs[pci->dev_idx] != nullptr) {
    QLX_LOG(QLX_LOG_ERR, "device slot %d already taken\n", pci->dev_idx);
    free(d);
    return -1;
  }
  d->dev_num = dev_num_counter++;

  if (vm) {
    d->hypervisor = 1;
    uint8_t *pg = SharedPage(d);
    int node = 0;
    if (qlx_plat_numa_available() >= 0 && pg != nullptr) {
      const int32_t raw = __atomic_load_n(reinterpret_cast<int32_t *>(pg + CCP_PG_NUMA_NODE), __ATOMIC_ACQUIRE);
      const int nodes = qlx_plat_numa_max_node() + 1;
      // The unsigned remainder keeps the node in range for any stored value: 5 on a two-node guest
      // gives 1, and -1 also gives 1 rather than a negative node. It is set before the regions are
      // mapped because their memory binding uses it.
      node = nodes > 0 ? static_cast<int>(static_cast<uint32_t>(raw) % static_cast<uint32_t>(nodes)) : 0;
    }
    pci->numa_node = node;
  }

  int r;
  if (Mode() == 1) {
    r = ccp_init_dma_mem_region(d);
    if (r == 0) r = ccp_init_usr_mem_region(d);
  } else {
    r = CmdRegionFromCommon(d);
    if (r == 0) r = UserRegionMap(d);
  }
  if (r != 0) {
    // Must come before SetupFailed, which may reset the counter to 0; decrementing after that
    // would leave -1.
    dev_num_counter--;  // the number is given back when the regions fail
    SetupFailed(d);
    return -1;
  }

  if (regs == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "The file resource2 is not exist, pls check.\n");
    SetupFailed(d);
    return -1;
  }
  d->version = Rd(d, CCP_REG_VERSION);
  d->actions = ccp_get_actions(d);
  if (d->actions == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "Get ccp actions failed!\n Version reg: 0x%08x.\n", d->version);
    SetupFailed(d);
    return -1;
  }
  if (vm) {
    uint32_t qm = Rd(d, CCP_REG_QUEUE_MASK);
    if (qm == 0) {
      Wr(d, CCP_REG_QUEUE_MASK, 0x1F);
      // Read back because the test below needs what the register really holds: 0x0F, for example,
      // lacks one of the five bits and turns full programming off.
      qm = Rd(d, CCP_REG_QUEUE_MASK);
    }
    if ((qm & 0x1Fu) != 0x1Fu) full = false;
  }
  const uint32_t feature2 = Rd(d, CCP_REG_FEATURE2);
  FillAlgInfo(d->version, feature2);

  int32_t *word = InitWord(d);
  if (word == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "ccp %d: no shared device page for the initialisation state\n", DevIndex(d));
    SetupFailed(d);
    return -1;
  }
  int32_t owner = 0;
  const int role = ClaimInit(d, word, &owner);
  if (role < 0 || ProgramDevice(d, role == 1, full, word, owner) != 0) {
    SetupFailed(d);
    return -1;
  }
  const bool initialiser = role == 1;

  LsbAssign(d);
  // With no queues the loop is skipped, so the division by qc is never reached, and the device is
  // registered but not counted as a queue device.
  const int qc = d->q_count;
  uint8_t *pg = SharedPage(d);
  for (int s = 0; s < qc; s++) {
    ccp_cmd_queue *q = &d->queues[s];
    q->lsb_pt_slot = ccp_lsb_alloc(q, 1);
    q->lsb_cipher_slot = ccp_lsb_alloc(q, 2);
    q->lsb_hash_slot = ccp_lsb_alloc(q, 2);
    q->lsb_spare_slot = ccp_lsb_alloc(q, 2);
    // Each queue gets two equal halves. For 2 MiB and five queues, per is 419430 and a half
    // 209715, so queue 1 starts at offset 419430 and 2 bytes stay unused at the end. Stepping by
    // twice the half keeps the address and the IOVA aligned with each other when per is odd.
    const uint64_t per = d->usr_region_size / static_cast<uint64_t>(qc);
    q->usr_half_size = per / 2;
    q->usr_va = d->usr_region_va + 2 * q->usr_half_size * static_cast<uint64_t>(s);
    q->usr_iova = d->usr_region_iova + 2 * q->usr_half_size * static_cast<uint64_t>(s);
    q->ring_mask = CCP_RING_MASK;
    if (initialiser) QWr(q, CCP_Q_INT_ENABLE, 3);
  }
  // Left to the initialiser, since a process joining later could wipe a flag that is in use. The
  // flag is indexed by hardware queue id, not by s: id 3 uses the fourth int32.
  if (initialiser && vm && pg != nullptr)
    for (int s = 0; s < qc; s++)
      __atomic_store_n(reinterpret_cast<int32_t *>(pg + CCP_PG_ASYNC_BUSY) + d->queues[s].id, 0, __ATOMIC_RELEASE);

  const uint32_t slot = pci->mdev == 1 ? static_cast<uint32_t>(pci->dev_idx) : ccp_devs->dev_count;
  ccp_devs->devs[slot] = d;
  ccp_devs->dev_count++;
  if (qc > 0) {
    ccp_devs->q_dev_count++;
    if (pci->mdev == 1) ccp_devs->mdev_q_count++;
    else ccp_devs->pci_q_count++;
  }
  QLX_LOG(QLX_LOG_DEBUG, "detect ccp %d on node %d\n", d->dev_num, pci->numa_node);
  // ccp_remove_device finds the slot by comparing this pointer with the table entries, so the two
  // must match.
  inst->ccp_dev = d;
  return 0;
}

// Reached from the layers below through their hooks (foundation/core_hooks.h).
QLX_CORE_HOOK(setup_device, ccp_setup_device)
