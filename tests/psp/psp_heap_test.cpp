// labels: sim;mp
// The PSP DMA heaps on a simulated machine's hugepage files: sizes and
// splits, merges, growth, the refused frees, wiping, cross-process use and
// a dead holder of the heap mutex.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "foundation/lock_owner.h"
#include "psp/psp_backing.h"
#include "psp/psp_heap.h"
#include "psp/psp_lock.h"
#include "support/multiproc.h"
#include "support/psp_attach.h"
#include "support/sim_machine.h"
#include "support/text_count.h"

namespace {

using qlx::test::PspAttach;
using qlx::test::RunChildren;
using qlx::test::RunInChild;
using qlx::test::SimMachine;

constexpr uint64_t kMax = 2097080;

heap_elem *Hdr(void *b) { return reinterpret_cast<heap_elem *>(static_cast<uint8_t *>(b) - 72); }

// Free bytes and elements on every list of a heap.
struct Lists {
  uint64_t bytes = 0, elems = 0, allocated = 0;
};
Lists Count(const psp_heap &h) {
  Lists l;
  for (const psp_free_list &fl : h.nodes) {
    l.allocated += fl.allocated;
    for (const heap_elem *e = fl.head; e != nullptr; e = e->next) {
      l.bytes += e->size;
      ++l.elems;
    }
  }
  return l;
}

std::string Captured(const std::function<void()> &fn) {
  testing::internal::CaptureStderr();
  fn();
  return testing::internal::GetCapturedStderr();
}

class PspHeap : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(psp_.Create(), ""); }
  SimMachine m_{"{}"};
  PspAttach psp_;
};

TEST_F(PspHeap, SizesSplitsAndGrowth) {
  const psp_heap &h = g_psp_config->heap;
  EXPECT_EQ(psp_hugepages_size(), 0x200000u);
  EXPECT_EQ(get_huge_page_size(), 0x200000u);
  EXPECT_EQ(psp_hugepages_num(0), 1u);
  EXPECT_EQ(psp_hugepages_num(1), 1u);
  EXPECT_EQ(get_max_mem_alloc_size(), kMax);
  EXPECT_NE(h.pages[0].pa, 0u);
  // The largest block fills a fresh 2 MiB piece exactly; one byte more
  // is never served and never grows the heap; neither is a size whose
  // header would wrap.
  void *big = psp_mem_alloc(kMax);
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(Hdr(big)->size, 0x200000u);
  EXPECT_EQ(psp_cmdbuf_addr_virt2phy(reinterpret_cast<uint64_t>(big)), h.pages[0].pa + 72);
  EXPECT_EQ(psp_mem_alloc(kMax + 1), nullptr);
  EXPECT_EQ(psp_mem_alloc(~uint64_t{0} - 10), nullptr);
  EXPECT_EQ(psp_hugepages_num(0), 1u);
  // A full heap grows by one page for the next allocation.
  void *a = psp_mem_alloc(kMax - 71);  // leaves 71 bytes: the whole piece
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(psp_hugepages_num(0), 2u);
  EXPECT_EQ(Hdr(a)->size, 0x200000u);
  void *b = psp_mem_alloc(kMax - 72);  // leaves 72 bytes: a free element below
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(psp_hugepages_num(0), 3u);
  EXPECT_EQ(Hdr(b)->size, 0x200000u - 72);
  ASSERT_NE(Hdr(b)->prev_addr, nullptr);
  EXPECT_EQ(Hdr(b)->prev_addr->size, 72u);
  EXPECT_EQ(Hdr(b)->prev_addr->state, 0u);
  EXPECT_EQ(total_mgmt_refcount, 3u);
  EXPECT_EQ(psp_heap_live_blocks_for_test(0), 3u);
  for (void *p : {big, a, b}) EXPECT_EQ(psp_mem_free(p), 0);
  EXPECT_EQ(psp_heap_live_blocks_for_test(0), 0u);
  const Lists l = Count(h);
  EXPECT_EQ(l.bytes, 3u * 0x200000);  // every byte free again, one element a piece
  EXPECT_EQ(l.elems, 3u);
  EXPECT_EQ(l.allocated, 0u);
  EXPECT_EQ(total_mgmt_refcount, 0u);
}

