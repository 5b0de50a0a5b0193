// dma_mem.cpp - mem_init/mem_destroy, the burst area and the device
// address of a DMA virtual address (qlx_dma_va_to_iova).
#include "foundation/dma_mem.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "foundation/core_hooks.h"
#include "foundation/dma_defer.h"
#include "foundation/iova.h"
#include "foundation/log.h"
#include "foundation/noiommu_map.h"
#include "foundation/obj_pool.h"
#include "foundation/process_id.h"
#include "platform/fixed_addr.h"

extern "C" int get_ccp_vfio_mode_type(void);

extern "C" {
void *dma_burst_mem = nullptr;
uint64_t dma_burst_mem_iova = ~0ull;
uint64_t DMA_MEM_SIZE = 0x800000ull;
}

namespace {

uint64_t g_socket_size = QLX_DMA_SIZE_DEFAULT;
int32_t g_burst_slot[QLX_BURST_SLOTS];

bool mode1() { return get_ccp_vfio_mode_type() == 1; }

void sleep_10us() {
  struct timespec ts = {0, 10000};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

constexpr int64_t kBufferWaitMs = 10000;  // bound on waiting for a burst buffer
constexpr int64_t kBufferLogMs = 5000;

int64_t now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

constexpr int64_t kDeferredWaitMs = 5000;  // bound while only deferred buffers are taken

// Deferred releases (dma_defer.h) of the burst buffers (mode 2/3) and the
// hugepage slots (mode 1): per slot the timeout epoch when this process
// took it, and whether its release is deferred.
struct Deferral {
  uint64_t epoch[QLX_HP_SLOTS];
  uint8_t deferred[QLX_HP_SLOTS];
  int32_t count;
};
Deferral g_burst_defer, g_hp_defer;

void note_taken(Deferral *d, int k) { __atomic_store_n(&d->epoch[k], qlx_dma_timeout_epoch(), __ATOMIC_RELAXED); }

// Keeps slot |k| taken when a time-out recorded since it was taken may
// still be run by the device. True when deferred.
bool defer_release(Deferral *d, int k) {
  if (!qlx::dma::PendingSince(__atomic_load_n(&d->epoch[k], __ATOMIC_RELAXED))) return false;
  if (__atomic_exchange_n(&d->deferred[k], 1, __ATOMIC_ACQ_REL) == 0) __atomic_add_fetch(&d->count, 1, __ATOMIC_ACQ_REL);
  QLX_LOG(QLX_LOG_WARNING, "DMA buffer %d kept until the device passes a timed-out command\n", k);
  return true;
}

// Gives back deferred slots (|word| of each) whose time-outs have all been
// passed, each wiped first (|wipe|(k)): the device ran the late command
// into it after the caller had wiped and released it, and what it wrote
// (a chaining value, a key stream) is not the next taker's to see. The
// number given back.
template <typename Wipe>
int reclaim(Deferral *d, int32_t *words, int n, Wipe wipe) {
  if (__atomic_load_n(&d->count, __ATOMIC_ACQUIRE) == 0) return 0;
  int back = 0;
  for (int k = 0; k < n; ++k) {
    if (__atomic_load_n(&d->deferred[k], __ATOMIC_ACQUIRE) == 0 ||
        qlx::dma::PendingSince(__atomic_load_n(&d->epoch[k], __ATOMIC_RELAXED)) ||
        __atomic_exchange_n(&d->deferred[k], 0, __ATOMIC_ACQ_REL) == 0)
      continue;
    wipe(k);
    __atomic_sub_fetch(&d->count, 1, __ATOMIC_ACQ_REL);
    __atomic_store_n(&words[k], 0, __ATOMIC_RELEASE);
    ++back;
  }
  if (back != 0) QLX_LOG(QLX_LOG_INFO, "%d deferred DMA buffers given back\n", back);
  return back;
}

// Clears |n| bytes at |p| so that the compiler cannot drop the stores.
void wipe_bytes(void *p, uint64_t n) {
  std::memset(p, 0, n);
  __asm__ __volatile__("" : : "r"(p) : "memory");
}

void reset_deferral(Deferral *d) {
  for (int k = 0; k < QLX_HP_SLOTS; ++k) __atomic_store_n(&d->deferred[k], 0, __ATOMIC_RELAXED);
  __atomic_store_n(&d->count, 0, __ATOMIC_RELEASE);
}

// wait_for_buffer: try() until it gives a buffer, sleeping 10 us after
// each miss and giving back deferred buffers that came due; logs every 5 s
// while it waits and gives up (NULL, logged) after kBufferWaitMs, or after
// kDeferredWaitMs during which every one of the |slots| buffers was a
// deferred one of this process (no running call would free one).
template <typename Try, typename Wipe>
void *wait_for_buffer(Try try_once, Deferral *d, int32_t *words, int slots, Wipe wipe) {
  const int64_t start = now_ms();
  int64_t logged = start;
  int64_t all_deferred_since = -1;
  for (;;) {
    if (void *p = try_once()) return p;
    if (reclaim(d, words, slots, wipe) != 0) continue;
    const int64_t t = now_ms();
    if (t - start >= kBufferWaitMs) {
      QLX_LOG(QLX_LOG_ERR, "no DMA buffer became free in %lld ms\n", static_cast<long long>(t - start));
      return nullptr;
    }
    if (slots > 0 && __atomic_load_n(&d->count, __ATOMIC_ACQUIRE) >= slots) {
      if (all_deferred_since < 0) all_deferred_since = t;
      if (t - all_deferred_since >= kDeferredWaitMs) {
        QLX_LOG(QLX_LOG_ERR, "no DMA buffer: all %d wait for timed-out commands (%lld ms), -12\n", slots,
                static_cast<long long>(t - all_deferred_since));
        return nullptr;
      }
    } else {
      all_deferred_since = -1;
    }
    if (t - logged >= kBufferLogMs) {
      QLX_LOG(QLX_LOG_WARNING, "waiting %lld ms for a DMA buffer\n", static_cast<long long>(t - start));
      logged = t;
    }
    sleep_10us();
  }
}

// take_hp_slot: one pass over the shared hugepage slot words of mode 1.
// A taken word holds its taker's process id above the low byte 1
// ((pid << 8) | 1); a word whose taker is dead is taken over. The slot, or
// -1.
int take_hp_slot(mem_hugepage_info *hp) {
  const int32_t mine = static_cast<int32_t>((static_cast<uint32_t>(getpid()) << 8) | 1u);
  for (uint32_t k = 0; k < hp->slot_count && k < QLX_HP_SLOTS; ++k) {
    int32_t v = __atomic_load_n(&hp_slot_state[k], __ATOMIC_RELAXED);
    const int owner = static_cast<int>(static_cast<uint32_t>(v) >> 8);
    const bool dead = (v & 0xFF) == 1 && qlx_process_gone(owner);
    if (v != 0 && !dead) continue;
    if (__atomic_compare_exchange_n(&hp_slot_state[k], &v, mine, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
      if (dead) QLX_LOG(QLX_LOG_WARNING, "DMA slot %u of dead process %d taken back\n", k, owner);
      return static_cast<int>(k);
    }
  }
  return -1;
}

}  // namespace

extern "C" {

uint64_t mem_get_socket_size(void) { return __atomic_load_n(&g_socket_size, __ATOMIC_RELAXED); }

int mem_init(uint64_t size) {
  uint64_t s = size;
  if (s < 0x5000 || (s & 0xFFF) != 0) s = QLX_DMA_SIZE_DEFAULT;
  else if (s > QLX_DMA_SIZE_MAX) s = QLX_DMA_SIZE_MAX;
  __atomic_store_n(&g_socket_size, s, __ATOMIC_RELAXED);
  int rc = qlx_obj_pools_create();
  if (!mode1()) {
    uint64_t off = iova_alloc(QLX_IOVA_WINDOW_SIZE);
    if (off == ~0ull) return -1;
    iova_offset = off;
    iova_size = QLX_IOVA_WINDOW_SIZE;
  }
  return rc;
}

void mem_destroy(int flag) {
  if (auto free_distance = qlx_core_hook(&qlx_core_hooks_t::free_numa_distance)) free_distance();
  qlx_obj_pools_destroy();
  if (mode1()) return;
  void *b = __atomic_exchange_n(&dma_burst_mem, nullptr, __ATOMIC_ACQ_REL);
  if (b != nullptr) munmap(b, QLX_BURST_AREA_SIZE);
  for (int32_t &w : g_burst_slot) __atomic_store_n(&w, 0, __ATOMIC_RELAXED);
  reset_deferral(&g_burst_defer);
  if (flag == 0) {
    if (iova_offset != ~0ull) iova_free(iova_offset);
    iova_offset = ~0ull;
    dma_burst_mem_iova = ~0ull;
    iova_size = 0;
  }
}

int ccp_dma_burst_mem_init(void) {
  if (iova_offset == ~0ull) {
    QLX_LOG(QLX_LOG_ERR, "iova_offset is invalid, please check.\n");
    return -1;
  }
  dma_burst_mem_iova = iova_offset + QLX_IOVA_BURST_OFFSET;
  void *want = reinterpret_cast<void *>(static_cast<uintptr_t>(QLX_VA_BURST));
  void *p = mmap(want, QLX_BURST_AREA_SIZE, PROT_READ | PROT_WRITE,
                 MAP_SHARED | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (p != MAP_FAILED && p != want) {  // a kernel without NOREPLACE ignores the hint
    munmap(p, QLX_BURST_AREA_SIZE);
    p = MAP_FAILED;
    errno = EEXIST;
  }
  if (p == MAP_FAILED) {
    QLX_LOG(QLX_LOG_ERR, "fail to mmap fixed dma burst memory (%s).\n", std::strerror(errno));
    dma_burst_mem_iova = ~0ull;
    return -12;
  }
  for (int32_t &w : g_burst_slot) __atomic_store_n(&w, 0, __ATOMIC_RELAXED);
  reset_deferral(&g_burst_defer);
  __atomic_store_n(&dma_burst_mem, p, __ATOMIC_RELEASE);
  return 0;
}

void *mem_pool_dma_alloc(size_t len) {
  uint64_t slot_len = __atomic_load_n(&DMA_MEM_SIZE, __ATOMIC_RELAXED);
  if (len > slot_len) return nullptr;
  if (mode1()) {
    mem_hugepage_info *hp = get_mem_hugepage_info();
    if (hp->slot_count == 0 || hp_slot_state == nullptr) return nullptr;
    const int slots = static_cast<int>(hp->slot_count < QLX_HP_SLOTS ? hp->slot_count : QLX_HP_SLOTS);
    return wait_for_buffer(
        [hp]() -> void * {
          int k = take_hp_slot(hp);
          if (k < 0) return nullptr;
          note_taken(&g_hp_defer, k);
          return reinterpret_cast<void *>(static_cast<uintptr_t>(hp->slot_va[k]));
        },
        &g_hp_defer, hp_slot_state, slots,
        [hp](int k) { wipe_bytes(reinterpret_cast<void *>(static_cast<uintptr_t>(hp->slot_va[k])), hp->slot_len); });
  }
  char *base = static_cast<char *>(__atomic_load_n(&dma_burst_mem, __ATOMIC_ACQUIRE));
  if (base == nullptr) return nullptr;
  return wait_for_buffer(
      [base, slot_len]() -> void * {
        for (int k = 0; k < QLX_BURST_SLOTS; ++k) {
          int32_t expected = 0;
          if (__atomic_compare_exchange_n(&g_burst_slot[k], &expected, 1, false, __ATOMIC_ACQUIRE,
                                          __ATOMIC_RELAXED)) {
            note_taken(&g_burst_defer, k);
            return base + static_cast<uint64_t>(k) * slot_len;
          }
        }
        return nullptr;
      },
      &g_burst_defer, g_burst_slot, QLX_BURST_SLOTS,
      [base, slot_len](int k) { wipe_bytes(base + static_cast<uint64_t>(k) * slot_len, slot_len); });
}

void mem_pool_dma_free(void *buf) {
  if (mode1()) {
    mem_hugepage_info *hp = get_mem_hugepage_info();
    for (uint32_t k = 0; k < hp->slot_count && k < QLX_HP_SLOTS; ++k) {
      if (hp->slot_va[k] == reinterpret_cast<uintptr_t>(buf)) {
        if (!defer_release(&g_hp_defer, static_cast<int>(k))) __atomic_store_n(&hp_slot_state[k], 0, __ATOMIC_RELEASE);
        return;
      }
    }
    return;
  }
  char *base = static_cast<char *>(__atomic_load_n(&dma_burst_mem, __ATOMIC_ACQUIRE));
  if (base == nullptr) return;
  uint64_t slot_len = __atomic_load_n(&DMA_MEM_SIZE, __ATOMIC_RELAXED);
  for (int k = 0; k < QLX_BURST_SLOTS; ++k) {
    if (base + static_cast<uint64_t>(k) * slot_len == buf) {
      if (!defer_release(&g_burst_defer, k)) __atomic_store_n(&g_burst_slot[k], 0, __ATOMIC_RELEASE);
      return;
    }
  }
}

uint64_t qlx_dma_va_to_iova(uint64_t va, uint64_t pasid) {
  if (!mode1()) {
    if (va >= QLX_VA_CMD_DMA && va - QLX_VA_CMD_DMA < QLX_SHARED_DMA_SIZE) return va - QLX_VA_CMD_DMA;
    if (va >= QLX_VA_USER_DMA && va - QLX_VA_USER_DMA < iova_size) return iova_offset + (va - QLX_VA_USER_DMA);
    if (va >= QLX_VA_BURST && va - QLX_VA_BURST < QLX_BURST_AREA_SIZE) return dma_burst_mem_iova + (va - QLX_VA_BURST);
    return ~0ull;
  }
  mem_hugepage_info *hp = get_mem_hugepage_info();
  if (hp->slot_count == 0 || hp->slot_len == 0) return ~0ull;
  uint64_t first = hp->slot_va[0];
  if (va < first) return ~0ull;
  uint64_t k = (va - first) / hp->slot_len;
  if (k >= hp->slot_count || k >= QLX_HP_SLOTS) return ~0ull;
  // Slot k's own virtual address (the 2 MiB slots need not be contiguous
  // in physical memory).
  if (va < hp->slot_va[k] || va - hp->slot_va[k] >= hp->slot_len) return ~0ull;
  return (hp->slot_pa[k] | pasid) + (va - hp->slot_va[k]);
}

}  // extern "C"
