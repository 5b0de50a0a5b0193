// labels: sim
// Keys as OpenSSL 3's own tools load them (PEM and DER, private and public,
// decoded by OpenSSL's decoders into provider keys) through the engine's
// SM2 and P-256 methods, in each selection mode: signatures made by the
// engine verify with OpenSSL's default provider and the reverse, DigestSign
// with SM3 and SM2 encryption both ways; and the openssl program signing
// and verifying with SM2 PEM keys through the engine (pkeyutl, dgst).
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>

#include "tests/modules/engine/pkey_env.h"
#include "support/shell_run.h"

namespace qlx::test {
namespace {

[[maybe_unused]] auto *const kEnv =
    ::testing::AddGlobalTestEnvironment(new EngineEnv(SimMachine::DefaultJson(), QLX_ENGINES_DIR));

enum class Form { kPem, kDer };

// |key| written by OpenSSL in |form| (private, or public only) and read
// back by OpenSSL's decoders, as the openssl program reads a key file.
Pkey Reload(EVP_PKEY *key, Form form, bool priv) {
  BIO *b = BIO_new(BIO_s_mem());
  bool ok = b != nullptr;
  if (form == Form::kPem) {
    ok = ok && (priv ? PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr)
                     : PEM_write_bio_PUBKEY(b, key)) == 1;
  } else {
    ok = ok && (priv ? i2d_PrivateKey_bio(b, key) : i2d_PUBKEY_bio(b, key)) == 1;
  }
  EVP_PKEY *out = nullptr;
  if (ok && form == Form::kPem)
    out = priv ? PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr) : PEM_read_bio_PUBKEY(b, nullptr, nullptr, nullptr);
  else if (ok)
    out = priv ? d2i_PrivateKey_bio(b, nullptr) : d2i_PUBKEY_bio(b, nullptr);
  BIO_free(b);
  return Pkey(out);
}

struct Case {
  int nid;
  Form form;
};

class EngineLoadedKeys : public ::testing::TestWithParam<const char *> {
 protected:
  void SetUp() override { ASSERT_TRUE(SelectMode(GetParam())); }
  void TearDown() override { ERR_clear_error(); }
};

TEST_P(EngineLoadedKeys, SignaturesBothWaysWithTheDefaultProvider) {
  ENGINE *e = EngineEnv::Engine();
  const Case cases[] = {{NID_sm2, Form::kPem}, {NID_sm2, Form::kDer}, {NID_X9_62_prime256v1, Form::kPem},
                        {NID_X9_62_prime256v1, Form::kDer}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(OBJ_nid2sn(c.nid)) + (c.form == Form::kPem ? " PEM" : " DER"));
    Pkey made = MakeKey(c.nid, 21);
    Pkey priv = Reload(made.get(), c.form, true), pub = Reload(made.get(), c.form, false);
    ASSERT_TRUE(priv && pub);
    const Bytes dgst = Pattern(32, 22);
    const Bytes mine = PkeySign(priv.get(), e, dgst);
    ASSERT_FALSE(mine.empty()) << "the engine refused the loaded key";
    EXPECT_EQ(PkeyVerify(pub.get(), nullptr, mine, dgst), 1);
    const Bytes theirs = PkeySign(priv.get(), nullptr, dgst);
    ASSERT_FALSE(theirs.empty());
    EXPECT_EQ(PkeyVerify(pub.get(), e, theirs, dgst), 1);
    EXPECT_EQ(PkeyVerify(priv.get(), e, theirs, dgst), 1);
    // A damaged signature and another key's: refused.
    Bytes bad = theirs;
    bad.back() ^= 0x40;
    EXPECT_EQ(PkeyVerify(pub.get(), e, bad, dgst), 0);
    Pkey other = Reload(MakeKey(c.nid, 23).get(), c.form, false);
    EXPECT_EQ(PkeyVerify(other.get(), e, theirs, dgst), 0);
  }
}

