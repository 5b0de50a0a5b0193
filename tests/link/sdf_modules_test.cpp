// labels: sim
// The SDF module objects beside libqlx.so:
// - each object's undefined names are libqlx.so's names kept here (the
//   registries' state, settings and statistics areas, the ring and pool,
//   the PSP lock and signal guard, the key-management batches, ...), plus
//   names the C library, libcrypto or a sanitizer run-time define; nothing
//   of the C++ run-time;
// - a C99 program linked by the C compiler with the object, libqlx.so and
//   libcrypto (tests/link/sdf_module_app.c) opens a device and a session,
//   runs the module's calls (the program defines them itself) and the
//   library's on the same session, and closes: one registry for both, so
//   a session opened by either side is known to the other and gone for
//   both once closed. Results checked with OpenSSL and the key store;
// - both objects in one program with libqlx.so link without a duplicate,
//   run, and export no variable the library shares.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "support/multiproc.h"
#include "tests/link/module_link_support.h"
#include "tests/sim/sdf_sm2_support.h"

namespace {

using namespace qlx::test::modlink;
using namespace qlx::test::sdf;

// The library's names both SDF modules use: the registries and settings,
// the PSP lock and signal guard, the log site and audit writer, and the
// key-management calls of the key-handle and slot helpers.
const char kShared[] =
    "ccp_rand_get disable_thread_signal enable_thread_signal g_default_key_auth g_fw_version g_sdf_devices "
    "g_sdf_sessions get_zor_rc_str global_auth_check_runtime global_key_cache global_sdf_timeout "
    "global_session_rwlock global_unified_kek_auth psp_key_store_gen psp_mutex_lock_timeout psp_mutex_unlock "
    "qlx_log_site qlx_optimize_nc_enabled qlx_sm2_akcipher_cleanup qlx_sm2_akcipher_decrypt "
    "qlx_sm2_akcipher_encrypt qlx_sm2_akcipher_init qlx_sm2_gen_keypair sdf_write_log_to_file session_list "
    "sdf_slot_forget sdf_slot_note zor_device_config_set zor_ecc_pubkey_encrypt_key_export_batch zor_key_destroy_batch "
    "zor_keyimport_decrypt_and_load_batch zor_sym_keygen_sym_encrypt_batch zor_symkey_encrypt_key_export_batch ";

// Each module's further names of libqlx.so.
const std::map<std::string, std::string> kLibraryNames = {
    {"sdf_device_mod",
     "SDF_ExportEncPublicKey_ECC SDF_ExternalSign_ECC calculate_authcode_from_password device_list "
     "get_qlx_balance_policy global_dev_rwlock global_lock qlx_azn_qlm_attach qlx_ccp_rand_bytes_normal "
     "qlx_ccp_rand_destroy qlx_ccp_rand_init qlx_config_file_parse qlx_config_items_get "
     "qlx_device_state_table_init qlx_plat_path qlx_sdf_qlm_attach sdf_cmd_ring sdf_mem_pool_attach "
     "sdf_agreement_session_close sdf_ring_create sdf_ring_reclaim_dead sdf_session_ctx_release sdf_slot_reclaim_dead "
     "zor_dev_init zor_dev_pubkey_cert_export "
     "zor_device_config_show zor_device_info_get "
     "zor_nc_init"},
    {"sdf_key_mod",
     "ccp_sm2_is_pubkey_valid ccp_sm2_keypair_gen_batch ccp_sm3_batch convert_struct_format g_default_sys_auth "
     "g_default_sys_password zor_asym_keygen_sym_encrypt_batch zor_change_sysauth zor_check_keyauth_batch "
     "zor_clear_all_keys zor_cmac_batch zor_ecc_decrypt_batch zor_ecc_pubkey_export_batch zor_ecc_sign_batch "
     "zor_encrypt_envelope_with_pubkey_batch zor_get_key_usage zor_internal_key_gen zor_kdf_batch "
     "zor_key_backup zor_key_gen zor_key_info_get zor_key_refresh zor_key_restore zor_rsa_decrypt_batch "
     "zor_rsa_pubkey_encrypt_key_export_batch zor_rsa_pubkey_export_batch zor_self_check"},
};

// The programs built for this test: name -> path (none in a TSan build).
std::map<std::string, std::string> Apps() {
  std::map<std::string, std::string> m;
  std::istringstream in(QLX_SDF_MODULE_APPS);
  for (std::string e; std::getline(in, e, '|');)
    if (const size_t eq = e.find('='); eq != std::string::npos) m[e.substr(0, eq)] = e.substr(eq + 1);
  return m;
}

TEST(SdfModuleObjects, UndefinedNamesAreTheListedOnes) {
  if (Apps().empty()) GTEST_SKIP() << "not checked in this configuration";
  const std::set<std::string> lib = Exported(), below = DefinedBelow();
  ASSERT_GT(lib.size(), 400u);
  ASSERT_GT(below.size(), 1000u) << "the C library and libcrypto not found";
  for (const auto &[mod, names] : kLibraryNames) {
    SCOPED_TRACE(mod);
    EXPECT_EQ(LibraryNamesOf(mod, lib, below), Words(std::string(kShared) + names));
  }
}

// The material of key |id| in the store dump (empty when absent).
Bytes Material(const std::string &dump, uint32_t id) {
  char key[32];
  std::snprintf(key, sizeof key, "key=0x%x ", id);
  std::istringstream in(dump);
  for (std::string l; std::getline(in, l);) {
    if (l.find(key) == std::string::npos) continue;
    const size_t p = l.find("material=");
    if (p != std::string::npos) return FromHex(l.substr(p + 9, l.find(' ', p) - p - 9));
  }
  return {};
}

// RunApp: |app| on a machine whose index 5 holds the SM2 signing key kSignD
// (balance policy auto with a co-processor, so device open warms up, and
// the statistics on); its exit code and its "name value" lines. |dump|
// receives the key store afterwards.
int RunApp(const std::string &app, std::map<std::string, std::string> *out, std::string *dump) {
  Sm2Machine m(Config("auto", "off", true), true);
  const std::string path = m.machine().root() + "/module.out";
  const pid_t p = fork();
  if (p == 0) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || dup2(fd, 1) < 0) _exit(100);
    execl(app.c_str(), app.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  const int rc = p < 0 ? -1 : qlx::test::WaitChild(p, 60000);
  std::ifstream f(path);
  for (std::string l; std::getline(f, l);) {
    const size_t sp = l.find(' ');
    if (sp != std::string::npos) (*out)[l.substr(0, sp)] = l.substr(sp + 1);
  }
  *dump = m.Ctl("psp km dump secrets");
  return rc;
}

struct Case {
  const char *app;
  bool device, key;  // the module objects it is linked with
};

TEST(SdfModuleObjects, OneSessionThroughModulesAndLibrary) {
  const auto apps = Apps();
  if (apps.empty()) GTEST_SKIP() << "not built in this configuration";
  const std::string sign_pub = HexStr(Sm2Pub(FromHex(kSignD)));
  for (const Case &c : {Case{"device", true, false}, Case{"key", false, true}, Case{"pair", true, true}}) {
    SCOPED_TRACE(c.app);
    ASSERT_TRUE(apps.count(c.app));
    const std::string app = apps.at(c.app);
    // The program holds the modules' code: it defines their functions.
    const std::set<std::string> defined = Words(Shell("nm --defined-only " + app + " | awk '$2==\"T\"{print $3}'"));
    EXPECT_EQ(defined.count("SDF_OpenDevice"), c.device ? 1u : 0u);
    EXPECT_EQ(defined.count("VQSDF_GenerateKeyPair_ECC"), c.key ? 1u : 0u);
    std::map<std::string, std::string> o;
    std::string dump;
    EXPECT_EQ(RunApp(app, &o, &dump), 0);
    EXPECT_EQ(o["device_in_program"], c.device ? "1" : "0");
    EXPECT_EQ(o["key_in_program"], c.key ? "1" : "0");
    EXPECT_EQ(o["library_in_program"], "0");
    // The library's statistics reader knows the session and counts the
    // warm-up's 128 signatures, made by the library's SDF_ExternalSign_ECC
    // in the warm-up's own session of the module's device open.
    EXPECT_EQ(o["warmup_signatures"], "128");
    EXPECT_EQ(o["closed_session"], "1");
    if (c.device) {
      EXPECT_EQ(o["issuer"], "VAQEL");
      EXPECT_EQ(o["version"], "2356");
    }
    if (c.key) {
      EXPECT_EQ(o["state20"], "1");
      EXPECT_EQ(o["pub5"] + o["pub5y"], sign_pub);
      const Bytes d = Material(dump, 0x0a000014u);
      ASSERT_EQ(d.size(), 32u) << dump;
      EXPECT_EQ(o["pub20"] + o["pub20y"], HexStr(Sm2Pub(d)));
    }
  }
}

TEST(SdfModuleObjects, TwoModulesBesideTheLibrary) {
  const auto apps = Apps();
  if (apps.empty()) GTEST_SKIP() << "not built in this configuration";
  // Linked (no duplicate definition); its exported symbols hold both
  // modules' functions and none of the variables the library shares.
  const std::set<std::string> dyn = Words(Shell("nm -D --defined-only " + apps.at("pair") + " | awk '{print $3}'"));
  EXPECT_TRUE(dyn.count("SDF_OpenSession"));
  EXPECT_TRUE(dyn.count("VQSDF_GetKeyState"));
  for (const auto &n : Exported(true)) EXPECT_FALSE(dyn.count(n)) << n << " would interpose the library's";
  // The registries' state stays the library's alone.
  for (const char *n : {"g_sdf_devices", "g_sdf_sessions", "device_list", "session_list", "global_lock"})
    EXPECT_FALSE(dyn.count(n)) << n;
}

}  // namespace
