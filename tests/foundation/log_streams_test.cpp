// labels: unit;mp
// Standard output belongs to the application: the library's error, warning,
// info and debug lines all go to standard error. Each run happens in a
// child whose standard output and standard error are pipes, as in a shell
// pipeline where a program's output is data.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/log.h"
#include "qlx_ccp.h"
#include "qlx_config.h"
#include "qlx_version.h"
#include "support/multiproc.h"
#include "support/temp_root.h"

namespace {

using qlx::test::ChildStreams;
using qlx::test::RunWithStreams;
using qlx::test::TempRoot;

// The application's own data, written beside whatever the library prints.
constexpr char kData[] = "application data\n";

ChildStreams RunLibraryPaths(const TempRoot &root) {
  return RunWithStreams([&] {
    std::fputs(kData, stdout);
    // Error path: a configuration file that is not JSON (and readable by
    // others, which is warned about).
    root.WriteFile("/etc/qlx_config", "{\"qlm\": }");
    chmod(root.Sys("/etc/qlx_config").c_str(), 0644);
    if (qlx_config_file_parse() != -12) return 10;
    // A start-up that fails (a machine without co-processor functions),
    // with its info and debug lines.
    if (qlx_ccp_init(0) == 0) return 11;
    // Version queries.
    char ver[30];
    qlx_get_version(ver);
    qlx_version_info info;
    qlx_get_lib_version(&info);
    // Every level from a log site of this file.
    QLX_LOG(QLX_LOG_ERR, "probe error\n");
    QLX_LOG(QLX_LOG_WARNING, "probe warning\n");
    QLX_LOG(QLX_LOG_INFO, "probe info\n");
    QLX_LOG(QLX_LOG_DEBUG, "probe debug\n");
    return 0;
  });
}

TEST(LogStreams, NothingButTheApplicationsDataOnStandardOutput) {
  TempRoot root(R"({"cpu": {"hypervisor": false}})");
  setenv("QLX_LOG_LEVEL", "LOG_DEBUG", 1);
  ChildStreams got = RunLibraryPaths(root);
  unsetenv("QLX_LOG_LEVEL");
  ASSERT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out, kData);
  for (const char *want : {"[error] qlx_config_file_parse(", "alloc chead failed",
                           "[warning] WarnIfWorldReadable(", "[error] FailStartup(", "[info] ",
                           "[debug] ", "probe error\n", "probe warning\n", "probe info\n",
                           "probe debug\n"})
    EXPECT_NE(got.err.find(want), std::string::npos) << want << "\n" << got.err;
}

TEST(LogStreams, DefaultThresholdKeepsStandardOutputClean) {
  TempRoot root(R"({"cpu": {"hypervisor": false}})");
  unsetenv("QLX_LOG_LEVEL");
  ChildStreams got = RunLibraryPaths(root);
  ASSERT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out, kData);
  EXPECT_NE(got.err.find("probe info\n"), std::string::npos) << got.err;
  EXPECT_EQ(got.err.find("probe debug\n"), std::string::npos) << got.err;
}

}  // namespace
