// labels: unit;mp
// The SDF audit log: every message of the catalogue written with
// optimize_nc off and none with it on, the directory a first record makes,
// the origin line of a program started with chosen arguments (its name,
// never its arguments), a link in a log's place (not followed), and records
// of 4 processes x 4 threads writing sdf.log and zor.log at once, each
// whole.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qlx_config.h"
#include "qlx_zor.h"
#include "sdf/sdf_audit.h"
#include "support/multiproc.h"
#include "support/temp_root.h"
#include "support/text_file.h"

namespace {

// A re-executed copy of this program writes one record before main and
// exits, so its command line is exactly the one the test chose.
const int kChildWriter = [] {
  // The initializer runs during static initialization, so in the copy gtest never starts and never
  // sees arguments such as -a. _exit ends the copy at once, with status 0 only if the record was
  // written. Without the variable in the environment this yields 0 and the tests run as usual.
  if (getenv("QLX_SDF_AUDIT_CHILD") != nullptr) _exit(sdf_write_log_to_file("child\n") == 0 ? 0 : 1);
  return 0;
}();

using qlx::test::RunInChild;
using qlx::test::TempRoot;

using qlx::test::Lines;
using qlx::test::ReadAll;

// One catalogue entry: a call that writes the message, and the message line expected in the log
// without its leading tab.
struct Message {
  std::function<void()> write;
  const char *text;
};

// The pointers are only printed, never dereferenced. The expected texts show the low 32 bits:
// 0x7f12ab34cd56 appears as 0xab34cd56, and 0x5500deadbeef as 0xdeadbeef. The upper halves are not
// zero, so a handle printed in full would fail the comparison.
void *const kSession = reinterpret_cast<void *>(0x7f12ab34cd56ULL);
void *const kKey = reinterpret_cast<void *>(0x5500deadbeefULL);

// Pairs each message with its text. The order matters: the test writes the entries in sequence and
// finds each one again by its index.
const std::vector<Message> &Catalogue() {
  const unsigned s = sdf_audit_handle(kSession), k = sdf_audit_handle(kKey);
  // Built on the first call and shared afterwards. The lambdas copy s and k, because they run
  // after this function has returned.
  static const std::vector<Message> m = {
      {[] { SDF_AUDIT(SDF_AUDIT_VERSION, 2, 2, 1); }, "SDF Version: 2.2.1"},
      {[=] { SDF_AUDIT(SDF_AUDIT_EXT_VERIFY_ECC, s); },
       "Operation: SDF_ExternalVerify_ECC, Session[0xab34cd56]: Not Need Authorization Password"},
      {[=] { SDF_AUDIT(SDF_AUDIT_INT_SIGN_ECC, 7, s); },
       "Operation: SDF_InternalSign_ECC By ISK Index: 7, Using Session[0xab34cd56]'s Authorization Password"},
      {[=] { SDF_AUDIT(SDF_AUDIT_EXT_ENCRYPT_ECC, s); },
       "Operation: SDF_ExternalEncrypt_ECC, Using Session[0xab34cd56]'s Authorization Password"},
      {[=] { SDF_AUDIT(SDF_AUDIT_INT_VERIFY_ECC, 8, s); },
       "Operation: SDF_InternalVerify_ECC By IPK Index: 8, Using Session[0xab34cd56]'s Authorization Password"},
      {[=] { SDF_AUDIT(SDF_AUDIT_GET_RIGHT, 9, s); },
       "Operation: SDF_GetPrivateKeyAccessRight For Index: 9, Using Session[0xab34cd56]'s Authorization "
       "Password"},
      {[=] { SDF_AUDIT(SDF_AUDIT_RELEASE_RIGHT, 9, s); },
       "Operation: SDF_ReleasePrivateKeyAccessRight For Index: 9, Using Session[0xab34cd56]'s Authorization "
       "Password"},
      {[=] { SDF_AUDIT(SDF_AUDIT_VQ_GET_RIGHT, 0xa, 3, s); },
       "Operation: VQSDF_GetPrivateKeyAccessRight For Type: 0xa, Index: 3, Using Session[0xab34cd56]'s "
       "Authorization Password"},
      {[=] { SDF_AUDIT(SDF_AUDIT_VQ_RELEASE_RIGHT, 0xb, 4, s); },
       "Operation: VQSDF_ReleasePrivateKeyAccessRight For Type: 0xb, Index: 4, Using Session[0xab34cd56]'s "
       "Authorization Password"},
      {[=] { SDF_AUDIT(SDF_AUDIT_VQ_CHANGE_RIGHT, 0x1a, 5, s); },
       "Operation: VQSDF_ChangePrivateKeyAccessRight For Type: 0x1a, Index: 5, Using Session[0xab34cd56]'s "
       "Authorization Password"},
      {[] { SDF_AUDIT(SDF_AUDIT_VQ_CHANGE_RIGHT_FAILED); },
       "Error: VQSDF_ChangePrivateKeyAccessRight: Failed To Change Key Authorization Password"},
      {[] { SDF_AUDIT(SDF_AUDIT_CHANGE_SYS_REQUEST); },
       "Operation: Request To Change System Authorization Password, An Attempt Is Being Made To Change The "
       "Role Of Key Manager"},
      {[] { SDF_AUDIT(SDF_AUDIT_CHANGE_SYS_OK); }, "Succ : Successfully Request Key Manager Role"},
      {[] { SDF_AUDIT(SDF_AUDIT_CHANGE_SYS_FAILED); }, "Error: Failed To Request Key Manager Role"},
      {[=] { SDF_AUDIT(SDF_AUDIT_DESTROY_KEY, s, k); },
       "Operation: SDF_DestroyKey, Using Session[0xab34cd56]'s Authorization Password, Key Handle: "
       "0xdeadbeef"},
      {[] { SDF_AUDIT(SDF_AUDIT_GEN_KEK_SYS, 12); },
       "Operation: VQSDF_GenerateKEKWithSysPassword For Index: 12, Using Device Authorization Password"},
      {[=] { SDF_AUDIT(SDF_AUDIT_GEN_PRIV_KEK, 0xa, 2, s); },
       "Operation: VQSDF_GeneratePrivateKeyWithKEK For Type: 0xa, By KEKIndex: 2, Using Session[0xab34cd56]'s "
       "Authorization Password"},
      {[=] { SDF_AUDIT(SDF_AUDIT_DESTROY_INTERNAL, 0x1e, 16, s); },
       "Operation: VQSDF_DestroyInternalKey For Type: 0x1e, Index: 16, Using Session[0xab34cd56]'s "
       "Authorization Password"},
      {[=] { SDF_AUDIT(SDF_AUDIT_GEN_KEY_KEK, 1, s, k); },
       "Operation: SDF_GenerateKeyWithKEK By KEK Index: 1, Using Session[0xab34cd56]'s Authorization "
       "Password, New Key Handle: 0xdeadbeef"},
      {[=] { SDF_AUDIT(SDF_AUDIT_IMPORT_KEY_KEK, 1, s, k); },
       "Operation: SDF_ImportKeyWithKEK By KEK Index: 1, Using Session[0xab34cd56]'s Authorization "
       "Password, New Key Handle: 0xdeadbeef"},
      {[=] { SDF_AUDIT(SDF_AUDIT_BACKUP, s); },
       "Operation: VQSDF_BackupKey Key By Device Authorization Password, Using Session[0xab34cd56]"},
      {[=] { SDF_AUDIT(SDF_AUDIT_RESTORE, s); },
       "Operation: VQSDF_RestoreKey Key By Device Authorization Password, Using Session[0xab34cd56]"},
      {[=] { SDF_AUDIT(SDF_AUDIT_EXPORT_INTERNAL, 0xb, 6, 0x2, 1, s); },
       "Operation: VQSDF_ExportInternalKey For Type: 0xb, Index: 6 By EncType: 0x2, EncIndex: 1, Using "
       "Session[0xab34cd56]'s Authorization Password"},
      {[=] { SDF_AUDIT(SDF_AUDIT_IMPORT_INTERNAL, 0xb, 6, 0x2, 1, s); },
       "Operation: VQSDF_ImportInternalKey For Type: 0xb, Index: 6 By DecType: 0x2, DecIndex: 1, Using "
       "Session[0xab34cd56]'s Authorization Password"},
      {[=] { SDF_AUDIT(SDF_AUDIT_ENC_PAIR_KEK, 3, s); },
       "Operation: VQSDF_EncryptECCKeyPairWithKEK By KEKIndex: 3, Using Session[0xab34cd56]'s Authorization "
       "Password"},
  };
  return m;
}

TEST(SdfAudit, EveryMessageWrittenOnlyWithOptimizeNcOff) {
  struct Case {
    const char *config;
    bool written;
  } cases[] = {{R"({"optimize_nc":"off"})", true}, {R"({"optimize_nc":"on"})", false}, {"{}", false}};
  // The last configuration leaves optimize_nc out and expects the same as "on": no log at all.
  for (const Case &c : cases) {
    // A new root for each case, so that a log written under one configuration cannot be taken for
    // the output of the next.
    TempRoot root;
    root.WriteFile("/etc/qlx_config", c.config);
    // The child reports through its string: "config" means the file did not parse, empty means
    // every entry was called. The calls give no result here, so whether they wrote is judged from
    // the log file.
    ASSERT_EQ(RunInChild([] {
                if (qlx_config_file_parse() != 0) return std::string("config");
                for (const Message &m : Catalogue()) m.write();
                return std::string();
              }),
              "")
        << c.config;
    const std::string log = root.Sys("/var/log/qlx/sdf.log");
    if (!c.written) {
      // With auditing off the file must not even be created; an empty log would fail as well.
      EXPECT_FALSE(std::filesystem::exists(log)) << c.config;
      continue;
    }
    const std::vector<std::string> l = Lines(ReadAll(log));
    // A record is three lines: time, origin, message. The 25 entries make 75 lines. This has to
    // stop the test on a mismatch, because the loop below indexes by that count.
    ASSERT_EQ(l.size(), 3 * Catalogue().size());
    for (size_t i = 0; i < Catalogue().size(); ++i) {
      EXPECT_EQ(l[3 * i + 1].rfind("\tCMDLINE: ", 0), 0u);
      EXPECT_EQ(l[3 * i + 2], std::string("\t") + Catalogue()[i].text);
    }
  }
}

TEST(SdfAudit, FirstRecordMakesTheDirectoryForTheAuditOwner) {
  TempRoot root;
  // Without the directory, the write below has to create it as well as the log.
  std::filesystem::remove_all(root.Sys("/var/log/qlx"));
  ASSERT_EQ(sdf_write_log_to_file(SDF_AUDIT_VERSION, 2, 2, 1), 0);
  struct stat st;
  ASSERT_EQ(stat(root.Sys("/var/log/qlx").c_str(), &st), 0);
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so the permissions
  // must be exactly 0775; a group write bit lost to the umask would show here.
  EXPECT_EQ(st.st_mode & 07777, 0775u);
  // The expected owner depends on the machine: the syslog user where there is one, otherwise uid
  // 0. The group is 0 in both cases.
  const passwd *sys = getpwnam("syslog");
  EXPECT_EQ(st.st_uid, sys != nullptr ? sys->pw_uid : 0u);
  EXPECT_EQ(st.st_gid, 0u);
  ASSERT_EQ(stat(root.Sys("/var/log/qlx/sdf.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  const std::vector<std::string> l = Lines(ReadAll(root.Sys("/var/log/qlx/sdf.log")));
  ASSERT_EQ(l.size(), 3u);
  EXPECT_TRUE(std::regex_match(l[0], std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\])"))) << l[0];
  // Only the end of the origin line is compared, since the program name before it is that of the
  // test binary. The thread id is the kernel's, not the pthread handle.
  const std::string tail = ", PID: " + std::to_string(getpid()) + ", TID: " + std::to_string(syscall(SYS_gettid));
  EXPECT_EQ(l[1].substr(l[1].size() - tail.size()), tail);
  EXPECT_EQ(l[2], "\tSDF Version: 2.2.1");
}

// Runs this program as argv (with the child-writer switch) and returns the
// origin line of the record it wrote.
std::string OriginLineOf(const TempRoot &root, const std::vector<std::string> &argv) {
  // Starts from no log, so the three lines expected below can only come from the one record of
  // this child.
  std::filesystem::remove(root.Sys("/var/log/qlx/sdf.log"));
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char *> a;
    for (const std::string &s : argv) a.push_back(const_cast<char *>(s.c_str()));
    a.push_back(nullptr);
    // Set after the fork, so the switch reaches the executed copy but not this process.
    setenv("QLX_SDF_AUDIT_CHILD", "1", 1);
    // The file to run and argv[0] are independent: the same binary is started each time, while the
    // name it is given is the one the case chose.
    execv("/proc/self/exe", a.data());
    // Reached only when execv fails; the nonzero status then becomes "child failed" below.
    _exit(127);
  }
  int st = 0;
  // Failures come back as text, because gtest's ASSERT macros need a void function. The caller's
  // comparison with the expected name then fails and prints the reason.
  if (waitpid(pid, &st, 0) != pid || !WIFEXITED(st) || WEXITSTATUS(st) != 0) return "child failed";
  const std::vector<std::string> l = Lines(ReadAll(root.Sys("/var/log/qlx/sdf.log")));
  if (l.size() != 3) return "record has " + std::to_string(l.size()) + " lines";
  const std::string head = "\tCMDLINE: ";
  // Searches from the end, so the cut is at the last PID field. For "\tCMDLINE: sdftool, PID: ..."
  // the head is 10 characters and the field starts at 17, which leaves the 7 of "sdftool".
  const size_t pid_at = l[1].rfind(", PID: ");
  return l[1].substr(head.size(), pid_at - head.size());
}

// The origin line names the program, never its arguments (a password
// given on the command line stays out of the log).
TEST(SdfAudit, OriginLineCarriesTheProgramNameNotItsArguments) {
  TempRoot root;
  // A command line of more than 600 characters must give the same short name.
  const std::string long_arg(600, 'y');
  const struct {
    std::vector<std::string> argv;
    const char *want;
  } cases[] = {
      {{"prog", "-a", "b"}, "prog"},
      {{"prog", "--password", "S3cret-Pw"}, "prog"},
      {{"/usr/local/bin/sdftool", "-p", "S3cret-Pw"}, "sdftool"},
      {{"prog", long_arg}, "prog"},
  };
  for (const auto &c : cases) EXPECT_EQ(OriginLineOf(root, c.argv), c.want) << c.argv.back();
}

// A symbolic link in the log's place is not followed: the record is
// refused (-256) and the link's target is left as it was.
TEST(SdfAudit, ALinkInTheLogsPlaceIsNotFollowed) {
  TempRoot root;
  ASSERT_EQ(sdf_write_log_to_file("first\n"), 0);  // makes the directory
  const std::string victim = root.Sys("/etc/victim"), absent = root.Sys("/etc/absent");
  { std::ofstream(victim) << "keep\n"; }
  const struct {
    const char *log;
    int (*write)(const char *, ...);
  } logs[] = {{"/var/log/qlx/sdf.log", sdf_write_log_to_file}, {"/var/log/qlx/zor.log", zor_write_log_to_file}};
  for (const auto &l : logs) {
    // The dangling link matters on its own: an open that creates files and follows links would
    // make the missing target, which the check for absent below would catch.
    for (const std::string &target : {victim, absent}) {  // a file, and a dangling link
      // Removes the link itself, not its target, so the second round can put a new link in the
      // same place. Nothing being there is no error.
      std::filesystem::remove(root.Sys(l.log));
      std::filesystem::create_symlink(target, root.Sys(l.log));
      EXPECT_EQ(l.write("record\n"), -256) << l.log << " -> " << target;
    }
    EXPECT_EQ(ReadAll(victim), "keep\n") << l.log;
    EXPECT_FALSE(std::filesystem::exists(absent)) << l.log;
  }
}

TEST(SdfAudit, SdfAndZorRecordsOfManyProcessesAndThreadsStayWhole) {
  TempRoot root;
  constexpr int kProcs = 4, kThreads = 4, kEach = 40;
  const std::vector<int> codes = qlx::test::RunChildren(
      kProcs,
      [](int) {
        std::vector<std::thread> ts;
        // One slot per thread, so the threads share no element and need no lock; the OR keeps a
        // failure of any of the 40 rounds.
        std::vector<int> rcs(kThreads);
        for (int t = 0; t < kThreads; ++t)
          ts.emplace_back([&rcs, t] {
            // Read inside the thread, because the origin line must carry the id of the thread that
            // writes.
            const long tid = syscall(SYS_gettid);
            const std::string pad(300, 'x');
            for (int j = 0; j < kEach; ++j) {
              rcs[t] |= sdf_write_log_to_file("record pid %d tid %ld no %d %s\n", getpid(), tid, j, pad.c_str());
              rcs[t] |= zor_write_log_to_file("record pid %d tid %ld no %d %s\n", getpid(), tid, j, pad.c_str());
            }
          });
        for (auto &t : ts) t.join();
        int bad = 0;
        // Reduced to 0 or 1 because a process exit status keeps only 8 bits, in which -256 would
        // read as 0, a success.
        for (int r : rcs) bad |= r != 0;
        return bad;
      },
      120000);
  for (int c : codes) EXPECT_EQ(c, 0);
  for (const char *file : {"/var/log/qlx/sdf.log", "/var/log/qlx/zor.log"}) {
    const std::vector<std::string> l = Lines(ReadAll(root.Sys(file)));
    // 4 x 4 x 40 = 640 records, so 1920 lines in each file. The steps of three below rely on this
    // count.
    ASSERT_EQ(l.size(), 3u * kProcs * kThreads * kEach) << file;
    const std::regex head(R"(\tCMDLINE: .*, PID: (\d+), TID: (\d+))");
    // Exactly 300 x's to the end of the line: a record cut short, or with another writer's bytes
    // inside it, does not match.
    const std::regex body(R"(\trecord pid (\d+) tid (\d+) no (\d+) x{300})");
    std::set<std::string> seen;
    for (size_t i = 0; i < l.size(); i += 3) {
      std::smatch h, b;
      ASSERT_EQ(l[i].front(), '[') << file << " " << i;
      ASSERT_TRUE(std::regex_match(l[i + 1], h, head)) << l[i + 1];
      ASSERT_TRUE(std::regex_match(l[i + 2], b, body)) << l[i + 2];
      // The ids in the origin line and in the message must agree, which shows that the lines of
      // two writers were not mixed within a record.
      EXPECT_EQ(h[1], b[1]);
      EXPECT_EQ(h[2], b[2]);
      seen.insert(b[1].str() + "/" + b[2].str() + "/" + b[3].str());
    }
    // Together with the line count, 640 distinct keys mean that no record was lost and none
    // written twice.
    EXPECT_EQ(seen.size(), static_cast<size_t>(kProcs * kThreads * kEach)) << file;
  }
}

}  // namespace
