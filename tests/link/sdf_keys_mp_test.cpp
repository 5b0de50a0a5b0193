// labels: sim;mp
// The C99 key-management client (sdf_keys_app.c) in 2 processes at once on
// one simulated machine, with the key cache on and off: each imports an
// SM2 key it made at its own index, reads the pair back, sees the state
// and destroys the key. OpenSSL checks what they printed: the key read
// back is the key imported and its public half is d·G.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "qlx_sdf.h"
#include "support/multiproc.h"
#include "tests/link/client_output.h"
#include "support/sim_machine.h"
#include "tests/sim/sdf_open_support.h"

namespace {

using qlx::test::client::ReadOutput;
using qlx::test::client::Sm2PublicHex;
using qlx::test::SimMachine;
using namespace qlx::test::sdf;

std::string Check(const std::map<std::string, std::string> &o) {
  auto get = [&](const char *k) { return o.count(k) != 0 ? o.at(k) : std::string(); };
  std::string e;
  if (get("d_in").size() != 128 || get("d_out") != get("d_in")) e += "key read back\n";
  if (get("d_out").size() == 128 &&
      get("x").substr(64) + get("y").substr(64) != Sm2PublicHex(get("d_out").substr(64)))
    e += "public half\n";
  if (get("state") != "2" || get("state_after") != "0") e += "states\n";
  return e;
}

class SdfKeysClientProgram : public testing::TestWithParam<const char *> {};

TEST_P(SdfKeysClientProgram, TwoProcessesAtOnce) {
  SimMachine m(SdfMachine(2356, false));
  WriteFile(m, "/etc/qlx_config",
            std::string(R"({"filekey_index": 1, "filekey_auth": "file-key-pass", "balance_policy": "cis", )") +
                R"("optimize_nc": "on", "key_cache": ")" + GetParam() + R"("})");
  qlx::test::StartGate gate;
  std::vector<pid_t> pids;
  std::vector<std::string> outs;
  for (int i = 0; i < 2; ++i) {
    outs.push_back(m.root() + "/client" + std::to_string(i) + ".out");
    const std::string index = std::to_string(20 + i);
    const pid_t p = fork();
    ASSERT_GE(p, 0);
    if (p == 0) {
      const int fd = open(outs.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd < 0 || dup2(fd, 1) < 0 || !gate.Wait()) _exit(100);
      execl(QLX_SDF_KEYS_APP, QLX_SDF_KEYS_APP, "client-password", index.c_str(), g_default_sys_password,
            static_cast<char *>(nullptr));
      _exit(101);
    }
    pids.push_back(p);
  }
  gate.Open();
  for (pid_t p : pids) EXPECT_EQ(qlx::test::WaitChild(p, 60000), 0);
  for (const std::string &o : outs) EXPECT_EQ(Check(ReadOutput(o)), "") << o;
}

INSTANTIATE_TEST_SUITE_P(KeyCache, SdfKeysClientProgram, testing::Values("on", "off"));

}  // namespace
