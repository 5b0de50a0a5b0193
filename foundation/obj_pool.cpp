// obj_pool.cpp - small-object pools and the aligned allocator.
#include "foundation/obj_pool.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>

#include "foundation/log.h"

namespace {

// Hands out 64-byte and 4096-byte objects from two preallocated regions and falls back to the heap
// for other sizes, or when a pool is absent, empty or busy. Each pool keeps its free offsets as a
// stack in the offsets array, with next as the top, and next + free_count stays equal to the
// object count. mem_pool_free tells pool objects from heap blocks by address range.
qlx_obj_pool g_pools[2];
// Objects handed out, one bit each (guarded by the pool's spin word): a
// free of an object that is not out is refused.
uint64_t g_out[2][QLX_POOL_A_COUNT / 64];
const uint32_t kObj[2] = {QLX_POOL_A_OBJ, QLX_POOL_B_OBJ};
const int kCount[2] = {QLX_POOL_A_COUNT, QLX_POOL_B_COUNT};

void lock_spin(qlx_obj_pool *p) {
  int expected = 0;
  // A failed exchange stores the value it saw in expected. Without the reset to 0, the next try
  // would match a held lock and take it.
  while (!__atomic_compare_exchange_n(&p->lock, &expected, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
    expected = 0;
}
void unlock(qlx_obj_pool *p) { __atomic_exchange_n(&p->lock, 0, __ATOMIC_RELEASE); }

int pool_of(const void *ptr) {
  for (int i = 0; i < 2; ++i) {
    const char *b = __atomic_load_n(&g_pools[i].base, __ATOMIC_ACQUIRE);
    if (b != nullptr && static_cast<const char *>(ptr) >= b && static_cast<const char *>(ptr) < g_pools[i].end)
      return i;
  }
  return -1;
}

}  // namespace

extern "C" {

void *mem_zalloc(size_t len) {
  // Rounds up to a multiple of 64, so 65 becomes 128. A length near SIZE_MAX wraps to a smaller
  // value and is refused.
  size_t rounded = (len + 63u) & ~static_cast<size_t>(63u);
  if (rounded < len) return nullptr;
  void *p = nullptr;
  if (posix_memalign(&p, 64, rounded == 0 ? 64 : rounded) != 0) return nullptr;
  std::memset(p, 0, len);
  return p;
}

void mem_free(void *p) { std::free(p); }

void *mem_pool_alloc(size_t len) {
  int i = len == QLX_POOL_A_OBJ ? 0 : len == QLX_POOL_B_OBJ ? 1 : -1;
  if (i >= 0) {
    qlx_obj_pool *p = &g_pools[i];
    int expected = 0;
    if (__atomic_load_n(&p->base, __ATOMIC_ACQUIRE) != nullptr &&
        __atomic_compare_exchange_n(&p->lock, &expected, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
      void *obj = nullptr;
      if (p->free_count > 0) {
        p->free_count--;
        uint32_t off = static_cast<uint32_t>(p->offsets[p->next]);
        obj = p->base + off;
        p->next++;
        // The bit index is the object number: in pool B, offset 0x3000 is object 3, bit 3 of word
        // 0.
        uint32_t k = off / kObj[i];
        g_out[i][k / 64] |= 1ull << (k % 64);
      }
      unlock(p);
      if (obj != nullptr) return obj;
    }
  }
  return mem_zalloc(len);
}

void mem_pool_free(void *ptr) {
  if (ptr == nullptr) return;
  int i = pool_of(ptr);
  if (i < 0) {
    mem_free(ptr);
    return;
  }
  qlx_obj_pool *p = &g_pools[i];
  uint64_t off = static_cast<uint64_t>(static_cast<char *>(ptr) - p->base);
  // Rejects pointers into the middle of an object: offset 100 in pool A leaves a remainder of 36.
  if (off % kObj[i] != 0 || off >= static_cast<uint64_t>(kObj[i]) * static_cast<uint64_t>(kCount[i])) {
    QLX_LOG(QLX_LOG_ERR, "pointer %p is no object of pool %d\n", ptr, i);
    return;
  }
  uint64_t k = off / kObj[i];
  uint64_t bit = 1ull << (k % 64);
  lock_spin(p);
  // The freed offset goes back on top of the stack, so the next allocation from this pool returns
  // the same object.
  if (p->free_count < kCount[i] && p->next > 0 && (g_out[i][k / 64] & bit) != 0) {
    g_out[i][k / 64] &= ~bit;
    p->free_count++;
    p->next--;
    p->offsets[p->next] = static_cast<int32_t>(off);
  } else {
    QLX_LOG(QLX_LOG_ERR, "double free of %p in pool %d refused\n", ptr, i);
  }
  unlock(p);
}

int qlx_obj_pools_create(void) {
  for (int i = 0; i < 2; ++i) {
    qlx_obj_pool *p = &g_pools[i];
    if (p->base != nullptr) continue;
    void *m = mmap(nullptr, QLX_POOL_MAP_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return -12;
    std::memset(m, 0, QLX_POOL_MAP_SIZE);
    for (int k = 0; k < kCount[i]; ++k) p->offsets[k] = static_cast<int32_t>(static_cast<uint32_t>(k) * kObj[i]);
    p->end = static_cast<char *>(m) + QLX_POOL_MAP_SIZE;
    p->next = 0;
    p->free_count = kCount[i];
    p->lock = 0;
    std::memset(g_out[i], 0, sizeof(g_out[i]));
    // Base is stored last with release order, so a thread that sees it non-null also sees the
    // filled stack and end.
    __atomic_store_n(&p->base, static_cast<char *>(m), __ATOMIC_RELEASE);
  }
  return 0;
}

void qlx_obj_pools_destroy(void) {
  for (qlx_obj_pool &p : g_pools) {
    char *b = __atomic_exchange_n(&p.base, nullptr, __ATOMIC_ACQ_REL);
    if (b != nullptr) munmap(b, QLX_POOL_MAP_SIZE);
    p.end = nullptr;
  }
}

int qlx_obj_pool_free_count(int which) {
  if (which < 0 || which > 1 || g_pools[which].base == nullptr) return -1;
  return __atomic_load_n(&g_pools[which].free_count, __ATOMIC_RELAXED);
}

}  // extern "C"
