// sdf_pool_heap.cpp - the pool's heap: the lock with dead-holder take-over,
// best-fit allocation with splits, frees with merges, retirement, owners.
#include <openssl/crypto.h>

#include <mutex>

#include "ccp/ccp_owner_lock.h"
#include "ccp/ccp_queue_pool.h"
#include "foundation/lock_owner.h"
#include "foundation/log.h"
#include "foundation/process_id.h"
#include "psp/psp_state.h"
#include "sdf/sdf_owner.h"
#include "sdf/sdf_pool_internal.h"
#include "sdf/sdf_settings.h"

namespace sdf::pool {

ProcState g_proc = {};

namespace {

constexpr const char *kLockName = "sdf_mem_pool lock";

uint64_t RoundUp8(uint64_t n) { return (n + 7) & ~uint64_t{7}; }

// |q| may be the data pointer of a block (even of an empty one at the end).
bool DataInPool(const sdf_pool_head *p, const void *q) {
  const char *b = AreaBegin(p);
  const char *c = static_cast<const char *>(q);
  return c >= b + SDF_POOL_BLOCK_HEADER && c <= b + g_proc.area;
}

// |len| bytes at |q| lie in the area, 8-byte aligned.
bool InAreaSpan(const sdf_pool_head *p, uint64_t area, const void *q, uint64_t len) {
  const char *b = AreaBegin(p);
  const char *c = static_cast<const char *>(q);
  return c >= b && reinterpret_cast<uintptr_t>(c) % 8 == 0 && static_cast<uint64_t>(b + area - c) >= len;
}

// Clears the data of block |b|, never past the area (its size is a
// shared word).
void WipeData(const sdf_pool_head *p, sdf_pool_block *b) {
  char *data = reinterpret_cast<char *>(b) + SDF_POOL_BLOCK_HEADER;
  const char *end = AreaBegin(p) + g_proc.area;
  if (b->size < SDF_POOL_BLOCK_HEADER || data > end ||
      b->size - SDF_POOL_BLOCK_HEADER > static_cast<uint64_t>(end - data)) {
    QLX_LOG(QLX_LOG_ERR, "pool block at %p has a size beyond the pool: not wiped\n", static_cast<void *>(b));
    return;
  }
  OPENSSL_cleanse(data, b->size - SDF_POOL_BLOCK_HEADER);
}

void RememberId(uint32_t id) {
  for (int i = 0; i < g_proc.nids; ++i)
    if (g_proc.ids[i] == id) return;
  if (g_proc.nids < static_cast<int>(sizeof g_proc.ids / sizeof g_proc.ids[0])) g_proc.ids[g_proc.nids++] = id;
}

}  // namespace

uint32_t OwnerId() {
  int32_t id = __atomic_load_n(&g_id, __ATOMIC_RELAXED);
  if (id != 0 && (static_cast<uint32_t>(id) & 3u) == 0) return static_cast<uint32_t>(id);  // as ccp_owner_id_valid
  static std::mutex mu;
  std::lock_guard<std::mutex> guard(mu);
  id = __atomic_load_n(&g_id, __ATOMIC_RELAXED);
  if (ccp_owner_id_valid(id)) return static_cast<uint32_t>(id);
  if (__atomic_load_n(&g_qlx_gid_bitmap, __ATOMIC_ACQUIRE) == nullptr && qlx_gid_bitmap_alloc() == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "no process-id bitmap for the pool's owner id\n");
    return 0;
  }
  int got = -1;
  if (qlx_g_ids_alloc(g_qlx_gid_bitmap, &got) != 0 || !ccp_owner_id_valid(got)) {
    QLX_LOG(QLX_LOG_ERR, "no owner id for the pool\n");
    return 0;
  }
  __atomic_store_n(&g_id, got, __ATOMIC_RELAXED);
  return static_cast<uint32_t>(got);
}

