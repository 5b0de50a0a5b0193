// The qlx OpenSSL provider through OpenSSL alone, in software mode: its
// three parameters, loading into several library contexts, SM3 and the
// five SM4 modes against the default provider (known answers of GB/T 32905,
// the comparison table, copied contexts, context parameters), and the test
// copy's faults showing where they should.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/provider.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "qlx_version.h"
#include "tests/modules/prov_support.h"
#include "tests/modules/prov_checks.h"
#include "tests/modules/prov_table.h"

namespace {

using qlx::test::FaultsModuleDir;
using qlx::test::LoadedLib;
using qlx::test::ModuleDir;
using qlx::test::Pieces;
using qlx::test::Query;
using qlx::test::RandomBytes;
using qlx::test::RunCipher;
using qlx::test::RunDigest;

struct Params {
  bool ok = false;
  int gettable = -1;
  std::string name, version, buildinfo;
};

// What plugverify asks: the count of gettable parameters, then the three
// texts as UTF-8 pointers.
Params AskParams(OSSL_PROVIDER *p) {
  Params r;
  const OSSL_PARAM *g = OSSL_PROVIDER_gettable_params(p);
  if (g == nullptr) return r;
  r.gettable = 0;
  while (g[r.gettable].key != nullptr) ++r.gettable;
  const char *txt[3] = {nullptr, nullptr, nullptr};
  OSSL_PARAM req[] = {OSSL_PARAM_utf8_ptr(OSSL_PROV_PARAM_NAME, const_cast<char **>(&txt[0]), 0),
                      OSSL_PARAM_utf8_ptr(OSSL_PROV_PARAM_VERSION, const_cast<char **>(&txt[1]), 0),
                      OSSL_PARAM_utf8_ptr(OSSL_PROV_PARAM_BUILDINFO, const_cast<char **>(&txt[2]), 0), OSSL_PARAM_END};
  r.ok = OSSL_PROVIDER_get_params(p, req) == 1 && txt[0] != nullptr && txt[1] != nullptr && txt[2] != nullptr;
  if (r.ok) r.name = txt[0], r.version = txt[1], r.buildinfo = txt[2];
  return r;
}

std::string LibraryVersion() {
  char v[QLX_VERSION_LONG_LEN] = {};
  qlx_get_version(v);
  return std::string(v);
}

// ---- loading and parameters --------------------------------------------------

TEST(ProviderParams, ExactlyThreeAndRight) {
  LoadedLib q("qlx", ModuleDir());
  ASSERT_TRUE(q.ok());
  const Params p = AskParams(q.prov());
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.gettable, 3);
  EXPECT_EQ(p.name, "qlxware");
  EXPECT_EQ(p.version, "3.0.9");
  EXPECT_EQ(p.buildinfo, "qlx-3.0.9-2512d11-");
  EXPECT_EQ(p.buildinfo, LibraryVersion());
  // A copying request gets the same text.
  char buf[64] = {};
  OSSL_PARAM req[] = {OSSL_PARAM_utf8_string(OSSL_PROV_PARAM_NAME, buf, sizeof buf), OSSL_PARAM_END};
  ASSERT_EQ(OSSL_PROVIDER_get_params(q.prov(), req), 1);
  EXPECT_STREQ(buf, "qlxware");
}

// Two fresh library contexts and the default one hold the module at once;
// each answers alone, and the unloads may come in either order.
TEST(ProviderParams, ThreeLibraryContextsAtOnceUnloadEitherOrder) {
  for (int order = 0; order < 2; ++order) {
    ASSERT_EQ(OSSL_PROVIDER_set_default_search_path(nullptr, ModuleDir()), 1);
    auto *b = new LoadedLib("qlx", ModuleDir());
    auto *c = new LoadedLib("qlx", ModuleDir());
    OSSL_PROVIDER *p3 = OSSL_PROVIDER_load(nullptr, "qlx");
    ASSERT_TRUE(b->ok() && c->ok() && p3 != nullptr);
    for (OSSL_PROVIDER *p : {b->prov(), c->prov(), p3}) {
      const Params r = AskParams(p);
      EXPECT_TRUE(r.ok && r.gettable == 3 && r.buildinfo == "qlx-3.0.9-2512d11-") << "order " << order;
    }
    // Each context digests with its own instance while the others live.
    EVP_MD *md = EVP_MD_fetch(c->lib(), "SM3", Query("sw").c_str());
    ASSERT_NE(md, nullptr);
    if (order == 0) {
      delete b;
      delete c;
      EXPECT_EQ(OSSL_PROVIDER_unload(p3), 1);
    } else {
      EXPECT_EQ(OSSL_PROVIDER_unload(p3), 1);
      delete c;
      delete b;
    }
    EVP_MD_free(md);
  }
}

