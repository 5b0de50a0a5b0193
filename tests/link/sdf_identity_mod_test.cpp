// labels: sim
// sdf_identity_mod.o linked with libqlx.so into a C99 program
// (sdf_identity_mod_app.c), run on a simulated machine: the module's own
// entry points answer, and what they print equals OpenSSL's SM4-ECB under
// the SM3-derived level key, the KEK-sealed input and the HMAC-SM3 ACode.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>

#include "support/multiproc.h"
#include "tests/link/client_output.h"
#include "tests/sim/sdf_identity_support.h"

namespace {

using namespace qlx::test::sdf;

using qlx::test::client::ReadOutput;

TEST(SdfIdentityModule, RunsBesideTheLibrary) {
  SdfVendorMachine m;
  m.Seed("0x02000005", kKekMaterial, CodeOf(kKekPassword));
  const Bytes code(32, 0x5A), kek = Unhex(kKekMaterial), k1 = OsslKdf(true, kek, Bytes{'A', '0', '0', '0', '0', '0', '0', '1'}, 16);
  auto identity = [&](const std::string &id, const Bytes &key) {
    return Hex(Bytes(id.begin(), id.end())) + Hex(Ecb(0x02, key, code.data(), code.size(), true, false));
  };
  const std::string out = m.m().root() + "/module.out";
  const pid_t p = fork();
  ASSERT_GE(p, 0);
  if (p == 0) {
    const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || dup2(fd, 1) < 0) _exit(100);
    const std::string src = identity("00000000", kek);
    execl(QLX_SDF_IDENTITY_MOD_APP, QLX_SDF_IDENTITY_MOD_APP, "5", kKekPassword, src.c_str(),
          static_cast<char *>(nullptr));
    _exit(101);
  }
  EXPECT_EQ(qlx::test::WaitChild(p, 60000), 0);
  std::map<std::string, std::string> o = ReadOutput(out);
  EXPECT_EQ(o["module"], "1");
  EXPECT_EQ(o["record1"], identity("A0000001", k1));
  EXPECT_EQ(o["decoded0"], identity("00000000", kek));
  const std::string card = "110105194912310027";
  Bytes packed(9);
  for (int k = 0; k < 9; ++k) packed[k] = static_cast<uint8_t>((card[2 * k] - '0') << 4 | (card[2 * k + 1] - '0'));
  EXPECT_EQ(o["acode"], Hex(OsslHmac(0x00020211, kek, packed)));
  EXPECT_TRUE(m.Keys(0x82).empty()) << m.Dump();
}

}  // namespace