TEST_F(PspHeap, FreesMergeInEitherOrderAndWipe) {
  const psp_heap &h = g_psp_config->heap;
  for (int order = 0; order < 2; ++order) {
    void *lo = psp_mem_alloc(1000);
    void *hi = psp_mem_alloc(1000);
    ASSERT_NE(lo, nullptr);
    ASSERT_NE(hi, nullptr);
    // Blocks are cut from the top of the free element: the second is below.
    ASSERT_EQ(Hdr(lo)->prev_addr, Hdr(hi));
    memset(lo, 0xAA, 1000);
    memset(hi, 0xBB, 1000);
    void *first = order == 0 ? lo : hi;
    void *second = order == 0 ? hi : lo;
    ASSERT_EQ(psp_mem_free(first), 0);
    ASSERT_EQ(psp_mem_free(second), 0);
    const Lists l = Count(h);
    EXPECT_EQ(l.elems, 1u) << "order " << order;
    EXPECT_EQ(l.bytes, 0x200000u) << "order " << order;
    // Freed payloads are wiped where other processes map them.
    const auto *bytes = static_cast<const uint8_t *>(lo);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(bytes[i], 0) << i;
  }
}

TEST_F(PspHeap, RefusedFreesChangeNothing) {
  void *a = psp_mem_alloc(256);
  void *g = psp_mem_alloc_global(256);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(g, nullptr);
  const Lists before = Count(g_psp_config->heap);
  int local_stack = 0;
  struct Case {
    const char *what;
    int rc;
    const char *why;
  };
  std::vector<Case> got;
  const std::string err = Captured([&] {
    got.push_back({"null", psp_mem_free(nullptr), "null block"});
    got.push_back({"stack", psp_mem_free(&local_stack), "not a block of this heap"});
    got.push_back({"inside a block", psp_mem_free(static_cast<uint8_t *>(a) + 8), "not an allocated block"});
    got.push_back({"permanent block to the normal call", psp_mem_free(g), "not a block of this heap"});
    got.push_back({"normal block to the permanent call", psp_mem_free_global(a), "not a block of this heap"});
    got.push_back({"past the heap", psp_mem_free(reinterpret_cast<void *>(psp_heap_base(0) + 0x10000000)),
                   "not a block of this heap"});
  });
  for (const Case &c : got) {
    EXPECT_EQ(c.rc, -22) << c.what;
    EXPECT_NE(err.find(c.why), std::string::npos) << c.what << ": " << err;
  }
  const Lists after = Count(g_psp_config->heap);
  EXPECT_EQ(after.bytes, before.bytes);
  EXPECT_EQ(after.allocated, before.allocated);
  EXPECT_EQ(psp_mem_free(a), 0);
  const std::string twice = Captured([&] { EXPECT_EQ(psp_mem_free(a), -22); });
  EXPECT_NE(twice.find("not an allocated block"), std::string::npos) << twice;
  EXPECT_EQ(psp_mem_free_global(g), 0);
  EXPECT_EQ(psp_mem_free_global(g), -22);
  // A block of the parent freed by a child process is refused: its list
  // links point into the parent's list.
  void *mine = psp_mem_alloc(64);
  ASSERT_NE(mine, nullptr);
  std::string r = RunInChild([mine] {
    return psp_mem_free(mine) == -22 ? std::string() : std::string("freed another process's block");
  });
  EXPECT_EQ(r, "");
  EXPECT_EQ(Hdr(mine)->state, 1u);
  EXPECT_EQ(psp_mem_free(mine), 0);
}

TEST_F(PspHeap, FailedGrowthIsRolledBack) {
  void *fill = psp_mem_alloc(kMax);
  ASSERT_NE(fill, nullptr);
  psp_backing_fail_numa_for_test(1);
  EXPECT_EQ(psp_mem_alloc(100), nullptr);
  EXPECT_EQ(psp_hugepages_num(0), 1u);  // the removed page is not counted
  EXPECT_EQ(access(m_.Sys("/mnt/huge/zor_page_1").c_str(), F_OK), -1);
  // Another process attaching now maps what the record counts, and the
  // next growth takes the same record again.
  std::string r = RunInChild([] {
    PspAttach::ForgetInherited();
    PspAttach other;
    std::string e = other.Attach();
    if (!e.empty()) return e;
    void *p = psp_mem_alloc(100);
    if (p == nullptr) return std::string("no block after a rolled-back growth");
    if (psp_hugepages_num(0) != 2) return std::string("page count ") + std::to_string(psp_hugepages_num(0));
    return std::string(psp_mem_free(p) == 0 ? "" : "free");
  });
  EXPECT_EQ(r, "");
  EXPECT_EQ(psp_mem_free(fill), 0);
}

