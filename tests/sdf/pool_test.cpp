// The shared request pool in one process: the heap's edge cases as one
// table (where a block lands, whole blocks, merges, best fit, too large),
// refused frees that change nothing, lengths that would wrap, thread
// buffers and retirement, the walker itself, and the device-open pool's
// object. Each case runs in a fresh process of its own machine root.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "sdf/pool_fixture.h"
#include "support/multiproc.h"
#include "support/temp_root.h"

namespace {

using namespace qlx::test;

std::string InPool(const std::function<std::string(sdf_pool_head *)> &body) {
  TempRoot root;
  return RunInChild([&] {
    sdf_pool_set_checking(1);
    sdf_pool_head *p = SmallPool();
    if (p == nullptr) return std::string("no pool");
    std::string r = body(p);
    if (r.empty() && sdf_pool_check_failures() != 0) r = "the walker failed inside a call";
    return r;
  });
}

#define REQUIRE(c)                                              \
  do {                                                          \
    if (!(c)) return std::string(#c) + " (line " + std::to_string(__LINE__) + ")"; \
  } while (0)

using Case = std::pair<const char *, std::function<std::string(sdf_pool_head *)>>;

TEST(SdfPool, EdgeCases) {
  const std::vector<Case> cases = {
      {"160 bytes from a fresh pool land at the very end",
       [](sdf_pool_head *p) {
         char *d = static_cast<char *>(sdf_mem_alloc(p, 160));
         REQUIRE(d == Area(p) + kPoolArea - 160);
         REQUIRE(Header(d)->size == 232);
         REQUIRE(FreeList(p) == (std::vector<std::pair<uint64_t, uint64_t>>{{0, kPoolArea - 232}}));
         REQUIRE(p->blocks_in_use == 1);
         REQUIRE(Walk(p).empty());
         return std::string();
       }},
      {"a free block of length + 72 to + 143 bytes is handed out whole; + 144 is split",
       [](sdf_pool_head *p) {
         for (uint64_t extra : {0u, 8u, 64u, 72u}) {
           // [rest][guard][x]: freeing x leaves a lone free block of 1,000 bytes.
           void *x = sdf_mem_alloc(p, 1000 - 72);
           void *guard = sdf_mem_alloc(p, 8);
           REQUIRE(x != nullptr && guard != nullptr);
           sdf_mem_free(x);
           const uint64_t len = 1000 - 72 - extra;
           void *y = sdf_mem_alloc(p, len);
           REQUIRE(y != nullptr);
           if (extra < 72) {
             REQUIRE(y == x);
             REQUIRE(Header(y)->size == 1000);
           } else {
             REQUIRE(Header(y)->size == len + 72);
             REQUIRE(static_cast<char *>(y) == static_cast<char *>(x) + extra);
           }
           sdf_mem_free(y);
           sdf_mem_free(guard);
           REQUIRE(p->blocks_in_use == 0);
           REQUIRE(FreeList(p).size() == 1);
         }
         return Walk(p);
       }},
      {"freeing both neighbours of a free block merges all three",
       [](sdf_pool_head *p) {
         void *top = sdf_mem_alloc(p, 64);
         void *a = sdf_mem_alloc(p, 100 * 8);
         void *b = sdf_mem_alloc(p, 200 * 8);
         void *c = sdf_mem_alloc(p, 300 * 8);
         void *bottom = sdf_mem_alloc(p, 64);
         REQUIRE(top && a && b && c && bottom);
         sdf_mem_free(b);
         REQUIRE(FreeList(p).size() == 2);
         sdf_mem_free(a);
         sdf_mem_free(c);
         const auto fl = FreeList(p);
         REQUIRE(fl.size() == 2);
         const uint64_t merged = 3 * 72 + 600 * 8;
         REQUIRE(fl[0] == std::make_pair(static_cast<uint64_t>(static_cast<char *>(c) - 72 - Area(p)), merged));
         REQUIRE(p->blocks_in_use == 2);
         return Walk(p);
       }},
      {"equal sizes give the lower address",
       [](sdf_pool_head *p) {
         void *hi = sdf_mem_alloc(p, 512);
         void *g1 = sdf_mem_alloc(p, 8);
         void *lo = sdf_mem_alloc(p, 512);
         void *g2 = sdf_mem_alloc(p, 8);
         REQUIRE(hi && g1 && lo && g2 && lo < hi);
         sdf_mem_free(hi);
         sdf_mem_free(lo);
         REQUIRE(sdf_mem_alloc(p, 512) == lo);
         REQUIRE(sdf_mem_alloc(p, 512) == hi);
         return Walk(p);
       }},
      {"too large leaves the pool unchanged",
       [](sdf_pool_head *p) {
         void *a = sdf_mem_alloc(p, 4096);
         REQUIRE(a != nullptr);
         const std::string before = Snapshot(p);
         REQUIRE(sdf_mem_alloc(p, kPoolArea - 72) == nullptr);  // fits only an empty pool
         REQUIRE(sdf_mem_alloc(p, kPoolArea) == nullptr);
         REQUIRE(sdf_mem_alloc(p, SIZE_MAX) == nullptr);       // + 72 would wrap
         REQUIRE(sdf_mem_alloc(p, SIZE_MAX - 71) == nullptr);
         REQUIRE(sdf_mem_alloc(p, SIZE_MAX - 7) == nullptr);   // rounding would wrap
         REQUIRE(Snapshot(p) == before);
         return Walk(p);
       }},
      {"a whole empty pool is one block; zero bytes is a header alone",
       [](sdf_pool_head *p) {
         void *all = sdf_mem_alloc(p, kPoolArea - 72);
         REQUIRE(all == Area(p) + 72);
         REQUIRE(p->free_list == nullptr);
         sdf_mem_free(all);
         void *z = sdf_mem_alloc(p, 0);
         REQUIRE(z == Area(p) + kPoolArea);
         sdf_mem_free(z);
         REQUIRE(p->blocks_in_use == 0);
         return Walk(p);
       }},
  };
  for (const auto &c : cases) EXPECT_EQ(InPool(c.second), "") << c.first;
}

// Every refused free logs and changes nothing: not the head, not a block
// header, not the other blocks' contents.
TEST(SdfPool, BadFreesAreRefused) {
  EXPECT_EQ(InPool([](sdf_pool_head *p) {
              char *a = static_cast<char *>(sdf_mem_alloc(p, 256));
              char *b = static_cast<char *>(sdf_mem_alloc(p, 256));
              char *gone = static_cast<char *>(sdf_mem_alloc(p, 256));
              REQUIRE(a && b && gone);
              sdf_mem_free(gone);
              // A block another process allocated (a child of this one).
              char *foreign = nullptr;
              {
                int fds[2];
                REQUIRE(pipe(fds) == 0);
                const pid_t pid = fork();
                if (pid == 0) {
                  void *f = sdf_mem_alloc(p, 256);
                  (void)!write(fds[1], &f, sizeof f);
                  _exit(0);  // no exit clean-up: the block stays the child's
                }
                REQUIRE(read(fds[0], &foreign, sizeof foreign) == sizeof foreign);
                REQUIRE(WaitChild(pid, 20000) == 0);
                close(fds[0]);
                close(fds[1]);
              }
              REQUIRE(foreign != nullptr);
              uint64_t local = 0;
              std::vector<char> heap(64);
              const std::string before = Snapshot(p);
              struct Bad {
                const char *what;
                void *ptr;
              };
              const Bad bads[] = {
                  {"a stack address", &local},
                  {"a heap address", heap.data()},
                  {"the head", p},
                  {"the area's first byte", Area(p)},
                  {"past the area", Area(p) + kPoolArea + 64},
                  {"inside a block", a + 8},
                  {"inside a block, on a header's distance", b + 72},
                  {"a free block", gone},
                  {"another process's block", foreign},
              };
              for (const Bad &x : bads) {
                testing::internal::CaptureStderr();
                sdf_mem_free(x.ptr);
                const std::string err = testing::internal::GetCapturedStderr();
                if (err.empty()) return std::string("nothing logged for ") + x.what;
                if (Snapshot(p) != before) return std::string("changed by ") + x.what;
              }
              sdf_mem_free(a);
              sdf_mem_free(a);  // double free
              REQUIRE(p->blocks_in_use == 2);  // b and the foreign block
              return Walk(p);
            }),
            "");
}

// A thread's buffers go back when it exits; a retired one does not, and
// its owner can still free it later.
TEST(SdfPool, ThreadBuffersAndRetirement) {
  EXPECT_EQ(InPool([](sdf_pool_head *p) {
              const uint64_t base = p->blocks_in_use;
              void *retired = nullptr;
              std::thread t([&] {
                void *s = sdf_thread_buf(SDF_BUF_SIGN);
                void *d = sdf_thread_buf(SDF_BUF_DEC);
                void *m = sdf_thread_buf(SDF_BUF_SM4);
                if (s == nullptr || d == nullptr || m == nullptr || sdf_thread_buf(SDF_BUF_SIGN) != s) return;
                if (Header(m)->size != 0x20010 + 72 || Header(s)->size != 160 + 72) return;
                sdf_thread_buf_retire(SDF_BUF_DEC);
                retired = d;
                void *d2 = sdf_thread_buf(SDF_BUF_DEC);
                if (d2 == d || d2 == nullptr) retired = nullptr;
              });
              t.join();
              REQUIRE(retired != nullptr);
              REQUIRE(p->blocks_in_use == base + 1);  // only the retired one is left
              REQUIRE((sdf_mem_block_owner(retired) & SDF_BLOCK_RETIRED) != 0);
              sdf_mem_free(retired);
              REQUIRE(p->blocks_in_use == base);
              REQUIRE(sdf_thread_buf(SDF_BUF_COUNT) == nullptr);
              return Walk(p);
            }),
            "");
}

// The walker catches each broken invariant (so a passing walk means
// something).
TEST(SdfPool, WalkerFindsBrokenPools) {
  using Breaker = std::function<void(sdf_pool_head *, char *, char *)>;
  const std::vector<std::pair<const char *, Breaker>> breaks = {
      {"count", [](sdf_pool_head *p, char *, char *) { p->blocks_in_use++; }},
      {"size", [](sdf_pool_head *, char *a, char *) { Header(a)->size += 8; }},
      {"lower link", [](sdf_pool_head *, char *a, char *) { Header(a)->lower = nullptr; }},
      {"free neighbours", [](sdf_pool_head *p, char *a, char *) {
         // Mark a free without merging or listing it.
         Header(a)->in_use = 0;
         Header(a)->owner_id = 0;
         p->blocks_in_use--;
       }},
      {"unlisted free block", [](sdf_pool_head *p, char *, char *f) {
         // The list's first entry is the smaller free block, f.
         p->free_list = Header(f)->free_next;
         p->free_list->free_prev = reinterpret_cast<sdf_pool_block *>(&p->free_list);
       }},
      {"free list out of order", [](sdf_pool_head *p, char *, char *f) {
         sdf_pool_block *small = Header(f), *big = small->free_next;
         p->free_list = big;
         big->free_prev = reinterpret_cast<sdf_pool_block *>(&p->free_list);
         big->free_next = small;
         small->free_prev = big;
         small->free_next = nullptr;
       }},
  };
  for (const auto &br : breaks) {
    EXPECT_EQ(InPool([&](sdf_pool_head *p) {
                sdf_pool_set_checking(0);
                char *a = static_cast<char *>(sdf_mem_alloc(p, 4000));
                char *f = static_cast<char *>(sdf_mem_alloc(p, 800));
                char *g = static_cast<char *>(sdf_mem_alloc(p, 8));
                REQUIRE(a && f && g);
                sdf_mem_free(f);  // a second free block, smaller than the rest
                REQUIRE(Walk(p).empty());
                br.second(p, a, f);
                REQUIRE(!Walk(p).empty());
                return std::string();
              }),
              "")
        << br.first;
  }
}

// The device-open pool: its object's size, mode and name, and one
// attachment per process.
TEST(SdfPool, DeviceOpenPoolObject) {
  TempRoot root;
  EXPECT_EQ(RunInChild([&] {
              umask(0);
              sdf_pool_head *p = sdf_mem_pool_attach();
              REQUIRE(p != nullptr);
              REQUIRE(g_sdf_mem_pool == p);
              REQUIRE(sdf_mem_pool_attach() == p);
              REQUIRE(reinterpret_cast<uintptr_t>(p) == QLX_VA_SDF_POOL);
              REQUIRE(std::string(p->name) == "sdf_mem_pool");
              REQUIRE(sdf_pool_area_size() == 0x8000000u);
              struct stat st;
              REQUIRE(stat(root.Sys("/dev/shm/sdf_mem_pool").c_str(), &st) == 0);
              REQUIRE(st.st_size == 0x8000218);
              REQUIRE((st.st_mode & 07777) == 0660);
              REQUIRE(st.st_blocks * 512 >= 0x8000218);  // backed at creation
              char *d = static_cast<char *>(sdf_mem_alloc(p, 160));
              REQUIRE(d == reinterpret_cast<char *>(p) + 0x8000218 - 160);
              sdf_mem_free(d);
              return std::string();
            }),
            "");
}

}  // namespace
