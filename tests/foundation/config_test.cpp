// labels: unit;mp
// The configuration file: each case runs in a fresh child process, since
// the file is parsed once per process.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "foundation/log.h"
#include "qlx_config.h"
#include "support/multiproc.h"
#include "support/temp_root.h"
#include "support/text_count.h"

namespace {

using qlx::test::RunInChild;
using qlx::test::TempRoot;

// Writes a configuration file under a temporary root, has a child parse it, and judges the outcome
// by the environment variables, the getters, the item table and the log file. The child gathers
// mismatches as text in Checks and returns them, and the parent expects an empty string, so a
// failure shows up in the parent's test. A child inherits the parent's environment, so variables
// that matter are set or cleared before it starts, while what the parser exports stays in the
// child.
long Count(const std::string &text, const std::string &what) {
  return static_cast<long>(qlx::test::CountOf(text, what));
}

// Collects failed expectations of a child as text.
struct Checks {
  std::string errors;
  void Eq(const std::string &what, const std::string &got, const std::string &want) {
    if (got != want) errors += what + ": got '" + got + "', want '" + want + "'\n";
  }
  // Numbers are turned into text and go through the overload above, so both kinds of mismatch are
  // reported in the same form.
  void Eq(const std::string &what, long got, long want) {
    Eq(what, std::to_string(got), std::to_string(want));
  }
  // The label is all that a failure prints, so it has to say what was expected.
  void True(const std::string &what, bool ok) {
    if (!ok) errors += what + "\n";
  }
};

// Gives an absent variable a visible value, which lets the tables expect "(unset)" and tells it
// apart from an empty one.
std::string Env(const char *name) {
  const char *v = getenv(name);
  return v ? v : "(unset)";
}

// The mode is set with chmod, so the umask has no influence on it. The default 0600 keeps the
// warning about other users' access out of tests that look at the log.
void WriteConfig(const TempRoot &root, const std::string &text, mode_t mode = 0600) {
  root.WriteFile("/etc/qlx_config", text);
  chmod(root.Sys("/etc/qlx_config").c_str(), mode);
}

TEST(Config, MissingFileKeepsDefaultsThenParsesOnceCreated) {
  TempRoot root;
  std::string r = RunInChild([&] {
    Checks c;
    // A missing file has its own result, -2, and is not treated as an error worth a log line: the
    // log is still empty after this call.
    c.Eq("rc", qlx_config_file_parse(), -2);
    c.Eq("optimize_nc", qlx_optimize_nc_enabled(), 1);
    c.Eq("policy", get_qlx_balance_policy(), 0);
    c.Eq("monitor", g_qlm_monitor, 0);
    for (int i = 0; i < QLX_CFG_ITEM_COUNT; ++i)
      c.Eq("item present", qlx_config_items_get()->item[i].present, 0);
    c.Eq("nothing logged", root.ReadFile("/var/log/syslog"), "");
    // The file appears while the same process is running. The second call has to read it, so a
    // missing file does not use up the one parse a process gets.
    WriteConfig(root, R"({"balance_policy":"cis"})");
    c.Eq("rc after create", qlx_config_file_parse(), 0);
    c.Eq("policy after create", get_qlx_balance_policy(), 2);
    return c.errors;
  });
  EXPECT_EQ(r, "");
}

TEST(Config, NumbersAreExportedOverwritingTheEnvironment) {
  TempRoot root;
  // Variable names can't be derived from the keys by upper-casing alone: QLX_DECRYPT_SLEEP is
  // exported as QLX_DEC_SLEEP. The negative number passes through as it is, and the unknown key
  // does not change the result of 0.
  WriteConfig(root, R"({"qlx_sleep":5,"qlx_sign_sleep":1,"QLX_DECRYPT_SLEEP":7,
      "qlx_sleep_interval":100,"qlx_enc_sleep":2,"qlx_verify_sleep":3,"qlx_sm3_sleep":4,
      "qlx_sm4_sleep":-6,"unknown_key":1})");
  // The child starts with 99, so reading 5 there proves that the file wins over a value already in
  // the environment.
  setenv("QLX_SLEEP", "99", 1);
  std::string r = RunInChild([&] {
    Checks c;
    c.Eq("rc", qlx_config_file_parse(), 0);
    const char *vars[][2] = {{"QLX_SLEEP", "5"},          {"QLX_SIGN_SLEEP", "1"},
                             {"QLX_DEC_SLEEP", "7"},      {"QLX_SLEEP_INTERVAL", "100"},
                             {"QLX_ENC_SLEEP", "2"},      {"QLX_VERIFY_SLEEP", "3"},
                             {"QLX_SM3_SLEEP", "4"},      {"QLX_SM4_SLEEP", "-6"}};
    for (auto &v : vars) c.Eq(v[0], Env(v[0]), v[1]);
    return c.errors;
  });
  // Undone in the parent, as later children would otherwise inherit the 99.
  unsetenv("QLX_SLEEP");
  EXPECT_EQ(r, "");
}

