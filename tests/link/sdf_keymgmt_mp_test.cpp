// labels: sim;mp
// The C99 key-store client (sdf_keymgmt_app.c) on one simulated machine:
// two processes at once generate keys, get their rights, wrap a key by a
// KEK and back up the store; then one process backs up, destroys all and
// restores, and one resets the device. Oracles: the store dump (the keys
// and their public halves d·G by OpenSSL, the store after the restore, no
// internal key after the reset).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "qlx_sdf.h"
#include "support/multiproc.h"
#include "tests/link/client_output.h"
#include "tests/sim/sdf_key_support.h"

namespace {

using qlx::test::client::HexOf;
using qlx::test::client::ReadOutput;
using namespace qlx::test::sdf;

std::string InternalKeys(const std::string &dump) {
  std::istringstream in(dump);
  std::string out;
  for (std::string l; std::getline(in, l);)
    if (l.rfind("vid=", 0) == 0 && l.find(" key=0x") != std::string::npos) out += l + "\n";
  return out;
}

class SdfKeyMgmtClient : public SdfKeyFixture {
 protected:
  // Starts the client in |mode| for |index| (output into the file it
  // returns); released by |gate|.
  pid_t Start(qlx::test::StartGate &gate, const std::string &mode, int index, std::string *out) {
    *out = m_.root() + "/" + mode + std::to_string(index) + ".out";
    const std::string idx = std::to_string(index);
    const pid_t p = fork();
    if (p == 0) {
      const int fd = open(out->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd < 0 || dup2(fd, 1) < 0 || !gate.Wait()) _exit(100);
      execl(QLX_SDF_KEYMGMT_APP, QLX_SDF_KEYMGMT_APP, mode.c_str(), "client-password", idx.c_str(),
            g_default_sys_password, static_cast<char *>(nullptr));
      _exit(101);
    }
    return p;
  }
  std::map<std::string, std::string> RunOne(const std::string &mode, int index) {
    qlx::test::StartGate gate;
    std::string out;
    const pid_t p = Start(gate, mode, index, &out);
    gate.Open();
    EXPECT_EQ(qlx::test::WaitChild(p, 60000), 0) << mode;
    return ReadOutput(out);
  }
};

TEST_F(SdfKeyMgmtClient, GenerateBackUpRestoreReset) {
  qlx::test::StartGate gate;
  std::vector<pid_t> pids;
  std::vector<std::string> outs(2);
  for (int i = 0; i < 2; ++i) pids.push_back(Start(gate, "keys", 20 + i, &outs[i]));
  gate.Open();
  for (pid_t p : pids) EXPECT_EQ(qlx::test::WaitChild(p, 60000), 0);
  const std::string dump = Dump();
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    auto o = ReadOutput(outs[i]);
    const Bytes d = Material(dump, 0x0a000000u + 20 + i);
    ASSERT_EQ(d.size(), 32u);
    const std::string xy = HexOf(Sm2Public(d));
    EXPECT_EQ(o["x"].substr(64) + o["y"].substr(64), xy);
    EXPECT_EQ(o["wrapped"], "32");
    EXPECT_NE(o["image"], "");
    EXPECT_EQ(Material(dump, 0x02000000u + 20 + i).size(), 16u);
  }
  const std::string keys = InternalKeys(dump);
  auto r = RunOne("restore", 20);
  EXPECT_EQ(r["state_destroyed"], "0");
  EXPECT_EQ(r["state_restored"], "1");
  EXPECT_EQ(InternalKeys(Dump()), keys);
  auto z = RunOne("reset", 21);
  EXPECT_EQ(z["state_reset"], "0");
  EXPECT_EQ(z["selfcheck"], "0");
  EXPECT_EQ(InternalKeys(Dump()), "");
}

}  // namespace
