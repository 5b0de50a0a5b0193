// labels: sim
// The key-management module objects beside libqlx.so:
// - each object's undefined names are libqlx.so's names kept here (the PSP
//   transport, heaps and configuration, the frame's exported C helpers,
//   what the module calls of other modules), plus names the C library,
//   libcrypto or a sanitizer run-time define; nothing of the C++ run-time;
// - a C99 program linked by the C compiler with the object, libqlx.so and
//   libcrypto (tests/link/zor_module_app.c) runs one command through the
//   module against a simulated machine: the program defines the module's
//   function itself, and the firmware's trace shows the command;
// - two module objects in one program with libqlx.so link without a
//   duplicate, run, and export no variable the library shares.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/multiproc.h"
#include "support/sim_machine.h"
#include "tests/link/module_link_support.h"
#include "tests/sim/psp_support/psp_client.h"
#include "tests/sim/psp_support/zor_child.h"

namespace {

using namespace qlx::test::modlink;
using qlx::test::SimMachine;
using qlx::test::psp::Ctl;
using qlx::test::psp::ZorMachine;

// The library's names shared by every key-management module: the PSP
// transport, heaps and configuration, the signal guard, and the frame's
// exported C helpers.
const char kFrame[] =
    "cmd_is_offset_mode cmd_mode_is_inited disable_thread_signal enable_thread_signal get_max_mem_alloc_size "
    "get_zor_rc_str is_guest_machine map_tbl_dump map_tbl_fill mem_adaptive_head_init psp_cmd_release "
    "psp_cmdbuf_addr_virt2phy psp_dispatch_cmd psp_mem_alloc psp_mem_alloc_adaptive psp_mem_free_adaptive "
    "psp_mem_location_get ";

// Each module's further names of libqlx.so.
const std::map<std::string, std::string> kLibraryNames = {
    {"zor_key_mod",
     "g_app_ktypes g_dev_ktypes g_intl_ktypes get_cpu_model get_huge_page_size get_psp_fw_version "
     "qlx_optimize_nc_enabled set_zor_cmd_mode zor_finish zor_key_destroy_batch zor_write_log_to_file"},
    {"zor_backup_mod",
     "get_psp_fw_version psp_key_store_gen_advance psp_lock_timeout_ms qlx_ofd_lock qlx_optimize_nc_enabled "
     "qlx_plat_path qlx_shm_restrict try_get_vid_env_by_container zor_write_log_to_file"},
    {"ukey_mod", "get_psp_fw_version zor_finish"},
    {"zor_asym_mod",
     "get_psp_fw_version qlx_aigis_akcipher_cleanup qlx_aigis_akcipher_init qlx_aigis_akcipher_set_key "
     "qlx_aigis_akcipher_verify qlx_ccp_destroy qlx_ccp_init qlx_optimize_nc_enabled qlx_sm2_akcipher_cleanup "
     "qlx_sm2_akcipher_encrypt qlx_sm2_akcipher_init qlx_sm2_akcipher_verify qlx_sm3_digest_cleanup "
     "qlx_sm3_digest_final qlx_sm3_digest_init qlx_sm3_digest_update qlx_sw_sm2_gen_keypair "
     "qlx_sw_sm3_digest_cleanup qlx_sw_sm3_digest_final qlx_sw_sm3_digest_init qlx_sw_sm3_digest_update "
     "zor_finish zor_key_is_internal zor_write_log_to_file"},
    {"zor_symstream_mod",
     "crypt_mode_convert_ccp_mode qlx_optimize_nc_enabled zor_ccp_aes_cfb_is_supported zor_ccp_aes_ctr_is_supported "
     "zor_ccp_aes_is_supported zor_ccp_aes_ofb_is_supported zor_ccp_fill_aes_cmd zor_ccp_fill_sm4_cmd "
     "zor_ccp_fill_sm4_ctr_cmd zor_write_log_to_file"},
    {"zor_hmac_mod", "qlx_optimize_nc_enabled zor_ccp_sha256_is_supported zor_write_log_to_file"},
};

// The programs built for this test: name -> path (none in a TSan build,
// whose instrumented objects need the C++ run-time's unwinding).
std::map<std::string, std::string> Apps() {
  std::map<std::string, std::string> m;
  std::istringstream in(QLX_ZOR_MODULE_APPS);
  for (std::string e; std::getline(in, e, '|');)
    if (const size_t eq = e.find('='); eq != std::string::npos) m[e.substr(0, eq)] = e.substr(eq + 1);
  return m;
}

TEST(ZorModuleObjects, UndefinedNamesAreTheListedOnes) {
  if (Apps().empty()) GTEST_SKIP() << "not checked in this configuration";
  const std::set<std::string> lib = Exported(), below = DefinedBelow();
  ASSERT_GT(lib.size(), 400u);
  ASSERT_GT(below.size(), 1000u) << "the C library and libcrypto not found";
  for (const auto &[mod, names] : kLibraryNames) {
    SCOPED_TRACE(mod);
    const std::set<std::string> got = LibraryNamesOf(mod, lib, below);
    EXPECT_EQ(got, Words(std::string(kFrame) + names.c_str()));
  }
}

// RunApp: |app| on machine |m| after seeding its keys; its exit code.
int RunApp(const SimMachine &m, const std::string &app) {
  // A KEK and an SM4 key (also the HMAC key) under the own code 1.
  Ctl(m, "psp km seed 0 " + std::to_string(0x02000001) + " 00112233445566778899aabbccddeeff 01000000");
  Ctl(m, "psp km seed 0 " + std::to_string(0x82000001) + " 000102030405060708090a0b0c0d0e0f 01000000");
  const pid_t pid = fork();
  if (pid == 0) {
    execl(app.c_str(), app.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  return pid < 0 ? -1 : qlx::test::WaitChild(pid, 60000);
}

struct Case {
  const char *app, *function;
  std::vector<const char *> subs;  // trace marks of the module's commands
};

TEST(ZorModuleObjects, OneCommandThroughEachModule) {
  const auto apps = Apps();
  if (apps.empty()) GTEST_SKIP() << "not built in this configuration";
  const Case cases[] = {
      {"key", "zor_key_gen", {"sub=0x1003 ", "sub=0x1002 "}},
      {"backup", "zor_save_rootkey_image", {"sub=0x1007 "}},
      {"ukey", "uk_get_auth_nonce", {"sub=0x800 "}},
      {"asym", "zor_asym_keygen_sym_encrypt_batch", {"sub=0x1103 "}},
      {"symstream", "zor_sym_crypt_init_batch", {"sub=0x1122 ", "sub=0x1124 "}},
      {"hmac", "zor_hmac_batch", {"sub=0x110e "}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.app);
    ASSERT_TRUE(apps.count(c.app));
    const std::string app = apps.at(c.app);
    // The program holds the module's code: it defines the function itself.
    EXPECT_EQ(Words(Shell("nm --defined-only " + app + " | awk '$2==\"T\"{print $3}'")).count(c.function), 1u);
    SimMachine m(ZorMachine(2400));
    EXPECT_EQ(RunApp(m, app), 0);
    const std::string trace = Ctl(m, "psp trace 256");
    for (const char *s : c.subs) EXPECT_NE(trace.find(s), std::string::npos) << s << "\n" << trace;
    if (std::string(c.app) == "backup") {
      struct stat st;
      ASSERT_EQ(stat(m.Sys("/etc/zor_rootkey_img").c_str(), &st), 0);
      EXPECT_GT(st.st_size, 0);
    }
  }
}

TEST(ZorModuleObjects, TwoModulesBesideTheLibrary) {
  const auto apps = Apps();
  if (apps.empty()) GTEST_SKIP() << "not built in this configuration";
  const std::string app = apps.at("pair");
  // Linked (no duplicate definition); its exported symbols hold both
  // modules' functions and none of the variables the library shares.
  const std::set<std::string> dyn = Words(Shell("nm -D --defined-only " + app + " | awk '{print $3}'"));
  EXPECT_TRUE(dyn.count("zor_hmac_batch"));
  EXPECT_TRUE(dyn.count("zor_sym_crypt_final_batch"));
  for (const auto &n : Exported(true)) EXPECT_FALSE(dyn.count(n)) << n << " would interpose the library's";
  SimMachine m(ZorMachine(2400));
  EXPECT_EQ(RunApp(m, app), 0);
  const std::string trace = Ctl(m, "psp trace 256");
  EXPECT_NE(trace.find("sub=0x110e "), std::string::npos) << trace;
  EXPECT_NE(trace.find("sub=0x1124 "), std::string::npos) << trace;
}

}  // namespace
