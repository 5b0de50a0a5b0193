// sdf_owner.cpp - owner words: this process's, and whether one is gone.
#include "sdf/sdf_owner.h"

#include "ccp/ccp_owner_lock.h"
#include "foundation/process_id.h"
#include "sdf/sdf_pool_internal.h"

namespace {

constexpr uint32_t kLowStamp = 0xFCu;       // bits 2-7
constexpr uint32_t kHighStamp = 0xFFF80000u; // bits 19-31

uint32_t StampBits(uint64_t stamp) {
  uint32_t g = static_cast<uint32_t>(stamp) & 0x7FFFFu;
  if (g == 0) g = 1;
  return ((g & 0x3Fu) << 2) | ((g >> 6) << 19);
}

}  // namespace

uint32_t sdf_owner_word(void) {
  const uint32_t id = sdf::pool::OwnerId();
  if (id == 0) return 0;
  const uint64_t stamp = qlx_g_id_own_stamp();
  return stamp == 0 ? 0 : id | StampBits(stamp);
}

int sdf_owner_gone(uint32_t word) {
  word &= ~SDF_OWNER_USER_BITS;
  const uint32_t id = word & SDF_OWNER_ID_BITS;
  if (id == 0 || (word & ~(SDF_OWNER_ID_BITS | kLowStamp | kHighStamp)) != 0) return 0;
  if ((word & (kLowStamp | kHighStamp)) == 0) {
    ccp_owner_sweep_ids();
    return ccp_owner_gone(id);
  }
  if (word == sdf_owner_word()) return 0;
  qlx_gid_bitmap *bm = __atomic_load_n(&g_qlx_gid_bitmap, __ATOMIC_ACQUIRE);
  if (bm == nullptr) return 0;
  const int held = qlx_g_id_record_held(bm, static_cast<int>(id));
  if (held == 0) return 1;  // nobody holds the id
  if (held < 0) return 0;
  // Held: by the same take, or by a later one. A new taker locks the
  // record before it writes its stamp, so for a moment the old stamp may
  // still stand: judged alive then, told apart at a later look.
  uint64_t stamp = 0;
  if (qlx_g_id_stamp(bm, static_cast<int>(id), &stamp) != 0) return 0;
  return StampBits(stamp) != (word & (kLowStamp | kHighStamp)) ? 1 : 0;
}
