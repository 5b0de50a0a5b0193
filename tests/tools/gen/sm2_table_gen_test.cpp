// The build-time SM2 table generator's command line: options are never
// taken for the output file's name.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/temp_root.h"

namespace {

const std::string kGen = std::string(QLX_BUILD_DIR) + "/soft/qlx_gen_sm2_table";

struct GenRun {
  int status;
  std::string out;
};

// Runs the generator with |args| in directory |dir|.
GenRun Gen(const std::string &dir, const std::string &args) {
  // The status stays -1 when popen fails, a value no normal exit gives, so every expected status
  // then mismatches.
  GenRun r{-1, ""};
  // The shell changes directory, not the test process, and the generator does not start if that
  // fails. Standard error is discarded, so usage text counts only on standard output. The caller
  // quotes |args|.
  FILE *p = popen(("cd '" + dir + "' && '" + kGen + "' " + args + " 2>/dev/null").c_str(), "r");
  if (p == nullptr) return r;
  char buf[256];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

bool Exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

TEST(Sm2TableGen, OptionsAreNotOutputFiles) {
  qlx::test::TempRoot root;
  const std::string dir = root.Sys("");
  const struct {
    const char *arg;
    int status;
    bool usage_on_stdout;
  } cases[] = {{"--help", 0, true}, {"-h", 0, true}, {"--output=x", 1, false}, {"-", 1, false}};
  for (const auto &tc : cases) {
    const GenRun r = Gen(dir, std::string("'") + tc.arg + "'");
    EXPECT_EQ(r.status, tc.status) << tc.arg;
    EXPECT_EQ(r.out.find("usage: qlx_gen_sm2_table") != std::string::npos, tc.usage_on_stdout) << tc.arg;
    // Gen ran inside |dir|, so an option taken for a relative file name would have left a file
    // here.
    EXPECT_FALSE(Exists(dir + "/" + tc.arg)) << tc.arg << " was written";
  }
  // Empty |args| passes no argument at all, not an empty one.
  EXPECT_EQ(Gen(dir, "").status, 1);
}

}  // namespace