bool IsMine(uint32_t owner_word) {
  const uint32_t id = owner_word & ~SDF_BLOCK_FLAGS;
  for (int i = 0; i < g_proc.nids; ++i)
    if (g_proc.ids[i] == id) return id != 0;
  return false;
}

Lock::Lock(sdf_pool_head *p, const char *fn) : p_(p) {
  const uint32_t me = OwnerId();
  if (me == 0) return;
  int32_t dead = 0;
  // Uncontended: one compare-and-swap (acquire); otherwise the bounded
  // wait with its judgement of the holder.
  int32_t free_word = 0;
  if (!__atomic_compare_exchange_n(&p->lock, &free_word, static_cast<int32_t>(me), false, __ATOMIC_ACQUIRE,
                                   __ATOMIC_RELAXED)) {
    const uint64_t bound_ns = sdf_timeout_ms() * 1000000ull;
    const int r = ccp_owner_lock_take_over(&p->lock, kLockName, bound_ns, &dead);
    if (r != 0) {
      if (r == -110) dump_qlx_lock_record();
      QLX_LOG(QLX_LOG_ERR, "lock timeout\n");
      return;
    }
  }
  if (dead != 0) dump_qlx_lock_record();  // still names the dead holder
  (void)qlx_set_lock_record(QLX_LOCK_SDF_POOL, p, sdf_trace_fname, fn);
  const int32_t was = __atomic_load_n(&p->op, __ATOMIC_RELAXED);
  if (was != 0) {
    // A holder died inside a change: the block chain is whole, the lists
    // and the count may not be.
    QLX_LOG(QLX_LOG_WARNING, "pool left mid-change by dead owner 0x%x: rebuilding its free list\n",
            static_cast<unsigned>(was));
    if (!Rebuild(p, g_proc.area)) {
      ccp_owner_lock_give(&p->lock, kLockName);
      return;
    }
  }
  Check(p, fn);
  __atomic_store_n(&p->op, static_cast<int32_t>(me), __ATOMIC_RELAXED);
  ok_ = true;
}

Lock::~Lock() {
  if (!ok_) return;
  Check(p_, "release");
  __atomic_store_n(&p_->op, 0, __ATOMIC_RELAXED);
  // Release: the next holder sees every change made under the lock.
  __atomic_store_n(&p_->lock, 0, __ATOMIC_RELEASE);
}

void FreeListRemove(sdf_pool_head *p, sdf_pool_block *b) {
  if (b->free_prev == Anchor(p))
    p->free_list = b->free_next;
  else if (b->free_prev != nullptr)
    b->free_prev->free_next = b->free_next;
  if (b->free_next != nullptr) b->free_next->free_prev = b->free_prev;
  b->free_next = nullptr;
  b->free_prev = nullptr;
}

void FreeListInsert(sdf_pool_head *p, sdf_pool_block *b) {
  sdf_pool_block *prev = Anchor(p);
  sdf_pool_block *cur = p->free_list;
  while (cur != nullptr && (cur->size < b->size || (cur->size == b->size && cur < b))) {
    prev = cur;
    cur = cur->free_next;
  }
  b->free_next = cur;
  b->free_prev = prev;
  if (cur != nullptr) cur->free_prev = b;
  if (prev == Anchor(p))
    p->free_list = b;
  else
    prev->free_next = b;
}

