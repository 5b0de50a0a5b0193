// sdf_pool_map.cpp - creating and attaching the pool object (its
// initialisation; the election and mapping are sdf_shm_attach), the exit
// and fork handlers.
#include <openssl/crypto.h>
#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "foundation/log.h"
#include "platform/fixed_addr.h"
#include "sdf/sdf_pool_internal.h"
#include "sdf/sdf_ring.h"
#include "sdf/sdf_shm_attach.h"

void *g_sdf_mem_pool = nullptr;

namespace sdf::pool {
namespace {

int g_fd = -1;  // the object's descriptor, holding this process's read lock

// A fresh pool: an empty head and one free block over the whole area. A
// pool that processes used before (its name stands) is re-initialised
// only after every one of them ended: whatever their blocks held is
// cleared first, head last, so that an initialiser killed in between
// leaves the name for the next one to clear again. A new object is zero.
void Initialise(sdf_pool_head *p, const char *name, uint64_t area) {
  if (std::strncmp(p->name, name, SDF_POOL_NAME_LEN - 1) == 0) OPENSSL_cleanse(AreaBegin(p), area);
  std::memset(p, 0, SDF_POOL_HEAD_SIZE);
  std::strncpy(p->name, name, SDF_POOL_NAME_LEN - 1);
  auto *b = reinterpret_cast<sdf_pool_block *>(AreaBegin(p));
  *b = sdf_pool_block{};
  b->size = area;
  b->owner = p;
  b->free_prev = Anchor(p);
  p->free_list = b;
}

struct PoolArgs {
  const char *name;
  uint32_t size;
};
void InitialiseArgs(void *base, void *arg) {
  const auto *a = static_cast<const PoolArgs *>(arg);
  Initialise(static_cast<sdf_pool_head *>(base), a->name, a->size);
}
bool PreparedArgs(const void *base, void *arg) {
  return std::strncmp(static_cast<const sdf_pool_head *>(base)->name, static_cast<const PoolArgs *>(arg)->name,
                      SDF_POOL_NAME_LEN - 1) == 0;
}
void StopAt(int point) {
  Stop(point == SDF_SHM_STOP_ELECTED       ? SDF_POOL_STOP_ELECTED
       : point == SDF_SHM_STOP_INITIALISED ? SDF_POOL_STOP_INITIALISED
                                           : SDF_POOL_STOP_ATTACH_WAIT);
}

void ChildAfterFork() {
  // The parent's blocks stay the parent's: the child starts with none.
  g_proc.list = nullptr;
  g_proc.nids = 0;
  ThreadBufsForget();
}

void AtExit() { sdf_mem_atexit(); }

void RegisterHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    pthread_atfork(nullptr, nullptr, ChildAfterFork);
    // In a shared library this also runs when the library is unloaded.
    atexit(AtExit);
  });
}

}  // namespace
}  // namespace sdf::pool

using namespace sdf::pool;

namespace {

sdf_pool_head *Create(const char *name, uint32_t size, uint64_t addr, bool *attached) {
  static std::mutex mu;
  std::lock_guard<std::mutex> guard(mu);
  if (g_proc.head != nullptr) {
    if (reinterpret_cast<uintptr_t>(g_proc.head) == addr && g_proc.area == size) return g_proc.head;
    QLX_LOG(QLX_LOG_ERR, "another pool is attached at %p\n", static_cast<void *>(g_proc.head));
    return nullptr;
  }
  const uint64_t len = uint64_t{size} + SDF_POOL_HEAD_SIZE;
  PoolArgs args{name, size};
  int fd = -1;
  void *m = sdf_shm_attach(name, len, addr, InitialiseArgs, PreparedArgs, &args, StopAt, &fd);
  if (m == nullptr) return nullptr;
  g_fd = fd;
  g_proc.area = size;
  g_proc.list = nullptr;
  __atomic_store_n(&g_proc.head, static_cast<sdf_pool_head *>(m), __ATOMIC_RELEASE);
  RegisterHandlers();
  *attached = true;
  return static_cast<sdf_pool_head *>(m);
}

}  // namespace

sdf_pool_head *sdf_mem_pool_create(const char *name, uint32_t size, uint64_t addr) {
  if (name == nullptr || name[0] == '\0' || size < 2 * SDF_POOL_BLOCK_HEADER || size % 8 != 0) {
    QLX_LOG(QLX_LOG_ERR, "shm_open %s\n", "invalid name or size");
    return nullptr;
  }
  bool attached = false;
  sdf_pool_head *p = Create(name, size, addr, &attached);
  // What processes that died left: the ring's attachment returns their
  // blocks when the pool is there already, else this one does once the
  // ring is (its slots tell which blocks a late writer may still write).
  if (attached && __atomic_load_n(&sdf_cmd_ring, __ATOMIC_ACQUIRE) != nullptr) (void)sdf_ring_reclaim_dead();
  return p;
}

sdf_pool_head *sdf_mem_pool_attach(void) {
  void *cur = __atomic_load_n(&g_sdf_mem_pool, __ATOMIC_ACQUIRE);
  if (cur != nullptr) return static_cast<sdf_pool_head *>(cur);
  sdf_pool_head *p = sdf_mem_pool_create(SDF_MEM_POOL_NAME, SDF_MEM_POOL_SIZE, QLX_VA_SDF_POOL);
  if (p != nullptr) __atomic_store_n(&g_sdf_mem_pool, static_cast<void *>(p), __ATOMIC_RELEASE);
  return p;
}

void sdf_mem_atexit(void) {
  sdf_pool_head *p = Head();
  ThreadBufsUnload();
  if (p == nullptr) return;
  Lock lock(p, "sdf_mem_atexit");
  if (!lock.ok()) return;  // this process's blocks stay allocated
  sdf_pool_block *b = g_proc.list;
  while (b != nullptr) {
    sdf_pool_block *next = b->proc_next;
    // A retired block may still be written by another process's late
    // writer: it stays allocated until that writer is known to be done.
    if ((b->owner_id & SDF_BLOCK_RETIRED) == 0) FreeLocked(p, b, true);
    Stop(SDF_POOL_STOP_EXIT_LOOP);
    b = next;
  }
}