TEST_F(PspHeap, TestHooksAndExpandLimit) {
  psp_heap_fail_nth_alloc_for_test(2);
  void *a = psp_mem_alloc(10);
  EXPECT_NE(a, nullptr);
  EXPECT_EQ(psp_mem_alloc(10), nullptr);  // the second
  void *c = psp_mem_alloc(10);
  EXPECT_NE(c, nullptr);
  EXPECT_EQ(psp_heap_live_blocks_for_test(0), 2u);
  psp_mem_free(a);
  psp_mem_free(c);
  EXPECT_EQ(psp_memory_expand(0, 2), 2u);
  EXPECT_EQ(psp_hugepages_num(0), 3u);
  EXPECT_EQ(psp_memory_expand(5, 0), 0u);
}

// The exclusive re-attach empties the normal heap: every page zeroed and
// one free element a piece, the lists' counts reset; the permanent heap
// keeps its blocks.
TEST_F(PspHeap, ResetEmptiesTheNormalHeapOnly) {
  auto *a = static_cast<uint8_t *>(psp_mem_alloc(5000));
  void *g = psp_mem_alloc_global(100);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(g, nullptr);
  memset(a, 0x5A, 5000);
  ASSERT_EQ(psp_memory_expand(0, 1), 1u);
  ASSERT_EQ(heap_reset(&g_psp_config->heap, 0), 0);
  const Lists l = Count(g_psp_config->heap);
  EXPECT_EQ(l.elems, 2u);
  EXPECT_EQ(l.bytes, 2u * 0x200000);
  EXPECT_EQ(l.allocated, 0u);
  EXPECT_EQ(a[100], 0);
  EXPECT_EQ(psp_heap_live_blocks_for_test(0), 0u);
  EXPECT_EQ(psp_heap_live_blocks_for_test(1), 1u);
  EXPECT_EQ(psp_mem_free_global(g), 0);
}

// A record of layout 2 keeps long-lived buffers in the normal heap; a
// guest has no permanent heap at all.
TEST(PspHeapModes, OldLayoutAndGuest) {
  SimMachine m("{}");
  {
    PspAttach psp;
    ASSERT_EQ(psp.Create(true, 4), "");
    void *g = psp_mem_alloc_global(100);
    ASSERT_NE(g, nullptr);
    EXPECT_LT(reinterpret_cast<uint64_t>(g) - psp_heap_base(0), PSP_HEAP_WINDOW);
    EXPECT_EQ(psp_mem_free_global(g), 0);
  }
  PspAttach guest;
  ASSERT_EQ(guest.Create(false), "");
  const std::string err = Captured([] { EXPECT_EQ(psp_mem_alloc_global(100), nullptr); });
  EXPECT_NE(err.find("heap is not initialized"), std::string::npos) << err;
}