void FreeLocked(sdf_pool_head *p, sdf_pool_block *b, bool own) {
  if (own && b->proc_pprev != nullptr) {
    *b->proc_pprev = b->proc_next;
    if (b->proc_next != nullptr) b->proc_next->proc_pprev = b->proc_pprev;
  }
  b->proc_next = nullptr;
  b->proc_pprev = nullptr;
  // A block freed by another process than its owner (a dead owner's) may
  // still hold the owner's data, which no caller wiped: cleared while it
  // is still allocated, so that a holder killed here leaves it allocated
  // (and reclaimed again) rather than free with data in it.
  if (!own) WipeData(p, b);
  if (p->blocks_in_use > 0) --p->blocks_in_use;
  b->owner_id = 0;
  b->in_use = 0;  // from here on a free block, whatever follows
  Stop(SDF_POOL_STOP_FREE_MARKED);
  sdf_pool_block *h = b->higher;
  if (h != nullptr && h->in_use == 0) {
    FreeListRemove(p, h);
    b->size += h->size;  // commits the merge: |h| is inside |b| now
    b->higher = h->higher;
    if (b->higher != nullptr) b->higher->lower = b;
  }
  sdf_pool_block *l = b->lower;
  if (l != nullptr && l->in_use == 0) {
    FreeListRemove(p, l);
    l->size += b->size;
    l->higher = b->higher;
    if (l->higher != nullptr) l->higher->lower = l;
    b = l;
  }
  Stop(SDF_POOL_STOP_FREE_MERGED);
  FreeListInsert(p, b);
}

sdf_pool_block *FindBlock(sdf_pool_head *p, const void *ptr, const char *fn) {
  const uint64_t area = g_proc.area;
  const char *c = static_cast<const char *>(ptr);
  const char *begin = AreaBegin(p);
  const char *end = begin + area;
  if (c < begin + SDF_POOL_BLOCK_HEADER || c > end) {
    QLX_LOG(QLX_LOG_ERR, "%s: %p is outside the pool\n", fn, ptr);
    return nullptr;
  }
  auto *b = reinterpret_cast<sdf_pool_block *>(const_cast<char *>(c) - SDF_POOL_BLOCK_HEADER);
  const char *bc = reinterpret_cast<const char *>(b);
  // A block start: its header agrees with the area and with both
  // neighbours, whose headers are read only when they lie in the area.
  const bool sized = b->owner == p && b->size >= SDF_POOL_BLOCK_HEADER && b->size % 8 == 0 &&
                     b->size <= static_cast<uint64_t>(end - bc);
  if (!sized) {
    QLX_LOG(QLX_LOG_ERR, "%s: %p is not the start of a pool block\n", fn, ptr);
    return nullptr;
  }
  const char *lc = reinterpret_cast<const char *>(b->lower);
  const bool below = b->lower == nullptr ? bc == begin
                                         : InAreaSpan(p, area, lc, SDF_POOL_BLOCK_HEADER) && lc < bc &&
                                               b->lower->higher == b && lc + b->lower->size == bc;
  const char *hc = reinterpret_cast<const char *>(b->higher);
  const bool above = b->higher == nullptr ? bc + b->size == end
                                          : hc == bc + b->size && InAreaSpan(p, area, hc, SDF_POOL_BLOCK_HEADER) &&
                                                b->higher->lower == b;
  if (!below || !above) {
    QLX_LOG(QLX_LOG_ERR, "%s: %p is not the start of a pool block\n", fn, ptr);
    return nullptr;
  }
  return b;
}

sdf_pool_block *FindOwnBlock(sdf_pool_head *p, const void *ptr, const char *fn) {
  sdf_pool_block *b = FindBlock(p, ptr, fn);
  if (b == nullptr) return nullptr;
  if (b->in_use != 1) {
    QLX_LOG(QLX_LOG_ERR, "%s: %p is a free block (freed twice?)\n", fn, ptr);
    return nullptr;
  }
  if (!IsMine(b->owner_id)) {
    QLX_LOG(QLX_LOG_ERR, "%s: %p belongs to owner 0x%x, not to this process\n", fn, ptr,
            static_cast<unsigned>(b->owner_id & ~SDF_BLOCK_FLAGS));
    return nullptr;
  }
  const char *pp = reinterpret_cast<const char *>(b->proc_pprev);
  const bool listed = b->proc_pprev != nullptr &&
                      (b->proc_pprev == &g_proc.list || InAreaSpan(p, g_proc.area, pp, sizeof(void *))) &&
                      *b->proc_pprev == b;
  if (!listed) {
    QLX_LOG(QLX_LOG_ERR, "%s: %p is not on this process's list\n", fn, ptr);
    return nullptr;
  }
  return b;
}