// One text key and the outcomes of several values.
struct TextCase {
  const char *json;
  const char *var;     // environment variable checked, or nullptr
  const char *want;    // its expected value ("(unset)" = untouched)
  // Defaults are 0, 1, 0, and a row departs from them in at most one column, so a key that changed
  // a neighbouring setting would be noticed.
  int policy, nc, monitor;
};

TEST(Config, TextKeysMatchWholeAndCaseSensitively) {
  // The refused spellings ("ON", "onx", "Debug", "OFF", "maybe") leave the default or the unset
  // variable in place, and the parse still returns 0. A value that isn't recognised is therefore
  // no failure of the file.
  const TextCase cases[] = {
      {R"({"qlx_cpu_affinity":"on"})", "QLX_CPU_AFFINITY", "enable", 0, 1, 0},
      {R"({"qlx_cpu_affinity":"off"})", "QLX_CPU_AFFINITY", "disable", 0, 1, 0},
      {R"({"qlx_cpu_affinity":"ON"})", "QLX_CPU_AFFINITY", "(unset)", 0, 1, 0},
      {R"({"qlx_cpu_affinity":"onx"})", "QLX_CPU_AFFINITY", "(unset)", 0, 1, 0},
      {R"({"sdf_log_level":"error"})", "QLX_LOG_LEVEL", "LOG_ERR", 0, 1, 0},
      {R"({"sdf_log_level":"warning"})", "QLX_LOG_LEVEL", "LOG_WARNING", 0, 1, 0},
      {R"({"sdf_log_level":"info"})", "QLX_LOG_LEVEL", "LOG_INFO", 0, 1, 0},
      {R"({"sdf_log_level":"Debug"})", "QLX_LOG_LEVEL", "(unset)", 0, 1, 0},
      {R"({"balance_policy":"ccp"})", nullptr, nullptr, 1, 1, 0},
      {R"({"balance_policy":"cis"})", nullptr, nullptr, 2, 1, 0},
      {R"({"balance_policy":"auto"})", nullptr, nullptr, 0, 1, 0},
      {R"({"optimize_nc":"off"})", nullptr, nullptr, 0, 0, 0},
      {R"({"optimize_nc":"on"})", nullptr, nullptr, 0, 1, 0},
      {R"({"optimize_nc":"OFF"})", nullptr, nullptr, 0, 1, 0},
      {R"({"qlm":"on"})", nullptr, nullptr, 0, 1, 1},
      {R"({"qlm":"off"})", nullptr, nullptr, 0, 1, 0},
      {R"({"qlm":"maybe"})", nullptr, nullptr, 0, 1, 0},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.json);
    TempRoot root;
    WriteConfig(root, tc.json);
    // Cleared before the child starts, since an inherited value would defeat the rows that expect
    // "(unset)".
    unsetenv("QLX_CPU_AFFINITY");
    unsetenv("QLX_LOG_LEVEL");
    std::string r = RunInChild([&] {
      Checks c;
      c.Eq("rc", qlx_config_file_parse(), 0);
      if (tc.var) c.Eq(tc.var, Env(tc.var), tc.want);
      c.Eq("policy", get_qlx_balance_policy(), tc.policy);
      c.Eq("optimize_nc", qlx_optimize_nc_enabled(), tc.nc);
      c.Eq("monitor", g_qlm_monitor, tc.monitor);
      return c.errors;
    });
    EXPECT_EQ(r, "");
  }
}

TEST(Config, LogLevelKeyReachesTheNextLogSite) {
  TempRoot root;
  WriteConfig(root, R"({"sdf_log_level":"debug"})");
  unsetenv("QLX_LOG_LEVEL");
  std::string r = RunInChild([&] {
    Checks c;
    c.Eq("rc", qlx_config_file_parse(), 0);
    c.Eq("QLX_LOG_LEVEL", Env("QLX_LOG_LEVEL"), "LOG_DEBUG");
    // Logged in the process that just parsed the file, so the line appears only if the exported
    // level takes effect without a restart.
    QLX_LOG(QLX_LOG_DEBUG, "after config\n");
    c.True("debug line in syslog",
           root.ReadFile("/var/log/syslog").find("qlx_log debug") != std::string::npos);
    return c.errors;
  });
  EXPECT_EQ(r, "");
}