TEST_P(EngineLoadedKeys, Sm2DigestSignAndEncryptionBothWays) {
  ENGINE *e = EngineEnv::Engine();
  for (Form form : {Form::kPem, Form::kDer}) {
    SCOPED_TRACE(form == Form::kPem ? "PEM" : "DER");
    Pkey made = MakeKey(NID_sm2, 31);
    Pkey priv = Reload(made.get(), form, true), pub = Reload(made.get(), form, false);
    ASSERT_TRUE(priv && pub);
    const Bytes id = Pattern(16, 32), msg = Pattern(300, 33);
    const Bytes mine = Sm2DigestSignVerify(priv.get(), e, &id, msg, {});
    ASSERT_FALSE(mine.empty());
    EXPECT_EQ(Sm2DigestSignVerify(pub.get(), nullptr, &id, msg, mine), Bytes{1});
    const Bytes theirs = Sm2DigestSignVerify(priv.get(), nullptr, &id, msg, {});
    ASSERT_FALSE(theirs.empty());
    EXPECT_EQ(Sm2DigestSignVerify(pub.get(), e, &id, msg, theirs), Bytes{1});
    const Bytes ct = PkeyCrypt(pub.get(), e, true, msg);
    ASSERT_FALSE(ct.empty());
    EXPECT_EQ(PkeyCrypt(priv.get(), nullptr, false, ct), msg);
    EXPECT_EQ(PkeyCrypt(priv.get(), e, false, PkeyCrypt(pub.get(), nullptr, true, msg)), msg);
  }
}

// How a DigestSign or DigestVerify gets its message.
enum class Feed { kSignUpdate, kDigestUpdate };

// DigestSign (sig empty: the signature, empty on a failure) or
// DigestVerify ({1} valid, {0} otherwise) of |msg| with engine |e|, SM3 and
// identity |id|, the message fed in two pieces as |feed| says.
Bytes FedSignVerify(EVP_PKEY *key, ENGINE *e, const Bytes &id, const Bytes &msg, Feed feed, const Bytes &sig) {
  EVP_PKEY_CTX *pc = EVP_PKEY_CTX_new(key, e);
  EVP_MD_CTX *mc = EVP_MD_CTX_new();
  bool ok = pc != nullptr && mc != nullptr && EVP_PKEY_CTX_set1_id(pc, id.data(), id.size()) > 0;
  if (ok) EVP_MD_CTX_set_pkey_ctx(mc, pc);
  const bool sign = sig.empty();
  ok = ok && (sign ? EVP_DigestSignInit(mc, nullptr, EVP_sm3(), e, key) : EVP_DigestVerifyInit(mc, nullptr, EVP_sm3(), e, key)) == 1;
  const size_t half = msg.size() / 2;
  for (const auto &[at, n] : {std::pair{size_t{0}, half}, std::pair{half, msg.size() - half}}) {
    if (n == 0) continue;
    if (feed == Feed::kDigestUpdate) ok = ok && EVP_DigestUpdate(mc, msg.data() + at, n) == 1;
    else if (sign) ok = ok && EVP_DigestSignUpdate(mc, msg.data() + at, n) == 1;
    else ok = ok && EVP_DigestVerifyUpdate(mc, msg.data() + at, n) == 1;
  }
  Bytes out;
  if (sign) {
    size_t len = 0;
    ok = ok && EVP_DigestSignFinal(mc, nullptr, &len) == 1;
    out.resize(len);
    ok = ok && EVP_DigestSignFinal(mc, out.data(), &len) == 1;
    out.resize(ok ? len : 0);
  } else {
    out = {static_cast<uint8_t>(ok && EVP_DigestVerifyFinal(mc, sig.data(), sig.size()) == 1 ? 1 : 0)};
  }
  EVP_MD_CTX_free(mc);
  EVP_PKEY_CTX_free(pc);
  return out;
}