void *Alloc(sdf_pool_head *p, size_t length, uint32_t flags) {
  if (p == nullptr || p != Head()) {
    QLX_LOG(QLX_LOG_ERR, "sdf_mem_alloc: no such pool %p\n", static_cast<void *>(p));
    return nullptr;
  }
  const uint64_t area = g_proc.area;
  if (length > area - SDF_POOL_BLOCK_HEADER) {
    QLX_LOG(QLX_LOG_ERR, "sdf_mem_alloc: length %zu beyond the pool\n", length);
    return nullptr;
  }
  const uint64_t need = RoundUp8(length) + SDF_POOL_BLOCK_HEADER;
  // The block's owner word also names this take of the process id, so
  // that its blocks can be told from a later process's with the same id.
  const uint32_t word = sdf_owner_word();
  Lock lock(p, "sdf_mem_alloc");
  if (!lock.ok()) return nullptr;
  const uint32_t me = word != 0 ? word : static_cast<uint32_t>(__atomic_load_n(&p->op, __ATOMIC_RELAXED));
  Stop(SDF_POOL_STOP_ALLOC_LOCKED);
  sdf_pool_block *b = p->free_list;
  while (b != nullptr && b->size < need) b = b->free_next;
  if (b == nullptr) return nullptr;
  FreeListRemove(p, b);
  const uint64_t rest = b->size - need;
  if (rest >= SDF_POOL_BLOCK_HEADER) {
    // The upper |need| bytes become the new block; the lower part stays
    // free. The new header is complete before the size commits the split.
    auto *n = reinterpret_cast<sdf_pool_block *>(reinterpret_cast<char *>(b) + rest);
    *n = sdf_pool_block{};
    n->size = need;
    n->lower = b;
    n->higher = b->higher;
    n->owner = p;
    Stop(SDF_POOL_STOP_ALLOC_SPLIT);
    b->size = rest;
    if (n->higher != nullptr) n->higher->lower = n;
    b->higher = n;
    FreeListInsert(p, b);
    b = n;
  }
  b->owner_id = me | flags;
  b->in_use = 1;
  Stop(SDF_POOL_STOP_ALLOC_TAKEN);
  RememberId(me);
  b->proc_next = g_proc.list;
  if (g_proc.list != nullptr) g_proc.list->proc_pprev = &b->proc_next;
  b->proc_pprev = &g_proc.list;
  g_proc.list = b;
  ++p->blocks_in_use;
  return reinterpret_cast<char *>(b) + SDF_POOL_BLOCK_HEADER;
}

}  // namespace sdf::pool

using namespace sdf::pool;

extern "C" void *sdf_mem_alloc(void *pool, size_t length) {
  return Alloc(static_cast<sdf_pool_head *>(pool), length, 0);
}

extern "C" void sdf_mem_free(void *ptr) {
  if (ptr == nullptr) return;
  sdf_pool_head *p = Head();
  if (p == nullptr || !DataInPool(p, ptr)) {
    QLX_LOG(QLX_LOG_ERR, "sdf_mem_free: %p is outside the pool\n", ptr);
    return;
  }
  Lock lock(p, "sdf_mem_free");
  if (!lock.ok()) return;
  Stop(SDF_POOL_STOP_FREE_LOCKED);
  sdf_pool_block *b = FindOwnBlock(p, ptr, "sdf_mem_free");
  if (b != nullptr) FreeLocked(p, b, true);
}

int sdf_mem_retire(void *ptr) {
  sdf_pool_head *p = Head();
  if (ptr == nullptr || p == nullptr || !DataInPool(p, ptr)) return -1;
  Lock lock(p, "sdf_mem_retire");
  if (!lock.ok()) return -1;
  sdf_pool_block *b = FindOwnBlock(p, ptr, "sdf_mem_retire");
  if (b == nullptr) return -1;
  b->owner_id = (b->owner_id & ~SDF_BLOCK_THREAD) | SDF_BLOCK_RETIRED;
  return 0;
}

