// iova.cpp - IOVA window slots.
#include "foundation/iova.h"

#include "foundation/host_share.h"
#include "foundation/log.h"
#include "foundation/process_id.h"
#include "foundation/shared_cfg.h"

extern "C" {

// Gives a process one fixed-size window of device addresses, chosen in one of two ways. With the
// user-space share active, the slot is computed from g_id and no owner word is touched, so
// iova_free has nothing to undo. Otherwise iova_alloc claims the first free owner word in the
// shared block, and iova_free zeroes it again.
uint64_t iova_offset = ~0ull;
uint64_t iova_size = 0;

static uint64_t slot_base(uint64_t slot) { return QLX_IOVA_WINDOW_BASE + slot * QLX_IOVA_WINDOW_SIZE; }

int qlx_user_iova_slot_alloc(void) {
  if (!qlx_user_share_active()) {
    QLX_LOG(QLX_LOG_ERR, "qlx_user_iova_slot_alloc called but not in user-space mode\n");
    return -1;
  }
  if (g_id <= 0 || qlx_user_gid_is_valid(static_cast<unsigned>(g_id)) == 0) {
    if (g_qlx_gid_bitmap == nullptr && qlx_gid_bitmap_alloc() == nullptr) {
      QLX_LOG(QLX_LOG_ERR, "Failed to allocate qlx_gid_bitmap\n");
      return -12;
    }
    // Our own id whose bit a walk cleared: our record lock and the queue
    // words still name it, so it is taken back rather than replaced.
    if (g_id > 0 && qlx_g_id_keep_own(g_qlx_gid_bitmap, g_id) == 0)
      return static_cast<int>((static_cast<unsigned>(g_id) / 256u) % QLX_IOVA_SLOTS);
    int r = qlx_g_ids_alloc(g_qlx_gid_bitmap, &g_id);
    if (r != 0) {
      QLX_LOG(QLX_LOG_ERR, "Failed to allocate g_id from bitmap, ret=%d\n", r);
      return -12;
    }
  }
  // Ids 512 to 767 all give slot 2, and 262144 wraps round to slot 0.
  return static_cast<int>((static_cast<unsigned>(g_id) / 256u) % QLX_IOVA_SLOTS);
}

void qlx_user_iova_slot_free(void) {}

uint64_t iova_alloc(uint64_t len) {
  qlx_shared_cfg_t *cfg = qlx_shared_cfg;
  // The length is only checked, since a caller gets a whole window however little it asks for.
  if (cfg == nullptr || len > QLX_IOVA_WINDOW_SIZE) return ~0ull;
  if (qlx_user_share_active()) {
    int slot = qlx_user_iova_slot_alloc();
    if (slot < 0) {
      QLX_LOG(QLX_LOG_ERR, "Failed to allocate user-space iova slot\n");
      return ~0ull;
    }
    return slot_base(static_cast<uint64_t>(slot));
  }
  for (int s = 0; s < QLX_IOVA_SLOTS; ++s) {
    // Reset for every slot, because a failed exchange overwrites it with the current owner's id.
    int expected = 0;
    // acq_rel: the slot's previous owner released it with an exchange.
    if (__atomic_compare_exchange_n(&cfg->iova_owner[s], &expected, g_id, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_RELAXED))
      return slot_base(static_cast<uint64_t>(s));
  }
  return ~0ull;
}

void iova_free(uint64_t addr) {
  qlx_shared_cfg_t *cfg = qlx_shared_cfg;
  if (addr < QLX_IOVA_WINDOW_BASE || cfg == nullptr || qlx_user_share_active()) return;
  // Rounds down, so an address inside a window finds its slot: 0x7fffffff gives 1.
  uint64_t slot = (addr - QLX_IOVA_WINDOW_BASE) / QLX_IOVA_WINDOW_SIZE;
  if (slot < QLX_IOVA_SLOTS) __atomic_exchange_n(&cfg->iova_owner[slot], 0, __ATOMIC_ACQ_REL);
}

}  // extern "C"

extern "C" int qlx_iova_user_region_fits(uint32_t dev, uint64_t len) {
  // Widened before adding, so index 0xffffffff does not wrap to 0.
  uint64_t n = static_cast<uint64_t>(dev) + 1;
  // Dividing first keeps the product below from overflowing; with len 0x8000000 the limit is n =
  // 4, so dev 3 fits and dev 4 does not.
  if (len != 0 && n > QLX_IOVA_BURST_OFFSET / len) return 0;
  return n * len <= QLX_IOVA_BURST_OFFSET ? 1 : 0;
}
