// labels: sim;mp
// The C99 envelope client (sdf_envelope_app.c) in two processes on one
// simulated machine: the first makes the device's SM2 encryption key and a
// session key in an envelope for it, the second opens the envelope with
// that device key. Both print the key's value: they must agree, and
// OpenSSL's SM2 decryption of the envelope with the first one's scalar
// must give it too.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "qlx_sdf.h"
#include "support/multiproc.h"
#include "support/sim_machine.h"
#include "tests/sim/sdf_key_support.h"
#include "tests/sim/sm2_ossl.h"

namespace {

using qlx::test::SimMachine;
using namespace qlx::test::sdf;

std::map<std::string, std::string> Parse(const std::string &path) {
  std::map<std::string, std::string> m;
  std::ifstream f(path);
  for (std::string name, value; f >> name >> value;) m[name] = value;
  return m;
}

// Runs the client with |args| and its standard output into |out|; its
// exit code.
int RunClient(const std::vector<std::string> &args, const std::string &out) {
  const pid_t p = fork();
  if (p == 0) {
    const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || dup2(fd, 1) < 0) _exit(100);
    std::vector<char *> argv{const_cast<char *>(QLX_SDF_ENVELOPE_APP)};
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(QLX_SDF_ENVELOPE_APP, argv.data());
    _exit(101);
  }
  return p < 0 ? -1 : qlx::test::WaitChild(p, 60000);
}

std::string Hex(const Bytes &b) {
  std::string h;
  char c[3];
  for (uint8_t v : b) std::snprintf(c, sizeof c, "%02x", v), h += c;
  return h;
}

TEST(SdfEnvelopeClientProgram, OneMakesTheOtherOpens) {
  SimMachine m(SdfMachine(2356, false));
  WriteFile(m, "/etc/qlx_config", GoodConfig());
  const std::string made = m.root() + "/make.out", opened = m.root() + "/open.out";
  ASSERT_EQ(RunClient({"make", "client-password", "12", g_default_sys_password}, made), 0);
  auto a = Parse(made);
  ASSERT_EQ(a["key"].size(), 32u);
  ASSERT_EQ(RunClient({"open", "client-password", "12", a["env"]}, opened), 0);
  auto b = Parse(opened);
  EXPECT_EQ(b["key"], a["key"]);
  // x || y || M || C, the x and y fields 64 bytes with the value at the end.
  const Bytes env = FromHex(a["env"]), d = FromHex(a["d"]);
  ASSERT_EQ(env.size(), 160u + 16u);
  EXPECT_EQ(Bytes(env.begin(), env.begin() + 32), Bytes(32, 0));
  Bytes raw(env.begin() + 32, env.begin() + 64);
  raw.insert(raw.end(), env.begin() + 96, env.end());
  Bytes k;
  ASSERT_TRUE(sm2test::OsslDecrypt(d.data(), Sm2Public(d).data(), raw, &k));
  EXPECT_EQ(Hex(k), a["key"]);
}

}  // namespace
