// labels: unit;mp
// The key-management audit log and the whole-buffer file helpers: the log
// directory and file the first record makes, the record's three lines,
// records of 4 processes x 4 threads each whole, and the command-line
// bound.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/zor/audit_log.h"
#include "qlx_config.h"
#include "qlx_zor.h"
#include "support/multiproc.h"
#include "support/temp_root.h"
#include "support/text_file.h"

namespace {

using qlx::test::TempRoot;

using qlx::test::Lines;
using qlx::test::ReadAll;

TEST(ZorAudit, FirstRecordMakesDirectoryAndFile) {
  TempRoot root;
  // Without the directory, the first record has to create both it and the file.
  std::filesystem::remove_all(root.Sys("/var/log/qlx"));
  ASSERT_EQ(zor_write_log_to_file("Operation: Backup Key by System Authorization\n"), 0);
  struct stat st;
  ASSERT_EQ(stat(root.Sys("/var/log/qlx").c_str(), &st), 0);
  // The mask keeps the setuid, setgid and sticky bits, so the mode must be exactly 0775.
  EXPECT_EQ(st.st_mode & 07777, 0775u);
  // Where the system has no syslog account, the directory is expected to belong to uid 0.
  const passwd *sys = getpwnam("syslog");
  EXPECT_EQ(st.st_uid, sys != nullptr ? sys->pw_uid : 0u);
  EXPECT_EQ(st.st_gid, 0u);
  ASSERT_EQ(stat(root.Sys("/var/log/qlx/zor.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_EQ(st.st_gid, qlx_config_shm_group());
  const std::vector<std::string> l = Lines(ReadAll(root.Sys("/var/log/qlx/zor.log")));
  ASSERT_EQ(l.size(), 3u);
  EXPECT_TRUE(std::regex_match(l[0], std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\])"))) << l[0];
  // The record is written on the calling thread, so its TID is the one read here.
  const std::string tail = ", PID: " + std::to_string(getpid()) + ", TID: " + std::to_string(syscall(SYS_gettid));
  // The command line varies with how the test is run, so only the line's fixed start and its PID
  // and TID ending are compared.
  EXPECT_EQ(l[1].rfind("\tCMDLINE: ", 0), 0u) << l[1];
  EXPECT_EQ(l[1].substr(l[1].size() - tail.size()), tail) << l[1];
  EXPECT_EQ(l[2], "\tOperation: Backup Key by System Authorization");
  // A second record appends.
  ASSERT_EQ(zor_write_log_to_file("second %d\n", 2), 0);
  // Three lines per record, so six after two; a log truncated on open would have three.
  EXPECT_EQ(Lines(ReadAll(root.Sys("/var/log/qlx/zor.log"))).size(), 6u);
}

TEST(ZorAudit, RecordsOfManyProcessesAndThreadsStayWhole) {
  TempRoot root;
  constexpr int kProcs = 4, kThreads = 4, kEach = 50;
  const std::vector<int> codes = qlx::test::RunChildren(
      kProcs,
      [](int) {
        int bad = 0;
        std::vector<std::thread> ts;
        std::vector<int> rcs(kThreads);
        for (int t = 0; t < kThreads; ++t)
          ts.emplace_back([&rcs, t] {
            const long tid = syscall(SYS_gettid);
            // Each thread ORs its results into its own slot, so no lock is needed and one failed
            // write is enough to mark it. The 300-byte filler makes the records long, giving
            // interleaved writes more chance to show.
            for (int j = 0; j < kEach; ++j)
              rcs[t] |= zor_write_log_to_file("record pid %d tid %ld no %d %s\n", getpid(), tid, j,
                                              std::string(300, 'x').c_str());
          });
        for (auto &t : ts) t.join();
        // The child reports through its return code, which the parent checks for 0.
        for (int r : rcs) bad |= r != 0;
        return bad;
      },
      120000);
  for (int c : codes) EXPECT_EQ(c, 0);
  const std::vector<std::string> l = Lines(ReadAll(root.Sys("/var/log/qlx/zor.log")));
  // 3 lines x 4 processes x 4 threads x 50 records make 2400 lines.
  ASSERT_EQ(l.size(), 3u * kProcs * kThreads * kEach);
  const std::regex head(R"(\tCMDLINE: .*, PID: (\d+), TID: (\d+))");
  const std::regex body(R"(\trecord pid (\d+) tid (\d+) no (\d+) x{300})");
  std::set<std::string> seen;
  // Stepping by three relies on every record being contiguous. The PID and TID in the header must
  // match those in the body, so a header followed by another writer's text fails.
  for (size_t i = 0; i < l.size(); i += 3) {
    std::smatch h, b;
    ASSERT_EQ(l[i].front(), '[') << i;
    ASSERT_TRUE(std::regex_match(l[i + 1], h, head)) << l[i + 1];
    ASSERT_TRUE(std::regex_match(l[i + 2], b, body)) << l[i + 2];
    EXPECT_EQ(h[1], b[1]);
    EXPECT_EQ(h[2], b[2]);
    seen.insert(b[1].str() + "/" + b[2].str() + "/" + b[3].str());
  }
  // The set drops duplicates, so 800 entries mean that no record was lost or written twice.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kProcs * kThreads * kEach));
}

TEST(ZorAudit, CommandLineIsBoundedAndBlankSeparated) {
  std::string full = ReadAll("/proc/self/cmdline");
  // The kernel ends each argument with a NUL; turning them into blanks gives the form expected
  // from the helper.
  for (char &c : full)
    if (c == '\0') c = ' ';
  // One byte of each buffer goes to the terminator, leaving 512 and 7 characters of text; a longer
  // command line is cut and still returns 0.
  char big[513], small[8];
  ASSERT_EQ(get_cmdline_by_pid(getpid(), big, sizeof big), 0);
  EXPECT_EQ(std::string(big), full.substr(0, 512));
  ASSERT_EQ(get_cmdline_by_pid(getpid(), small, sizeof small), 0);
  EXPECT_EQ(std::string(small), full.substr(0, 7));
  // This number lies far above Linux's highest possible PID, so no such process can exist.
  EXPECT_EQ(get_cmdline_by_pid(0x7FFFFFF0, big, sizeof big), -1);
}

TEST(ZorFileIo, WholeBuffersOrFailure) {
  FILE *f = tmpfile();
  ASSERT_NE(f, nullptr);
  const char data[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  EXPECT_EQ(writex(f, data, sizeof data), 0);
  // Standard C requires a reposition between writing and reading the same stream, and the read
  // must start at byte 0.
  rewind(f);
  char back[20] = {};
  EXPECT_EQ(readx(f, back, 10), 0);
  EXPECT_EQ(memcmp(back, data, 10), 0);
  // All ten bytes are consumed, so even one more is a failure.
  EXPECT_EQ(readx(f, back, 1), -1);
  rewind(f);
  // Only 10 of the 20 bytes exist; a partial read counts as failure, not as a short success.
  EXPECT_EQ(readx(f, back, 20), -1);
  fclose(f);
}

}  // namespace
