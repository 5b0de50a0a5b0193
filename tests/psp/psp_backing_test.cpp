// labels: sim;mp
// What backs the PSP heaps on a simulated machine: hugetlbfs mounts and
// sizes, per-node pool growth, NUMA nodes of pages, pages without a
// physical address, reserved memory from /dev/mem, and the record's
// layout version, legacy mapping and processor model.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "psp/psp_backing.h"
#include "psp/psp_heap.h"
#include "psp/psp_lock.h"
#include "psp/psp_state.h"
#include "support/multiproc.h"
#include "support/psp_attach.h"
#include "support/sim_machine.h"
#include "support/temp_root.h"

namespace {

using qlx::test::PspAttach;
using qlx::test::SimMachine;
using qlx::test::TempRoot;

std::string Captured(const std::function<void()> &fn) {
  testing::internal::CaptureStderr();
  fn();
  return testing::internal::GetCapturedStderr();
}

TEST(PspBacking, SizesAndFileHelpers) {
  struct S {
    const char *text;
    uint64_t want;
  } sizes[] = {{"2048 kB", 2048ull << 10}, {"  2M", 2ull << 20}, {"1G", 1ull << 30}, {"0x200000", 0x200000},
               {"-5M", 0},          {"junk", 0},         {"12 x", 12},        {"8m", 8ull << 20}};
  for (const S &s : sizes) EXPECT_EQ(parse_size(s.text), s.want) << s.text;
  TempRoot root;
  root.WriteFile("/tmp/a", "0x10\n");
  root.WriteFile("/tmp/b", "17 extra\n");
  root.WriteFile("/tmp/c", "\n");
  root.WriteFile("/tmp/d", "line one\nthe Reserved word\n");
  uint64_t v = 0;
  EXPECT_EQ(read_file_u64("/tmp/a", &v), 0);
  EXPECT_EQ(v, 16u);
  EXPECT_EQ(read_file_u64("/tmp/b", &v), -1);
  EXPECT_EQ(read_file_u64("/tmp/c", &v), -1);
  EXPECT_EQ(read_file_u64("/tmp/none", &v), -1);
  EXPECT_EQ(read_file_match("/tmp/d", "Reserved"), 1);
  EXPECT_EQ(read_file_match("/tmp/d", "absent"), 0);
  EXPECT_EQ(read_file_match("/tmp/none", "x"), 0);
  EXPECT_EQ(read_file_to_num("/tmp/b"), 17);
  EXPECT_EQ(read_file_to_num("/tmp/none"), -1);
}

TEST(PspBacking, MountsWithAndWithoutPagesize) {
  TempRoot root;
  root.WriteFile("/proc/meminfo", "MemTotal: 1 kB\nHugepagesize:       2048 kB\n");
  struct Case {
    const char *mounts;
    uint64_t size;
    int rc;
    const char *dir;
  } cases[] = {
      {"none /a hugetlbfs rw,pagesize=1G 0 0\nnone /b hugetlbfs rw 0 0\n", 0x200000, 0, "/b"},
      {"none /a hugetlbfs rw,pagesize=1G 0 0\nnone /b hugetlbfs rw 0 0\n", 0x40000000, 0, "/a"},
      {"none /a hugetlbfs rw,pagesize=2M 0 0\nnone /b hugetlbfs rw 0 0\n", 0x200000, 0, "/a"},  // the first wins
      {"none /a tmpfs rw,hugetlbfs_like 0 0\n", 0x200000, -1, ""},
      {"none /a hugetlbfs\n", 0x200000, -1, ""},  // fewer than four fields
      {"", 0x200000, -1, ""},
  };
  for (const Case &c : cases) {
    root.WriteFile("/proc/mounts", c.mounts);
    char dir[PSP_PATH_LEN] = "";
    EXPECT_EQ(get_hugepage_dir(c.size, dir), c.rc) << c.mounts;
    if (c.rc == 0) {
      EXPECT_STREQ(dir, c.dir) << c.mounts;
    }
  }
  root.WriteFile("/proc/meminfo", "MemTotal: 1 kB\n");
  char dir[PSP_PATH_LEN];
  EXPECT_EQ(get_hugepage_dir(0x200000, dir), -1);  // no default size
}

// A 2 MiB pool with no free page: the count is raised on the first node
// that takes it (node 0 is capped here), and the new page lands there.
TEST(PspBacking, PagesAreCreatedOnTheFirstNodeThatTakesThem) {
  SimMachine m(R"({"topology":{"cpus":4,"nodes":["0-1","2-3"]},"hugepages":{"size_kb":2048,"total":0},)"
               R"("hugepage_node_max":[0]})");
  EXPECT_EQ(create_2MB_page_by_numa_node(0, 1), 0);
  EXPECT_EQ(create_2MB_page_by_numa_node(0, 0), 0);
  EXPECT_EQ(create_2MB_page_by_numa_node(7, 1), 0);  // no such node
  EXPECT_EQ(get_avail_hugepages_num(0x200000), 1u);  // created on node 1
  EXPECT_EQ(get_avail_hugepages_num(0x1000), 0u);
  EXPECT_EQ(get_avail_hugepages_num(0x40000000), 0u);
  PspAttach psp;
  ASSERT_EQ(psp.Create(false), "");
  EXPECT_EQ(g_psp_config->heap.pages[0].node, 1u);
  EXPECT_EQ(g_psp_config->heap.nodes[1].pages_num, 1u);
  void *b = psp_mem_alloc(100);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(psp_cmdbuf_virt_addr_get_node_id(b), 1);
  EXPECT_EQ(psp_mem_free(b), 0);
  // File mode: group-shared, not world-writable.
  struct stat st;
  ASSERT_EQ(stat(m.Sys("/mnt/huge/zor_page_0").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
}

// A page on a node that has no free list of its own goes on node 0's.
TEST(PspBacking, PageOnAHighNodeUsesListZero) {
  std::string nodes;
  for (int i = 0; i < 18; ++i) nodes += std::string(i ? "," : "") + "\"" + std::to_string(i) + "\"";
  std::string max;
  for (int i = 0; i < 17; ++i) max += "0,";
  SimMachine m(R"({"topology":{"cpus":18,"nodes":[)" + nodes + R"(]},"hugepage_node_max":[)" + max + "4]}");
  // Only node 17 may hold pages: raise it by hand (the library only tries
  // nodes 0 to 15).
  {
    std::ofstream f(m.Sys("/sys/bus/node/devices/node17/hugepages/hugepages-2048kB/nr_hugepages"));
    f << "2\n";
  }
  ASSERT_EQ(m.Ctl("hugepages"), 0);
  PspAttach psp;
  std::string rc;
  const std::string err = Captured([&] { rc = psp.Create(false); });
  ASSERT_EQ(rc, "") << err;
  EXPECT_EQ(g_psp_config->heap.pages[0].node, 17u);
  EXPECT_EQ(g_psp_config->heap.pages[0].list, &g_psp_config->heap.nodes[0]);
  EXPECT_NE(err.find("on node 17 goes on node 0's list"), std::string::npos) << err;
}

// A page whose physical address cannot be learnt is refused and removed:
// here the mount is a directory the machine's memory does not cover, so
// the page map reports it absent.
TEST(PspBacking, PageWithoutPhysicalAddressIsRefused) {
  SimMachine m("{}");
  mkdir(m.Sys("/mnt/other").c_str(), 0755);
  {
    std::ofstream f(m.Sys("/proc/mounts"));
    f << "hugetlbfs /mnt/other hugetlbfs rw,relatime,pagesize=2M 0 0\n";
  }
  PspAttach psp;
  std::string rc;
  const std::string err = Captured([&] { rc = psp.Create(false); });
  EXPECT_EQ(rc, "psp_memory_init normal");
  EXPECT_NE(err.find("invalid pfn"), std::string::npos) << err;
  EXPECT_NE(err.find("page refused"), std::string::npos) << err;
  EXPECT_EQ(access(m.Sys("/mnt/other/zor_page_0").c_str(), F_OK), -1);
}

TEST(PspBacking, MemmapPiecesAndTheLastReservedRange) {
  struct M {
    const char *token;
    int rc;
  } tokens[] = {
      {"memmap=8M$0x10000000000", 0},
      {"memmap=8192K$1024G", 0},
      {"memmap=8M$1T", -1},  // no T suffix
      {"memmap=0x800000$0x10000000000", 0},
      {"memmap=4M$0x10000000000,8M$1024G", 0},  // the second piece matches
      {"memmap=8M$0x10000200000", -1},
      {"memmap=8M", -1},
      {"mem=8M$0x10000000000", -1},
  };
  for (const M &t : tokens) EXPECT_EQ(check_memmap_valid(t.token, 0x10000000000ULL, 0x100007FFFFFULL), t.rc) << t.token;
  TempRoot root;
  uint64_t s = 0, e = 0;
  root.WriteFile("/proc/iomem", "00000000-00000fff : Reserved\n00100000-bfffffff : System RAM\n"
                                "10000000000-100007fffff : Reserved\n");
  EXPECT_EQ(find_last_reserved_range(&s, &e), 0);
  EXPECT_EQ(s, 0x10000000000ULL);
  EXPECT_EQ(e, 0x100007FFFFFULL);
  root.WriteFile("/proc/iomem", "00000000-00000fff : Reserved\n");
  EXPECT_EQ(find_last_reserved_range(&s, &e), -1);  // not 2 MiB aligned
  root.WriteFile("/proc/iomem", "00100000-bfffffff : System RAM\n");
  EXPECT_EQ(find_last_reserved_range(&s, &e), -1);
}

// A guest booted with memmap= over the last reserved range: the normal
// heap is that range, read and written by physical address, and never
// grows.
TEST(PspBacking, ReservedMemoryHeap) {
  SimMachine m(R"({"cpu":{"hypervisor":true},"reserved":{"start":"0x10000000000","size":"0x800000"},)"
               R"("cmdline":"ro memmap=8M$0x10000000000 quiet"})");
  EXPECT_EQ(check_mem2_memory_config_valid(), 0);
  PspAttach psp;
  ASSERT_EQ(psp.Create(false, 8, true), "");
  const psp_heap &h = g_psp_config->heap;
  EXPECT_EQ(h.page_count, 4u);
  EXPECT_STREQ(h.dir, "/dev");
  EXPECT_STREQ(h.pages[3].path, "/dev/mem");
  EXPECT_EQ(h.pages[2].pa, 0x10000400000ULL);
  auto *b = static_cast<uint8_t *>(psp_mem_alloc(1000));
  ASSERT_NE(b, nullptr);
  memcpy(b, "reserved!", 9);
  const uint64_t pa = psp_cmdbuf_addr_virt2phy(reinterpret_cast<uint64_t>(b));
  EXPECT_GE(pa, 0x10000000000ULL);
  EXPECT_LT(pa, 0x10000800000ULL);
  EXPECT_EQ(psp_cmdbuf_addr_phy2virt(pa), b);
  // The bytes are where the physical address says, in /dev/mem.
  {
    std::ifstream f(m.Sys("/dev/mem"), std::ios::binary);
    f.seekg(static_cast<std::streamoff>(pa));
    char got[9];
    f.read(got, 9);
    EXPECT_EQ(std::string(got, 9), "reserved!");
  }
  EXPECT_EQ(psp_memory_expand(0, 3), 0u);
  std::vector<void *> all;
  for (void *p; (p = psp_mem_alloc(1 << 20)) != nullptr;) all.push_back(p);
  EXPECT_EQ(all.size(), 4u);  // one per 2 MiB piece; no growth
  EXPECT_EQ(h.page_count, 4u);
  for (void *p : all) EXPECT_EQ(psp_mem_free(p), 0);
  EXPECT_EQ(psp_mem_free(b), 0);
}

TEST(PspState, LegacyMappingAndProcessorModel) {
  SimMachine m(R"({"cpu":{"family":24,"model":33}})");
  uint32_t model = 0;
  EXPECT_EQ(get_cpu_model(&model), 0);
  EXPECT_EQ(model, 0x21u);  // family 0xF: extended model bits added
  // A record of layout 3 moves to the legacy address.
  PspAttach psp;
  ASSERT_EQ(psp.Create(false, 6), "");
  EXPECT_EQ(reinterpret_cast<uint64_t>(g_psp_config), psp_config_va());
  EXPECT_EQ(check_use_legacy_mapping(), 0);
  EXPECT_EQ(use_legacy_mapping, 1);
  EXPECT_EQ(reinterpret_cast<uint64_t>(g_psp_config), QLX_VA_PSP_CONFIG_OLD);
  EXPECT_EQ(get_psp_config_version(), 3);
  EXPECT_EQ(g_psp_config->heap.page_count, 1u);  // the same file, seen at the new address
}

}  // namespace
