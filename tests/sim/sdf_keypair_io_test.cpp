// labels: sim;mp
// Device key pairs in and out against the simulated key-management
// service: an SM2 private key imported and read back equal, its public half
// d·G (OpenSSL); an OpenSSL-made RSA pair whose PKCS#8 (as the store holds
// it) OpenSSL parses, exported with equal fields; the edge cases as tables
// (types, bits, index 0, missing grant, NULL keys, a key too long, a
// capacity too small, a KEK without password in both KEK modes) and the
// firmware builds around the RSA gates. Oracles: OpenSSL and the store dump.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "qlx_sdf.h"
#include "sdf/sdf_key_transfer.h"
#include "sdf/sdf_settings.h"
#include "tests/sim/sdf_open_support.h"

namespace {

using qlx::test::SimMachine;
using namespace qlx::test::sdf;
using Bytes = std::vector<uint8_t>;

// A 256-bit scalar as 64 hex digits. It serves both as the SM2 private key to import and as the
// seeded material of key 0x0a000009, so expected values are derived from this one constant.
const std::string kD = "3945208f7b2144b13f36e38ac6d39f95889393692860b51a42fb81ef4df7c5b8";
// Ten characters. The calls below pass the length as a literal 10, so a password of another length
// means changing those as well.
const std::string kPwd = "password-5";

// Takes two digits at a time. The bound i + 1 < size drops a trailing odd digit, and an empty
// string gives an empty vector. std::stoi throws if a pair does not begin with a number.
Bytes FromHex(const std::string &h) {
  Bytes b;
  for (size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return b;
}

// The SDF calls take a non-const byte pointer, hence the casts. The pointer borrows the string's
// storage, so the string must outlive the call; a temporary as in Pw("x") lasts to the end of the
// full expression, which covers it.
uint8_t *Pw(const std::string &p) { return reinterpret_cast<uint8_t *>(const_cast<char *>(p.data())); }
uint8_t *SysPw() { return reinterpret_cast<uint8_t *>(const_cast<char *>(g_default_sys_password)); }
// The length passed along with SysPw(). It is written out by hand and must stay in step with
// g_default_sys_password.
constexpr uint32_t kSysLen = 8;

// x || y of d·G on the SM2 curve.
Bytes Sm2Public(const Bytes &d) {
  EC_GROUP *g = EC_GROUP_new_by_curve_name(NID_sm2);
  EC_POINT *p = EC_POINT_new(g);
  BIGNUM *k = BN_bin2bn(d.data(), static_cast<int>(d.size()), nullptr);
  // An uncompressed point is one form byte 04, then x and y of 32 bytes each: 1 + 32 + 32 = 65.
  // The return below skips the form byte and leaves 64.
  Bytes out(65);
  // With the second point and its factor null, OpenSSL multiplies the generator by k, which is the
  // public key of the scalar d.
  EC_POINT_mul(g, p, k, nullptr, nullptr, nullptr);
  EC_POINT_point2oct(g, p, POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(), nullptr);
  BN_free(k);
  EC_POINT_free(p);
  EC_GROUP_free(g);
  return Bytes(out.begin() + 1, out.end());
}

// The material of key |id| in the store dump.
Bytes Material(const std::string &dump, uint32_t id) {
  char key[32];
  // %x prints no leading zero, so 0x0a000005 is searched as "key=0xa000005 ". The space at the end
  // keeps a key from matching a longer number that starts with the same digits.
  std::snprintf(key, sizeof key, "key=0x%x ", id);
  std::istringstream in(dump);
  for (std::string l; std::getline(in, l);) {
    if (l.find(key) == std::string::npos) continue;
    const size_t p = l.find("material=");
    // Everything after the nine characters of "material=" is read as hex, so the material has to
    // be the last field on its line. A matching line without that field is passed over, and no
    // match at all gives an empty vector.
    if (p != std::string::npos) return FromHex(l.substr(p + 9));
  }
  return {};
}

// The SDF records keep big-endian numbers right-aligned in wider fields. For a 32-byte value in a
// 64-byte field this returns bytes 32 to 63. n must not exceed field_len, or the start falls
// before the field.
Bytes Tail(const unsigned char *field, size_t field_len, size_t n) { return Bytes(field + field_len - n, field + field_len); }

// A fresh OpenSSL RSA-2048 pair in the GM/T 0018 record.
RSArefPrivateKey OpensslRsa() {
  RSArefPrivateKey k{};
  RSA *r = RSA_new();
  BIGNUM *e = BN_new();
  BN_set_word(e, 65537);
  RSA_generate_key_ex(r, 2048, e, nullptr);
  // The get0 calls lend pointers that still belong to r, so the numbers are copied into the record
  // before RSA_free.
  const BIGNUM *n, *ee, *d, *p, *q, *dp, *dq, *qi;
  RSA_get0_key(r, &n, &ee, &d);
  RSA_get0_factors(r, &p, &q);
  RSA_get0_crt_params(r, &dp, &dq, &qi);
  k.bits = 2048;
  // BN_bn2binpad fills the whole field and pads with zeros on the left, so a number that happens
  // to be short still has one fixed layout. The byte comparisons in the tests depend on that.
  BN_bn2binpad(n, k.m, sizeof k.m);
  BN_bn2binpad(ee, k.e, sizeof k.e);
  BN_bn2binpad(d, k.d, sizeof k.d);
  // The order matters: prime[0] is p and prime[1] is q, pexp follows the same order, and coef is
  // the inverse of q modulo p. Swapping the primes alone would make the CRT fields inconsistent.
  BN_bn2binpad(p, k.prime[0], sizeof k.prime[0]);
  BN_bn2binpad(q, k.prime[1], sizeof k.prime[1]);
  BN_bn2binpad(dp, k.pexp[0], sizeof k.pexp[0]);
  BN_bn2binpad(dq, k.pexp[1], sizeof k.pexp[1]);
  BN_bn2binpad(qi, k.coef, sizeof k.coef);
  BN_free(e);
  RSA_free(r);
  return k;
}

// The modulus and private exponent of a PKCS#8 DER, parsed by OpenSSL.
bool Pkcs8Numbers(const Bytes &der, Bytes *n, Bytes *d) {
  // d2i moves the pointer it is given past the bytes it has parsed, so it gets this local copy.
  const unsigned char *p = der.data();
  PKCS8_PRIV_KEY_INFO *info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
  // Each step runs only if the one before gave an object, and both free calls at the end accept
  // null. The RSA pointer is borrowed from pk and needs no free of its own. On failure *n and *d
  // stay as they were.
  EVP_PKEY *pk = info != nullptr ? EVP_PKCS82PKEY(info) : nullptr;
  const RSA *r = pk != nullptr ? EVP_PKEY_get0_RSA(pk) : nullptr;
  if (r != nullptr) {
    const BIGNUM *nn, *e, *dd;
    RSA_get0_key(r, &nn, &e, &dd);
    n->resize(256);
    d->resize(256);
    BN_bn2binpad(nn, n->data(), 256);
    BN_bn2binpad(dd, d->data(), 256);
  }
  EVP_PKEY_free(pk);
  PKCS8_PRIV_KEY_INFO_free(info);
  return r != nullptr;
}

// Each test gets its own simulated machine, with the configuration file written before a session
// is opened. The build number is a constructor argument so that the parameterized fixture below
// can reuse everything else.
class SdfKeyPairIo : public testing::Test {
 protected:
  explicit SdfKeyPairIo(uint32_t fw = 2356) : m_(SdfMachine(fw, false)) {
    WriteFile(m_, "/etc/qlx_config", GoodConfig());
  }
  // A failed command comes back as text instead of stopping the test. Where that text is searched
  // for a key, Material finds none and returns empty, so the comparison after it fails.
  std::string Ctl(const std::string &line) const {
    std::string r;
    return m_.Ctl(line, &r) == 0 ? r : "ctl failed: " + line;
  }
  // The body reports mismatches as text, which InChild hands back to the test. An empty string
  // therefore means success, and a failure to open the device or session shows up as "open".
  std::string WithSession(const std::function<std::string(void *s)> &fn) {
    return InChild([&]() -> std::string {
      void *d = nullptr, *s = nullptr;
      if (SDF_OpenDevice(&d) != SDR_OK || SDF_OpenSession(d, &s) != SDR_OK) return "open";
      const std::string r = fn(s);
      SDF_CloseDevice(d);
      return r;
    });
  }
  SimMachine m_;
};

TEST_F(SdfKeyPairIo, Sm2PairInAndBack) {
  const Bytes d = FromHex(kD);
  for (uint32_t type : {10u, 11u}) {
    SCOPED_TRACE(type);
    EXPECT_EQ(WithSession([&](void *s) -> std::string {
                ECCrefPrivateKey in{};
                in.bits = 256;
                // A 256-bit value sits in the low half of the 64-byte K, bytes 32 to 63, and the
                // upper half stays zero.
                std::memcpy(in.K + 32, d.data(), 32);
                // The public half goes in as zeros, yet the export must return d·G. This shows
                // that the caller's public key is not what ends up being exported.
                ECCrefPublicKey unused{};
                if (int rc = VQSDF_ImportKeyPair_ECC(s, 5, type, Pw(kPwd), 10, &unused, &in, SysPw(), kSysLen); rc != 0)
                  return "import " + std::to_string(rc);
                if (SDF_GetPrivateKeyAccessRight(s, 5, Pw(kPwd), 10) != SDR_OK) return "grant";
                ECCrefPublicKey pub{};
                ECCrefPrivateKey out{};
                // Filled with a nonzero byte so that the check for 32 leading zeros proves the
                // export wrote them, rather than finding them there from the initialisation.
                std::memset(&out, 0xAA, sizeof out);
                if (int rc = VQSDF_ExportKeyPair_ECC(s, 5, type, &pub, &out); rc != 0)
                  return "export " + std::to_string(rc);
                std::string e;
                if (out.bits != 256 || Bytes(out.K, out.K + 32) != Bytes(32, 0)) e += "private layout\n";
                if (Tail(out.K, 64, 32) != d) e += "private value\n";
                Bytes xy = Tail(pub.x, 64, 32);
                const Bytes y = Tail(pub.y, 64, 32);
                xy.insert(xy.end(), y.begin(), y.end());
                if (xy != Sm2Public(d)) e += "public half\n";
                return e;
              }),
              "");
    // A key's number is its type in the top byte and its index below: type 10 at index 5 is
    // 0x0a000005, type 11 is 0x0b000005. The store must hold the bare 32 bytes of d, not the
    // padded 64-byte field.
    EXPECT_EQ(Material(Ctl("psp km dump secrets"), (type << 24) | 5), d);
  }
}

TEST_F(SdfKeyPairIo, RsaPairInAndBack) {
  const RSArefPrivateKey in = OpensslRsa();
  EXPECT_EQ(WithSession([&](void *s) -> std::string {
              // The import takes a non-const pointer, so it works on a copy and the original
              // remains the reference for the comparisons.
              RSArefPrivateKey k = in;
              RSArefPublicKey unused{};
              if (int rc = VQSDF_ImportKeyPair_RSA(s, 3, 0x1A, Pw(kPwd), 10, &unused, &k, SysPw(), kSysLen); rc != 0)
                return "import " + std::to_string(rc);
              if (SDF_GetPrivateKeyAccessRight(s, 3, Pw(kPwd), 10) != SDR_OK) return "grant";
              RSArefPublicKey pub{};
              RSArefPrivateKey out{};
              if (int rc = VQSDF_ExportKeyPair_RSA(s, 3, 0x1A, &pub, &out); rc != 0) return "export " + std::to_string(rc);
              std::string e;
              // Compares the whole record at once, the CRT fields included, which a check of n and
              // d alone would leave out.
              if (std::memcmp(&out, &in, sizeof in) != 0) e += "private fields\n";
              if (pub.bits != 2048 || std::memcmp(pub.m, in.m, sizeof pub.m) != 0 ||
                  std::memcmp(pub.e, in.e, sizeof pub.e) != 0)
                e += "public fields\n";
              return e;
            }),
            "");
  Bytes n, d;
  // Type 0x1A at index 3. The parse is an ASSERT because n and d are empty without it, and the
  // comparisons below would only add noise.
  ASSERT_TRUE(Pkcs8Numbers(Material(Ctl("psp km dump secrets"), 0x1a000003), &n, &d));
  EXPECT_EQ(n, Bytes(in.m, in.m + 256));
  EXPECT_EQ(d, Bytes(in.d, in.d + 256));
}

TEST_F(SdfKeyPairIo, EdgeCases) {
  // Puts an SM2 key at type 10, index 9, so that the export refused for a missing grant concerns a
  // key that does exist.
  Ctl("psp km seed 0 0x0a000009 " + kD + " 01020304");
  EXPECT_EQ(WithSession([&](void *s) -> std::string {
              ECCrefPrivateKey ek{};
              ek.bits = 256;
              std::memcpy(ek.K + 32, FromHex(kD).data(), 32);
              // Differs from ek in the bit count alone, so the refusal can only come from that
              // field.
              ECCrefPrivateKey ek255 = ek;
              ek255.bits = 255;
              RSArefPrivateKey rk{};
              rk.bits = 1024;
              ECCrefPublicKey ep{};
              RSArefPublicKey rp{};
              ECCrefPrivateKey eo{};
              RSArefPrivateKey ro{};
              struct Case {
                const char *name;
                int got, want;
              };
              // The calls run while the table is being initialised, from top to bottom, and all of
              // them must fail. Only the row's own defect should decide the result, so a new row
              // needs otherwise valid arguments.
              const Case cases[] = {
                  {"ecc type 0x1a", VQSDF_ImportKeyPair_ECC(s, 5, 0x1A, Pw(kPwd), 10, &ep, &ek, SysPw(), kSysLen),
                   SDR_INARGERR},
                  {"ecc bits 255", VQSDF_ImportKeyPair_ECC(s, 5, 10, Pw(kPwd), 10, &ep, &ek255, SysPw(), kSysLen),
                   SDR_INARGERR},
                  {"ecc null private", VQSDF_ImportKeyPair_ECC(s, 5, 10, Pw(kPwd), 10, &ep, nullptr, SysPw(), kSysLen),
                   SDR_INARGERR},
                  {"rsa null private", VQSDF_ImportKeyPair_RSA(s, 5, 0x1A, Pw(kPwd), 10, &rp, nullptr, SysPw(), kSysLen),
                   SDR_INARGERR},
                  {"rsa bits 1024", VQSDF_ImportKeyPair_RSA(s, 5, 0x1A, Pw(kPwd), 10, &rp, &rk, SysPw(), kSysLen),
                   SDR_NOTSUPPORT},
                  {"index 0", VQSDF_ImportKeyPair_ECC(s, 0, 10, Pw(kPwd), 10, &ep, &ek, SysPw(), kSysLen),
                   SDR_INARGERR},
                  {"no password", VQSDF_ImportKeyPair_ECC(s, 5, 10, nullptr, 0, &ep, &ek, SysPw(), kSysLen),
                   SDR_INARGERR},
                  {"no system password", VQSDF_ImportKeyPair_ECC(s, 5, 10, Pw(kPwd), 10, &ep, &ek, nullptr, 0),
                   SDR_INARGERR},
                  {"export without grant", VQSDF_ExportKeyPair_ECC(s, 9, 10, &ep, &eo), SDR_PARDENY},
                  {"export type 0x1a", VQSDF_ExportKeyPair_ECC(s, 9, 0x1A, &ep, &eo), SDR_INARGERR},
                  {"export null public", VQSDF_ExportKeyPair_ECC(s, 9, 10, nullptr, &eo), SDR_INARGERR},
                  {"export null private", VQSDF_ExportKeyPair_ECC(s, 9, 10, &ep, nullptr), SDR_INARGERR},
                  {"rsa export type 10", VQSDF_ExportKeyPair_RSA(s, 9, 10, &rp, &ro), SDR_INARGERR},
                  {"rsa export without grant", VQSDF_ExportKeyPair_RSA(s, 9, 0x1A, &rp, &ro), SDR_PARDENY},
              };
              std::string e;
              for (const Case &c : cases)
                if (c.got != c.want) e += std::string(c.name) + ": " + std::to_string(c.got) + "\n";
              return e;
            }),
            "");
}

TEST_F(SdfKeyPairIo, HelperBounds) {
  Ctl("psp km seed 0 0x0a000009 " + kD + " " + std::string("01020304"));
  EXPECT_EQ(WithSession([&](void *s) -> std::string {
              std::string e;
              // A key longer than a blob holds is refused before anything is sent.
              std::vector<uint8_t> big(SDF_PLAIN_KEY_MAX + 1, 1);
              // One byte over SDF_PLAIN_KEY_MAX, with type, password and index as for a good
              // import, so the length is the only reason to refuse.
              if (zor_import_internalkey_with_plaintext(s, 7, 10, Pw(kPwd), 10, big.data(),
                                                        static_cast<uint32_t>(big.size()), SysPw(), kSysLen) != SDR_INARGERR)
                e += "too long\n";
              // The same buffer, but only 32 bytes of it are declared. The length is now
              // acceptable and type 5 has to be what is refused, with its own error code.
              if (zor_import_internalkey_with_plaintext(s, 7, 5, Pw(kPwd), 10, big.data(), 32, SysPw(), kSysLen) !=
                  SDR_KEYTYPEERR)
                e += "type 5\n";
              // Capacity 16 for a 32-byte key: nothing written.
              if (VQSDF_GetPrivateKeyAccessRight(s, 9, 10, Pw("x"), 1) == SDR_OK) e += "grant with a wrong password\n";
              uint8_t buf[16];
              std::memset(buf, 0xAA, sizeof buf);
              // The length goes in as the capacity. After the refusal it must still be 16, and the
              // 0xAA marks at both ends of the buffer must be intact.
              uint32_t len = sizeof buf;
              // Equal to the code 01020304 the key was seeded with, so the failure at capacity 16
              // is not one of authorisation; the read with 32 bytes and the same code succeeds.
              const uint8_t code[4] = {1, 2, 3, 4};
              if (sdf_read_key_value(0x0a000009, code, buf, &len) != SDR_UNKNOWERR) e += "capacity 16\n";
              if (len != 16 || buf[0] != 0xAA || buf[15] != 0xAA) e += "written\n";
              len = 32;
              uint8_t full[32];
              if (sdf_read_key_value(0x0a000009, code, full, &len) != SDR_OK || len != 32 ||
                  Bytes(full, full + 32) != FromHex(kD))
                e += "capacity 32\n";
              return e;
            }),
            "");
}

TEST_F(SdfKeyPairIo, KekWithoutPassword) {
  const Bytes kek = FromHex("000102030405060708090a0b0c0d0e0f");
  EXPECT_EQ(WithSession([&](void *s) -> std::string {
              std::string e;
              // The identical import runs in both modes, first with 1 and then with 0, so the
              // setting alone explains why the first is refused and the second accepted.
              sdf_set_unified_kek_auth(1);
              if (zor_import_internalkey_with_plaintext(s, 6, 2, nullptr, 0, kek.data(), 16, SysPw(), kSysLen) !=
                  SDR_INARGERR)
                e += "unified mode took it\n";
              sdf_set_unified_kek_auth(0);
              if (int rc = zor_import_internalkey_with_plaintext(s, 6, 2, nullptr, 0, kek.data(), 16, SysPw(), kSysLen);
                  rc != SDR_OK)
                e += "separate mode " + std::to_string(rc) + "\n";
              // Loaded under the default key code, which every session has
              // for a KEK in this mode.
              uint8_t out[16];
              uint32_t len = sizeof out;
              if (read_zor_key_by_ecc(s, nullptr, 6, 2, out, &len) != SDR_OK || len != 16 ||
                  Bytes(out, out + 16) != kek)
                e += "read back\n";
              return e;
            }),
            "");
}

// The RSA gates: import after build 1953, export from 1868.
class SdfKeyPairBuilds : public SdfKeyPairIo, public testing::WithParamInterface<uint32_t> {
 protected:
  // GetParam is a static of the gtest interface and is set before the fixture is built, so it can
  // already be used for the base constructor's argument.
  SdfKeyPairBuilds() : SdfKeyPairIo(GetParam()) {}
};

TEST_P(SdfKeyPairBuilds, RsaGates) {
  const uint32_t fw = GetParam();
  const RSArefPrivateKey in = OpensslRsa();
  EXPECT_EQ(WithSession([&](void *s) -> std::string {
              RSArefPrivateKey k = in;
              RSArefPublicKey pub{};
              RSArefPrivateKey out{};
              const int imp = VQSDF_ImportKeyPair_RSA(s, 3, 0x1B, Pw(kPwd), 10, &pub, &k, SysPw(), kSysLen);
              const int grant = VQSDF_GetPrivateKeyAccessRight(s, 3, 0x1B, Pw(kPwd), 10);
              // Runs whatever the import and the grant returned. On builds that refuse the import
              // there is no key at this index, and the export must still answer according to its
              // own gate.
              const int exp = VQSDF_ExportKeyPair_RSA(s, 3, 0x1B, &pub, &out);
              std::string e;
              // Comparing two conditions with != catches both directions: a refusal that is
              // missing and one that should not be there. Build 1953 must refuse the import but
              // not report the export as unsupported.
              if ((fw <= 1953) != (imp == SDR_NOTSUPPORT)) e += "import " + std::to_string(imp) + "\n";
              if ((fw < 1868) != (exp == SDR_NOTSUPPORT)) e += "export " + std::to_string(exp) + "\n";
              // Only a build with both calls can complete the round trip; of the values below that
              // is 1954. For 1868 and 1953 the export may fail for lack of a key.
              if (fw > 1953 && (grant != SDR_OK || exp != SDR_OK || std::memcmp(&out, &in, sizeof in) != 0))
                e += "round trip " + std::to_string(exp) + "\n";
              return e;
            }),
            "");
}

// One build on each side of each gate: 1867 and 1868 for the export, 1953 and 1954 for the import.
INSTANTIATE_TEST_SUITE_P(Builds, SdfKeyPairBuilds, testing::Values(1867u, 1868u, 1953u, 1954u));

}  // namespace
