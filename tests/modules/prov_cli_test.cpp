// The qlx provider as a user meets it: the openssl program loading it from
// the build tree (dgst, list, speed), and an install under DESTDIR placing
// it in the module directory. The programs run with a private machine
// root, so nothing they might look at is the real system's.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_root.h"
#include "support/text_count.h"
#include "tests/modules/prov_support.h"

namespace {

using qlx::test::ModuleDir;
using qlx::test::TempRoot;

struct Output {
  int status = -1;
  std::string text;
};

// Runs a shell command line, standard error joined to standard output.
Output Shell(const std::string &cmd) {
  Output o;
  FILE *p = popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return o;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) o.text.append(buf, n);
  const int st = pclose(p);
  o.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return o;
}

// A sanitizer build's module needs the sanitizer's run-time loaded first,
// which the openssl program does not do: those runs are left to the plain
// build.
#ifdef QLX_TEST_SANITIZED
#define SKIP_UNDER_SANITIZER() GTEST_SKIP() << "the openssl program cannot load a sanitizer build's module"
#else
#define SKIP_UNDER_SANITIZER() (void)0
#endif

std::string Prov() { return std::string(" -provider-path ") + ModuleDir() + " -provider qlx"; }

// The digest text after "= ".
std::string DigestOf(const std::string &line) {
  const size_t at = line.find("= ");
  return at == std::string::npos ? "" : line.substr(at + 2);
}

TEST(ProviderCli, DgstEqualsOpensslsOwn) {
  SKIP_UNDER_SANITIZER();
  TempRoot root;
  for (size_t len : {size_t{0}, size_t{3}, size_t{100000}}) {
    const std::string file = root.path() + "/msg";
    const std::vector<uint8_t> m = qlx::test::RandomBytes(len);
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char *>(m.data()),
                                                static_cast<std::streamsize>(m.size()));
    const Output ours = Shell("openssl dgst" + Prov() + " -sm3 " + file);
    const Output theirs = Shell("openssl dgst -sm3 " + file);
    ASSERT_EQ(ours.status, 0) << ours.text;
    ASSERT_EQ(theirs.status, 0) << theirs.text;
    EXPECT_EQ(DigestOf(ours.text), DigestOf(theirs.text)) << len;
    EXPECT_EQ(DigestOf(ours.text).size(), 65u) << ours.text;  // 64 hex digits and the line feed
  }
}

TEST(ProviderCli, ListShowsTheThreeValues) {
  SKIP_UNDER_SANITIZER();
  TempRoot root;
  const Output o = Shell("openssl list -providers -verbose" + Prov());
  ASSERT_EQ(o.status, 0) << o.text;
  EXPECT_EQ(qlx::test::CountOf(o.text, "name: qlxware"), 1u) << o.text;
  EXPECT_EQ(qlx::test::CountOf(o.text, "version: 3.0.9"), 1u) << o.text;
  EXPECT_EQ(qlx::test::CountOf(o.text, "build info: qlx-3.0.9-2512d11-\n"), 1u) << o.text;
}

TEST(ProviderCli, SpeedCommandRuns) {
  SKIP_UNDER_SANITIZER();
  TempRoot root;
  const Output o = Shell("openssl speed" + Prov() +
                       " -provider default -propquery \"provider=qlx,qlx.mode=sw\" -evp sm4-ctr -bytes 16384 "
                       "-seconds 1");
  EXPECT_EQ(o.status, 0) << o.text;
  EXPECT_NE(o.text.find("SM4-CTR"), std::string::npos) << o.text;
}

TEST(ProviderCli, DestdirInstallPutsTheModuleInTheModuleDirectory) {
  TempRoot root;
  const std::string dest = root.path() + "/destdir";
  const Output o = Shell("DESTDIR=" + dest + " " QLX_TEST_CMAKE " --install " QLX_BUILD_DIR " --component qlx_provider");
  ASSERT_EQ(o.status, 0) << o.text;
  struct stat st{};
  EXPECT_EQ(stat((dest + QLX_TEST_OSSL_MODULES_INSTALL_DIR "/qlx.so").c_str(), &st), 0) << o.text;
}

}  // namespace
