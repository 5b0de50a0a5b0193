/*
 * Runs plugverify as a child with a rebuilt environment and turns its TAP stream into something
 * tests can compare. The inherited variables are filtered first, then the module directory and the
 * caller's entries are appended, and the child's streams and status come back together. Separate
 * helpers build the expected stream from the check table and have a perl script summarise an
 * actual one.
 */
#include "tests/tools/plugverify/plugverify_run.h"

#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <iostream>

#include "support/multiproc.h"

extern char **environ;

namespace qlx::test {

// Position is meaning: ExpectedVerdicts takes check number i from index i - 1.
const char *const kPlugverifyChecks[8] = {
    "qlx_provider_load_unload_test", "qlx_provider_sm3_ccp_test", "qlx_provider_sm3_sw_test",
    "qlx_provider_sm4_ccp_test",     "qlx_provider_sm4_sw_test",  "qlx_provider_sm2_ccp_test",
    "qlx_provider_sm2_sw_test",      "qlx_provider_aigis_sw_test",
};

namespace {

constexpr int kBoundMs = 300000;

// Variables the test sets itself or that would change the program's output.
bool Dropped(const std::string &entry) {
  for (const char *name : {"HARNESS_OSSL_LEVEL=", "OPENSSL_TEST_RAND_ORDER=", "QLX_LOG_LEVEL=", "QLX_MODULE_FAULT=",
                           "OPENSSL_MODULES=", "OPENSSL_CONF="}) {
    // The names end in '=', so only a whole variable name matches. Only inherited entries pass
    // here; a caller can still set these variables through |env|.
    if (entry.rfind(name, 0) == 0) return true;
  }
  return false;
}

long NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

}  // namespace

PlugverifyRun RunPlugverify(const std::string &modules_dir, const std::vector<std::string> &env,
                            const std::vector<std::string> &args) {
  std::vector<std::string> vars;
  for (char **p = environ; *p != nullptr; ++p) {
    if (Dropped(*p)) continue;
    // An entry of |env| replaces the inherited one of the same name.
    const std::string entry = *p;
    const std::string name = entry.substr(0, entry.find('=') + 1);
    bool replaced = false;
    for (const std::string &e : env) replaced = replaced || e.rfind(name, 0) == 0;
    if (!replaced) vars.push_back(entry);
  }
  vars.push_back("OPENSSL_MODULES=" + modules_dir);
  vars.insert(vars.end(), env.begin(), env.end());
  std::vector<std::string> argv_s = {PLUGVERIFY_PATH};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char *> argv, envp;
  // These pointers refer into argv_s and vars, so neither vector may change from here until the
  // exec.
  for (std::string &a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string &v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  const long start = NowMs();
  const ChildStreams c = RunGroupWithStreams(
      [&] {
        // execve returns only on failure, which then shows as status 127.
        execve(argv[0], argv.data(), envp.data());
        return 127;
      },
      kBoundMs);
  std::cout << "plugverify ran " << (NowMs() - start) / 1000.0 << " s, exit status " << c.status << std::endl;
  return {c.status, c.out, c.err};
}

std::string ProviderDir() { return QLX_BUILD_DIR "/ossl-modules"; }

std::string FaultsProviderDir() { return QLX_BUILD_DIR "/tests/ossl-modules-faults"; }

std::string TapSummary(const std::string &tap) {
  char path[] = "/tmp/plugverify_tap.XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return "no temporary file";
  close(fd);
  // The temporary stream closes at the end of this statement, so the text is on file before perl
  // opens it.
  std::ofstream(path) << tap;
  std::string line;
  // Perl's own errors join the returned text, so a failed comparison shows them.
  FILE *p = popen(("perl " PLUGVERIFY_TAP_COUNT " " + std::string(path) + " 2>&1").c_str(), "r");
  if (p != nullptr) {
    char buf[512];
    while (fgets(buf, sizeof buf, p) != nullptr) line += buf;
    pclose(p);
  }
  unlink(path);
  return line;
}

std::string ExpectedVerdicts(const std::vector<int> &failing) {
  std::string s = "1..8\n";
  for (int i = 1; i <= 8; ++i) {
    bool fails = false;
    for (int f : failing) fails = fails || f == i;
    s += std::string(fails ? "not ok " : "ok ") + std::to_string(i) + " - " + kPlugverifyChecks[i - 1] + "\n";
  }
  return s;
}

}  // namespace qlx::test
