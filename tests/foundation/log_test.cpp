// The log site: console and syslog formats, the per-file threshold taken
// from QLX_LOG_LEVEL, and the version texts.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/log.h"
#include "foundation/process_id.h"
#include "qlx_version.h"
#include "support/temp_root.h"
#include "support/text_count.h"

namespace {

using qlx::test::TempRoot;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// Source lines of the four log sites in LogAll.
int kLineErr, kLineWarn, kLineInfo, kLineDebug;

struct Captured {
  std::string out, err, syslog;
};

// Logs one line of each level from this file and returns what appeared.
Captured LogAll(const TempRoot &root) {
  CaptureStdout();
  CaptureStderr();
  kLineErr = __LINE__; QLX_LOG(QLX_LOG_ERR, "e %d\n", 3);
  kLineWarn = __LINE__; QLX_LOG(QLX_LOG_WARNING, "w %d\n", 4);
  kLineInfo = __LINE__; QLX_LOG(QLX_LOG_INFO, "i %d\n", 6);
  kLineDebug = __LINE__; QLX_LOG(QLX_LOG_DEBUG, "d %d\n", 7);
  fflush(stdout);
  fflush(stderr);
  Captured c;
  c.err = GetCapturedStderr();
  c.out = GetCapturedStdout();
  c.syslog = root.ReadFile("/var/log/syslog");
  return c;
}

std::string Prefix(const char *word, int line) {
  char buf[128];
  snprintf(buf, sizeof buf, "[%s] LogAll(%d): ", word, line);
  return buf;
}

std::string SysPrefix(const char *word, int line) {
  char buf[160];
  snprintf(buf, sizeof buf, "pid[%d]-tid[%ld] qlx_log %s LogAll(%d): ", getpid(),
           static_cast<long>(syscall(SYS_gettid)), word, line);
  return buf;
}


// Each case runs in order in one process: the threshold of this file
// carries over from case to case, which is the behaviour being tested.
struct LevelCase {
  const char *env;  // nullptr: unset
  bool err, warn, info, debug;
  bool says_unknown = false;  // a new value that names no level: one line about it first
};

// Removes the first line of |text| when it is the line about |value|
// naming no level; true when it was there.
bool CutUnknownLine(std::string &text, const char *value) {
  const size_t end = text.find('\n');
  const std::string about = std::string("QLX_LOG_LEVEL=\"") + value + "\" names no level";
  if (end == std::string::npos || text.find(about) > end) return false;
  text.erase(0, end + 1);
  return true;
}

TEST(Log, ThresholdsAndFormatsOnBothChannels) {
  const LevelCase cases[] = {
      {nullptr, true, true, true, false},             // default 6
      {"LOG_DEBUG", true, true, true, true},          // 7
      {"LOG_ERR", true, false, false, false},         // 3
      {"LOG_ERRxyz", true, false, false, false},      // prefix match selects 3
      {"LOG_WARNING", true, true, false, false},      // 4
      {"log_debug", true, true, false, false, true},  // lower case: unchanged, said once
      {"LOG_WARN", true, true, false, false, true},   // only the beginning: unchanged, said once
      {"LOG_INFO", true, true, true, false},          // 6
      {"LOG_DEBUG", true, true, true, true},
      {nullptr, true, true, true, true},              // unset afterwards: stays 7
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.env ? c.env : "(unset)");
    TempRoot root;
    if (c.env) setenv("QLX_LOG_LEVEL", c.env, 1);
    else unsetenv("QLX_LOG_LEVEL");
    Captured got = LogAll(root);
    if (c.says_unknown) {
      EXPECT_TRUE(CutUnknownLine(got.err, c.env)) << got.err;
      EXPECT_TRUE(CutUnknownLine(got.syslog, c.env)) << got.syslog;
    }
    // Every level goes to standard error; standard output stays the
    // application's.
    std::string want_err = c.err ? Prefix("error", kLineErr) + "e 3\n" : "";
    if (c.warn) want_err += Prefix("warning", kLineWarn) + "w 4\n";
    if (c.info) want_err += Prefix("info", kLineInfo) + "i 6\n";
    if (c.debug) want_err += Prefix("debug", kLineDebug) + "d 7\n";
    EXPECT_EQ(got.err, want_err);
    EXPECT_EQ(got.out, "");
    std::string want_sys;
    if (c.err) want_sys += "3 " + SysPrefix("error", kLineErr) + "e 3\n";
    if (c.warn) want_sys += "4 " + SysPrefix("warning", kLineWarn) + "w 4\n";
    if (c.info) want_sys += "6 " + SysPrefix("info", kLineInfo) + "i 6\n";
    if (c.debug) want_sys += "7 " + SysPrefix("debug", kLineDebug) + "d 7\n";
    EXPECT_EQ(got.syslog, want_sys);
  }
  unsetenv("QLX_LOG_LEVEL");
}

