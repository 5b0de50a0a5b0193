// sdf_pool_check.cpp - the pool's invariant walker and the repair after a
// holder died inside a change.
#include "foundation/log.h"
#include "sdf/sdf_pool_internal.h"

// Walks the pool's block chain by block sizes, either to repair the pool or to judge it. Rebuild
// relies on size and in_use alone and derives the neighbour links, the free list and the count
// from them; sdf_pool_validate compares these with the chain, changes nothing and returns the
// first mismatch as text. Both step with Next, which keeps each header inside the area. Check runs
// the validator while checking is on, and only logs and counts a failure. None of them takes the
// pool lock, so the caller must keep the pool still.
void (*sdf_pool_test_stop)(int point) = nullptr;

namespace sdf::pool {

namespace {

#ifdef NDEBUG
int g_checking = 0;
#else
int g_checking = 1;
#endif
uint64_t g_failures = 0;

using Blk = sdf_pool_block;

// The block after |b| by its size, or NULL at the area's end; |bad| set
// when the size leaves no room for a header or overruns the area.
const Blk *Next(const Blk *b, const char *end, bool *bad) {
  const char *c = reinterpret_cast<const char *>(b);
  // The size is compared with the bytes left, not added to the address first, so a huge corrupt
  // value cannot wrap round and pass.
  if (b->size < SDF_POOL_BLOCK_HEADER || b->size % 8 != 0 || b->size > static_cast<uint64_t>(end - c)) {
    *bad = true;
    return nullptr;
  }
  const char *n = c + b->size;
  if (n == end) return nullptr;
  // A size that leaves, say, 40 bytes before the end is refused: a 72-byte header read there would
  // run past the area.
  if (static_cast<uint64_t>(end - n) < SDF_POOL_BLOCK_HEADER) {
    *bad = true;
    return nullptr;
  }
  return reinterpret_cast<const Blk *>(n);
}

// The order FreeListInsert keeps. It is strict, so a block never comes before itself and a
// repeated entry shows up as out of order.
bool Before(const Blk *a, const Blk *b) { return a->size < b->size || (a->size == b->size && a < b); }

}  // namespace

// Runs under the pool lock while the op word still names the dead holder. On false the lock is
// given back with that word unchanged, so the next holder tries the repair again. The per-process
// lists are not touched.
bool Rebuild(sdf_pool_head *p, uint64_t area) {
  char *begin = AreaBegin(p);
  const char *end = begin + area;
  p->free_list = nullptr;
  uint64_t used = 0;
  Blk *prev = nullptr;
  Blk *b = reinterpret_cast<Blk *>(begin);
  for (;;) {
    bool bad = false;
    Blk *next = const_cast<Blk *>(Next(b, end, &bad));
    if (bad) {
      QLX_LOG(QLX_LOG_ERR, "pool block chain broken at offset %lld: the pool cannot be repaired\n",
              static_cast<long long>(reinterpret_cast<char *>(b) - begin));
      return false;
    }
    b->owner = p;
    b->lower = prev;
    b->higher = next;
    // Any value but 1 counts as free.
    if (b->in_use != 1) {
      b->in_use = 0;
      b->owner_id = 0;
      // A free block swallows the free blocks above it.
      while (next != nullptr && next->in_use != 1) {
        // Sizes 200 and 104 become 304, and the next block is then looked up from |b| again. The
        // swallowed header is now plain data inside |b|.
        b->size += next->size;
        next = const_cast<Blk *>(Next(b, end, &bad));
        if (bad) return false;
        b->higher = next;
      }
      // Inserted only once the merging is done: the list is sorted by size, so a later growth
      // would leave the block in the wrong place.
      FreeListInsert(p, b);
    } else {
      ++used;
      b->free_next = nullptr;
      b->free_prev = nullptr;
    }
    if (next == nullptr) break;
    prev = b;
    b = next;
  }
  p->blocks_in_use = used;
  return true;
}

}  // namespace sdf::pool

using namespace sdf::pool;

const char *sdf_pool_validate(const sdf_pool_head *p, uint64_t area) {
  if (p == nullptr) return "no pool";
  const char *begin = AreaBegin(p);
  const char *end = begin + area;
  uint64_t used = 0, free_blocks = 0;
  const Blk *prev = nullptr;
  for (const Blk *b = reinterpret_cast<const Blk *>(begin); b != nullptr;) {
    bool bad = false;
    const Blk *next = Next(b, end, &bad);
    if (bad) return "a block size breaks the tiling";
    if (b->owner != p) return "a block names another pool";
    if (b->lower != prev) return "a lower link is wrong";
    if (b->higher != next) return "a higher link is wrong";
    if (b->in_use == 1) {
      ++used;
      if (b->free_next != nullptr || b->free_prev != nullptr) return "an allocated block has free links";
    } else if (b->in_use == 0) {
      ++free_blocks;
      if (prev != nullptr && prev->in_use == 0) return "two free blocks are neighbours";
      if (b->owner_id != 0) return "a free block has an owner";
    } else {
      return "a block is neither free nor allocated";
    }
    prev = b;
    b = next;
  }
  if (used != p->blocks_in_use) return "blocks_in_use disagrees with the chain";
  // The free list: free blocks in strictly increasing (size, address)
  // order, so none twice; as many as the chain has; back links right.
  uint64_t listed = 0;
  const Blk *last = nullptr;
  // The address of the free_list field stands in for a block before the first one; it is only
  // compared, not read through.
  const Blk *anchor = reinterpret_cast<const Blk *>(&p->free_list);
  for (const Blk *f = p->free_list; f != nullptr; f = f->free_next) {
    const char *fc = reinterpret_cast<const char *>(f);
    // Checked before |f| is read, since a corrupt link may point anywhere.
    if (fc < begin || fc > end - SDF_POOL_BLOCK_HEADER || reinterpret_cast<uintptr_t>(fc) % 8 != 0)
      return "the free list leaves the area";
    // The chain's count bounds the walk, so a looped list cannot hold it for ever.
    if (++listed > free_blocks) return "the free list holds more entries than free blocks";
    if (f->in_use != 0 || f->owner != p) return "the free list holds a block that is not free";
    if (f->free_prev != (last == nullptr ? anchor : last)) return "a free_prev link is wrong";
    if (last != nullptr && !Before(last, f)) return "the free list is out of order";
    last = f;
  }
  if (listed != free_blocks) return "a free block is missing from the free list";
  return nullptr;
}

namespace sdf::pool {

void Check(const sdf_pool_head *p, const char *where) {
  if (__atomic_load_n(&g_checking, __ATOMIC_RELAXED) == 0) return;
  const char *why = sdf_pool_validate(p, g_proc.area);
  if (why == nullptr) return;
  __atomic_add_fetch(&g_failures, 1, __ATOMIC_RELAXED);
  QLX_LOG(QLX_LOG_ERR, "pool invariant broken (%s): %s\n", where, why);
}

}  // namespace sdf::pool

void sdf_pool_set_checking(int on) { __atomic_store_n(&g_checking, on != 0 ? 1 : 0, __ATOMIC_RELAXED); }

uint64_t sdf_pool_check_failures(void) { return __atomic_load_n(&g_failures, __ATOMIC_RELAXED); }

uint64_t sdf_pool_area_size(void) { return Head() != nullptr ? g_proc.area : 0; }
