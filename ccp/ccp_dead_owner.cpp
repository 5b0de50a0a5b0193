// Dead-owner sweeps: lock words whose holder process is gone become "free,
// re-program before use" (1). The dead holder may have rung the doorbell
// after it wrote descriptors it never recorded in the saved ring index, so
// the device's head can lie past that index: the next holder must reset the
// ring (head = tail = ring start) rather than continue it.
// Only owner ids drawn from the process-id bitmap can be judged; in
// DMA-mapping mode 1 (time-derived or device-given ids) nothing changes.
#include "ccp/ccp_owner_lock.h"
#include "ccp/ccp_queue_pool.h"
#include "foundation/core_hooks.h"
#include "foundation/log.h"
#include "foundation/process_id.h"
#include "foundation/shared_cfg.h"
#include "qlx_ccp.h"

namespace {

bool BitmapUsable(const char *what) {
  const int mode = get_ccp_vfio_mode_type != nullptr ? get_ccp_vfio_mode_type() : 0;
  if (g_qlx_gid_bitmap == nullptr || g_qlx_gid_bitmap->map == nullptr || mode == 1) {
    QLX_LOG(QLX_LOG_DEBUG, "g_qlx_gid_bitmap not available for %s\n", what);
    return false;
  }
  return true;
}

// The queue table is built and at least one of its lock words is mapped.
bool QueueWordsReadable() {
  const int span = ccp_qnums();
  for (int vq = 0; vq < span && vq < CCP_MAX_VQ; vq++) {
    ccp_cmd_queue *q = ccp_vq_queue(vq);
    if (q != nullptr && ccp_queue_lock_word(q) != nullptr) return true;
  }
  return false;
}

template <typename Fn>
void ForEachWord(Fn fn) {
  const int span = ccp_qnums();
  for (int vq = 0; vq < span && vq < CCP_MAX_VQ; vq++) {
    ccp_cmd_queue *q = ccp_vq_queue(vq);
    if (q == nullptr) continue;
    int32_t *w = ccp_queue_lock_word(q);
    if (w == nullptr) continue;
    const int32_t seen = __atomic_load_n(w, __ATOMIC_ACQUIRE);
    if (static_cast<uint32_t>(seen) <= 1u) continue;
    fn(q, w, seen);
  }
}

}  // namespace

extern "C" {

int ccp_owner_bit_pos(uint32_t o) {
  o &= ~1u;
  // id << 8 for ids 1..1024 (this library's form; includes 0x40000 = id 1024)
  if ((o & 0xFFu) == 0 && o >= 0x100u && o <= 0x40000u) return static_cast<int>((o >> 8) - 1);
  // id << 18 for ids 2.. (id 1 would be 0x40000, read as id 1024 above)
  if ((o & 0x3FFFFu) == 0 && (o >> 18) >= 2u && (o >> 18) + 1023u <= 2047u)
    return static_cast<int>((o >> 18) + 1023u);
  return -1;
}

int ccp_cleanup_gid_queue_states(int gid) {
  // Mode 1 owner ids are not drawn from the bitmap: no word names |gid|.
  const int mode = get_ccp_vfio_mode_type != nullptr ? get_ccp_vfio_mode_type() : 0;
  if (mode == 1 || static_cast<uint32_t>(gid) <= 1u) return 0;
  if (!QueueWordsReadable()) {
    // The queue words exist (this process is attached or starting up) but
    // its table is not built yet: the caller must keep the id taken.
    if (__atomic_load_n(&qlx_shared_cfg, __ATOMIC_ACQUIRE) != nullptr ||
        __atomic_load_n(&qlx_ccp_state, __ATOMIC_ACQUIRE) != 0) {
      QLX_LOG(QLX_LOG_DEBUG, "queue words not readable yet, gid=0x%x left to a later sweep\n",
              static_cast<unsigned>(gid));
      return -1;
    }
    return 0;  // the co-processor side is not in use here: no queue words
  }
  ForEachWord([gid](ccp_cmd_queue *q, int32_t *w, int32_t seen) {
    if ((seen & ~1) != gid) return;
    int32_t exp = seen;
    if (__atomic_compare_exchange_n(w, &exp, 1, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED))
      QLX_LOG(QLX_LOG_INFO, "Cleaned up queue state for gid=0x%x: mdev id %d, vq id %ld\n",
              static_cast<unsigned>(seen & ~1), ccp_queue_dev_index(q), static_cast<long>(q->id));
  });
  return 0;
}

void ccp_cleanup_invalid_queue_states(void) {
  if (!BitmapUsable("queue state cleanup")) return;
  ForEachWord([](ccp_cmd_queue *q, int32_t *w, int32_t seen) {
    const uint32_t o = static_cast<uint32_t>(seen) & ~1u;
    // A value of no owner id's form names no process: as dead as a clear bit.
    if (!ccp_owner_gone(o)) return;
    const int pos = ccp_owner_bit_pos(o);
    int32_t exp = seen;
    if (__atomic_compare_exchange_n(w, &exp, 1, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED))
      QLX_LOG(QLX_LOG_INFO,
              "Cleaned up invalid queue state: mdev id %d, vq id %ld, old_gid=0x%x, bit_pos %u\n",
              ccp_queue_dev_index(q), static_cast<long>(q->id), o, static_cast<unsigned>(pos));
  });
}

}  // extern "C"

// Reached from the layers below through their hooks (foundation/core_hooks.h).
QLX_CORE_HOOK(cleanup_gid_queue_states, ccp_cleanup_gid_queue_states)
