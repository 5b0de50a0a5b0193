// labels: sim
// The engine's control table, version records and capability answers,
// its listing by the openssl command, and repeated load and release.
#include <stdio.h>
#include <string.h>

#include <string>

#include "qlx_version.h"
#include "tests/modules/engine/engine_env.h"

namespace qlx::test {
namespace {

// Exercises the control interface of one loaded engine: command lookup, direct calls, calls by
// string, and pointers handed back through commands. The environment registered here is created
// during static initialization, so GoogleTest sets it up before the first test and tears it down
// after the last. The tests share that engine and its selection mode, so a mode chosen in one test
// stays in force until another is chosen. Two tests go beyond the shared handle: one starts a
// separate process, the other takes and drops references of its own.
[[maybe_unused]] auto *const kEnv =
    ::testing::AddGlobalTestEnvironment(new EngineEnv(SimMachine::DefaultJson(), QLX_ENGINES_DIR));

struct Command {
  const char *name;
  int flags;
};
// The flag decides how a command may be called: NO_INPUT ones run bare, NUMERIC takes a long, and
// INTERNAL ones are reachable only through ENGINE_ctrl_cmd, not its string form.
const Command kCommands[] = {
    {"use_ccp_all", ENGINE_CMD_FLAG_NO_INPUT},
    {"use_qlx_sw_sel", ENGINE_CMD_FLAG_NO_INPUT},
    {"use_qlx_auto_sel", ENGINE_CMD_FLAG_NO_INPUT},
    {"use_notified_mode", ENGINE_CMD_FLAG_NO_INPUT},
    {"use_event_mode", ENGINE_CMD_FLAG_NO_INPUT},
    {"use_rand_normal_mode", ENGINE_CMD_FLAG_NO_INPUT},
    {"use_rand_perf_mode", ENGINE_CMD_FLAG_NO_INPUT},
    {"set_cpu_affinity", ENGINE_CMD_FLAG_NO_INPUT},
    {"set_proactive_poll_ccp_mode", ENGINE_CMD_FLAG_NO_INPUT},
    {"find_algo_in_qlx", ENGINE_CMD_FLAG_NUMERIC},
    {"get_qlx_version_info", ENGINE_CMD_FLAG_INTERNAL},
    {"do_proactive_poll_ccp_func", ENGINE_CMD_FLAG_INTERNAL},
    {"get_ready_async_job_func", ENGINE_CMD_FLAG_INTERNAL},
};

TEST(EngineCtrl, TableNamesAndKinds) {
  ENGINE *e = EngineEnv::Engine();
  for (const Command &c : kCommands) {
    SCOPED_TRACE(c.name);
    // Flags are looked up by number, so the name is resolved first; an unknown name gives no
    // positive number and the assertion stops the test there.
    const int num = ENGINE_ctrl(e, ENGINE_CTRL_GET_CMD_FROM_NAME, 0, const_cast<char *>(c.name), nullptr);
    ASSERT_GT(num, 0);
    EXPECT_EQ(ENGINE_ctrl(e, ENGINE_CTRL_GET_CMD_FLAGS, num, nullptr, nullptr), c.flags);
    // Only commands without input are run here, through both entry points; the others need an
    // argument and are called in the tests below.
    if (c.flags == ENGINE_CMD_FLAG_NO_INPUT) {
      EXPECT_EQ(ENGINE_ctrl_cmd(e, c.name, 0, nullptr, nullptr, 0), 1);
      EXPECT_EQ(ENGINE_ctrl_cmd_string(e, c.name, nullptr, 0), 1);
    }
  }
  // Thirteen commands, no more.
  int n = 0;
  // Walks the engine's own list, where each number leads to the next and the end gives 0. The
  // lookups above would miss an extra command that kCommands lacks; this count finds it: 9 without
  // input, 1 numeric and 3 internal make 13.
  for (int num = ENGINE_ctrl(e, ENGINE_CTRL_GET_FIRST_CMD_TYPE, 0, nullptr, nullptr); num > 0;
       num = ENGINE_ctrl(e, ENGINE_CTRL_GET_NEXT_CMD_TYPE, num, nullptr, nullptr))
    ++n;
  EXPECT_EQ(n, 13);
  // Names must match exactly: a prefix, another case and a trailing space are refused. The last
  // argument, cmd_optional, is 0 because with 1 OpenSSL reports success for an unknown command.
  for (const char *bad : {"use_ccp", "USE_CCP_ALL", "use_ccp_all ", "get_version", ""}) {
    EXPECT_EQ(ENGINE_ctrl_cmd(e, bad, 0, nullptr, nullptr, 0), 0) << "'" << bad << "'";
    EXPECT_EQ(ENGINE_ctrl_cmd_string(e, bad, nullptr, 0), 0) << "'" << bad << "'";
  }
  // Pointer commands need their pointer; internal ones are not for strings.
  EXPECT_EQ(ENGINE_ctrl_cmd(e, "get_qlx_version_info", 0, nullptr, nullptr, 0), 0);
  EXPECT_EQ(ENGINE_ctrl_cmd(e, "do_proactive_poll_ccp_func", 0, nullptr, nullptr, 0), 0);
  EXPECT_EQ(ENGINE_ctrl_cmd_string(e, "get_qlx_version_info", "x", 0), 0);
  // The loop above ran the mode commands one after another, so a known selection is set again for
  // the tests that follow.
  ASSERT_TRUE(SelectMode("use_qlx_auto_sel"));
}

TEST(EngineCtrl, VersionRecords) {
  qlx_version_info info[2];
  // Cleared so that bytes the engine does not write, such as padding, are zero; the memcmp below
  // compares the whole record, including those bytes.
  memset(info, 0, sizeof info);
  ASSERT_EQ(ENGINE_ctrl_cmd(EngineEnv::Engine(), "get_qlx_version_info", 0, info, nullptr, 0), 1);
  EXPECT_NE(info[0].is_update, 0);
  EXPECT_STREQ(info[0].version, "3.0.9-2512d11");
  EXPECT_GT(strlen(info[0].build_time), 0u);
  // Entry 1 is the library's own record.
  qlx_version_info lib;
  memset(&lib, 0, sizeof lib);
  qlx_get_lib_version(&lib);
  EXPECT_EQ(memcmp(&info[1], &lib, sizeof lib), 0);
  EXPECT_NE(info[1].is_update, 0);
}

TEST(EngineCtrl, CompletionRoutines) {
  void (*drive)(void) = nullptr;
  ASYNC_JOB *(*ready)(void) = nullptr;
  ENGINE *e = EngineEnv::Engine();
  // The command returns the routine through its pointer argument, so the address of the function
  // pointer is passed, not the pointer itself.
  ASSERT_EQ(ENGINE_ctrl_cmd(e, "do_proactive_poll_ccp_func", 0, &drive, nullptr, 0), 1);
  ASSERT_EQ(ENGINE_ctrl_cmd(e, "get_ready_async_job_func", 0, &ready, nullptr, 0), 1);
  ASSERT_NE(drive, nullptr);
  ASSERT_NE(ready, nullptr);
  // Called with nothing outstanding: the routine must cope with an idle engine and return.
  drive();
  EXPECT_EQ(ready(), nullptr);  // every operation completes before it returns
}

// The simulated device reports every algorithm; the library never offers
// six of the co-processor ids.
TEST(EngineCtrl, FindAlgoAnswersTheLibrary) {
  ENGINE *e = EngineEnv::Engine();
  const long never[] = {CCP_SM2_DEC, CCP_SM2_VRF, CCP_SM3_HMAC, CCP_AES_OFB, CCP_AES_CFB, CCP_AES_CTR};
  for (long id = 0; id < CCP_ALG_LAST; ++id) {
    // An id in the list must answer 0 and every other id below CCP_ALG_LAST must answer 1, so both
    // a missing and a surplus algorithm fail, with the id in the message.
    const bool off = std::find(std::begin(never), std::end(never), id) != std::end(never);
    EXPECT_EQ(ENGINE_ctrl_cmd(e, "find_algo_in_qlx", id, nullptr, nullptr, 0), off ? 0 : 1) << id;
  }
  // For a numeric command OpenSSL parses the text as a decimal long, so this reaches the engine as
  // the id 19.
  EXPECT_EQ(ENGINE_ctrl_cmd_string(e, "find_algo_in_qlx", "19", 0), 1);
  EXPECT_EQ(ENGINE_ctrl_cmd(e, "find_algo_in_qlx", SW_SM3, nullptr, nullptr, 0), 1);
  // Anything printed about the two ids out of range is caught and dropped, to keep it out of the
  // test log.
  testing::internal::CaptureStderr();
  EXPECT_EQ(ENGINE_ctrl_cmd(e, "find_algo_in_qlx", -1, nullptr, nullptr, 0), 0);
  EXPECT_EQ(ENGINE_ctrl_cmd(e, "find_algo_in_qlx", 5000, nullptr, nullptr, 0), 0);
  (void)testing::internal::GetCapturedStderr();
}

TEST(EngineCtrl, OpensslCommandListsTheEngine) {
#if defined(QLX_SANITIZER_ASAN) || defined(QLX_SANITIZER_TSAN)
  GTEST_SKIP() << "the openssl program cannot load a sanitizer-built module";
#endif
  // The child process inherits OPENSSL_ENGINES, which EngineEnv set, and so finds the same build
  // of the engine. Its stderr is merged into the output so that a load error shows up in the
  // failure message.
  FILE *p = popen("openssl engine -t -c qlx 2>&1", "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
  EXPECT_EQ(pclose(p), 0) << out;
  for (const char *want : {"(qlx)", "[ available ]", "RAND", "SM4-ECB", "SM4-CBC", "SM4-OFB", "SM4-CFB", "SM4-CTR",
                           "AES-128-ECB", "AES-256-CBC", "id-aes128-GCM", "id-aes256-GCM", "SM3", "SHA256", "SHA512"})
    EXPECT_NE(out.find(want), std::string::npos) << want << " in:\n" << out;
}

// Loading and releasing the engine many times leaves it working (and the
// sanitizer build finds no leak or stale pointer).
TEST(EngineCtrl, LoadReleaseCycles) {
  for (int i = 0; i < 40; ++i) {
    ENGINE *e = ENGINE_by_id("qlx");
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(ENGINE_init(e), 1);
    // Every eighth cycle also does work: i = 0, 8, 16, 24, 32 gives i % 3 = 0, 2, 1, 0, 2, so each
    // mode is used at least once.
    if (i % 8 == 0) {
      ASSERT_TRUE(SelectMode(kModes[i % 3]));
      EXPECT_EQ(Digest(EVP_sm3(), e, Pattern(100, 1), false), Digest(EVP_sm3(), nullptr, Pattern(100, 1), false));
    }
    // Releases mirror the acquisitions in reverse: ENGINE_finish gives back what ENGINE_init took,
    // ENGINE_free the reference from ENGINE_by_id. The environment keeps its own references
    // throughout.
    ASSERT_EQ(ENGINE_finish(e), 1);
    ASSERT_EQ(ENGINE_free(e), 1);
  }
}

}  // namespace
}  // namespace qlx::test
