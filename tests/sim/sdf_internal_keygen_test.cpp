// labels: sim;mp
// Device keys made in the simulated key store: the generators' argument
// tables (types, bits, index 0, a missing grant, a KEK without password in
// both KEK modes), the RSA build gate, the audit line written before a
// refused system password, and generated keys that exist and work: an SM2
// pair whose exported public half is d·G of the stored scalar (OpenSSL), a
// KEK under the system password read back equal to the store's. Then KEKs
// in, out and as handles, and the SM2 private key wrapped by a KEK, which
// OpenSSL unwraps (SM4-ECB) to a valid scalar. Oracles: OpenSSL and the
// store dump.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>

#include "qlx_sdf.h"
#include "sdf/sdf_settings.h"
#include "tests/sim/sdf_key_support.h"

namespace {

using namespace qlx::test::sdf;

// Makes, imports and exports device keys inside a session, then compares what came out with the
// raw material in the store dump. The lambdas return an error text, empty on success, and the dump
// is read after the session's work is done. Store ids carry the key type in the top byte and the
// index below it, so a type 10 key at index 4 is 0x0a000004. Exporting a key needs a grant on its
// index first, except for a KEK made without a password in the non-unified mode. The literal 10
// beside Pw(kPwd) is this password's length.
const std::string kPwd = "password-5";
const std::string kKek = "00112233445566778899aabbccddeeff";

// SM4-ECB decryption without padding (OpenSSL).
Bytes Sm4EcbDecrypt(const Bytes &key, const Bytes &in) {
  EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
  // The spare block leaves room for what the final call may write; the result is cut to the real
  // length at the end.
  Bytes out(in.size() + 16);
  int n = 0, m = 0;
  EVP_DecryptInit_ex(c, EVP_sm4_ecb(), nullptr, key.data(), nullptr);
  // This must follow the init and come before the data. With padding left on, the final call would
  // expect padding bytes at the end, which a bare wrapped scalar does not have.
  EVP_CIPHER_CTX_set_padding(c, 0);
  EVP_DecryptUpdate(c, out.data(), &n, in.data(), static_cast<int>(in.size()));
  EVP_DecryptFinal_ex(c, out.data() + n, &m);
  EVP_CIPHER_CTX_free(c);
  out.resize(static_cast<size_t>(n + m));
  return out;
}

class SdfInternalKeygen : public SdfKeyFixture {};

TEST_F(SdfInternalKeygen, ArgumentTable) {
  EXPECT_EQ(WithSession([&](void *s) -> std::string {
              // Unified mode makes a KEK password mandatory. The two "no password, unified" rows
              // depend on it, since the same calls succeed in mode 0 in KekWithoutPassword.
              sdf_set_unified_kek_auth(1);
              uint8_t out[64];
              uint32_t len = 0;
              // The calls run in row order while the list is built, and several rows have two
              // things wrong to fix which check comes first. A null session with type 5 reports
              // the type; a null buffer without a grant reports the buffer; wrapping type 5
              // without a grant reports the type.
              return CheckCases({
                  {"type before session", zor_internalkey_generate(nullptr, 5, 5, Pw(kPwd), 10), SDR_KEYTYPEERR},
                  {"index 0 generic", zor_internalkey_generate(s, 0, 10, Pw(kPwd), 10), SDR_INARGERR},
                  {"null session", zor_internalkey_generate(nullptr, 5, 10, Pw(kPwd), 10), SDR_INARGERR},
                  {"ecc type 0x1a", VQSDF_GenerateKeyPair_ECC(s, 256, 5, 0x1A, Pw(kPwd), 10), SDR_INARGERR},
                  {"ecc 2048 bits", VQSDF_GenerateKeyPair_ECC(s, 2048, 5, 10, Pw(kPwd), 10), SDR_INARGERR},
                  {"ecc index 0", VQSDF_GenerateKeyPair_ECC(s, 256, 0, 10, Pw(kPwd), 10), SDR_INARGERR},
                  {"ecc no password", VQSDF_GenerateKeyPair_ECC(s, 256, 5, 10, nullptr, 0), SDR_INARGERR},
                  {"rsa type 10", VQSDF_GenerateKeyPair_RSA(s, 2048, 5, 10, Pw(kPwd), 10), SDR_INARGERR},
                  {"rsa 1024 bits", VQSDF_GenerateKeyPair_RSA(s, 1024, 5, 0x1A, Pw(kPwd), 10), SDR_INARGERR},
                  {"rsa index 0", VQSDF_GenerateKeyPair_RSA(s, 2048, 0, 0x1B, Pw(kPwd), 10), SDR_INARGERR},
                  {"kek 256 bits", VQSDF_GenerateKEK(s, 256, 5, Pw(kPwd), 10), SDR_INARGERR},
                  {"kek index 0", VQSDF_GenerateKEK(s, 128, 0, Pw(kPwd), 10), SDR_INARGERR},
                  {"kek no password, unified", VQSDF_GenerateKEK(s, 128, 5, nullptr, 0), SDR_INARGERR},
                  {"sys kek 192 bits", VQSDF_GenerateKEKWithSysPassword(s, 192, 5, Pw(kPwd), 10, SysPw(), kSysLen),
                   SDR_INARGERR},
                  {"sys kek index 0", VQSDF_GenerateKEKWithSysPassword(s, 128, 0, Pw(kPwd), 10, SysPw(), kSysLen),
                   SDR_INARGERR},
                  {"sys kek no system password", VQSDF_GenerateKEKWithSysPassword(s, 128, 5, Pw(kPwd), 10, nullptr, 0),
                   SDR_INARGERR},
                  {"sys kek null session",
                   VQSDF_GenerateKEKWithSysPassword(nullptr, 128, 5, Pw(kPwd), 10, SysPw(), kSysLen), SDR_INARGERR},
                  {"sys kek no password, unified",
                   VQSDF_GenerateKEKWithSysPassword(s, 128, 5, nullptr, 0, SysPw(), kSysLen), SDR_INARGERR},
                  {"wrapped 128 bits", VQSDF_GeneratePrivateKeyWithKEK(s, 1, 128, 10, out, &len), SDR_INARGERR},
                  {"wrapped type 5", VQSDF_GeneratePrivateKeyWithKEK(s, 1, 256, 5, out, &len), SDR_KEYTYPEERR},
                  {"wrapped no grant", VQSDF_GeneratePrivateKeyWithKEK(s, 1, 256, 10, out, &len), SDR_PARDENY},
                  {"wrapped null buffer", VQSDF_GeneratePrivateKeyWithKEK(s, 1, 256, 10, nullptr, &len),
                   SDR_OUTARGERR},
              });
            }),
            "");
}

TEST_F(SdfInternalKeygen, GeneratedKeysWork) {
  EXPECT_EQ(WithSession([&](void *s) -> std::string {
              // Types 10 and 11 can share index 4 because the type is part of the store id. A
              // failure returns at once, as the later steps need these keys.
              if (int rc = VQSDF_GenerateKeyPair_ECC(s, 256, 4, 10, Pw(kPwd), 10); rc != 0)
                return "ecc " + std::to_string(rc);
              if (int rc = VQSDF_GenerateKeyPair_ECC(s, 256, 4, 11, Pw(kPwd), 10); rc != 0)
                return "ecc enc " + std::to_string(rc);
              // Index 7 goes through the system password and index 8 does not, so the two KEK
              // paths can be told apart in the dump.
              if (int rc = VQSDF_GenerateKEKWithSysPassword(s, 128, 7, Pw(kPwd), 10, SysPw(), kSysLen); rc != 0)
                return "sys kek " + std::to_string(rc);
              if (int rc = VQSDF_GenerateKEK(s, 128, 8, Pw(kPwd), 10); rc != 0) return "kek " + std::to_string(rc);
              return "";
            }),
            "");
  // One dump between the two lambdas supplies d and kek7, the reference values for the exports
  // that follow.
  const std::string dump = Dump();
  const Bytes d = Material(dump, 0x0a000004);
  // This one stops the test, because d is used as a scalar from here on.
  ASSERT_EQ(d.size(), 32u);
  EXPECT_TRUE(Sm2ScalarValid(d));
  EXPECT_EQ(Material(dump, 0x0b000004).size(), 32u);
  const Bytes kek7 = Material(dump, 0x02000007);
  EXPECT_EQ(kek7.size(), 16u);
  EXPECT_EQ(Material(dump, 0x02000008).size(), 16u);
  EXPECT_EQ(WithSession([&](void *s) -> std::string {
              std::string e;
              // Generation grants nothing; the grant opens both halves.
              ECCrefPublicKey pub{};
              ECCrefPrivateKey priv{};
              // The order matters: this export has to run before the grant to show that making a
              // key does not open it.
              if (VQSDF_ExportKeyPair_ECC(s, 4, 10, &pub, &priv) != SDR_PARDENY) e += "granted by generation\n";
              if (SDF_GetPrivateKeyAccessRight(s, 4, Pw(kPwd), 10) != SDR_OK) return e + "grant";
              if (int rc = VQSDF_ExportKeyPair_ECC(s, 4, 10, &pub, &priv); rc != SDR_OK)
                return e + "export " + std::to_string(rc);
              // A coordinate field is 64 bytes wide and holds the 256-bit value right-aligned, so
              // the last 32 bytes are taken. Joined as x then y, they give the 64 bytes that
              // Sm2Public returns.
              Bytes xy = Tail(pub.x, 64, 32);
              const Bytes y = Tail(pub.y, 64, 32);
              xy.insert(xy.end(), y.begin(), y.end());
              if (xy != Sm2Public(d)) e += "public half is not d·G\n";
              // The grant on index 4 does not cover index 7; the KEK needs its own.
              if (SDF_GetPrivateKeyAccessRight(s, 7, Pw(kPwd), 10) != SDR_OK) return e + "kek grant";
              uint8_t k[16];
              uint32_t len = 0;
              // len goes in as 0 and must come back as 16, so it is an output here and not the
              // buffer's capacity.
              if (VQSDF_ExportKEK(s, 7, k, &len) != SDR_OK || len != 16 || Bytes(k, k + 16) != kek7)
                e += "kek under the system password\n";
              return e;
            }),
            "");
}

TEST_F(SdfInternalKeygen, KekWithoutPassword) {
  EXPECT_EQ(WithSession([&](void *s) -> std::string {
              std::string e;
              // Mode 0 is what lets both calls below leave the password out.
              sdf_set_unified_kek_auth(0);
              if (VQSDF_GenerateKEK(s, 128, 3, nullptr, 0) != SDR_OK) e += "own password mode\n";
              if (VQSDF_GenerateKEKWithSysPassword(s, 128, 4, nullptr, 0, SysPw(), kSysLen) != SDR_OK)
                e += "system password mode\n";
              // Both open with the default key code, which every session
              // holds for a KEK in this mode.
              uint8_t k[16];
              uint32_t len = 0;
              // No access right is requested in this lambda before the reads.
              if (VQSDF_ExportKEK(s, 3, k, &len) != SDR_OK || len != 16) e += "read 3\n";
              if (VQSDF_ExportKEK(s, 4, k, &len) != SDR_OK || len != 16) e += "read 4\n";
              return e;
            }),
            "");
  EXPECT_EQ(Material(Dump(), 0x02000003).size(), 16u);
}

TEST_F(SdfInternalKeygen, KeksInOutAndAsHandles) {
  const Bytes kek = FromHex(kKek);
  EXPECT_EQ(WithSession([&](void *s) -> std::string {
              sdf_set_unified_kek_auth(1);
              // The calls get a copy, so kek stays untouched as the value to compare with.
              Bytes v = kek;
              if (int rc = VQSDF_ImportKEK(s, 9, Pw(kPwd), 10, v.data(), 16, SysPw(), kSysLen); rc != SDR_OK)
                return "import " + std::to_string(rc);
              void *h = reinterpret_cast<void *>(1);
              uint32_t len = 99;
              uint8_t out[64];
              // This table sits after the import and before the grant. KEK 9 therefore exists but
              // is denied, KEK 12 is reported as absent although there is no grant for it either,
              // and 4097 is refused as an index and not looked up.
              std::string e = CheckCases({
                  {"import 15 bytes", VQSDF_ImportKEK(s, 9, Pw(kPwd), 10, v.data(), 15, SysPw(), kSysLen),
                   SDR_INARGERR},
                  {"export without grant", VQSDF_ExportKEK(s, 9, out, &len), SDR_PARDENY},
                  {"export null key", VQSDF_ExportKEK(s, 9, nullptr, &len), SDR_INARGERR},
                  {"export null length", VQSDF_ExportKEK(s, 9, out, nullptr), SDR_INARGERR},
                  {"handle index 4097", VQSDF_GetKEKHandle(s, 4097, &h), SDR_INARGERR},
                  {"handle null out", VQSDF_GetKEKHandle(s, 9, nullptr), SDR_OUTARGERR},
                  {"handle absent kek", VQSDF_GetKEKHandle(s, 12, &h), SDR_KEYNOTEXIST},
              });
              if (h != nullptr) e += "absent kek left a handle\n";
              if (VQSDF_GetKEKHandle(s, 9, &h) != SDR_PARDENY || h != nullptr) e += "handle without grant\n";
              // This form of the call names the key type, here 2 for a KEK.
              if (VQSDF_GetPrivateKeyAccessRight(s, 9, 2, Pw(kPwd), 10) != SDR_OK) return e + "grant";
              // A length of 3 is too small for the key on purpose: the export must ignore it and
              // set 16.
              len = 3;
              if (VQSDF_ExportKEK(s, 9, out, &len) != SDR_OK || len != 16 || Bytes(out, out + 16) != kek)
                e += "exported value\n";
              if (VQSDF_GetKEKHandle(s, 9, &h) != SDR_OK || h == nullptr) return e + "handle";
              // Destroying the handle must not remove the KEK itself, which is used for wrapping
              // below and read from the dump at the end.
              if (SDF_DestroyKey(s, h) != SDR_OK) e += "destroy handle\n";
              // The wrapped private key: 32 bytes that the KEK opens to a
              // valid SM2 scalar, new each call.
              Bytes first;
              // The second round repeats the call with another key type, so the result can be
              // compared with the first round's key.
              for (int i = 0; i < 2; ++i) {
                uint8_t w[48];
                uint32_t wl = 0;
                // Any device key type is accepted; an SM2 pair is made.
                if (int rc = VQSDF_GeneratePrivateKeyWithKEK(s, 9, 256, i == 0 ? 0x0A : 0x1A, w, &wl); rc != SDR_OK)
                  return e + "wrap " + std::to_string(rc);
                if (wl != 32) return e + "wrapped length " + std::to_string(wl);
                // 32 bytes are exactly two SM4 blocks, so the scalar is wrapped without padding
                // and decrypts straight to d.
                const Bytes d = Sm4EcbDecrypt(kek, Bytes(w, w + 32));
                if (!Sm2ScalarValid(d)) e += "not a scalar\n";
                if (i == 0) first = d;
                else if (d == first) e += "same key twice\n";
              }
              return e;
            }),
            "");
  // The refused 15-byte import must not have changed the stored value either.
  EXPECT_EQ(Material(Dump(), 0x02000009), kek);
}

TEST_F(SdfInternalKeygen, AuditBeforeRefusedSystemPassword) {
  // The configuration has to be in place before WithSession opens the device.
  WriteFile(m_, "/etc/qlx_config", GoodConfig("cis", "off"));
  EXPECT_EQ(WithSession([&](void *s) -> std::string {
              const std::string wrong = "not-the-system";
              // The key password is in order and 14 is the true length of the wrong text, which
              // leaves the system password as the reason for the refusal. Any error code will do.
              const int rc = VQSDF_GenerateKEKWithSysPassword(s, 128, 6, Pw(kPwd), 10, Pw(wrong), 14);
              return rc == SDR_OK ? "a wrong system password was taken" : "";
            }),
            "");
  // The line must name the operation and the index although the call failed, so it cannot depend
  // on the password being accepted.
  EXPECT_NE(Audit().find("Operation: VQSDF_GenerateKEKWithSysPassword For Index: 6, Using Device Authorization "
                         "Password"),
            std::string::npos);
  // The refused call must leave no KEK at index 6.
  EXPECT_TRUE(Material(Dump(), 0x02000006).empty());
}

// The RSA generator's build gate.
class SdfKeygenBuilds : public SdfKeyFixture, public testing::WithParamInterface<uint32_t> {
 protected:
  // GetParam() works in the constructor because gtest sets the parameter before it creates the
  // fixture.
  SdfKeygenBuilds() : SdfKeyFixture(GetParam()) {}
};

TEST_P(SdfKeygenBuilds, RsaGate) {
  const uint32_t fw = GetParam();
  EXPECT_EQ(WithSession([&](void *s) -> std::string {
              // These arguments are wrong in several ways. An old build must still answer
              // SDR_NOTSUPPORT, which shows that the build is checked before the arguments; a
              // newer one answers SDR_INARGERR.
              const int bad = VQSDF_GenerateKeyPair_RSA(s, 1024, 0, 5, nullptr, 0);
              const int rc = VQSDF_GenerateKeyPair_RSA(s, 2048, 3, 0x1A, Pw(kPwd), 10);
              std::string e;
              if (fw < 1868 && (bad != SDR_NOTSUPPORT || rc != SDR_NOTSUPPORT)) e += "gate\n";
              if (fw >= 1868 && (bad != SDR_INARGERR || rc != SDR_OK)) e += "generate " + std::to_string(rc) + "\n";
              return e;
            }),
            "");
  // Both sides are booleans: at 1867 the slot must be empty, at 1868 it must hold the key.
  EXPECT_EQ(Material(Dump(), 0x1a000003).empty(), fw < 1868);
}

// The two values sit on either side of the limit, the last build that refuses and the first that
// generates.
INSTANTIATE_TEST_SUITE_P(Builds, SdfKeygenBuilds, testing::Values(1867u, 1868u));

}  // namespace
