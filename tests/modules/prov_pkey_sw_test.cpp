// SM2 and Aigis of the qlx OpenSSL provider through OpenSSL alone, in
// software mode: the interoperation table with the default provider, key
// checks, tampered ciphertexts, long identities, Aigis signatures, three
// library contexts at once, load-and-unload cycles, and the test copy's
// faults showing in these tables.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "tests/modules/prov_pkey_checks.h"
#include "tests/modules/prov_support.h"

namespace {

using qlx::test::DefaultSide;
using qlx::test::FaultsModuleDir;
using qlx::test::Key;
using qlx::test::LoadedLib;
using qlx::test::ModuleDir;
using qlx::test::QlxSide;
using qlx::test::RandomBytes;

class ProviderPkeySw : public ::testing::Test {
 protected:
  LoadedLib q_{"qlx", ModuleDir()};
};

TEST_F(ProviderPkeySw, Sm2InteropWithTheDefaultProvider) {
  ASSERT_TRUE(q_.ok());
  EXPECT_EQ(qlx::test::Sm2Interop(q_.lib(), "sw", 16), "");
}

TEST_F(ProviderPkeySw, Sm2KeyCheckRefusesBadPairs) {
  ASSERT_TRUE(q_.ok());
  EXPECT_EQ(qlx::test::Sm2KeyCheckTable(q_.lib(), "sw"), "");
}

TEST_F(ProviderPkeySw, Sm2TamperedCiphertextsWriteNothing) {
  ASSERT_TRUE(q_.ok());
  EXPECT_EQ(qlx::test::Sm2TamperTable(q_.lib(), "sw"), "");
}

TEST_F(ProviderPkeySw, Sm2IdentitiesUpTo8190Bytes) {
  ASSERT_TRUE(q_.ok());
  EXPECT_EQ(qlx::test::Sm2LongIdCheck(q_.lib(), "sw"), "");
}

TEST_F(ProviderPkeySw, AigisSignaturesInSoftwareOnly) {
  ASSERT_TRUE(q_.ok());
  EXPECT_EQ(qlx::test::AigisCheck(q_.lib()), "");
}

// Bad requests fail with a clear result and no crash: other digests, a
// raw value that is not 32 bytes, buffers too small, empty messages.
TEST_F(ProviderPkeySw, Sm2RefusalsFailCleanly) {
  ASSERT_TRUE(q_.ok());
  const qlx::test::Side x = QlxSide(q_.lib(), "sw");
  Key k = qlx::test::GenKey(x);
  ASSERT_NE(k.k, nullptr);
  EXPECT_TRUE(qlx::test::RawSign(x, k, RandomBytes(31)).empty());
  EXPECT_TRUE(qlx::test::RawSign(x, k, RandomBytes(32), 60).empty());
  EXPECT_EQ(qlx::test::RawVerify(x, k, RandomBytes(70), RandomBytes(32)), 0);
  EVP_MD_CTX *md = EVP_MD_CTX_new();
  EXPECT_NE(EVP_DigestSignInit_ex(md, nullptr, "SHA256", q_.lib(), x.query.c_str(), k.k, nullptr), 1);
  EVP_MD_CTX_free(md);
  EXPECT_TRUE(qlx::test::Encrypt(x, k, {}).empty());
  EXPECT_EQ(qlx::test::Decrypt(x, k, RandomBytes(150)).rc, 0);
  // Once the message began, the identity can no longer change.
  EVP_PKEY_CTX *pc = nullptr;
  md = EVP_MD_CTX_new();
  ASSERT_EQ(EVP_DigestSignInit_ex(md, &pc, "SM3", q_.lib(), x.query.c_str(), k.k, nullptr), 1);
  ASSERT_EQ(EVP_DigestSignUpdate(md, "abc", 3), 1);
  OSSL_PARAM *p = qlx::test::IdParams(RandomBytes(5));
  EXPECT_NE(EVP_PKEY_CTX_set_params(pc, p), 1);
  OSSL_PARAM_free(p);
  EVP_MD_CTX_free(md);
}

// Three library contexts hold the module at once: a key made in one is
// used in the other two.
TEST(ProviderPkey, ThreeLibraryContextsAtOnce) {
  LoadedLib a("qlx", ModuleDir()), b("qlx", ModuleDir()), c("qlx", ModuleDir());
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  const qlx::test::Side sa = QlxSide(a.lib(), "sw"), sb = QlxSide(b.lib(), "sw"), sc = QlxSide(c.lib(), "sw");
  Key ka = qlx::test::GenKey(sa);
  Key kb = qlx::test::Transfer(ka, sb), kc = qlx::test::Transfer(ka, sc);
  ASSERT_TRUE(ka.k != nullptr && kb.k != nullptr && kc.k != nullptr);
  const std::vector<uint8_t> v = RandomBytes(32), m = RandomBytes(77);
  EXPECT_EQ(qlx::test::RawVerify(sc, kc, qlx::test::RawSign(sb, kb, v), v), 1);
  EXPECT_EQ(qlx::test::Decrypt(sa, ka, qlx::test::Encrypt(sc, kc, m)).out, m);
  EXPECT_EQ(qlx::test::AigisCheck(b.lib(), 1), "");
}

// Load, use and unload many times: nothing may stay behind (the sanitizer
// build's leak check looks at this process).
TEST(ProviderPkey, LoadUseUnloadCycles) {
  for (int i = 0; i < 8; ++i) {
    LoadedLib q("qlx", ModuleDir());
    ASSERT_TRUE(q.ok());
    const qlx::test::Side x = QlxSide(q.lib(), "sw");
    Key k = qlx::test::GenKey(x);
    ASSERT_NE(k.k, nullptr);
    const std::vector<uint8_t> v = RandomBytes(32), m = RandomBytes(40), id = RandomBytes(16);
    EXPECT_EQ(qlx::test::RawVerify(x, k, qlx::test::RawSign(x, k, v), v), 1);
    EXPECT_EQ(qlx::test::Decrypt(x, k, qlx::test::Encrypt(x, k, m)).out, m);
    std::vector<uint8_t> sig;
    EXPECT_EQ(qlx::test::DigestRun(x, k, id, m, {true, true}, &sig, nullptr), 1);
    EXPECT_EQ(qlx::test::DigestRun(x, k, id, m, {false, false}, nullptr, &sig), 1);
    if (i % 4 != 0) continue;  // Aigis is slow in the sanitizer build
    Key a = qlx::test::GenKey(x, "Aigis");
    EXPECT_EQ(qlx::test::RawVerify(x, a, qlx::test::RawSign(x, a, v, 3078), v), 1);
  }
}

// Each fault of the test copy shows in the tables above (and nothing
// shows without a fault).
TEST(ProviderPkeyFaults, EachFaultShows) {
  struct Case {
    const char *fault;
    const char *check;  // the table that must see it
  };
  const Case cases[] = {{"distid-ignored", "interop"}, {"distid-init-only", "interop"},
                        {"raw-signature", "interop"},  {"aigis-accept", "aigis"},
                        {"minus-one", "interop"},      {"minus-one", "tamper"}};
  auto run = [](OSSL_LIB_CTX *q, const std::string &check) {
    if (check == "aigis") return qlx::test::AigisCheck(q, 1);
    if (check == "tamper") return qlx::test::Sm2TamperTable(q, "sw");
    return qlx::test::Sm2Interop(q, "sw", 4);
  };
  setenv("QLX_MODULE_FAULT", "", 1);
  {
    LoadedLib q("qlx", FaultsModuleDir());
    ASSERT_TRUE(q.ok());
    for (const char *check : {"interop", "tamper", "aigis"}) EXPECT_EQ(run(q.lib(), check), "") << "no fault, " << check;
  }
  for (const Case &c : cases) {
    setenv("QLX_MODULE_FAULT", c.fault, 1);
    LoadedLib q("qlx", FaultsModuleDir());
    ASSERT_TRUE(q.ok());
    EXPECT_NE(run(q.lib(), c.check), "") << c.fault << " did not show in " << c.check;
  }
  unsetenv("QLX_MODULE_FAULT");
}

}  // namespace
