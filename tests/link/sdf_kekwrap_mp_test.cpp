// labels: sim;mp
// The C99 client program (sdf_kekwrap_app.c) in 2 processes at once on one
// simulated machine: each generates SM2 and RSA pairs wrapped by the KEK of
// index 5, signs with the wrapped SM2 key, re-addresses an envelope to a
// key OpenSSL holds and runs the raw RSA operation with the wrapped RSA
// key. OpenSSL checks what they printed: the wrapped keys open (SM4-ECB
// under the seeded KEK, the RSA DER parsed) to the public keys, the
// signatures verify, the envelopes open to the program's key, the RSA
// results equal RSA_NO_PADDING with the unwrapped key.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "support/multiproc.h"
#include "tests/sim/sdf_kekwrap_support.h"

namespace {

using namespace qlx::test::sdf;

const char kTargetD[] = "1649ab77a00637bd5e2efe283fbf353534aa7f7cb89463f208ddbc2920bb0da0";

std::map<std::string, Bytes> Parse(const std::string &path) {
  std::map<std::string, Bytes> m;
  std::ifstream f(path);
  for (std::string name, value; f >> name >> value;) m[name] = FromHex(value);
  return m;
}

std::string Check(std::map<std::string, Bytes> o) {
  std::string e;
  const Bytes &w = o["sm2_wrapped"];
  if (w.size() != 68) return "sm2 record\n";
  uint32_t bits = 0;
  std::memcpy(&bits, w.data(), 4);
  if (bits != 256) return "sm2 bits\n";
  const Bytes d = KekEcb(w.data() + 4 + 32, 32, false, false);
  Bytes xy(o["sm2_x"].begin() + 32, o["sm2_x"].end());
  xy.insert(xy.end(), o["sm2_y"].begin() + 32, o["sm2_y"].end());
  if (d.size() != 32 || Sm2Pub(d) != xy) e += "sm2 key does not open to its public key\n";
  Bytes rs(o["sig_r"].begin() + 32, o["sig_r"].end());
  rs.insert(rs.end(), o["sig_s"].begin() + 32, o["sig_s"].end());
  if (xy.size() != 64 || rs.size() != 64 || o["digest"].size() != 32 ||
      !sm2test::OsslVerify(xy.data(), o["digest"].data(), rs.data()))
    e += "signature\n";
  const Bytes td = FromHex(kTargetD);
  Bytes opened;
  const Bytes &env = o["envelope"];
  if (env.size() < 168 || !sm2test::OsslDecrypt(td.data(), Sm2Pub(td).data(),
                                                 RawCipher(reinterpret_cast<const ECCCipher *>(env.data())), &opened) ||
      opened != o["key"])
    e += "envelope\n";
  const Bytes &rw = o["rsa_wrapped"];
  RSA *r = rw.empty() ? nullptr : RsaFromDer(KekEcb(rw.data(), rw.size(), false, true));
  Bytes want(256);
  if (r == nullptr || o["rsa_in"].size() != 256 ||
      RSA_private_decrypt(256, o["rsa_in"].data(), want.data(), r, RSA_NO_PADDING) != 256 || want != o["rsa_out"])
    e += "rsa\n";
  RSA_free(r);
  return e;
}

class SdfKekWrapClient : public SdfKekWrapFixture {};

TEST_F(SdfKekWrapClient, TwoProcessesAtOnce) {
  // The KEK under the code of "password-5"; the programs get the right.
  Ctl("psp km seed 0 0x02000005 " + HexStr(Bytes(kKekValue, kKekValue + 16)) + " " + HexStr(CodeOf("password-5")));
  const std::string target = HexStr(Sm2Pub(FromHex(kTargetD)));
  qlx::test::StartGate gate;
  std::vector<pid_t> pids;
  std::vector<std::string> outs;
  for (int i = 0; i < 2; ++i) {
    outs.push_back(m_.root() + "/kekwrapclient" + std::to_string(i) + ".out");
    const pid_t p = fork();
    ASSERT_GE(p, 0);
    if (p == 0) {
      const int fd = open(outs.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd < 0 || dup2(fd, 1) < 0 || !gate.Wait()) _exit(100);
      const std::string tag = std::to_string(i + 1);
      execl(QLX_SDF_KEKWRAP_APP, QLX_SDF_KEKWRAP_APP, tag.c_str(), target.c_str(), static_cast<char *>(nullptr));
      _exit(101);
    }
    pids.push_back(p);
  }
  gate.Open();
  for (pid_t p : pids) EXPECT_EQ(qlx::test::WaitChild(p, 120000), 0);
  for (const std::string &o : outs) EXPECT_EQ(Check(Parse(o)), "") << o;
  EXPECT_EQ(Temporary(), "0x89=0 0x90=0");
}

}  // namespace