TEST(Config, ItemsAreFilledAndTextsCut) {
  TempRoot root;
  std::string auth(100, 'a');
  // Marks the last character that is kept: 63 of the 100 remain, at positions 0 to 62. Cutting one
  // earlier would lose the Z, and cutting one later would add another 'a'.
  auth[62] = 'Z';
  WriteConfig(root, R"({"filekey_index":3,"filekey_auth":")" + auth +
                        R"(","key_cache":"on","unified_kek_auth":"k","auth_check_runtime":"off",
                        "ccp_reserved":2})");
  std::string r = RunInChild([&] {
    Checks c;
    c.Eq("rc", qlx_config_file_parse(), 0);
    const qlx_config_items *it = qlx_config_items_get();
    // The file above names a key for each item, so a new item also needs a key there or this loop
    // reports it as absent.
    for (int i = 0; i < QLX_CFG_ITEM_COUNT; ++i) c.Eq("present", it->item[i].present, 1);
    c.Eq("filekey_index", it->item[QLX_CFG_FILEKEY_INDEX].value.ival, 3);
    c.Eq("filekey_auth", it->item[QLX_CFG_FILEKEY_AUTH].value.text, auth.substr(0, 63));
    c.Eq("key_cache", it->item[QLX_CFG_KEY_CACHE].value.text, "on");
    c.Eq("unified_kek_auth", it->item[QLX_CFG_UNIFIED_KEK_AUTH].value.text, "k");
    c.Eq("auth_check_runtime", it->item[QLX_CFG_AUTH_CHECK_RUNTIME].value.text, "off");
    c.Eq("ccp_reserved", it->item[QLX_CFG_CCP_RESERVED].value.ival, 2);
    return c.errors;
  });
  EXPECT_EQ(r, "");
}

TEST(Config, WrongTypesAreReportedByKeyAndLeftWhileTheRestApplies) {
  TempRoot root;
  // Mixes wrong types (a number for a text, a text for a number, an array and an object) with two
  // good keys, qlx_enc_sleep and qlm, placed after some of the bad ones. Both must still apply, so
  // a bad key does not end the parse.
  WriteConfig(root, R"({"filekey_auth":12345678,"key_cache":"yes","qlx_sleep":"5",
                        "qlx_enc_sleep":9,"balance_policy":["ccp"],"qlm":"on",
                        "unified_kek_auth":{"v":"topsecret1"},"filekey_index":"7"})");
  unsetenv("QLX_SLEEP");
  std::string r = RunInChild([&] {
    Checks c;
    c.Eq("rc", qlx_config_file_parse(), 0);
    const qlx_config_items *it = qlx_config_items_get();
    c.Eq("filekey_auth absent", it->item[QLX_CFG_FILEKEY_AUTH].present, 0);
    c.Eq("unified_kek_auth absent", it->item[QLX_CFG_UNIFIED_KEK_AUTH].present, 0);
    c.Eq("filekey_index absent", it->item[QLX_CFG_FILEKEY_INDEX].present, 0);
    c.Eq("key_cache", it->item[QLX_CFG_KEY_CACHE].value.text, "yes");
    c.Eq("QLX_SLEEP", Env("QLX_SLEEP"), "(unset)");
    c.Eq("QLX_ENC_SLEEP", Env("QLX_ENC_SLEEP"), "9");
    c.Eq("policy", get_qlx_balance_policy(), 0);
    c.Eq("monitor", g_qlm_monitor, 1);
    std::string sys = root.ReadFile("/var/log/syslog");
    for (const char *key : {"filekey_auth", "qlx_sleep", "balance_policy", "unified_kek_auth",
                            "filekey_index"}) {
      // The space after the key matters: it keeps a short name such as qlx_sleep from matching a
      // longer key that begins the same way.
      c.True(std::string("error names ") + key,
             sys.find(std::string("3 pid[")) != std::string::npos &&
                 sys.find(std::string("config key ") + key + " ") != std::string::npos);
    }
    // These two texts are the values of wrongly typed authentication keys, just where an error
    // line might be tempted to quote what it found.
    c.True("values never logged", sys.find("12345678") == std::string::npos &&
                                      sys.find("topsecret1") == std::string::npos);
    return c.errors;
  });
  unsetenv("QLX_ENC_SLEEP");
  EXPECT_EQ(r, "");
}

