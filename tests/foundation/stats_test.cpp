// labels: unit;mp
// The statistics area: format, one initialiser among many processes,
// counters, the failure ring and the readers. Every case runs in child
// processes: the area lives at one fixed address per process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "azn.h"
#include "foundation/stats_area.h"
#include "platform/fixed_addr.h"
#include "qlx_config.h"
#include "support/multiproc.h"
#include "support/temp_root.h"
#include "support/text_count.h"

namespace {

using qlx::test::RunChildren;
using qlx::test::RunInChild;
using qlx::test::TempRoot;

// Reads the file that backs the shared area, so the parent can inspect the raw bytes after the
// children that wrote them have exited.
std::string AreaFile(const TempRoot &root) { return root.ReadFile("/dev/shm/qlm_azn_status"); }

// Reads a T at byte offset off. Copying with memcpy avoids misaligned or wrongly typed access to
// the string's buffer. There is no bounds check, so callers first need an area of full size, with
// off + sizeof(T) inside it.
template <typename T>
T At(const std::string &area, size_t off) {
  T v;
  std::memcpy(&v, area.data() + off, sizeof v);
  return v;
}

// Counters are 64-bit and begin right after the 104-byte header. Counter 37, for example, sits at
// 104 + 8 * 37 = 400. Valid indices are 0 to 127, because the section is 1024 bytes long.
uint64_t Counter(const std::string &area, int i) { return At<uint64_t>(area, 104 + 8 * i); }

using qlx::test::CountOf;

// Collects mismatches inside a child process. A gtest expectation failing there would not reach
// the parent's result, so the child returns this text instead, and an empty string means success.
// Eq carries on after a mismatch, so one run reports them all.
struct Checks {
  std::string errors;
  void Eq(const std::string &what, long long got, long long want) {
    if (got != want) errors += what + ": got " + std::to_string(got) + ", want " + std::to_string(want) + "\n";
  }
};

// Pins the on-disk layout byte by byte, using literal offsets instead of the header's structs, so
// that a changed field order or size fails here. Other processes map the same bytes and depend on
// them.
TEST(Stats, NewAreaHasTheDocumentedFormatAndMode) {
  TempRoot root;
  ASSERT_EQ(RunInChild([] {
              // With the umask cleared, no permission bit is masked away, so the 0660 checked
              // below has to come from the attaching code and not from the caller's environment.
              umask(0);
              void *a = qlx_azn_qlm_attach();
              if (a != reinterpret_cast<void *>(QLX_VA_AZN_STATS)) return std::string("not at the fixed address");
              return std::string();
            }),
            "");
  std::string a = AreaFile(root);
  ASSERT_EQ(a.size(), 0x40000u);
  EXPECT_EQ(At<int32_t>(a, 0), 1);
  EXPECT_EQ(At<uint32_t>(a, 4), 104u);
  EXPECT_EQ(At<uint32_t>(a, 8), 0x40000u);
  // The name field is 32 bytes at offset 12: 14 characters of text and 18 bytes of zero padding,
  // compared in full so that leftover bytes would show.
  EXPECT_EQ(std::string(a.data() + 12, 32), std::string("qlm_azn_status") + std::string(18, '\0'));
  EXPECT_EQ(std::string(a.data() + 44, 32), std::string(32, '\0'));
  EXPECT_EQ(At<uint32_t>(a, 76), 2u);
  // Two descriptors of three words each: section 0 at offset 104 with 1024 bytes, section 1 at
  // 1128 with 0x20000 bytes. They fill offsets 80 to 103, which is why the counters can start at
  // 104, and 104 + 1024 = 1128 puts the failure ring directly behind them.
  const uint32_t desc[6] = {0, 104, 1024, 1, 1128, 0x20000};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(At<uint32_t>(a, 80 + 4 * i), desc[i]) << i;
  // The ring starts with its capacity in records, followed by a 32-bit count at 1132, so the first
  // record lies at 1136. At 232 bytes each, 564 records take 130,848 bytes and fit in the
  // section's 131,072.
  EXPECT_EQ(At<uint32_t>(a, 1128), 564u);
  EXPECT_EQ(At<uint32_t>(a, 1132), 0u);
  EXPECT_EQ(a.find_first_not_of('\0', 1136), std::string::npos);
  struct stat st;
  ASSERT_EQ(stat(root.Sys("/dev/shm/qlm_azn_status").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
}

// An area its creator has made but not yet restricted (mode 0640 after a
// umask of 022, still empty): the next process of the same user prepares
// it and gives it the documented mode itself.
TEST(Stats, UnrestrictedNewAreaGetsTheDocumentedModeFromTheNextProcess) {
  TempRoot root;
  const std::string path = root.Sys("/dev/shm/qlm_azn_status");
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0640);
  ASSERT_GE(fd, 0);
  // The mode passed to open is reduced by the runner's umask, so it is set again explicitly to
  // make the starting state the same everywhere.
  ASSERT_EQ(fchmod(fd, 0640), 0);
  close(fd);
  ASSERT_EQ(RunInChild([] {
              void *a = qlx_azn_qlm_attach();
              if (a != reinterpret_cast<void *>(QLX_VA_AZN_STATS)) return std::string("not at the fixed address");
              return std::string();
            }),
            "");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  const std::string a = AreaFile(root);
  // The file was created empty, so its full size shows that the attaching process prepared it and
  // did not just accept a file that already existed.
  ASSERT_EQ(a.size(), 0x40000u);
  EXPECT_EQ(At<int32_t>(a, 0), 1);
}

// Switching the monitor off does not prevent attaching: the area is still created and formatted,
// and it is the writers that must leave it untouched. The setting is parsed in the child, so the
// parent's copy of the monitor flag does not change.
TEST(Stats, MonitorOffCountsNothing) {
  TempRoot root;
  root.WriteFile("/etc/qlx_config", R"({"qlm":"off"})");
  ASSERT_EQ(RunInChild([] {
              if (qlx_config_file_parse() != 0 || qlx_azn_qlm_attach() == nullptr) return std::string("setup");
              qlm_add_asym_status_info(QLM_CLASS_SM2, QLM_SM2_SIGN, 1);
              qlm_add_sym_status_info(QLM_CLASS_SM4, 0, 1, 100);
              qlm_add_hash_status_info(QLM_CLASS_SM3, 100);
              qlm_add_failure_status_info("f", -5);
              return std::string();
            }),
            "");
  std::string a = AreaFile(root);
  EXPECT_EQ(a.find_first_not_of('\0', 1136), std::string::npos);
  for (int i = 0; i < 128; ++i) EXPECT_EQ(Counter(a, i), 0u) << i;
}

// Drives the writers with chosen inputs, checks the totals through the readers in the same
// process, then checks the same totals again in the file at fixed counter indices. An error made
// alike by writer and reader would pass the first check but not the second.
TEST(Stats, WritersFillTheDocumentedCountersAndReadersReturnThem) {
  TempRoot root;
  root.WriteFile("/etc/qlx_config", R"({"qlm":"on"})");
  ASSERT_EQ(RunInChild([] {
              Checks c;
              if (qlx_config_file_parse() != 0 || g_qlm_monitor != 1 || qlx_azn_qlm_attach() == nullptr)
                return std::string("setup");
              // Pairs of class and operation. Only the low four bits of the operation count, so
              // 0x15 is added to operation 5. Class 5 and operations 2 and 6 match no counter, yet
              // they still return 0.
              struct { int cls; uint32_t op; } asym[] = {{0, 0}, {0, 1}, {0, 1}, {0, 4}, {0, 4}, {0, 4},
                                                       {0, 5}, {0, 0x15}, {5, 0}, {0, 2}, {0, 6}};
              for (auto &x : asym) c.Eq("asym rc", qlm_add_asym_status_info(x.cls, x.op, 1), 0);
              for (uint32_t m = 0; m < 5; ++m) {
                c.Eq("sym rc", qlm_add_sym_status_info(QLM_CLASS_SM4, 0, m, 10 + m), 0);
                c.Eq("sym rc dec", qlm_add_sym_status_info(QLM_CLASS_SM4, 1, m, 100), 0);
              }
              // The writer refuses mode 5 with -22, while the reader below accepts it and returns
              // counter 10, which must still be 0. The reader's own limit is reached at mode 6.
              c.Eq("sym mode 5", qlm_add_sym_status_info(QLM_CLASS_SM4, 0, 5, 1000), -22);
              c.Eq("sym other class", qlm_add_sym_status_info(QLM_CLASS_SM3, 0, 0, 1000), 0);
              c.Eq("hash", qlm_add_hash_status_info(QLM_CLASS_SM3, 64), 0);
              c.Eq("hash other class", qlm_add_hash_status_info(QLM_CLASS_SM4, 64), 0);
              uint64_t asym_out[7], sym_out[2], hash_out = 0;
              c.Eq("asym reader", qlx_get_asym_processbytes(CCP_SM2, asym_out), 0);
              // The reader's order differs from the operation numbers: operation 4 comes first
              // with 3, then operation 5 with 2 (one of them given as 0x15), operation 0 with 1
              // and operation 1 with 2. The last three entries stay 0.
              const uint64_t want_asym[7] = {3, 2, 1, 2, 0, 0, 0};
              for (int i = 0; i < 7; ++i) c.Eq("asym " + std::to_string(i), asym_out[i], want_asym[i]);
              for (int m = 0; m < 5; ++m) {
                c.Eq("sym reader", qlx_get_sym_processbytes(m, sym_out), 0);
                // Both directions of a mode add to one counter, 2 * m. Mode 3 gives 13 + 100 = 113
                // in counter 6, and the odd counter beside it stays 0.
                c.Eq("sym enc+dec", sym_out[0], 110 + m);
                c.Eq("sym odd", sym_out[1], 0);
              }
              c.Eq("sym reader 5", qlx_get_sym_processbytes(5, sym_out), 0);
              c.Eq("counter 10", sym_out[0], 0);
              c.Eq("hash reader", qlx_get_hash_processbytes(CCP_SM3, &hash_out), 0);
              c.Eq("hash bytes", hash_out, 64);
              // Bad arguments.
              c.Eq("asym wrong alg", qlx_get_asym_processbytes(CCP_SM3, asym_out), -1);
              c.Eq("asym null", qlx_get_asym_processbytes(CCP_SM2, nullptr), -1);
              c.Eq("sym mode 6", qlx_get_sym_processbytes(6, sym_out), -1);
              c.Eq("sym mode -1", qlx_get_sym_processbytes(-1, sym_out), -1);
              c.Eq("sym null", qlx_get_sym_processbytes(0, nullptr), -1);
              c.Eq("hash wrong alg", qlx_get_hash_processbytes(CCP_SM2, &hash_out), -1);
              c.Eq("hash null", qlx_get_hash_processbytes(CCP_SM3, nullptr), -1);
              c.Eq("section of NULL", get_qlm_status_section(0, nullptr) == nullptr, 1);
              c.Eq("unknown section", get_qlm_status_section(9, g_azn_qlm_head) == nullptr, 1);
              // Once detached, a reader reports -1 because it has nothing to return, but a writer
              // returns 0 and drops the value, so a cipher call need not fail for lack of
              // statistics. Counter 37 is still 64 in the file afterwards.
              qlx_azn_qlm_detach();
              c.Eq("reader detached", qlx_get_hash_processbytes(CCP_SM3, &hash_out), -1);
              c.Eq("writer detached", qlm_add_hash_status_info(QLM_CLASS_SM3, 1), 0);
              return c.errors;
            }),
            "");
  std::string a = AreaFile(root);
  EXPECT_EQ(Counter(a, 30), 3u);  // encryptions
  EXPECT_EQ(Counter(a, 31), 2u);  // decryptions: op 5 and 0x15 (low four bits)
  EXPECT_EQ(Counter(a, 32), 1u);
  EXPECT_EQ(Counter(a, 33), 2u);
  EXPECT_EQ(Counter(a, 37), 64u);
  for (int m = 0; m < 5; ++m) EXPECT_EQ(Counter(a, 2 * m), 110u + m);
  std::string sys = root.ReadFile("/var/log/syslog");
  for (const char *msg : {"qlx_get_asym_processbytes input an error mode", "asym_info is null",
                          "qlx_get_sym_processbytes input an error mode", "sym_info is null",
                          "qlx_get_hash_processbytes input an error mode", "hash_info is null",
                          "invalid section type: 0", "g_azn_qlm_head is null"})
    EXPECT_NE(sys.find(msg), std::string::npos) << msg;
}

TEST(Stats, FailureRingIsReadBackOldestFirstAfter600Failures) {
  TempRoot root;
  ASSERT_EQ(RunInChild([] {
              Checks c;
              g_qlm_monitor = 1;
              if (qlx_azn_qlm_attach() == nullptr) return std::string("attach");
              // Starts at a value the ring cannot produce here, so reading 0 proves that the call
              // stored the count.
              uint32_t n = 99;
              c.Eq("empty count rc", qlx_get_failure_info(nullptr, &n), 0);
              c.Eq("empty count", n, 0);
              qlm_add_failure_status_info("never", 0);  // zero records nothing
              for (int i = 1; i <= 600; ++i) {
                std::string fn = "fn_" + std::to_string(i);
                qlm_add_failure_status_info(fn.c_str(), -i);
              }
              c.Eq("count rc", qlx_get_failure_info(nullptr, &n), 0);
              c.Eq("count", n, 564);
              std::vector<qlm_failure_record> recs(564);
              // One record too few: the call must fail and put the needed number in n, which lets
              // a caller resize its buffer and try again.
              n = 563;
              c.Eq("small buffer", qlx_get_failure_info(recs.data(), &n), -1);
              c.Eq("needed", n, 564);
              n = 564;
              c.Eq("read", qlx_get_failure_info(recs.data(), &n), 0);
              c.Eq("count left as given", n, 564);
              for (int i = 0; i < 564; ++i) {
                // With 600 failures and 564 slots, the first 36 have been overwritten, so the
                // oldest one left is 600 - 564 + 1 = 37.
                int want = 37 + i;
                c.Eq("order", recs[i].error, -want);
                if (std::string(recs[i].function) != "fn_" + std::to_string(want)) c.errors += "name\n";
              }
              return c.errors;
            }),
            "");
  std::string a = AreaFile(root);
  EXPECT_EQ(At<uint32_t>(a, 1132), 600u);  // running count
  // Slots 0 to 35 hold failures 565 to 600; slot 36 still holds failure 37.
  for (int slot : {0, 35, 36, 563}) {
    // Failure k lands in slot (k - 1) % 564: failure 565 wraps to slot 0, failure 600 goes to slot
    // 35, and slot 563 still holds failure 564.
    auto r = At<qlm_failure_record>(a, 1136 + 232 * slot);
    int want = slot <= 35 ? 565 + slot : slot + 1;
    EXPECT_EQ(r.error, -want) << slot;
    EXPECT_STREQ(r.tag, "AZN");
  }
}

TEST(Stats, FailureRecordHoldsNameCutAndProgramNameOnly) {
  TempRoot root;
  std::string name50(50, 'n');
  pid_t child = -1;
  ASSERT_EQ(RunInChild([&] {
              g_qlm_monitor = 1;
              if (qlx_azn_qlm_attach() == nullptr) return std::string("attach");
              qlm_add_failure_status_info(name50.c_str(), -22);
              return std::string();
            }),
            "");
  auto r = At<qlm_failure_record>(AreaFile(root), 1136);
  (void)child;
  // A name of 50 characters is cut to 39, which leaves room for the terminating zero.
  EXPECT_EQ(std::string(r.function), std::string(39, 'n'));
  EXPECT_EQ(r.error, -22);
  EXPECT_GT(r.pid, 0);
  EXPECT_GT(r.tid, 0);
  EXPECT_LE(std::llabs(r.time - time(nullptr)), 60);
  // The program's name, never its arguments (they may hold passwords).
  EXPECT_STREQ(r.cmdline, program_invocation_short_name);
  EXPECT_EQ(std::string(r.cmdline).find(' '), std::string::npos);
}

// Checks that no update is lost between threads or between processes. The sums must be exact,
// since a plain read-add-write on a shared counter would usually come out short under this load.
TEST(Stats, FourProcessesOfFourThreadsGiveExactTotals) {
  TempRoot root;
  constexpr int kOps = 20000;
  std::vector<int> codes = RunChildren(4, [](int) {
    g_qlm_monitor = 1;
    if (qlx_azn_qlm_attach() == nullptr) return 1;
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t) {
      ts.emplace_back([] {
        for (int i = 0; i < kOps; ++i) {
          qlm_add_sym_status_info(QLM_CLASS_SM4, 0, 1, 3);
          qlm_add_hash_status_info(QLM_CLASS_SM3, 7);
          qlm_add_asym_status_info(QLM_CLASS_SM2, QLM_SM2_SIGN, 1);
          if (i % 100 == 0) qlm_add_failure_status_info("worker", -1);
        }
      });
    }
    for (auto &t : ts) t.join();
    return 0;
  });
  for (int c : codes) EXPECT_EQ(c, 0);
  std::string a = AreaFile(root);
  // 4 processes * 4 threads * 20,000 rounds = 320,000. Mode 1 therefore gives 960,000 in counter
  // 2, and the hash total is 2,240,000.
  const uint64_t n = 16ull * kOps;
  EXPECT_EQ(Counter(a, 2), 3 * n);
  EXPECT_EQ(Counter(a, 37), 7 * n);
  EXPECT_EQ(Counter(a, 32), n);
  // Each thread records a failure at i = 0, 100, ..., 19,900, which is 200 times, so the count is
  // 3,200. It keeps running past the ring's 564 slots.
  EXPECT_EQ(At<uint32_t>(a, 1132), 16u * (kOps / 100));
}

// Writers lap the failure ring many times while a reader copies it: every
// record read must be one record whole (its function name and error value
// were written together), never parts of two. Runs in the test process
// itself, so that a thread sanitizer's race report fails the program.
std::string WritersAndReader() {
  if (qlx_azn_qlm_attach() == nullptr) return std::string("attach");
  constexpr int kWriters = 4, kEach = 6000;
  std::atomic<int> running{kWriters};
  std::vector<std::thread> ts;
  for (int t = 0; t < kWriters; ++t) {
    ts.emplace_back([t, &running] {
      char name[40];
      for (int i = 1; i <= kEach; ++i) {
        // Since i stays below 1,000,000, v is unique across all threads. The error value alone is
        // then enough to rebuild the name that was written with it.
        const int v = t * 1000000 + i;
        std::snprintf(name, sizeof name, "writer-%d-%0*d", v, 20, v);  // long: many words
        qlm_add_failure_status_info(name, -v);
      }
      running.fetch_sub(1);
    });
  }
  std::vector<qlm_failure_record> buf(QLM_FAILURE_CAPACITY);
  long torn = 0, seen = 0;
  do {
    // Set afresh on each pass, because the call takes the buffer's capacity from it and may write
    // to it. The number of records is asked for separately below. It may have grown since the
    // copy, so the tail of buf can still be zeroed records, which the loop skips.
    uint32_t num = QLM_FAILURE_CAPACITY;
    if (qlx_get_failure_info(buf.data(), &num) != 0) return std::string("read");
    uint32_t have = 0;
    if (qlx_get_failure_info(nullptr, &have) != 0) return std::string("count");
    for (uint32_t k = 0; k < have; ++k) {
      const qlm_failure_record &rec = buf[k];
      if (rec.tag[0] == '\0') continue;  // not written yet
      ++seen;
      char want[40];
      std::snprintf(want, sizeof want, "writer-%d-%0*d", -rec.error, 20, -rec.error);
      if (std::strncmp(rec.function, want, sizeof rec.function) != 0 || std::strcmp(rec.tag, "AZN") != 0 ||
          rec.pid != getpid())
        ++torn;
    }
  } while (running.load() > 0);
  for (auto &t : ts) t.join();
  // Without this, a run in which the reader saw no record at all would count as a pass.
  if (seen == 0) return std::string("nothing read");
  return torn == 0 ? std::string() : std::to_string(torn) + " torn records of " + std::to_string(seen);
}

TEST(Stats, LappingWritersAndAReaderNeverSeeATornRecord) {
  TempRoot root;
  g_qlm_monitor = 1;
  EXPECT_EQ(WritersAndReader(), "");
  // This case changes the test process itself, so it undoes both the flag and the attachment.
  // Children forked by later cases would otherwise inherit them.
  g_qlm_monitor = 0;
  qlx_azn_qlm_detach();
}

TEST(Stats, SixteenProcessesAttachAtOnceWithOneInitialiserAndKeepCounts) {
  TempRoot root;
  // Set before the children are forked so that they inherit the log level. The check below counts
  // a line that the initialising process writes to the log.
  setenv("QLX_LOG_LEVEL", "LOG_DEBUG", 1);
  std::vector<int> codes = RunChildren(16, [](int) {
    g_qlm_monitor = 1;
    // Several threads of each process attach at once, too.
    void *got[4] = {};
    std::vector<std::thread> ts;
    // Each thread stores into its own element of got, so the array needs no lock, and it is read
    // only after the joins.
    for (int t = 0; t < 4; ++t) ts.emplace_back([&got, t] { got[t] = qlx_azn_qlm_attach(); });
    for (auto &t : ts) t.join();
    for (void *g : got)
      if (g != reinterpret_cast<void *>(QLX_VA_AZN_STATS)) return 1;
    qlm_add_hash_status_info(QLM_CLASS_SM3, 1);
    return 0;
  });
  unsetenv("QLX_LOG_LEVEL");
  for (int i = 0; i < 16; ++i) EXPECT_EQ(codes[i], 0) << i;
  // 64 threads in 16 processes race to attach, yet a single initialisation may be logged. A second
  // one could wipe counts already added, which the total of 16, one per process, would also
  // reveal.
  EXPECT_EQ(CountOf(root.ReadFile("/var/log/syslog"), "qlm_azn_status initialised"), 1u);
  EXPECT_EQ(Counter(AreaFile(root), 37), 16u);
  // A process attaching after all others have gone keeps the totals.
  ASSERT_EQ(RunInChild([] {
              uint64_t v = 0;
              if (qlx_azn_qlm_attach() == nullptr || qlx_get_hash_processbytes(CCP_SM3, &v) != 0)
                return std::string("attach/read");
              return v == 16 ? std::string() : "got " + std::to_string(v);
            }),
            "");
}

}  // namespace