// Processes allocate, fill, check and free at once while one of them grows
// the heap: each maps the new pages at its next call, no byte is handed
// out twice, and the consistency checks stay silent.
TEST_F(PspHeap, ProcessesShareTheHeapWhileItGrows) {
  setenv("PSP_DEBUG", "yes", 1);
  const std::string dbg = m_.root() + "/psp_debug.txt";
  std::vector<int> rc = RunChildren(
      4,
      [&dbg](int child) {
        // Debug output (the checks' lines) goes to a file per child.
        const std::string mine = dbg + std::to_string(child);
        FILE *f = freopen(mine.c_str(), "w", stderr);
        if (f == nullptr) return 90;
        PspAttach::ForgetInherited();
        PspAttach psp;
        if (!psp.Attach().empty()) return 91;
        std::atomic<int> bad{0};
        std::vector<std::thread> ts;
        for (int t = 0; t < 4; ++t) {
          ts.emplace_back([child, t, &bad] {
            std::mt19937 rng(static_cast<unsigned>(child * 16 + t));
            for (int i = 0; i < 150; ++i) {
              const size_t n = 64 + rng() % 200000;
              auto *p = static_cast<uint8_t *>(psp_mem_alloc(n));
              if (p == nullptr) {
                bad++;
                continue;
              }
              const uint8_t tag = static_cast<uint8_t>(child * 16 + t + 1);
              memset(p, tag, n);
              if (child == 0 && t == 0 && i == 50) psp_memory_expand(0, 1);
              sched_yield();
              for (size_t k = 0; k < n; k += 61)
                if (p[k] != tag) bad++;
              if (psp_mem_free(p) != 0) bad++;
            }
          });
        }
        for (auto &th : ts) th.join();
        fflush(stderr);
        return bad.load() == 0 ? 0 : 92;
      },
      120000);
  unsetenv("PSP_DEBUG");
  for (size_t i = 0; i < rc.size(); ++i) EXPECT_EQ(rc[i], 0) << "child " << i;
  size_t checks = 0;
  for (int c = 0; c < 4; ++c) {
    FILE *f = fopen((dbg + std::to_string(c)).c_str(), "r");
    ASSERT_NE(f, nullptr);
    std::string text;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    fclose(f);
    EXPECT_EQ(text.find("######"), std::string::npos) << text.substr(text.find("######"), 400);
    checks += qlx::test::CountOf(text, "****** alloc");
  }
  EXPECT_GT(checks, 0u);
  EXPECT_GE(psp_hugepages_num(0), 2u);
  // The parent maps the grown pages at its next call; nothing is left taken.
  void *p = psp_mem_alloc(10);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(psp_mem_free(p), 0);
  EXPECT_EQ(psp_heap_live_blocks_for_test(0), 0u);
  EXPECT_EQ(Count(g_psp_config->heap).allocated, 0u);
}

// A process that holds the heap mutex: while it lives the others time out
// (the short ZOR_TIMEOUT_MS) and name it in the lock dump; once it is
// killed the next taker recovers the mutex; every block stays its owner's.
TEST_F(PspHeap, LiveHolderTimesWaitersOutDeadHolderIsRecovered) {
  ASSERT_EQ(qlx_device_state_table_init(), 0);
  void *kept = psp_mem_alloc(100);
  ASSERT_NE(kept, nullptr);
  int ev[2];
  ASSERT_EQ(pipe(ev), 0);
  const pid_t child = fork();
  if (child == 0) {
    close(ev[0]);
    psp_mutex_lock_timeout(&g_psp_config->heap.mutex, 1000);
    qlx_set_lock_record(QLX_LOCK_PSP_HEAP, &g_psp_config->heap.mutex, "dead_holder_api", "dead_holder_fn");
    (void)!write(ev[1], "H", 1);
    for (;;) pause();
  }
  ASSERT_GT(child, 0);
  close(ev[1]);
  char c = 0;
  ASSERT_EQ(read(ev[0], &c, 1), 1);
  close(ev[0]);
  setenv("ZOR_TIMEOUT_MS", "100", 1);
  psp_read_timeout_env();
  const std::string err = Captured([&] {
    EXPECT_EQ(psp_mem_alloc(10), nullptr);
    EXPECT_EQ(psp_mem_free(kept), -16);
  });
  EXPECT_NE(err.find("get mem mutex timeout"), std::string::npos) << err;
  EXPECT_NE(err.find("dead_holder_api -> dead_holder_fn"), std::string::npos) << err;
  EXPECT_EQ(Hdr(kept)->state, 1u);
  kill(child, SIGKILL);
  ASSERT_EQ(qlx::test::WaitChild(child, 20000), 128 + SIGKILL);
  const std::string rec = Captured([&] {
    void *p = psp_mem_alloc(10);
    EXPECT_NE(p, nullptr);
    EXPECT_EQ(psp_mem_free(p), 0);
  });
  unsetenv("ZOR_TIMEOUT_MS");
  psp_read_timeout_env();
  EXPECT_NE(rec.find("holder died holding it, recovering"), std::string::npos) << rec;
  EXPECT_EQ(Hdr(kept)->state, 1u);
  EXPECT_EQ(psp_mem_free(kept), 0);
}

}  // namespace
