// labels: sim
// sdf_pqc_mod.o beside libqlx.so (and sdf_identity_mod.o): its undefined names are the listed
// names libqlx.so exports plus the C library's and libcrypto's, nothing of
// the C++ run-time; a C99 program linked with it and the library
// (sdf_pqc_mod_app.c) runs the module's own Aigis-2 calls on a simulated
// machine, and the library's front end verifies the signature.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "support/multiproc.h"
#include "tests/sim/sdf_identity_support.h"

namespace {

using namespace qlx::test::sdf;

std::string Shell(const std::string &cmd) {
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// The module's names of libqlx.so.
const char kLibraryNames[] =
    "convert_to_sdf_err device_handle_is_valid fill_auth_info get_key_authcode get_zor_rc_str "
    "qlx_aigis_akcipher_cleanup qlx_aigis_akcipher_gen_keypair qlx_aigis_akcipher_init qlx_aigis_akcipher_set_key "
    "qlx_aigis_akcipher_sign qlx_log_site session_handle_is_valid zor_aigis_pubkey_export_batch "
    "zor_aigis_sign_batch zor_aigis_verify_batch zor_internalkey_generate";
// What the C library and libcrypto give it.
const char kBelow[] = "OPENSSL_cleanse __tls_get_addr memcpy memset syslog";

std::set<std::string> Words(const std::string &text) {
  std::set<std::string> s;
  std::istringstream in(text);
  for (std::string w; in >> w;) s.insert(w);
  return s;
}

// The program is not built in a TSan build (instrumented module objects
// need the C++ run-time's unwinding).
bool Built() { return std::string(QLX_SDF_PQC_MOD_APP).size() > 0; }

TEST(SdfPqcModule, UndefinedNamesAreTheListedOnes) {
  if (!Built()) GTEST_SKIP() << "not checked in this configuration";
  const std::string nm = Shell("nm -u " QLX_BUILD_DIR "/sdf_pqc_mod.o 2>/dev/null");
  ASSERT_FALSE(nm.empty()) << "sdf_pqc_mod.o not built";
  std::set<std::string> got;
  std::istringstream in(nm);
  for (std::string type, name; in >> type >> name;) {
    if (name == "_GLOBAL_OFFSET_TABLE_") continue;
    // A sanitizer build adds its run-time's names.
    if (name.rfind("__asan", 0) == 0 || name.rfind("__ubsan", 0) == 0 || name.rfind("__sanitizer", 0) == 0 ||
        name.rfind("__tsan", 0) == 0)
      continue;
    EXPECT_NE(name.rfind("_Z", 0), 0u) << name << ": a C++ name (the module needs no C++ run-time)";
    got.insert(name);
  }
  std::set<std::string> want = Words(kLibraryNames);
  for (const auto &n : Words(kBelow))
    if (got.count(n)) want.insert(n);  // some builds inline these
  EXPECT_EQ(got, want);
}

std::map<std::string, std::string> Parse(const std::string &path) {
  std::map<std::string, std::string> m;
  std::ifstream f(path);
  for (std::string name, value; f >> name >> value;) m[name] = value;
  return m;
}

TEST(SdfPqcModule, RunsBesideTheLibrary) {
  if (!Built()) GTEST_SKIP() << "not built in this configuration";
  SdfVendorMachine m;
  const std::string out = m.m().root() + "/module.out";
  const pid_t p = fork();
  ASSERT_GE(p, 0);
  if (p == 0) {
    const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || dup2(fd, 1) < 0) _exit(100);
    execl(QLX_SDF_PQC_MOD_APP, QLX_SDF_PQC_MOD_APP, static_cast<char *>(nullptr));
    _exit(101);
  }
  EXPECT_EQ(qlx::test::WaitChild(p, 60000), 0);
  std::map<std::string, std::string> o = Parse(out);
  EXPECT_EQ(o["module"], "1");
  EXPECT_EQ(o["identity_module"], "1");
  EXPECT_EQ(o["siglen"], "2445");
  EXPECT_EQ(o["library_verify"], "0");
  EXPECT_EQ(o["module_verify_flipped"], "1");
}

}  // namespace
