// labels: sim;mp
// The C99 client program (sdf_rights_app.c) in 2 processes at once on one
// simulated machine: each gets the right to index 5, reads the device
// information and random bytes, exports the signing public key of index 5
// and generates SM2 and RSA key pairs. OpenSSL checks what they printed:
// the exported key is d·G of the seeded key, the SM2 pair's d·G is its
// public key, the RSA pair passes RSA_check_key.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/rsa.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/multiproc.h"
#include "tests/link/client_output.h"
#include "support/sim_machine.h"
#include "tests/sim/sdf_open_support.h"

namespace {

using qlx::test::client::ReadOutput;
using qlx::test::client::Sm2PublicHex;
using qlx::test::SimMachine;
using namespace qlx::test::sdf;

const char kD[] = "3945208f7b2144b13f36e38ac6d39f95889393692860b51a42fb81ef4df7c5b8";
// The first 4 bytes of SM3("client-password"), computed at set-up.
std::string CodeHex(const std::string &pwd) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(pwd.data(), pwd.size(), md, &n, EVP_sm3(), nullptr);
  char h[9];
  std::snprintf(h, sizeof h, "%02x%02x%02x%02x", md[0], md[1], md[2], md[3]);
  return h;
}

BIGNUM *Bn(const std::string &hex) {
  BIGNUM *b = nullptr;
  BN_hex2bn(&b, hex.c_str());
  return b;
}

std::string Check(const std::map<std::string, std::string> &o) {
  auto get = [&](const char *k) { return o.count(k) != 0 ? o.at(k) : std::string(); };
  std::string e;
  if (get("serial") != "a1b2c3d4000000000000000000000000") e += "serial\n";
  if (get("random").size() != 64) e += "random\n";
  const std::string want = Sm2PublicHex(kD);
  if (get("export_x").substr(64) != want.substr(0, 64) || get("export_y").substr(64) != want.substr(64))
    e += "exported key\n";
  const std::string sm2 = Sm2PublicHex(get("sm2_d").substr(64));
  if (get("sm2_x").substr(64) + get("sm2_y").substr(64) != sm2) e += "SM2 d*G\n";
  RSA *r = RSA_new();
  RSA_set0_key(r, Bn(get("rsa_n")), Bn(get("rsa_e")), Bn(get("rsa_d")));
  RSA_set0_factors(r, Bn(get("rsa_p")), Bn(get("rsa_q")));
  RSA_set0_crt_params(r, Bn(get("rsa_dp")), Bn(get("rsa_dq")), Bn(get("rsa_qinv")));
  if (RSA_check_key(r) != 1 || RSA_bits(r) != 2048) e += "RSA_check_key\n";
  RSA_free(r);
  return e;
}

TEST(SdfRightsClientProgram, TwoProcessesAtOnce) {
  SimMachine m(SdfMachine(2356, false));
  WriteFile(m, "/etc/qlx_config", GoodConfig());
  const std::string pwd = "client-password";
  for (const char *id : {"0x0a000005", "0x0b000005"}) {
    std::string r;
    ASSERT_EQ(m.Ctl(std::string("psp km seed 0 ") + id + " " + kD + " " + CodeHex(pwd), &r), 0);
  }
  qlx::test::StartGate gate;
  std::vector<pid_t> pids;
  std::vector<std::string> outs;
  for (int i = 0; i < 2; ++i) {
    outs.push_back(m.root() + "/client" + std::to_string(i) + ".out");
    const pid_t p = fork();
    ASSERT_GE(p, 0);
    if (p == 0) {
      const int fd = open(outs.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd < 0 || dup2(fd, 1) < 0 || !gate.Wait()) _exit(100);
      execl(QLX_SDF_RIGHTS_APP, QLX_SDF_RIGHTS_APP, pwd.c_str(), static_cast<char *>(nullptr));
      _exit(101);
    }
    pids.push_back(p);
  }
  gate.Open();
  for (pid_t p : pids) EXPECT_EQ(qlx::test::WaitChild(p, 60000), 0);
  for (const std::string &o : outs) EXPECT_EQ(Check(ReadOutput(o)), "") << o;
  EXPECT_NE(ReadOutput(outs[0])["random"], ReadOutput(outs[1])["random"]);
}

}  // namespace
