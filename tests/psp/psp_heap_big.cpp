// The PSP heaps at their size limits: a 1 GiB page and a heap grown to 512
// pages of 2 MiB. Each case maps 1 GiB of the machine root's memory, so the
// program is registered apart (label "slow", run alone) and skips when the
// root's file system has no room.
#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <string>
#include <vector>

#include "psp/psp_heap.h"
#include "support/dir_reaper.h"
#include "support/psp_attach.h"
#include "support/sim_machine.h"

namespace {

using qlx::test::PspAttach;
using qlx::test::SimMachine;

constexpr uint64_t kMax = 2097080;

bool RoomFor(uint64_t bytes) {
  struct statvfs v;
  if (statvfs(qlx::test::TestTmpBase().c_str(), &v) != 0) return false;
  return static_cast<uint64_t>(v.f_bavail) * v.f_frsize > bytes;
}

// The normal heap takes the one free 1 GiB page, the permanent heap falls
// back to 2 MiB; the big page's 2 MiB pieces are never merged and the heap
// never grows.
TEST(PspHeapBig, OneGigabytePage) {
  if (!RoomFor(3ull << 29)) GTEST_SKIP() << "no room for a 1 GiB page";
  SimMachine m(R"({"hugepages":[{"size_kb":2048,"total":16},{"size_kb":1048576,"total":1}]})");
  PspAttach psp;
  ASSERT_EQ(psp.Create(), "");
  EXPECT_EQ(g_psp_config->heap.page_size, 0x40000000u);
  EXPECT_EQ(g_psp_config->global_heap.page_size, 0x200000u);
  std::vector<void *> blocks;
  for (void *p; (p = psp_mem_alloc(kMax)) != nullptr;) blocks.push_back(p);
  EXPECT_EQ(blocks.size(), 512u);
  EXPECT_EQ(psp_hugepages_num(0), 1u);
  for (void *p : blocks) ASSERT_EQ(psp_mem_free(p), 0);
  uint64_t elems = 0;
  for (const psp_free_list &l : g_psp_config->heap.nodes)
    for (const heap_elem *e = l.head; e != nullptr; e = e->next) {
      ++elems;
      EXPECT_EQ(e->size, 0x200000u);
    }
  EXPECT_EQ(elems, 512u);
}

// A heap of 2 MiB pages grows by one page per allocation that finds no
// room, up to 512 pages; an expansion asked for more is cut to 512.
TEST(PspHeapBig, GrowthStopsAt512Pages) {
  if (!RoomFor(3ull << 29)) GTEST_SKIP() << "no room for 512 pages";
  SimMachine m(R"({"hugepages":{"size_kb":2048,"total":520}})");
  PspAttach psp;
  ASSERT_EQ(psp.Create(false), "");
  std::vector<void *> blocks;
  for (int i = 0; i < 600; ++i) {
    void *p = psp_mem_alloc(kMax);
    if (p == nullptr) break;
    blocks.push_back(p);
    ASSERT_EQ(psp_hugepages_num(0), static_cast<uint32_t>(blocks.size()));
  }
  EXPECT_EQ(blocks.size(), 512u);
  EXPECT_EQ(psp_memory_expand(0, 600), 0u);  // cut to 512, none added: full
  for (void *p : blocks) ASSERT_EQ(psp_mem_free(p), 0);
}

}  // namespace
