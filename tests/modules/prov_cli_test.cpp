// The qlx provider as a user meets it: the openssl program loading it from
// the build tree (dgst, list, speed), an install under DESTDIR placing it
// in the module directory, and an install into a prefix from which the
// openssl program loads the provider and the engine. The programs run with a private machine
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
#include "support/shell_run.h"
#include "tests/modules/prov_support.h"

namespace {

using qlx::test::ModuleDir;
using qlx::test::TempRoot;

using Output = qlx::test::ShellOutput;
using qlx::test::Shell;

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

// An install into a prefix keeps the provider and the engine inside it,
// and the openssl program loads both from there - through OPENSSL_MODULES,
// -provider-path, the configuration file installed beside them and
// OPENSSL_ENGINES - each finding the installed libqlx.so by its RUNPATH
// (nothing points the loader at the library).
TEST(ProviderCli, PrefixInstallLoadsFromThePrefix) {
  const std::string mods = QLX_TEST_OSSL_MODULESDIR, engs = QLX_TEST_OSSL_ENGINESDIR;
  ASSERT_FALSE(mods.empty() || mods[0] == '/') << "the provider goes to " << mods << ", outside the prefix";
  ASSERT_FALSE(engs.empty() || engs[0] == '/') << "the engine goes to " << engs << ", outside the prefix";
  TempRoot root;
  const std::string prefix = root.path() + "/prefix";
  for (const char *component : {"qlx_library", "qlx_provider", "qlx_engine"}) {
    const Output o = Shell(QLX_TEST_CMAKE " --install " QLX_BUILD_DIR " --prefix " + prefix + " --component " +
                           component);
    ASSERT_EQ(o.status, 0) << component << ": " << o.text;
  }
  struct stat st{};
  ASSERT_EQ(stat((prefix + "/" + mods + "/qlx.so").c_str(), &st), 0) << "no provider under the prefix";
  ASSERT_EQ(stat((prefix + "/" + engs + "/qlx.so").c_str(), &st), 0) << "no engine under the prefix";
  SKIP_UNDER_SANITIZER();
  const std::string file = root.path() + "/msg";
  std::ofstream(file) << "abc";
  const std::string want = "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0\n";
  const std::string runs[] = {
      "env -u LD_LIBRARY_PATH OPENSSL_MODULES=" + prefix + "/" + mods + " openssl dgst -sm3 -provider qlx " + file,
      "env -u LD_LIBRARY_PATH openssl dgst -sm3 -provider-path " + prefix + "/" + mods + " -provider qlx " + file,
      "env -u LD_LIBRARY_PATH OPENSSL_CONF=" + prefix + "/" QLX_TEST_INSTALL_DATADIR "/qlx/openssl-qlx.cnf" +
          " openssl dgst -sm3 -provider qlx " + file,
      "env -u LD_LIBRARY_PATH OPENSSL_ENGINES=" + prefix + "/" + engs + " openssl dgst -sm3 -engine qlx " + file};
  for (const std::string &cmd : runs) {
    const Output o = Shell(cmd);
    EXPECT_EQ(o.status, 0) << cmd << "\n" << o.text;
    EXPECT_NE(o.text.find("= " + want), std::string::npos) << cmd << "\n" << o.text;
  }
}

}  // namespace
