// labels: sim;mp
// The C99 file-store and Aigis-2 client (sdf_file_app.c) in two processes
// at once on one simulated machine, after a third process made the file
// "common": each creates, writes, reads and deletes its own file, reads
// the other process's "common" without any access right, and signs and
// verifies with a key pair of its own.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "support/multiproc.h"
#include "tests/sim/sdf_filestore_support.h"

namespace {

using namespace qlx::test::sdf;

std::map<std::string, std::string> Parse(const std::string &path) {
  std::map<std::string, std::string> m;
  std::ifstream f(path);
  for (std::string name, value; f >> name >> value;) m[name] = value;
  return m;
}

pid_t Spawn(const std::string &arg, const std::string &out, qlx::test::StartGate *gate) {
  const pid_t p = fork();
  if (p == 0) {
    const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || dup2(fd, 1) < 0 || (gate != nullptr && !gate->Wait())) _exit(100);
    execl(QLX_SDF_FILE_APP, QLX_SDF_FILE_APP, arg.c_str(), static_cast<char *>(nullptr));
    _exit(101);
  }
  return p;
}

TEST(SdfFileClientProgram, TwoProcessesAtOnce) {
  FileMachine fm;
  ASSERT_EQ(qlx::test::WaitChild(Spawn("setup", fm.m().root() + "/setup.out", nullptr), 60000), 0);
  qlx::test::StartGate gate;
  std::vector<pid_t> pids;
  std::vector<std::string> outs;
  for (const char *name : {"alpha", "beta"}) {
    outs.push_back(fm.m().root() + "/" + name + ".out");
    pids.push_back(Spawn(name, outs.back(), &gate));
    ASSERT_GT(pids.back(), 0);
  }
  gate.Open();
  for (pid_t p : pids) EXPECT_EQ(qlx::test::WaitChild(p, 60000), 0);
  for (const std::string &o : outs) {
    SCOPED_TRACE(o);
    auto m = Parse(o);
    EXPECT_EQ(m["own_len"], "37");
    EXPECT_EQ(m["own_ok"], "1");
    EXPECT_EQ(m["common"], "ok");
    EXPECT_EQ(m["deleted"], "1");
    EXPECT_EQ(m["verify"], "1");
    EXPECT_EQ(m["flipped"], "1");
  }
  Bytes want(reinterpret_cast<const uint8_t *>("shared text"), reinterpret_cast<const uint8_t *>("shared text") + 11);
  want.resize(16, 0);
  EXPECT_EQ(Plain(fm.Disk("common")), want);
  EXPECT_EQ(fm.Disk("alpha").size(), 0u);
}

}  // namespace