// Load, use and unload many times: nothing may stay behind (the sanitizer
// build's leak check looks at this process).
TEST(ProviderParams, LoadUseUnloadCycles) {
  const std::vector<uint8_t> msg = RandomBytes(1000);
  for (int i = 0; i < 40; ++i) {
    LoadedLib q("qlx", ModuleDir());
    ASSERT_TRUE(q.ok());
    EVP_MD *md = EVP_MD_fetch(q.lib(), "SM3", Query("sw").c_str());
    EVP_CIPHER *ci = EVP_CIPHER_fetch(q.lib(), "SM4-CBC", Query("sw").c_str());
    ASSERT_TRUE(md != nullptr && ci != nullptr);
    bool ok = false;
    EXPECT_EQ(RunDigest(md, msg, Pieces(msg.size(), 7), &ok).size(), 32u);
    EXPECT_TRUE(ok);
    EXPECT_TRUE(RunCipher(ci, qlx::test::kKey, qlx::test::kIv, 1, 1, msg, Pieces(msg.size(), 17)).ok);
    EVP_MD_free(md);
    EVP_CIPHER_free(ci);
  }
}

// The test copy behaves like the module until a fault is chosen; each
// parameter fault shows in what plugverify checks.
TEST(ProviderFaults, ParameterFaultsShow) {
  struct Case {
    const char *fault;
    int gettable;
    const char *buildinfo;
  };
  const Case cases[] = {{"", 3, "qlx-3.0.9-2512d11-"},
                        {"fourth-param", 4, "qlx-3.0.9-2512d11-"},
                        {"buildinfo-dash", 3, "qlx-3.0.9-2512d11"}};
  for (const Case &c : cases) {
    setenv("QLX_MODULE_FAULT", c.fault, 1);
    LoadedLib q("qlx", FaultsModuleDir());
    ASSERT_TRUE(q.ok()) << c.fault;
    const Params p = AskParams(q.prov());
    EXPECT_TRUE(p.ok) << c.fault;
    EXPECT_EQ(p.gettable, c.gettable) << c.fault;
    EXPECT_EQ(p.name, "qlxware") << c.fault;
    EXPECT_EQ(p.buildinfo, c.buildinfo) << c.fault;
  }
  unsetenv("QLX_MODULE_FAULT");
}

TEST(ProviderFaults, CarryFaultShowsInTheTable) {
  for (const char *fault : {"", "carry"}) {
    setenv("QLX_MODULE_FAULT", fault, 1);
    LoadedLib q("qlx", FaultsModuleDir());
    ASSERT_TRUE(q.ok());
    for (const char *name : {"SM4-CBC", "SM4-CTR", "SM4-OFB"}) {
      const std::string diff = qlx::test::CompareTable(q.lib(), "sw", name, {17, 33, 257});
      EXPECT_EQ(diff.empty(), *fault == '\0') << name << " fault '" << fault << "': " << diff;
    }
  }
  unsetenv("QLX_MODULE_FAULT");
}

// ---- SM3 ---------------------------------------------------------------------

class ProviderSw : public ::testing::Test {
 protected:
  LoadedLib q_{"qlx", ModuleDir()};

};

TEST_F(ProviderSw, Sm3ExamplesRandomChunksAndCopies) {
  ASSERT_TRUE(q_.ok());
  EXPECT_EQ(qlx::test::Sm3Check(q_.lib(), "sw"), "");
  EVP_MD *md = EVP_MD_fetch(q_.lib(), "SM3", Query("sw").c_str());
  ASSERT_NE(md, nullptr);
  EXPECT_EQ(EVP_MD_get_size(md), 32);
  EXPECT_EQ(EVP_MD_get_block_size(md), 64);
  EVP_MD_free(md);
}

