/* sdf_pool_internal.h - what the pool's files share: this process's pool
 * state, the lock guard and the block operations under the lock. */
#ifndef QLX_SDF_SDF_POOL_INTERNAL_H
#define QLX_SDF_SDF_POOL_INTERNAL_H

#include <stdint.h>

#include "sdf/sdf_pool.h"
#include "sdf/sdf_pool_testing.h"

namespace sdf::pool {

// This process's pool: the head, its block area and the list of blocks
// this process allocated (changed only under the pool lock).
struct ProcState {
  sdf_pool_head *head;
  uint64_t area;          // bytes of the block area
  sdf_pool_block *list;   // this process's allocated blocks
  uint32_t ids[8];        // owner ids this process has allocated under
  int nids;
};
extern ProcState g_proc;

// Head: this process's pool, NULL before attachment (acquire: pairs with
// the release store of the attachment, after which |area| is set).
inline sdf_pool_head *Head() { return __atomic_load_n(&g_proc.head, __ATOMIC_ACQUIRE); }

inline void Stop(int point) {
  void (*f)(int) = __atomic_load_n(&sdf_pool_test_stop, __ATOMIC_ACQUIRE);
  if (f != nullptr) f(point);
}

inline char *AreaBegin(const sdf_pool_head *p) {
  return reinterpret_cast<char *>(const_cast<sdf_pool_head *>(p)) + SDF_POOL_HEAD_SIZE;
}

// The free list's anchor: the head's free_list field, stored as the first
// free block's free_prev.
inline sdf_pool_block *Anchor(sdf_pool_head *p) { return reinterpret_cast<sdf_pool_block *>(&p->free_list); }

// OwnerId: this process's owner id for the pool lock and its blocks (taken
// from the process-id bitmap when the process has none); 0 when none can
// be had (logged).
uint32_t OwnerId();
bool IsMine(uint32_t owner_word);

// The pool lock for one call; ok() false after a time-out (logged, the
// lock-owner records dumped). A dead holder's change is repaired first.
class Lock {
 public:
  Lock(sdf_pool_head *p, const char *fn);
  ~Lock();
  Lock(const Lock &) = delete;
  Lock &operator=(const Lock &) = delete;
  bool ok() const { return ok_; }

 private:
  sdf_pool_head *p_;
  bool ok_ = false;
};

// Under the lock: take |b| off the free list / put it at its sorted place.
void FreeListRemove(sdf_pool_head *p, sdf_pool_block *b);
void FreeListInsert(sdf_pool_head *p, sdf_pool_block *b);
// Under the lock: frees allocated block |b| (off this process's list when
// |own|; else another process's, whose data is wiped first), merges it
// with free neighbours and lists it.
void FreeLocked(sdf_pool_head *p, sdf_pool_block *b, bool own);
// Under the lock: the block whose data is |ptr| (its header agrees with
// the area and its neighbours), or NULL with the reason logged;
// FindOwnBlock also requires an allocated block on this process's list.
sdf_pool_block *FindBlock(sdf_pool_head *p, const void *ptr, const char *fn);
sdf_pool_block *FindOwnBlock(sdf_pool_head *p, const void *ptr, const char *fn);
// Allocation with owner flags.
void *Alloc(sdf_pool_head *p, size_t length, uint32_t flags);

// Rebuilds the free list and the count from the block chain (neighbour
// links, merged free neighbours) after a holder died inside a change.
// false when the chain itself is broken (logged).
bool Rebuild(sdf_pool_head *p, uint64_t area);
// Runs the walker when checking is on; logs and counts a failure.
void Check(const sdf_pool_head *p, const char *where);

// Thread buffers at process exit and unload.
void ThreadBufsUnload();
void ThreadBufsForget();

}  // namespace sdf::pool

#endif