// However the message reaches the digest (EVP_DigestSignUpdate, or
// EVP_DigestUpdate as an md BIO feeds it), and for an empty message too,
// the engine signs and verifies SM3(Z || M) as OpenSSL's own does.
TEST_P(EngineLoadedKeys, Sm2DigestSignHoldsZHoweverFed) {
  ENGINE *e = EngineEnv::Engine();
  Pkey key = MakeKey(NID_sm2, 51);
  const Bytes id = Pattern(20, 52);
  for (Feed feed : {Feed::kSignUpdate, Feed::kDigestUpdate}) {
    for (size_t len : {size_t{0}, size_t{1}, size_t{1000}}) {
      SCOPED_TRACE(std::string(feed == Feed::kSignUpdate ? "DigestSignUpdate" : "DigestUpdate") + " len " +
                   std::to_string(len));
      const Bytes msg = Pattern(len, 53);
      const Bytes mine = FedSignVerify(key.get(), e, id, msg, feed, {});
      ASSERT_FALSE(mine.empty());
      EXPECT_EQ(FedSignVerify(key.get(), nullptr, id, msg, Feed::kSignUpdate, mine), Bytes{1});
      const Bytes theirs = FedSignVerify(key.get(), nullptr, id, msg, Feed::kSignUpdate, {});
      ASSERT_FALSE(theirs.empty());
      EXPECT_EQ(FedSignVerify(key.get(), e, id, msg, feed, theirs), Bytes{1});
      Bytes other = msg;
      other.push_back(1);
      EXPECT_EQ(FedSignVerify(key.get(), e, id, other, feed, theirs), Bytes{0});
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, EngineLoadedKeys, ::testing::ValuesIn(kModes));

using Output = qlx::test::ShellOutput;
using qlx::test::Shell;

// The openssl program with the engine and an SM2 PEM key: pkeyutl signs a
// digest and dgst signs a file (its md BIO feeds the message with
// EVP_DigestUpdate); OpenSSL's own verifies both, and the engine verifies
// OpenSSL's. Without an identity the engine uses the default one of
// GM/T 0009 and OpenSSL 3.0's default provider an empty one, so OpenSSL's
// side names it (-sigopt distid:).
TEST(EngineLoadedKeysCli, OpensslSignsWithAnSm2PemKey) {
#ifdef QLX_TEST_SANITIZED
  GTEST_SKIP() << "the openssl program cannot load a sanitizer build's engine";
#endif
  const std::string dir = EngineEnv::Machine().root() + "/cli";
  ASSERT_EQ(Shell("mkdir -p " + dir).status, 0);
  const std::string key = dir + "/sm2.pem", pub = dir + "/sm2.pub", msg = dir + "/msg", dgst = dir + "/dgst";
  std::ofstream(msg) << "a message signed through the qlx engine";
  std::ofstream(dgst, std::ios::binary).write(reinterpret_cast<const char *>(Pattern(32, 41).data()), 32);
  ASSERT_EQ(Shell("openssl genpkey -algorithm SM2 -out " + key).status, 0);
  ASSERT_EQ(Shell("openssl pkey -in " + key + " -pubout -out " + pub).status, 0);
  const std::string eng = "OPENSSL_ENGINES=" QLX_ENGINES_DIR " openssl ";
  const std::string id = " -sigopt distid:1234567812345678 ";
  const struct {
    const char *what;
    std::string cmd;
  } runs[] = {
      {"pkeyutl -engine qlx -sign", eng + "pkeyutl -engine qlx -sign -inkey " + key + " -in " + dgst + " -out " + dir + "/s1"},
      {"pkeyutl -verify", "openssl pkeyutl -verify -pubin -inkey " + pub + " -in " + dgst + " -sigfile " + dir + "/s1"},
      {"pkeyutl -sign", "openssl pkeyutl -sign -inkey " + key + " -in " + dgst + " -out " + dir + "/s4"},
      {"pkeyutl -engine qlx -verify",
       eng + "pkeyutl -engine qlx -verify -pubin -inkey " + pub + " -in " + dgst + " -sigfile " + dir + "/s4"},
      {"dgst -engine qlx -sign", eng + "dgst -engine qlx -sm3 -sign " + key + " -out " + dir + "/s2 " + msg},
      {"dgst -verify", "openssl dgst -sm3" + id + "-verify " + pub + " -signature " + dir + "/s2 " + msg},
      {"dgst -sign", "openssl dgst -sm3" + id + "-sign " + key + " -out " + dir + "/s3 " + msg},
      {"dgst -engine qlx -verify", eng + "dgst -engine qlx -sm3 -verify " + pub + " -signature " + dir + "/s3 " + msg},
  };
  for (const auto &r : runs) {
    const Output o = Shell(r.cmd);
    EXPECT_EQ(o.status, 0) << r.what << "\n" << o.text;
  }
  // A message that was not signed: refused through the engine.
  std::ofstream(msg) << "another message";
  EXPECT_NE(Shell(eng + "dgst -engine qlx -sm3 -verify " + pub + " -signature " + dir + "/s3 " + msg).status, 0);
}

}  // namespace
}  // namespace qlx::test