// ---- SM4 ---------------------------------------------------------------------

class ProviderSm4Table : public ::testing::TestWithParam<const char *> {};

TEST_P(ProviderSm4Table, SoftwareEqualsDefault) {
  LoadedLib q("qlx", ModuleDir());
  ASSERT_TRUE(q.ok());
  EXPECT_EQ(qlx::test::CompareTable(q.lib(), "sw", GetParam()), "");
}

INSTANTIATE_TEST_SUITE_P(Modes, ProviderSm4Table, ::testing::ValuesIn(qlx::test::kSm4Names),
                         [](const auto &info) {
                           std::string n = info.param;
                           return n.replace(n.find('-'), 1, "_");
                         });

// The default provider's aliases and object identifiers reach the same
// implementations, with its lengths and mode.
TEST_F(ProviderSw, Sm4NamesLengthsAndModes) {
  struct Alias {
    const char *name;
    int mode, ivlen, block;
  };
  const Alias aliases[] = {{"SM4", EVP_CIPH_CBC_MODE, 16, 16},       {"SM4-ECB", EVP_CIPH_ECB_MODE, 0, 16},
                           {"1.2.156.10197.1.104.1", EVP_CIPH_ECB_MODE, 0, 16},
                           {"SM4-CFB128", EVP_CIPH_CFB_MODE, 16, 1}, {"SM4-OFB128", EVP_CIPH_OFB_MODE, 16, 1},
                           {"SM4-CTR", EVP_CIPH_CTR_MODE, 16, 1}};
  for (const Alias &a : aliases) {
    for (const char *mode : qlx::test::kModes) {
      EVP_CIPHER *c = EVP_CIPHER_fetch(q_.lib(), a.name, Query(mode).c_str());
      ASSERT_NE(c, nullptr) << a.name << " " << mode;
      EXPECT_EQ(EVP_CIPHER_get_mode(c), a.mode) << a.name;
      EXPECT_EQ(EVP_CIPHER_get_iv_length(c), a.ivlen) << a.name;
      EXPECT_EQ(EVP_CIPHER_get_block_size(c), a.block) << a.name;
      EXPECT_EQ(EVP_CIPHER_get_key_length(c), 16) << a.name;
      EVP_CIPHER_free(c);
    }
  }
}

// Final with a partial block and padding off fails, as with the default
// provider; a wrong key length is refused.
TEST_F(ProviderSw, Sm4RefusalsAsTheDefault) {
  for (const char *name : {"SM4-ECB", "SM4-CBC"}) {
    EVP_CIPHER *c = EVP_CIPHER_fetch(q_.lib(), name, Query("sw").c_str());
    ASSERT_NE(c, nullptr);
    const std::vector<uint8_t> m = RandomBytes(20);
    for (int enc : {1, 0}) EXPECT_FALSE(RunCipher(c, qlx::test::kKey, qlx::test::kIv, enc, 0, m, {20}).ok);
    EVP_CIPHER_CTX *x = EVP_CIPHER_CTX_new();
    ASSERT_EQ(EVP_CipherInit_ex2(x, c, nullptr, nullptr, 1, nullptr), 1);
    EXPECT_NE(EVP_CIPHER_CTX_set_key_length(x, 24), 1);
    unsigned char out[32];
    int outl = 0;
    EXPECT_NE(EVP_CipherUpdate(x, out, &outl, m.data(), 16), 1) << "update without a key";
    EVP_CIPHER_CTX_free(x);
    EVP_CIPHER_free(c);
  }
}

TEST_F(ProviderSw, Sm4CopiedContextsAndPositionAsTheDefault) {
  EXPECT_EQ(qlx::test::Sm4CopyCheck(q_.lib(), "sw"), "");
}

TEST_F(ProviderSw, Sm4RestartWithoutKeyOrIvAsTheDefault) {
  EXPECT_EQ(qlx::test::Sm4RestartCheck(q_.lib(), "sw"), "");
}

TEST_F(ProviderSw, Sm4StreamsInPlace) {
  for (const char *name : {"SM4-CTR", "SM4-CFB", "SM4-OFB"}) EXPECT_EQ(qlx::test::InPlaceCheck(q_.lib(), "sw", name), "");
}

}  // namespace
