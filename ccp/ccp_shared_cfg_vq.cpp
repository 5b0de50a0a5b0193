// ccp_shared_cfg_vq.cpp - the one-time initialisation of the queue, CPU and
// DMA-slot areas of the shared configuration block (the queue pool's start
// runs it once its queues exist).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "ccp/ccp_dev.h"
#include "ccp/ccp_doorbell.h"
#include "ccp/ccp_queue_pool.h"
#include "foundation/global_share.h"
#include "foundation/host_share.h"
#include "foundation/log.h"
#include "foundation/shared_cfg_layout.h"
#include "platform/topology.h"

extern "C" int qlx_share_fd;
extern "C" uint32_t vq_dma_mem_size[QLX_MAX_VQ];
extern "C" uint32_t vq_dma_mem_slot_size[QLX_MAX_VQ];
extern "C" uint32_t vq_dma_mem_min_slot_size;
extern "C" void qlx_init_alg_info(void);

namespace {

struct VqFields {
  uint32_t dev, hwq, half_len;
  uint64_t ring_iova;
};

// vq_fields: the record of virtual queue |vq|, when the queue pool has one.
ccp_cmd_queue *vq_fields(int vq, VqFields *f) {
  ccp_cmd_queue *q = ccp_vq_queue(vq);
  if (q == nullptr || q->ccp == nullptr) return nullptr;
  // The device index (shared page and saved ring index), as the queue
  // layer computes it.
  const int dev = ccp_queue_dev_index(q);
  if (static_cast<uint32_t>(dev) >= QLX_MAX_DEVS || q->id >= QLX_HW_QUEUES) return nullptr;
  f->dev = static_cast<uint32_t>(dev);
  f->hwq = static_cast<uint32_t>(q->id);
  f->ring_iova = q->ring_iova;
  f->half_len = static_cast<uint32_t>(q->usr_half_size);
  return q;
}

int reset_queue_areas(qlx_shared_cfg_t *cfg) {
  for (int v = 0; v < QLX_MAX_VQ; ++v) {
    VqFields f;
    if (vq_fields(v, &f) == nullptr) continue;
    uint32_t tail = static_cast<uint32_t>(f.ring_iova);
    (void)ccp_get_vq_tail(v, &tail);
    uint32_t idx = (tail - static_cast<uint32_t>(f.ring_iova)) >> 5;
    __atomic_store_n(&cfg->queue_ring_idx[f.dev * QLX_HW_QUEUES + f.hwq], static_cast<uint64_t>(idx),
                     __ATOMIC_RELAXED);
    __atomic_store_n(&cfg->vq_submit_count[v], 0ull, __ATOMIC_RELAXED);
    if (void *pg = qlx_shr_pg_cfg[f.dev]) {
      int32_t *busy = reinterpret_cast<int32_t *>(static_cast<char *>(pg) + QLX_PG_QUEUE_ASYNC_BUSY) + f.hwq;
      __atomic_store_n(busy, 0, __ATOMIC_RELAXED);
    }
  }
  const int online = qlx_plat_online_cpus();  // reads sysfs: once, not per entry
  for (int i = 0; i < QLX_MAX_CPUS; ++i)
    __atomic_store_n(&cfg->cpu_load[i], i < online ? 0 : -1, __ATOMIC_RELAXED);
  __atomic_store_n(&cfg->processor_load_lock, 0, __ATOMIC_RELAXED);  // owner word: free
  return 0;
}

void compute_slot_sizes() {
  for (int v = 0; v < QLX_MAX_VQ; ++v) {
    VqFields f;
    if (vq_fields(v, &f) == nullptr) continue;
    vq_dma_mem_size[v] = f.half_len & ~0xFu;
    vq_dma_mem_slot_size[v] = f.half_len >> 4;
    if (vq_dma_mem_min_slot_size == 0 || vq_dma_mem_min_slot_size > vq_dma_mem_slot_size[v])
      vq_dma_mem_min_slot_size = vq_dma_mem_slot_size[v];
  }
}

}  // namespace

extern "C" int qlx_init_cfg_vq_share(void) {
  qlx_shared_cfg_t *cfg = qlx_shared_cfg_block();
  if (cfg == nullptr || qlx_share_fd < 0) {
    QLX_LOG(QLX_LOG_ERR, "errno %d ret %d\n", EBADF, -1);
    return -1;
  }
  // Write lock without waiting: nobody else holds the share descriptor's
  // file. It is later converted in place into the read lock kept for life.
  int r = qlx_ofd_lock(qlx_share_fd, F_WRLCK, 0);
  if (r != 0 && errno != EAGAIN) {
    QLX_LOG(QLX_LOG_ERR, "errno %d ret %d\n", errno, r);
    return -1;
  }
  if (r == 0) {
    if (reset_queue_areas(cfg) != 0) return -1;
    compute_slot_sizes();
    for (int v = 0; v < QLX_MAX_VQ; ++v) {
      for (int c = 0; c < QLX_VQ_DMA_SLOTS; ++c) {
        __atomic_store_n(&cfg->vq_chunk_pos[v][c], -1, __ATOMIC_RELAXED);
        __atomic_store_n(&cfg->dma_mem_state[v][c], 0, __ATOMIC_RELAXED);
      }
    }
    qlx_init_alg_info();
  } else {
    compute_slot_sizes();
  }
  for (int tries = 0; tries <= 100; ++tries) {
    if (qlx_ofd_lock(qlx_share_fd, F_RDLCK, 0) == 0) return 0;
    if (errno != EAGAIN) break;
    struct timespec ts = {0, 10 * 1000 * 1000};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
  }
  int err = errno;
  QLX_LOG(QLX_LOG_ERR, "lock shared lock error %d\n", err);
  return err;
}
