// labels: sim;mp
// The SDF part of scripts/demo (scripts/demo --sdf-part) on the demo's own
// simulated machine: the broker daemon, the configuration file, the SDF
// steps of examples/sdf_demo.c (each checked there against the published
// SM3 value and OpenSSL) and `openssl dgst -sm3` through the provider.
// Every step line ends "ok", all steps are there, and the library logs no
// error line (in a sanitizer build without the openssl step). Without the configuration file the program says FAILED and
// exits non-zero, so an "ok" is not printed whatever happens.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "support/multiproc.h"
#include "support/sim_machine.h"

namespace {

using qlx::test::SimMachine;

const std::string kScript = std::string(QLX_SOURCE_DIR) + "/scripts/demo";

// The openssl program cannot load a sanitizer-built provider: the demo's
// openssl step is left out there.
#if defined(QLX_SANITIZER_ASAN) || defined(QLX_SANITIZER_TSAN)
constexpr bool kSanitizerBuild = true;
#else
constexpr bool kSanitizerBuild = false;
#endif

// The machine description scripts/demo uses.
std::string DemoMachine() {
  std::string json;
  if (FILE *p = popen(("bash " + kScript + " --machine").c_str(), "r")) {
    char buf[512];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) json.append(buf, n);
    if (pclose(p) != 0) json.clear();
  }
  return json;
}

// The step lines ("  <step>  ok|FAILED") of |out|.
std::vector<std::string> Steps(const std::string &out) {
  std::vector<std::string> steps;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);)
    if (l.rfind("  ", 0) == 0 && (l.size() > 3 && (l.substr(l.size() - 3) == " ok" || l.find("FAILED") != std::string::npos)))
      steps.push_back(l);
  return steps;
}

TEST(DemoSdfPart, EveryStepOkWithoutErrorLines) {
  const std::string json = DemoMachine();
  ASSERT_FALSE(json.empty());
  SimMachine m(json);
  const std::string root = m.root();
  const qlx::test::ChildStreams r = qlx::test::RunWithStreams(
      [&]() -> int {
        setenv("BUILD_DIR", QLX_BUILD_DIR, 1);
        if (kSanitizerBuild) setenv("QLX_DEMO_NO_OPENSSL", "1", 1);
        execl("/bin/bash", "bash", kScript.c_str(), "--sdf-part", root.c_str(), static_cast<char *>(nullptr));
        return 127;
      },
      180000);
  // A script that failed or was killed at the bound may not have stopped
  // its daemon: stop it here.
  if (FILE *f = r.status != 0 ? std::fopen((root + "/var/run/qlxd.pid").c_str(), "r") : nullptr) {
    long pid = 0;
    if (std::fscanf(f, "%ld", &pid) == 1 && pid > 1) kill(static_cast<pid_t>(pid), SIGTERM);
    std::fclose(f);
  }
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  const std::vector<std::string> steps = Steps(r.out);
  // Nine SDF steps and the provider's digest.
  ASSERT_EQ(steps.size(), kSanitizerBuild ? 9u : 10u) << r.out;
  for (const std::string &s : steps) EXPECT_EQ(s.substr(s.size() - 3), " ok") << s;
  for (const char *want : {"SDF_HashInit/Update/Final(\"abc\") is the published SM3", "SDF_GenerateKeyWithKEK",
                           "SDF_Encrypt SM4-CBC equals OpenSSL's", "SDF_Decrypt SM4-CBC gives the plaintext back",
                           "SM2 key pair at index 3", "SDF_InternalSign_ECC verified by OpenSSL",
                           kSanitizerBuild ? "step left out" : "openssl dgst -sm3 -provider qlx"})
    EXPECT_NE(r.out.find(want), std::string::npos) << want;
  EXPECT_EQ(r.err.find("[error]"), std::string::npos) << r.err;
}

TEST(DemoSdfPart, NoConfigurationFileFails) {
  const std::string json = DemoMachine();
  ASSERT_FALSE(json.empty());
  SimMachine m(json);
  const qlx::test::ChildStreams r = qlx::test::RunWithStreams(
      []() -> int {
        const std::string prog = std::string(QLX_BUILD_DIR) + "/examples/qlx_sdf_demo";
        execl(prog.c_str(), prog.c_str(), static_cast<char *>(nullptr));
        return 127;
      },
      120000);
  EXPECT_NE(r.status, 0);
  const std::vector<std::string> steps = Steps(r.out);
  ASSERT_EQ(steps.size(), 1u) << r.out;
  EXPECT_NE(steps[0].find("SDF_OpenDevice"), std::string::npos);
  EXPECT_NE(steps[0].find("FAILED"), std::string::npos);
}

}  // namespace