TEST(Config, FileReadableByOthersIsWarnedWithoutItsSecrets) {
  // Access for other users brings the warning, while read access for the group alone does not:
  // 0644 warns and 0640 stays quiet.
  for (mode_t mode : {mode_t{0644}, mode_t{0640}}) {
    TempRoot root;
    WriteConfig(root, R"({"filekey_auth":"pa55w0rd-xyz"})", mode);
    std::string r = RunInChild([&] {
      Checks c;
      c.Eq("rc", qlx_config_file_parse(), 0);
      std::string sys = root.ReadFile("/var/log/syslog");
      bool warned = sys.find("4 pid[") != std::string::npos &&
                    sys.find("readable or writable by other users") != std::string::npos;
      c.True(mode == 0644 ? "warned" : "not warned", warned == (mode == 0644));
      c.True("secret not logged", sys.find("pa55w0rd") == std::string::npos);
      return c.errors;
    });
    EXPECT_EQ(r, "") << std::oct << mode;
  }
}

TEST(Config, BadJsonAndReadFailureAreLoggedAndRetried) {
  TempRoot root;
  WriteConfig(root, R"({"balance_policy":"ccp")");  // no closing brace
  std::string r = RunInChild([&] {
    Checks c;
    c.Eq("rc bad json", qlx_config_file_parse(), -12);
    std::string sys = root.ReadFile("/var/log/syslog");
    c.True("json error logged", sys.find("qlx_log error qlx_config_file_parse(") != std::string::npos &&
                                    sys.find("alloc chead failed") != std::string::npos);
    c.Eq("policy unchanged", get_qlx_balance_policy(), 0);
    // A directory opens but cannot be read.
    unlink(root.Sys("/etc/qlx_config").c_str());
    // Opening a directory for reading works but read fails on it, which reaches the read error
    // even when the test runs as root, where a mode of 0000 would not stop the read.
    mkdir(root.Sys("/etc/qlx_config").c_str(), 0700);
    c.Eq("rc read failure", qlx_config_file_parse(), -1);
    c.True("read error logged", root.ReadFile("/var/log/syslog").find("read /etc/qlx_config failed") !=
                                    std::string::npos);
    // The directory has to go before a regular file can be written under the same name.
    rmdir(root.Sys("/etc/qlx_config").c_str());
    WriteConfig(root, R"({"balance_policy":"ccp"})");
    // Neither failure is remembered as the process's one parse, so a corrected file is taken up by
    // the next call.
    c.Eq("rc retried", qlx_config_file_parse(), 0);
    c.Eq("policy", get_qlx_balance_policy(), 1);
    return c.errors;
  });
  EXPECT_EQ(r, "");
}

TEST(Config, OnlyTheFirst1024BytesAreRead) {
  TempRoot root;
  // A valid object of exactly 1024 bytes, then bytes that would break it.
  std::string obj = R"({"balance_policy":"ccp","pad":")";
  // The 2 leaves room for the closing quote and brace: 31 bytes of prefix, 991 of padding and 2 to
  // close make 1024. "garbage" then begins just past the limit, and reading even its first byte
  // would spoil the JSON.
  obj += std::string(1024 - obj.size() - 2, 'p') + "\"}";
  ASSERT_EQ(obj.size(), 1024u);
  WriteConfig(root, obj + "garbage");
  EXPECT_EQ(RunInChild([&] {
              Checks c;
              c.Eq("rc", qlx_config_file_parse(), 0);
              c.Eq("policy", get_qlx_balance_policy(), 1);
              return c.errors;
            }),
            "");
  // Cut inside the object: a JSON failure.
  WriteConfig(root, R"({"pad":")" + std::string(1100, 'p') + "\"}");
  // A second child is needed, because the first has parsed a file successfully and a process does
  // so once.
  EXPECT_EQ(RunInChild([&] {
              Checks c;
              c.Eq("rc", qlx_config_file_parse(), -12);
              return c.errors;
            }),
            "");
}

// A failing file keeps the fixed line and result at every call, and says
// once beside it what was wrong; a file that parses although it was cut
// is warned about once.
struct ExplainCase {
  std::string text;
  int rc;
  const char *detail;  // the explaining line's text
};

