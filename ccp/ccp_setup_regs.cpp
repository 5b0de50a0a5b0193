// Device programming at set-up: the once-per-system initialisation (elected
// through the device's initialisation state word), queue discovery and the
// per-queue ring registers. Readers (every set-up after the first) only
// read registers.
//
// A process that dies while it holds the state word (owner | 1) must not
// leave the others waiting for ever: a waiter checks every few milliseconds
// whether the owner's process id is still alive (its record lock in the
// process-id objects) and takes the word over from a dead owner. Owner ids
// that cannot be judged (DMA-mapping mode 1, device-given guest ids) are
// waited for at most CCP_INIT_WAIT_MS; then the set-up of that device fails.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "ccp/ccp_queue_pool.h"
#include "ccp/ccp_setup_internal.h"
#include "foundation/bitmap.h"
#include "foundation/driver_mode.h"
#include "foundation/host_share.h"
#include "foundation/log.h"
#include "foundation/process_id.h"
#include "foundation/shared_cfg.h"
#include "platform/cpu.h"
#include "platform/path.h"

namespace qlx_ccp_setup {

namespace {

constexpr int kHeadWriteTries = 1000;

int64_t NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// True when the id's 8-byte record in the process-id lock object is
// write-locked by some open file description (its owner lives).
int RecordLocked(unsigned id) {
  int fd = qlx_plat_shm_open(QLX_GID_LOCKS_NAME, O_RDWR | O_CLOEXEC, 0);
  if (fd < 0) return errno == ENOENT ? 0 : -1;
  struct flock fl;
  memset(&fl, 0, sizeof fl);
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(id - 1) * 8;
  fl.l_len = 8;
  int r = fcntl(fd, F_OFD_GETLK, &fl);
  close(fd);
  if (r != 0) return -1;
  return fl.l_type != F_UNLCK ? 1 : 0;
}

uint64_t LoadPasid(ccp_device *d) {
  if (d->pasid_bits != 0) return d->pasid_bits;
  const auto *bar4 = static_cast<const volatile uint8_t *>(d->pci->mem_resource[4].addr);
  if (bar4 == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "The file resource4 is not exist, pls check.\n");
    return 0;
  }
  // The first 64-bit word, read as two register words through the seam.
  const uint64_t lo = reg_read32(bar4), hi = reg_read32(bar4 + 4);
  d->pasid_bits = (lo | (hi << 32)) << 40;
  return d->pasid_bits;
}

uint64_t OwnerStamp(ccp_device *d) {
  if (d->hypervisor) {
    if (d->pasid_bits == 0 && d->pci->mem_resource[4].addr != nullptr) (void)LoadPasid(d);
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return (d->pasid_bits << 12) | ((static_cast<uint64_t>(tv.tv_sec) << 20) & 0xFFFFFFFF00000ull) |
           static_cast<uint64_t>(tv.tv_usec);
  }
  return qlx_shared_cfg != nullptr ? __atomic_load_n(&qlx_shared_cfg->init_stamp, __ATOMIC_ACQUIRE) : 0;
}

// Bit q of region r's five-bit group in the private-mask words.
bool RegionAllows(const uint32_t *priv, int r, uint32_t q) {
  const uint32_t word = priv[r / 6];
  return ((word >> ((r % 6) * 5 + q)) & 1u) != 0;
}

}  // namespace

int OwnerAlive(int32_t owner) {
  if (Mode() == 1) return -1;  // time-derived or device-given ids
  const int pos = ccp_owner_bit_pos(static_cast<uint32_t>(owner));
  if (pos < 0 || pos >= QLX_GID_MAX_IDS) return -1;
  if ((static_cast<uint32_t>(owner) & ~1u) == static_cast<uint32_t>(g_id)) return -1;
  qlx_gid_bitmap *bm = __atomic_load_n(&g_qlx_gid_bitmap, __ATOMIC_ACQUIRE);
  if (bm == nullptr || bm->map == nullptr) return -1;
  if (!qlx_get_bit(bm->map, pos)) return 0;  // id given back: owner gone
  const int locked = RecordLocked(static_cast<unsigned>(pos) + 1u);
  return locked < 0 ? -1 : locked;
}

int32_t *InitWord(const ccp_device *d) {
  if (Mode() == 1 && !d->hypervisor) {
    if (qlx_shared_cfg == nullptr) return nullptr;
    return &qlx_shared_cfg->dev_init_state[DevIndex(d)];
  }
  uint8_t *pg = SharedPage(d);
  return pg == nullptr ? nullptr : reinterpret_cast<int32_t *>(pg + CCP_PG_INIT_STATE);
}

