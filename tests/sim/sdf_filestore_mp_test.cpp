// labels: sim;mp
// The file store across processes and failures: a writer killed before
// its rename leaves the old version (and the next writer clears its
// temporary file); a full disk (a small tmpfs in a private mount
// namespace) fails the write and keeps the old file; two writer processes
// at disjoint offsets lose no update while a reader sees whole versions
// only; a file one process creates is read by another.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sdf/filestore/sdf_file_dir.h"
#include "tests/sim/sdf_filestore_support.h"

namespace {

using namespace qlx::test::sdf;

size_t Entries(const std::string &dir) {
  size_t n = 0;
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return 0;
  while (const dirent *e = readdir(d)) n += e->d_name[0] != '.' || strlen(e->d_name) > 2;
  closedir(d);
  return n;
}

void Die() { kill(getpid(), SIGKILL); }

TEST(SdfFileStoreMp, KilledWriterLeavesTheOldVersion) {
  FileMachine fm;
  ASSERT_EQ(fm.InSession([](void *s) -> std::string {
    std::string e = Check(SDF_CreateFile(s, U8("f"), 1, 64) == SDR_OK, "create");
    return e + Check(SDF_WriteFile(s, U8("f"), 1, 0, 3, U8("old")) == SDR_OK, "write");
  }), "");
  const Bytes before = fm.Disk("f");
  const std::string r = fm.InSession([](void *s) -> std::string {
    sdf_file_test_before_rename = Die;
    (void)SDF_WriteFile(s, U8("f"), 1, 0, 3, U8("new"));
    return "not killed";
  });
  EXPECT_NE(r.find("status 137"), std::string::npos) << r;  // killed
  EXPECT_EQ(fm.Disk("f"), before);
  EXPECT_EQ(Entries(fm.m().root() + "/etc/sdf"), 2u);  // the file and the dead writer's temporary
  EXPECT_EQ(fm.InSession([](void *s) -> std::string {
    uint8_t b[3];
    uint32_t len = 3;
    std::string e = Check(SDF_ReadFile(s, U8("f"), 1, 0, &len, b) == SDR_OK && memcmp(b, "old", 3) == 0, "read");
    return e + Check(SDF_WriteFile(s, U8("f"), 1, 3, 3, U8("two")) == SDR_OK, "next write");
  }), "");
  EXPECT_EQ(Entries(fm.m().root() + "/etc/sdf"), 1u);
}

// PrivateTmpfs: a |kib| KiB tmpfs over |dir| in a new user and mount
// namespace of this process; "" or why not.
std::string PrivateTmpfs(const std::string &dir, int kib) {
  const uid_t uid = getuid();
  const gid_t gid = getgid();
  if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return std::string("skip: unshare: ") + strerror(errno);
  auto put = [](const char *f, const std::string &t) {
    const int fd = open(f, O_WRONLY);
    const bool ok = fd >= 0 && write(fd, t.data(), t.size()) == static_cast<ssize_t>(t.size());
    if (fd >= 0) close(fd);
    return ok;
  };
  if (!put("/proc/self/setgroups", "deny") || !put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
      !put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
    return "skip: id maps";
  if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "skip: private mounts";
  const std::string opt = "size=" + std::to_string(kib) + "k,mode=0770";
  if (mount("tmpfs", dir.c_str(), "tmpfs", 0, opt.c_str()) != 0) return std::string("skip: tmpfs: ") + strerror(errno);
  return "";
}

TEST(SdfFileStoreMp, FullDiskKeepsTheOldFile) {
  FileMachine fm;
  const std::string dir = fm.m().root() + "/etc/sdf";
  mkdir(dir.c_str(), 0770);
  // A 40 KiB file fits a 64 KiB tmpfs once, not with its next version.
  const std::string r = InChild([&]() -> std::string {
    if (std::string why = PrivateTmpfs(dir, 64); !why.empty()) return why;
    void *d = nullptr, *s = nullptr;
    if (SDF_OpenDevice(&d) != SDR_OK || SDF_OpenSession(d, &s) != SDR_OK) return "open";
    std::string e = Check(SDF_CreateFile(s, U8("big"), 3, 40 * 1024) == SDR_OK, "create");
    e += Check(SDF_WriteFile(s, U8("big"), 3, 0, 3, U8("abc")) == SDR_UNKNOWERR, "write on a full disk");
    uint8_t b[3] = {1, 1, 1};
    uint32_t len = 3;
    e += Check(SDF_ReadFile(s, U8("big"), 3, 0, &len, b) == SDR_OK && len == 3 && b[0] == 0 && b[2] == 0,
               "old contents");
    e += Check(Entries(dir) == 1, "a temporary file left");
    SDF_CloseDevice(d);
    return e;
  });
  if (r.rfind("skip: ", 0) == 0) GTEST_SKIP() << r;
  EXPECT_EQ(r, "");
}

TEST(SdfFileStoreMp, TwoWritersAndAReader) {
  FileMachine fm;
  constexpr int kWrites = 12;
  ASSERT_EQ(fm.InSession([](void *s) { return Check(SDF_CreateFile(s, U8("shared"), 6, 64) == SDR_OK, "create"); }),
            "");
  const std::string done = fm.m().root() + "/writers-done";
  auto writer = [&](uint32_t at) {
    return [&, at]() -> std::string {
      return fm.InSession([&](void *s) -> std::string {
        for (int i = 1; i <= kWrites; ++i) {
          uint8_t b[16];
          memset(b, i, sizeof b);
          if (SDF_WriteFile(s, U8("shared"), 6, at, sizeof b, b) != SDR_OK) return "write " + std::to_string(i);
        }
        return "";
      });
    };
  };
  const pid_t reader = fork();
  ASSERT_GE(reader, 0);
  if (reader == 0) {
    const std::string r = fm.InSession([&](void *s) -> std::string {
      struct stat st;
      for (int reads = 0; stat(done.c_str(), &st) != 0 && reads < 100000; ++reads) {
        uint8_t b[64];
        uint32_t len = 64;
        if (SDF_ReadFile(s, U8("shared"), 6, 0, &len, b) != SDR_OK || len != 64) return "a torn read";
        // Each writer's range is whole: 16 equal bytes.
        for (int w = 0; w < 2; ++w)
          for (int k = 1; k < 16; ++k)
            if (b[32 * w + k] != b[32 * w]) return "a mixed range";
      }
      return "";
    });
    _exit(r.empty() ? 0 : 1);
  }
  // The two writers run at once in their own processes.
  const pid_t p2 = fork();
  ASSERT_GE(p2, 0);
  if (p2 == 0) _exit(writer(32)().empty() ? 0 : 1);
  const std::string r1 = writer(0)();
  EXPECT_EQ(r1, "");
  EXPECT_EQ(qlx::test::WaitChild(p2, 120000), 0);
  fm.Put("../../writers-done", Bytes(1, 1));
  EXPECT_EQ(qlx::test::WaitChild(reader, 120000), 0);
  Bytes want(64, 0);
  memset(want.data(), kWrites, 16);
  memset(want.data() + 32, kWrites, 16);
  EXPECT_EQ(Plain(fm.Disk("shared")), want);
}

}  // namespace
