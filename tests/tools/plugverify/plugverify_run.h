// plugverify_run.h - plugverify as its tests run it: a child in its own
// process group under a 300 s bound, with OPENSSL_MODULES at a module
// directory, the caller's machine root (QLX_SIM_ROOT) inherited, and its
// result stream, diagnostics and exit status collected.
#ifndef QLX_TESTS_TOOLS_PLUGVERIFY_PLUGVERIFY_RUN_H
#define QLX_TESTS_TOOLS_PLUGVERIFY_PLUGVERIFY_RUN_H

#include <string>
#include <vector>

namespace qlx::test {

// The registered checks in registration order.
extern const char *const kPlugverifyChecks[8];

struct PlugverifyRun {
  int status = -1;  // exit status; 128 + signal; -1 when the bound expired
  std::string out;  // standard output: the TAP stream
  std::string err;  // standard error: diagnostics and log lines
};

// Runs plugverify with |modules_dir| as OPENSSL_MODULES, the "NAME=value"
// entries of |env| added to (or replacing those of the same name in) the
// test's environment (without the
// harness's, the log threshold's and the fault switch's variables), and
// |args| on the command line. Prints the wall time to the test log.
PlugverifyRun RunPlugverify(const std::string &modules_dir, const std::vector<std::string> &env = {},
                            const std::vector<std::string> &args = {});

// The build tree's module directories: the provider and its test copy.
std::string ProviderDir();
std::string FaultsProviderDir();

// What perl's TAP::Parser reads in |tap|: "plan=<plan> tests=<n>
// passed=<n> failed=<n> ..." (tests/tools/test_util/tap_count.pl).
std::string TapSummary(const std::string &tap);

// The result stream expected when the checks of |failing| (numbers 1..8)
// fail and the others pass, in registration order.
std::string ExpectedVerdicts(const std::vector<int> &failing);

}  // namespace qlx::test

#endif