int ClaimInit(ccp_device *d, int32_t *word, int32_t *owner) {
  const int32_t me = ccp_owner_id_valid(g_id) ? g_id : ccp_mode1_owner_id();
  const int32_t mine = me | 1;
  *owner = mine;
  const int64_t start = NowMs();
  int64_t next_probe = start + CCP_INIT_PROBE_MS;
  for (;;) {
    int32_t v = __atomic_load_n(word, __ATOMIC_ACQUIRE);
    if ((v & 2) != 0) return 0;
    if (v == CCP_INIT_FREE) {
      if (__atomic_compare_exchange_n(word, &v, mine, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) return 1;
      continue;
    }
    // Another process initialises (or left the word behind): pause-spin
    // for the first millisecond, then yield the CPU between reads.
    for (int i = 0; i < 64; i++) __builtin_ia32_pause();
    const int64_t now = NowMs();
    if (now - start >= 1) {
      struct timespec nap = {0, 100000};
      nanosleep(&nap, nullptr);
    }
    if (now < next_probe) continue;
    next_probe = now + CCP_INIT_PROBE_MS;
    if (__atomic_load_n(word, __ATOMIC_ACQUIRE) != v) continue;
    const int alive = (v & 1) != 0 ? OwnerAlive(v & ~1) : -1;
    if (alive == 0) {
      if (__atomic_compare_exchange_n(word, &v, mine, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        QLX_LOG(QLX_LOG_WARNING, "ccp %d: initialiser 0x%x is gone, taking the initialisation over\n",
                DevIndex(d), static_cast<unsigned>(v & ~1));
        return 1;
      }
      continue;
    }
    if (now - start >= CCP_INIT_WAIT_MS) {
      QLX_LOG(QLX_LOG_ERR, "ccp %d: initialisation state 0x%x did not change within %d ms, giving up\n",
              DevIndex(d), static_cast<unsigned>(v), CCP_INIT_WAIT_MS);
      return -1;
    }
  }
}

int ProgramDevice(ccp_device *d, bool initialiser, bool full, int32_t *word, int32_t owner) {
  const uint32_t ver = DevVersion(d);
  auto give_back = [&]() {
    if (!initialiser) return;
    int32_t exp = owner;
    __atomic_compare_exchange_n(word, &exp, CCP_INIT_FREE, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED);
  };
  if (ver != 5 && ver != 6) {
    QLX_LOG(QLX_LOG_ERR, "Something wrong about CCP Version! (version: %d)\n", static_cast<int>(ver));
    give_back();
    return -1;
  }
  if (initialiser && full) {
    Wr(d, CCP_REG_TRNG_CTL, 0x12D57);
    Wr(d, CCP_REG_CONFIG0, 3);
    for (int i = 0; i < 16; i++) Wr(d, CCP_REG_AES_MASK, Rd(d, CCP_REG_TRNG));
    Wr(d, CCP_REG_QUEUE_MASK, 0x1F);
    Wr(d, CCP_REG_PRIORITY, 0x5B6D);
    Wr(d, CCP_REG_CMD_TIMEOUT, 0);
    Wr(d, CCP_REG_LSB_PRIVATE0, 0x3FFFFFFF);
    Wr(d, CCP_REG_LSB_PRIVATE1, 0x3FF);
    Wr(d, CCP_REG_CLOCK_GATE, 0x108823);
    if (ver == 6)
      for (uint32_t i = 0; i < 4; i++) Wr(d, CCP_REG_REGION_EN0 + 4 * i, 0xFFFF);
  }
  if (initialiser) Wr(d, CCP_REG_REQID, 0);
  // Private masks: regions 0-5, 6-11 (version 6 only), then the last word.
  uint32_t priv[3] = {0, 0, 0};
  uint32_t en[4] = {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};
  priv[0] = Rd(d, CCP_REG_LSB_PRIVATE0);
  if (ver == 6) {
    priv[1] = Rd(d, CCP_REG_LSB_PRIVATE6);
    priv[2] = Rd(d, CCP_REG_LSB_PRIVATE1);
    for (uint32_t i = 0; i < 4; i++) en[i] = Rd(d, CCP_REG_REGION_EN0 + 4 * i);
  } else {
    priv[1] = Rd(d, CCP_REG_LSB_PRIVATE1);
  }
  if (initialiser) {
    Wr(d, CCP_REG_LSB_PUBLIC0, priv[0]);
    Wr(d, CCP_REG_LSB_PUBLIC1, ver == 6 ? priv[2] : priv[1]);
    if (ver == 6) Wr(d, CCP_REG_LSB_PUBLIC6, priv[1]);
  }
  const int n = ver == 6 ? 16 : 8;
  const uint32_t feature2 = Rd(d, CCP_REG_FEATURE2);
  const int key_info = (((feature2 >> 21) & 3u) == 2u || ((d->version >> 10) & 1u) != 0) ? 1 : 0;
  const uint32_t qmask = Rd(d, CCP_REG_QUEUE_MASK);
  uint8_t *pg = SharedPage(d);
  volatile uint8_t *regs = Regs(d);
  const int mode = Mode();
  d->q_count = 0;
  for (uint32_t q = 0; q < CCP_MAX_HW_QUEUES; q++) {
    if (((qmask >> q) & 1u) == 0) continue;
    const int s = d->q_count++;
    ccp_cmd_queue *cq = &d->queues[s];
    cq->ccp = d;
    cq->id = q;
    cq->reg_base = regs + 0x1000u * (q + 1u);
    cq->ring_idx = 0;
    cq->qsize = CCP_RING_BYTES;
    cq->ring_va = cq->ring_va_copy = d->cmd_region_va + static_cast<uint64_t>(s) * CCP_RING_BYTES;
    cq->ring_iova = d->cmd_region_iova + static_cast<uint64_t>(s) * CCP_RING_BYTES;
    cq->running = 0;
    cq->efd = -1;
    cq->cur_vq = -1;
    cq->vq_idx = -1;
    cq->head_reg = reinterpret_cast<volatile uint32_t *>(cq->reg_base + CCP_Q_HEAD_LO);
    if (initialiser) {
      QWr(cq, CCP_Q_CONTROL, 0);
      QWr(cq, CCP_Q_INT_ENABLE, 0);
      (void)QRd(cq, CCP_Q_INT_STAT);
      (void)QRd(cq, CCP_Q_STATUS);
      QWr(cq, CCP_Q_INT_STATUS, 7);
    }
    cq->qcontrol = (cq->qcontrol & ~0xF8u) | 0x60u;
    if (mode == 1 && d->hypervisor) cq->ring_iova |= LoadPasid(d);
    const auto lo = static_cast<uint32_t>(cq->ring_iova);
    if (initialiser) {
      QWr(cq, CCP_Q_TAIL_LO, lo);
      int tries = 0;
      for (; tries < kHeadWriteTries; tries++) {
        QWr(cq, CCP_Q_HEAD_LO, lo);
        if (QRd(cq, CCP_Q_HEAD_LO) == lo) break;
      }
      if (tries == kHeadWriteTries) {
        QLX_LOG(QLX_LOG_ERR, "ccp %d queue %u: head register does not take 0x%08x\n", DevIndex(d), q, lo);
        give_back();
        return -1;
      }
    }
    cq->tail = lo;
    cq->qcontrol |= static_cast<uint32_t>(cq->ring_iova >> 32) << 16;
    if (initialiser) QWr(cq, CCP_Q_CONTROL, cq->qcontrol | CCP_Q_CONTROL_RUN);
    cq->lsbmask = 0;
    for (int r = 1; r < n; r++) {
      const bool enabled = ((en[0] & en[1] & en[2] & en[3]) >> r) & 1u;
      if (enabled && RegionAllows(priv, r, q)) cq->lsbmask |= 1ull << r;
    }
    if (cq->lsbmask == 0) QLX_LOG(QLX_LOG_ERR, "queue doesn't have lsb regions\n");
    cq->lsb = -1;
    cq->key_info = key_info;
    cq->owner_stamp = OwnerStamp(d);
    if (initialiser && (d->hypervisor || mode == 2 || mode == 3) && pg != nullptr)
      __atomic_store_n(reinterpret_cast<uint64_t *>(pg + CCP_PG_QUEUE_STAMP) + q, cq->owner_stamp,
                       __ATOMIC_RELEASE);
  }
  if (initialiser) {
    int32_t exp = owner;
    if (!__atomic_compare_exchange_n(word, &exp, CCP_INIT_DONE, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
      QLX_LOG(QLX_LOG_ERR, "invalid ccp state %d\n", DevIndex(d));
  }
  return 0;
}

}  // namespace qlx_ccp_setup
