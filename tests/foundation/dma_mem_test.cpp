// labels: unit;mp
// DMA memory: mem_init size choice, IOVA window slots (owner words and
// process-id slots), qlx_dma_va_to_iova, the burst buffers and the object pools.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "foundation/dma_mem.h"
#include "foundation/host_share.h"
#include "foundation/iova.h"
#include "foundation/obj_pool.h"
#include "foundation/process_id.h"
#include "foundation/shared_cfg.h"
#include "platform/fixed_addr.h"
#include "tests/support/multiproc.h"
#include "tests/support/temp_root.h"

// Exercises the DMA memory layer against an anonymous block that stands in for the shared
// configuration. Each test that touches the layer's globals does so through RunInChild, and a
// failed check returns a short label that the parent compares. mem_init comes first because it
// claims the IOVA window, and the burst area's address and the object pools depend on it. The
// window base and burst address it leaves in globals are then checked against slot arithmetic,
// address translation and buffer reuse.
extern "C" int g_id;

namespace {

using qlx::test::RunInChild;

// A private block standing in for the attached shared configuration.
qlx_shared_cfg_t *FakeBlock() {
  // MAP_SHARED matters: a child forked later writes its owner word into the same memory the parent
  // reads. Anonymous pages start zeroed, so every owner word begins as free.
  void *p = mmap(nullptr, sizeof(qlx_shared_cfg_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  qlx_shared_cfg = static_cast<qlx_shared_cfg_t *>(p);
  return static_cast<qlx_shared_cfg_t *>(p);
}

// Sizes of at least 0x5000 that are page multiples are kept, up to a cap of 0x4000000, so
// 0x8000000 comes back as 0x4000000. Zero, 0x4FFF and the unaligned 0x5001 all give the default
// 0x1400000 (20 MiB).
TEST(DmaMem, InitSizeChoice) {
  struct Case {
    uint64_t in, out;
  } cases[] = {{0, 0x1400000},       {0x5001, 0x1400000},   {0x4FFF, 0x1400000}, {0x5000, 0x5000},
               {0x8000000, 0x4000000}, {0x2000000, 0x2000000}, {0x4000000, 0x4000000}};
  for (const Case &c : cases) {
    std::string r = RunInChild([&] {
      FakeBlock();
      g_id = 0x100;
      if (mem_init(c.in) != 0) return std::string("mem_init");
      if (mem_get_socket_size() != c.out) return "size " + std::to_string(mem_get_socket_size());
      return std::string();
    });
    EXPECT_EQ(r, "") << std::hex << c.in;
  }
}

// Windows start at 0x40000000 and are 0x30000000 apart, with the burst area 0x20000000 into each.
// Slot 0 thus gives 0x40000000 and 0x60000000, slot 1 gives 0x70000000 and 0x90000000.
TEST(DmaMem, WindowSlotsFromOwnerWords) {
  std::string r = RunInChild([] {
    qlx_shared_cfg_t *cfg = FakeBlock();
    g_id = 0x100;
    if (mem_init(0) != 0 || iova_offset != 0x40000000ull || iova_size != 0x30000000ull) return std::string("first");
    if (ccp_dma_burst_mem_init() != 0 || dma_burst_mem_iova != 0x60000000ull) return std::string("burst");
    if (cfg->iova_owner[0] != 0x100) return std::string("owner word");
    // A second process (its own globals) gets slot 1.
    pid_t c = fork();
    if (c == 0) {
      mem_destroy(1);  // a forked child keeps the parent's window slot
      // The parent still uses slot 0, so the child's teardown must leave that owner word alone;
      // otherwise the mem_init below would take slot 0 again instead of slot 1.
      if (cfg->iova_owner[0] != 0x100) _exit(5);
      g_id = 0x200;
      if (mem_init(0) != 0 || iova_offset != 0x70000000ull) _exit(1);
      if (ccp_dma_burst_mem_init() != 0 || dma_burst_mem_iova != 0x90000000ull) _exit(2);
      _exit(cfg->iova_owner[1] == 0x200 ? 0 : 3);
    }
    if (qlx::test::WaitChild(c, 10000) != 0) return std::string("second process");
    // One below the first window: subtracting the base would wrap around, so the address has to be
    // rejected before a slot is worked out from it.
    iova_free(0x3FFFFFFF);
    if (cfg->iova_owner[0] != 0x100) return std::string("iova_free below base");
    mem_destroy(0);
    if (cfg->iova_owner[0] != 0 || iova_offset != ~0ull || iova_size != 0 || dma_burst_mem != nullptr)
      return std::string("destroy");
    // Any nonzero word marks a slot as taken, whoever the owner is, so filling all 1024 leaves
    // nothing to allocate.
    for (int i = 0; i < 1024; ++i) cfg->iova_owner[i] = 7;
    if (iova_alloc(0x30000000) != ~0ull) return std::string("all taken");
    if (iova_alloc(0x30000001) != ~0ull) return std::string("too long");
    cfg->iova_owner[1023] = 0;
    // The last slot's start is past 2^32 + 2^35: computed in 64 bits.
    if (iova_alloc(0x1000) != 0x40000000ull + 1023ull * 0x30000000ull) return std::string("last slot");
    qlx_shared_cfg = nullptr;
    if (iova_alloc(0x1000) != ~0ull) return std::string("no block");
    return std::string();
  });
  EXPECT_EQ(r, "");
}

// Here the slot follows from the process id, not from a search for a free word: an id of 0x300
// gives 0x300 / 256 = 3 and a window at 0x40000000 + 3 * 0x30000000 = 0xD0000000.
TEST(DmaMem, WindowSlotFromProcessIdInUserShareMode) {
  qlx::test::TempRoot root;  // the process-id objects live in the root
  std::string r = RunInChild([] {
    FakeBlock();
    g_user_share_mgr.state = 2;
    if (qlx_gid_bitmap_alloc() == nullptr) return std::string("bitmap");
    if (qlx_g_ids_alloc(g_qlx_gid_bitmap, &g_id) != 0) return std::string("gid");
    int slot = qlx_user_iova_slot_alloc();
    if (slot != (g_id / 256) % 1024) return std::string("slot");
    uint64_t a = iova_alloc(0x30000000);
    if (a != 0x40000000ull + static_cast<uint64_t>(slot) * 0x30000000ull) return std::string("window");
    iova_free(a);  // no owner words in this mode
    g_user_share_mgr.state = 0;
    if (qlx_user_iova_slot_alloc() != -1) return std::string("inactive");
    return std::string();
  });
  EXPECT_EQ(r, "");
}

// Region i ends at (i + 1) * size, which may reach 0x20000000 but not pass it: index 1 with
// 0x10000000 ends exactly there and fits. In the last case index + 1 would wrap to 0 in 32 bits
// and wrongly appear to fit.
TEST(DmaMem, UserRegionMustEndBelowBurstArea) {
  EXPECT_EQ(qlx_iova_user_region_fits(0, 0x20000000), 1);
  EXPECT_EQ(qlx_iova_user_region_fits(1, 0x10000000), 1);
  EXPECT_EQ(qlx_iova_user_region_fits(2, 0x10000000), 0);
  EXPECT_EQ(qlx_iova_user_region_fits(47, 0x1400000), 0);  // 48 x 20 MiB > 512 MiB
  EXPECT_EQ(qlx_iova_user_region_fits(24, 0x1400000), 1);  // 25 x 20 MiB = 500 MiB
  EXPECT_EQ(qlx_iova_user_region_fits(0xFFFFFFFF, 0xFFFFFFFFFFull), 0);
}

TEST(DmaMem, VaToIovaTable) {
  std::string r = RunInChild([] {
    FakeBlock();
    g_id = 0x300;
    if (mem_init(0) != 0 || ccp_dma_burst_mem_init() != 0) return std::string("init");
    int heap = 0;
    // Built only after both init calls, since the expected values read iova_offset and
    // dma_burst_mem_iova. Each range is tried inside and at its first address past the end, which
    // must give ~0.
    struct Case {
      uint64_t va, iova;
    } cases[] = {
        {QLX_VA_CMD_DMA + 0x1000, 0x1000},
        {QLX_VA_CMD_DMA + 0x3FFFFFFF, 0x3FFFFFFF},
        {QLX_VA_CMD_DMA + 0x40000000, ~0ull},
        {QLX_VA_USER_DMA + 0x10, iova_offset + 0x10},
        {QLX_VA_USER_DMA + 0x30000000, ~0ull},
        {QLX_VA_BURST + 0x100, dma_burst_mem_iova + 0x100},
        {QLX_VA_BURST + 0x4000000, ~0ull},
        {reinterpret_cast<uintptr_t>(&heap), ~0ull},
    };
    for (const Case &c : cases)
      if (qlx_dma_va_to_iova(c.va, 0) != c.iova) return "va " + std::to_string(c.va);
    // A fixed address already in use is refused, never replaced.
    if (ccp_dma_burst_mem_init() != -12 || dma_burst_mem_iova != ~0ull) return std::string("noreplace");
    return std::string();
  });
  EXPECT_EQ(r, "");
}

TEST(DmaMem, BurstBuffers) {
  std::string r = RunInChild([] {
    FakeBlock();
    g_id = 0x100;
    if (mem_init(0) != 0 || ccp_dma_burst_mem_init() != 0) return std::string("init");
    char *base = static_cast<char *>(dma_burst_mem);
    if (base != reinterpret_cast<char *>(QLX_VA_BURST)) return std::string("address");
    if (mem_pool_dma_alloc(DMA_MEM_SIZE + 1) != nullptr) return std::string("too long");
    void *b[8];
    // Even a 100-byte request takes a whole DMA_MEM_SIZE buffer, and buffers are handed out in
    // address order.
    for (int k = 0; k < 8; ++k) {
      b[k] = mem_pool_dma_alloc(100);
      if (b[k] != base + k * DMA_MEM_SIZE) return "slot " + std::to_string(k);
    }
    std::atomic<void *> ninth{nullptr};
    // With all eight buffers out, this call has to wait. Whether the thread gets here before or
    // after buffer 4 is returned, that is the only one it can receive.
    std::thread t([&] { ninth = mem_pool_dma_alloc(DMA_MEM_SIZE); });
    mem_pool_dma_free(base + 100);  // starts no buffer: ignored
    mem_pool_dma_free(b[4]);
    t.join();  // the ninth borrower gets slot 4 once it is returned
    if (ninth.load() != b[4]) return std::string("ninth");
    return std::string();
  });
  EXPECT_EQ(r, "");
}

TEST(ObjPool, ServesFromPoolsThenHeap) {
  std::string r = RunInChild([] {
    FakeBlock();
    g_id = 0x100;
    if (mem_init(0) != 0) return std::string("init");
    std::vector<void *> objs;
    // Takes every object of pool 0, so the next 64-byte request has to be served from elsewhere.
    for (int i = 0; i < QLX_POOL_A_COUNT; ++i) objs.push_back(mem_pool_alloc(64));
    if (qlx_obj_pool_free_count(0) != 0) return std::string("pool A not emptied");
    void *extra = mem_pool_alloc(64);  // from the heap
    if (reinterpret_cast<uintptr_t>(extra) % 64 != 0) return std::string("alignment");
    mem_pool_free(extra);
    if (qlx_obj_pool_free_count(0) != 0) return std::string("heap block went to the pool");
    mem_pool_free(objs[5]);
    mem_pool_free(objs[5]);  // double free: refused
    if (qlx_obj_pool_free_count(0) != 1) return std::string("double free accepted");
    // objs[5] is the only free object in the pool, so it must be the one handed out again.
    if (mem_pool_alloc(64) != objs[5]) return std::string("reuse");
    // Pool B: 512 objects; frees beyond what is out are refused.
    void *bobj = mem_pool_alloc(4096);
    mem_pool_free(bobj);
    mem_pool_free(bobj);
    mem_pool_free(static_cast<char *>(bobj) + 8);  // not an object start
    // One allocation and one valid free leave the count at its full 512; the repeated free and the
    // pointer 8 bytes into an object must not raise it.
    if (qlx_obj_pool_free_count(1) != 512) return std::string("pool B count");
    // Other sizes: zeroed heap blocks.
    unsigned char *z = static_cast<unsigned char *>(mem_pool_alloc(100));
    for (int i = 0; i < 100; ++i)
      if (z[i] != 0) return std::string("not zeroed");
    mem_pool_free(z);
    mem_destroy(0);
    // A count of -1 means the pool no longer exists, as distinct from 0 for an empty one.
    if (qlx_obj_pool_free_count(0) != -1) return std::string("destroy");
    // Without pools everything comes from the heap.
    void *h = mem_pool_alloc(64);
    mem_pool_free(h);
    return std::string();
  });
  EXPECT_EQ(r, "");
}

}  // namespace