TEST(Config, WhatWasWrongIsSaidOnceBesideTheFailure) {
  const std::string cut_object = R"({"pad":")" + std::string(1100, 'p') + "\"}";
  std::string fits = R"({"balance_policy":"ccp","pad":")";
  fits += std::string(1024 - fits.size() - 2, 'p') + "\"}";
  const ExplainCase cases[] = {
      {"{\"qlm\": \"on\",\n  \"balance_policy\": }\n", -12,
       "/etc/qlx_config is not valid JSON: syntax error near line 2, column 21 (byte 34)\n"},
      {"{\"qlm\" \"on\"}", -12, "syntax error near line 1, column 8 (byte 7)\n"},
      {"", -12, "/etc/qlx_config is empty: it must hold one JSON object\n"},
      {cut_object, -12,
       "/etc/qlx_config is 1110 bytes, over the limit of 1024 bytes: only its first 1024 bytes are "
       "read, and they are not valid JSON (syntax error near line 1, column 9, byte 8)\n"},
      {fits + std::string(600, ' '), 0,
       "/etc/qlx_config is 1624 bytes, over the limit of 1024 bytes: only its first 1024 bytes "
       "were read\n"},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.text.substr(0, 40));
    TempRoot root;
    WriteConfig(root, tc.text);
    std::string r = RunInChild([&] {
      Checks c;
      // Repeated calls separate the two kinds of line: three failing calls give three fixed lines
      // but one explanation. For the file that parses, the later calls return 0 without repeating
      // the warning about its size.
      for (int call = 0; call < 3; ++call) c.Eq("rc", qlx_config_file_parse(), tc.rc);
      const std::string sys = root.ReadFile("/var/log/syslog");
      c.Eq("fixed line at every failing call", Count(sys, "alloc chead failed"),
           tc.rc == 0 ? 0 : 3);
      c.Eq("explained once", Count(sys, tc.detail), 1);
      // Compares the first positions in the log, so the explanation has to be written before the
      // first fixed line.
      if (tc.rc != 0) c.True("the cause is read first", sys.find(tc.detail) < sys.find("alloc chead failed"));
      c.True("under the entry's name", sys.find("qlx_config_file_parse(") != std::string::npos);
      if (tc.rc != 0) {
        // An edited file with another fault is explained again.
        WriteConfig(root, "[1,2");
        c.Eq("rc edited", qlx_config_file_parse(), -12);
        const std::string sys2 = root.ReadFile("/var/log/syslog");
        // The text ends after four characters, which puts the error at column 5. No case above
        // reports that position, so the single match must come from the edited file.
        c.Eq("new fault explained", Count(sys2, "is not valid JSON: syntax error near line 1, column 5"), 1);
      }
      return c.errors;
    });
    EXPECT_EQ(r, "");
  }
}

TEST(Config, ConcurrentCallersParseOnce) {
  TempRoot root;
  // The world-readable warning is printed once per actual parse.
  WriteConfig(root, R"({"qlm":"on"})", 0644);
  std::string r = RunInChild([&] {
    Checks c;
    std::vector<std::thread> ts;
    int rcs[8];
    // Each thread writes its own element of rcs, and the results are read after all joins, so the
    // array needs no lock. Callers that did not do the parse themselves must also get 0.
    for (int i = 0; i < 8; ++i) ts.emplace_back([&, i] { rcs[i] = qlx_config_file_parse(); });
    for (auto &t : ts) t.join();
    for (int rc : rcs) c.Eq("rc", rc, 0);
    std::string sys = root.ReadFile("/var/log/syslog");
    c.Eq("parses", Count(sys, "readable or writable"), 1);
    c.Eq("monitor", g_qlm_monitor, 1);
    return c.errors;
  });
  EXPECT_EQ(r, "");
}

TEST(Config, SharedObjectGroupComesFromTheFile) {
  TempRoot root;
  gid_t mine = getegid();
  WriteConfig(root, "{\"shm_group\":" + std::to_string(mine) + "}");
  EXPECT_EQ(RunInChild([&] {
              Checks c;
              // The child makes no parse call of its own, so the getter has to deliver the file's
              // value without one. Here the group is given as a number.
              c.Eq("gid", static_cast<long>(qlx_config_shm_group()), static_cast<long>(mine));
              return c.errors;
            }),
            "");
  // Given as text, the value is looked up as a group name. An unknown name is logged, and the
  // process's effective group is used instead.
  WriteConfig(root, R"({"shm_group":"no-such-group-qlx"})");
  EXPECT_EQ(RunInChild([&] {
              Checks c;
              c.Eq("default gid", static_cast<long>(qlx_config_shm_group()), static_cast<long>(mine));
              c.True("unknown group logged", root.ReadFile("/var/log/syslog").find(
                                                 "config key shm_group names an unknown group") !=
                                                 std::string::npos);
              return c.errors;
            }),
            "");
}

}  // namespace