uint32_t sdf_mem_block_owner(const void *ptr) {
  sdf_pool_head *p = Head();
  if (ptr == nullptr || p == nullptr || !DataInPool(p, ptr)) return 0;
  Lock lock(p, "sdf_mem_block_owner");
  if (!lock.ok()) return 0;
  const sdf_pool_block *b = FindBlock(p, ptr, "sdf_mem_block_owner");
  return b != nullptr && b->in_use == 1 ? b->owner_id : 0;
}

// Whether block |b| belongs to owner |id|: the whole word, or the process
// id alone for a bare id (any take of it).
static bool OwnedBy(const sdf_pool_block *b, uint32_t id) {
  const uint32_t w = b->owner_id & ~SDF_BLOCK_FLAGS;
  return (id & ~SDF_OWNER_ID_BITS) == 0 ? (w & SDF_OWNER_ID_BITS) == id : w == id;
}

int sdf_mem_reclaim_owner(void *pool, uint32_t owner_id) {
  auto *p = static_cast<sdf_pool_head *>(pool);
  const uint32_t id = owner_id & ~SDF_BLOCK_FLAGS;
  if (p == nullptr || p != Head() || id == 0) return -1;
  if (!sdf_owner_gone(id)) {
    QLX_LOG(QLX_LOG_INFO, "pool blocks of owner 0x%x kept: the owner lives or cannot be judged\n", id);
    return -1;
  }
  Lock lock(p, "sdf_mem_reclaim_owner");
  if (!lock.ok()) return -1;
  if (IsMine(id)) return -1;  // an id this process held is never judged here
  int n = 0;
  sdf_pool_block *b = reinterpret_cast<sdf_pool_block *>(AreaBegin(p));
  while (b != nullptr) {
    if (b->in_use == 1 && OwnedBy(b, id)) {
      // The free may merge |b| into its lower neighbour: go on from the
      // block that holds it now.
      sdf_pool_block *lower = b->lower;
      const bool into_lower = lower != nullptr && lower->in_use == 0;
      FreeLocked(p, b, false);
      ++n;
      if (into_lower) b = lower;
    }
    b = b->higher;
  }
  if (n > 0) QLX_LOG(QLX_LOG_INFO, "%d pool blocks of dead owner 0x%x returned\n", n, id);
  return n;
}

int sdf_mem_reclaim_dead(void *pool, const uint32_t *busy, int nbusy) {
  auto *p = static_cast<sdf_pool_head *>(pool);
  if (p == nullptr || p != Head()) return -1;
  // The other owners of allocated blocks, gathered under the lock, judged
  // outside it (each judgement reads the process-id records).
  uint32_t seen[64];
  int nseen = 0;
  {
    Lock lock(p, "sdf_mem_reclaim_dead");
    if (!lock.ok()) return -1;
    for (sdf_pool_block *b = reinterpret_cast<sdf_pool_block *>(AreaBegin(p)); b != nullptr; b = b->higher) {
      const uint32_t w = b->owner_id & ~SDF_BLOCK_FLAGS;
      if (b->in_use != 1 || (w & ~SDF_OWNER_ID_BITS) == 0 || IsMine(w)) continue;
      bool known = false;
      for (int i = 0; i < nseen && !known; ++i) known = seen[i] == w;
      if (!known && nseen < 64) seen[nseen++] = w;
    }
  }
  int n = 0;
  for (int i = 0; i < nseen; ++i) {
    bool is_busy = false;
    for (int k = 0; k < nbusy && !is_busy; ++k) is_busy = (busy[k] & ~SDF_BLOCK_FLAGS) == seen[i];
    if (is_busy || !sdf_owner_gone(seen[i])) continue;
    const int r = sdf_mem_reclaim_owner(p, seen[i]);
    if (r > 0) n += r;
  }
  return n;
}