TEST(Log, EachFileKeepsItsOwnThreshold) {
  TempRoot root;
  // This file has seen LOG_DEBUG (previous test or now); the process-id
  // file has not logged in this process, so it still has 6 and its debug
  // line "release gid" stays silent after the variable is removed.
  setenv("QLX_LOG_LEVEL", "LOG_DEBUG", 1);
  QLX_LOG(QLX_LOG_DEBUG, "raised\n");
  unsetenv("QLX_LOG_LEVEL");
  QLX_LOG(QLX_LOG_DEBUG, "still raised\n");
  qlx_g_id_release();
  std::string sys = root.ReadFile("/var/log/syslog");
  EXPECT_NE(sys.find("still raised"), std::string::npos);
  EXPECT_EQ(sys.find("release gid"), std::string::npos);
  // With the variable set, that file's next site picks it up.
  setenv("QLX_LOG_LEVEL", "LOG_DEBUG", 1);
  qlx_g_id_release();
  unsetenv("QLX_LOG_LEVEL");
  sys = root.ReadFile("/var/log/syslog");
  EXPECT_NE(sys.find("7 pid["), std::string::npos);
  EXPECT_NE(sys.find("qlx_log debug qlx_g_id_release("), std::string::npos);
  EXPECT_NE(sys.find("release gid ffffffff\n"), std::string::npos);
}

// A QLX_LOG_LEVEL the library does not know is said once, whatever the
// number of log lines and sites after it.
TEST(Log, UnknownLevelIsSaidOnce) {
  TempRoot root;
  setenv("QLX_LOG_LEVEL", "verbose", 1);
  CaptureStderr();
  for (int i = 0; i < 3; ++i) QLX_LOG(QLX_LOG_ERR, "line %d\n", i);
  qlx_g_id_release();  // another file's log site
  const std::string err = GetCapturedStderr();
  unsetenv("QLX_LOG_LEVEL");
  EXPECT_EQ(qlx::test::CountOf(err, "QLX_LOG_LEVEL=\"verbose\" names no level"), 1u) << err;
  EXPECT_EQ(qlx::test::CountOf(err, "line 2"), 1u) << err;
  EXPECT_EQ(qlx::test::CountOf(root.ReadFile("/var/log/syslog"), "names no level"), 1u);
}

TEST(Log, LoggingKeepsErrno) {
  TempRoot root;
  errno = 1234;
  QLX_LOG(QLX_LOG_ERR, "x\n");
  EXPECT_EQ(errno, 1234);
}

TEST(Version, LongTextIsThirtyBytesNulPadded) {
  char expect[30] = "qlx-3.0.9-2512d11-";
  for (int round = 0; round < 2; ++round) {
    char out[31];
    std::memset(out, 'Z', sizeof out);
    EXPECT_EQ(qlx_get_version(out), out);
    EXPECT_EQ(std::memcmp(out, expect, 30), 0);
    EXPECT_EQ(out[30], 'Z');  // exactly 30 bytes written
  }
}

TEST(Version, RecordIsFilledAndPadded) {
  qlx_version_info info;
  std::memset(&info, 0x5A, sizeof info);
  qlx_get_lib_version(&info);
  EXPECT_STREQ(info.version, "3.0.9-2512d11");
  for (size_t i = std::strlen("3.0.9-2512d11"); i < 32; ++i) EXPECT_EQ(info.version[i], 0);
  // "Mmm dd yyyy  hh:mm:ss": 21 characters, two blanks before the time.
  ASSERT_EQ(std::strlen(info.build_time), 21u);
  // The compiler's date of the library's build, in __DATE__'s form (not
  // compared with this test's own __DATE__: the two objects may be built on
  // different days, e.g. across midnight or from an incremental build).
  const std::string date(info.build_time, 11), months = "JanFebMarAprMayJunJulAugSepOctNovDec";
  EXPECT_EQ(months.find(date.substr(0, 3)) % 3, 0u) << date;
  EXPECT_NE(months.find(date.substr(0, 3)), std::string::npos) << date;
  EXPECT_EQ(date[3], ' ');
  EXPECT_TRUE(date[4] == ' ' || (date[4] >= '1' && date[4] <= '3')) << date;
  EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(date[5]))) << date;
  EXPECT_EQ(date[6], ' ');
  for (int i = 7; i < 11; ++i) EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(date[i]))) << date;
  EXPECT_EQ(std::string(info.build_time + 11, 2), "  ");
  for (size_t i = 21; i < 32; ++i) EXPECT_EQ(info.build_time[i], 0);
  EXPECT_EQ(info.is_update, 1);
  EXPECT_STREQ(build_id_version, "BUILD_ID: 1319");
  qlx_get_lib_version(nullptr);  // ignored, no crash
}

}  // namespace
