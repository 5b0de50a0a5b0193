// labels: sim;mp
// The C99 client program (sdf_sm2_app.c) in 4 processes at once on one
// simulated machine, with the standard GM/T 0018 argument lists: each
// signs, verifies, encrypts and decrypts with the device keys of index 5
// and with a key pair of its own, and runs raw RSA with a generated key
// and the device key. OpenSSL checks what they printed: signatures verify
// on the raw digest, ciphertexts decrypt to the program's message, RSA
// results equal OpenSSL's RSA_NO_PADDING operations.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "support/multiproc.h"
#include "tests/sim/sdf_sm2_support.h"

namespace {

using namespace qlx::test::sdf;

std::map<std::string, Bytes> Parse(const std::string &path) {
  std::map<std::string, Bytes> m;
  std::ifstream f(path);
  for (std::string name, value; f >> name >> value;) m[name] = FromHex(value);
  return m;
}

Bytes Tail32(const Bytes &field) { return field.size() == 64 ? Bytes(field.begin() + 32, field.end()) : Bytes(); }

bool SigOk(const Bytes &pub, const Bytes &e, const Bytes &r, const Bytes &s) {
  Bytes rs = Tail32(r), ss = Tail32(s);
  if (rs.size() != 32 || ss.size() != 32) return false;
  rs.insert(rs.end(), ss.begin(), ss.end());
  return sm2test::OsslVerify(pub.data(), e.data(), rs.data());
}

bool CipherOk(const Bytes &d, const Bytes &rec, const Bytes &msg) {
  if (rec.size() != 168 + msg.size()) return false;
  Bytes back;
  return sm2test::OsslDecrypt(d.data(), Sm2Pub(d).data(), RawCipher(reinterpret_cast<const ECCCipher *>(rec.data())),
                              &back) &&
         back == msg;
}

Bytes RsaOp(RSA *r, const Bytes &in, bool priv) {
  Bytes out(256);
  const int n = priv ? RSA_private_decrypt(256, in.data(), out.data(), r, RSA_NO_PADDING)
                     : RSA_public_encrypt(256, in.data(), out.data(), r, RSA_NO_PADDING);
  return n == 256 ? out : Bytes();
}

std::string Check(std::map<std::string, Bytes> o, int tag, RSA *device) {
  std::string e;
  Bytes msg(48);
  for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<uint8_t>(tag + i * 3);
  const Bytes &dg = o["digest"];
  if (dg.size() != 32 || dg[0] != static_cast<uint8_t>(tag * 41)) return "digest\n";
  if (!SigOk(Sm2Pub(FromHex(kSignD)), dg, o["isig_r"], o["isig_s"])) e += "device signature\n";
  if (!CipherOk(FromHex(kEncD), o["icipher"], msg)) e += "device ciphertext\n";
  const Bytes d = Tail32(o["sm2_d"]);
  if (d.size() != 32 || !SigOk(Sm2Pub(d), dg, o["esig_r"], o["esig_s"])) e += "external signature\n";
  if (d.size() != 32 || !CipherOk(d, o["ecipher"], msg)) e += "external ciphertext\n";
  RSA *r = RSA_new();
  RSA_set0_key(r, BN_bin2bn(o["rsa_n"].data(), 256, nullptr), BN_bin2bn(o["rsa_e"].data(), 256, nullptr), nullptr);
  if (o["rsa_pub_out"] != RsaOp(r, o["rsa_in"], false)) e += "RSA public\n";
  RSA_free(r);
  if (o["dev_rsa_out"] != RsaOp(device, o["rsa_in"], true)) e += "RSA device private\n";
  return e;
}

TEST(SdfSm2ClientProgram, FourProcessesAtOnce) {
  Sm2Machine m(Config());
  qlx::test::StartGate gate;
  std::vector<pid_t> pids;
  std::vector<std::string> outs;
  for (int i = 0; i < 4; ++i) {
    outs.push_back(m.machine().root() + "/sm2client" + std::to_string(i) + ".out");
    const pid_t p = fork();
    ASSERT_GE(p, 0);
    if (p == 0) {
      const int fd = open(outs.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd < 0 || dup2(fd, 1) < 0 || !gate.Wait()) _exit(100);
      const std::string tag = std::to_string(i + 1);
      execl(QLX_SDF_SM2_APP, QLX_SDF_SM2_APP, "password-5", tag.c_str(), static_cast<char *>(nullptr));
      _exit(101);
    }
    pids.push_back(p);
  }
  gate.Open();
  for (pid_t p : pids) EXPECT_EQ(qlx::test::WaitChild(p, 120000), 0);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Check(Parse(outs[i]), i + 1, m.rsa()), "") << outs[i];
}

}  // namespace
