// labels: sim;mp
// Signatures and decryptions served from the session's private-key cache:
// a cached signature sends no command (the firmware's trace) and verifies
// with OpenSSL under the key of the store; once another session destroys
// or replaces the key, the same session's next signature goes to the
// firmware and fails, or verifies under the new key; with
// auth_check_runtime a grant under a wrong password signs nothing in
// software. Oracles: OpenSSL (EVP_PKEY_verify on the raw digest, key from
// the store dump), the command trace.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "qlx_sdf.h"
#include "sdf/sdf_settings.h"
#include "tests/sim/psp_support/psp_client.h"
#include "tests/sim/sdf_open_support.h"
#include "tests/sim/sm2_ossl.h"

namespace {

using qlx::test::SimMachine;
using namespace qlx::test::sdf;
using Bytes = std::vector<uint8_t>;

const std::string kD = "3945208f7b2144b13f36e38ac6d39f95889393692860b51a42fb81ef4df7c5b8";
const std::string kD2 = "1649ab77a00637bd5e2efe283fbf353534aa7f7cb89463f208ddbc2920bb0da0";
const std::string kPwd = "password-5";

Bytes FromHex(const std::string &h) {
  Bytes b;
  for (size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return b;
}
std::string CodeHex(const std::string &pwd) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(pwd.data(), pwd.size(), md, &n, EVP_sm3(), nullptr);
  char h[9];
  std::snprintf(h, sizeof h, "%02x%02x%02x%02x", md[0], md[1], md[2], md[3]);
  return h;
}
uint8_t *Pw(const std::string &p) { return reinterpret_cast<uint8_t *>(const_cast<char *>(p.data())); }
uint8_t *SysPw() { return reinterpret_cast<uint8_t *>(const_cast<char *>(g_default_sys_password)); }

// Whether (r, s) of |sig| (api_layout) is an SM2 signature of the raw
// 32-byte |digest| under the private key |d| (OpenSSL).
bool Verifies(const Bytes &d, const uint8_t *digest, const ECCSignature &sig) {
  EC_GROUP *g = EC_GROUP_new_by_curve_name(NID_sm2);
  BIGNUM *priv = BN_bin2bn(d.data(), 32, nullptr);
  EC_POINT *pub = EC_POINT_new(g);
  uint8_t xy[65] = {}, rs[64];
  const bool made = EC_POINT_mul(g, pub, priv, nullptr, nullptr, nullptr) == 1 &&
                    EC_POINT_point2oct(g, pub, POINT_CONVERSION_UNCOMPRESSED, xy, sizeof xy, nullptr) == sizeof xy;
  EC_POINT_free(pub);
  BN_free(priv);
  EC_GROUP_free(g);
  std::memcpy(rs, sig.r + 32, 32);
  std::memcpy(rs + 32, sig.s + 32, 32);
  return made && sm2test::OsslVerify(xy + 1, digest, rs);
}

class SdfCachedSign : public testing::Test {
 protected:
  SdfCachedSign() : m_(SdfMachine(2356, false)) {
    WriteFile(m_, "/etc/qlx_config", GoodConfig());
    for (const char *id : {"0x0a000005", "0x0b000005"}) Ctl(std::string("psp km seed 0 ") + id + " " + kD + " " + CodeHex(kPwd));
    Ctl("psp km lockout 1000");
  }
  std::string Ctl(const std::string &line) const {
    std::string r;
    return m_.Ctl(line, &r) == 0 ? r : "ctl failed: " + line;
  }
  size_t Signs() const { return qlx::test::psp::Count(Ctl("psp km trace 4096"), "sub=0x110a "); }
  SimMachine m_;
};

TEST_F(SdfCachedSign, CachedSignatureSendsNothingAndStopsWhenTheKeyGoes) {
  EXPECT_EQ(InChild([&]() -> std::string {
              void *d = nullptr, *a = nullptr, *b = nullptr;
              if (SDF_OpenDevice(&d) != SDR_OK || SDF_OpenSession(d, &a) != SDR_OK || SDF_OpenSession(d, &b) != SDR_OK)
                return "open";
              sdf_set_key_cache(1);
              if (SDF_GetPrivateKeyAccessRight(a, 5, Pw(kPwd), 10) != SDR_OK) return "grant";
              uint8_t digest[32];
              for (int i = 0; i < 32; ++i) digest[i] = static_cast<uint8_t>(i * 7 + 1);
              ECCSignature sig;
              std::string e;
              size_t before = Signs();
              if (SDF_InternalSign_ECC(a, 5, digest, 32, &sig) != SDR_OK || !Verifies(FromHex(kD), digest, sig))
                e += "cached signature\n";
              if (Signs() != before) e += "cached signature sent a command\n";
              // Session B replaces the key: A's next signature is the firmware's,
              // under the new key.
              ECCrefPrivateKey k{};
              k.bits = 256;
              std::memcpy(k.K + 32, FromHex(kD2).data(), 32);
              ECCrefPublicKey unused{};
              if (SDF_GetPrivateKeyAccessRight(b, 5, Pw(kPwd), 10) != SDR_OK || VQSDF_DestroyInternalKey(b, 5, 10) != SDR_OK)
                return e + "destroy";
              before = Signs();
              if (SDF_InternalSign_ECC(a, 5, digest, 32, &sig) == SDR_OK) e += "signed with a destroyed key\n";
              if (Signs() != before + 1) e += "signature after destruction not sent\n";
              if (VQSDF_ImportKeyPair_ECC(b, 5, 10, Pw(kPwd), 10, &unused, &k, SysPw(), 8) != SDR_OK) return e + "import";
              before = Signs();
              if (SDF_InternalSign_ECC(a, 5, digest, 32, &sig) != SDR_OK || !Verifies(FromHex(kD2), digest, sig))
                e += "signature under the new key\n";
              if (Signs() != before + 1) e += "signature after replacement not sent\n";
              SDF_CloseDevice(d);
              return e;
            }),
            "");
}

TEST_F(SdfCachedSign, WrongPasswordUnderRuntimeChecksSignsNothingInSoftware) {
  EXPECT_EQ(InChild([&]() -> std::string {
              void *d = nullptr, *s = nullptr;
              if (SDF_OpenDevice(&d) != SDR_OK || SDF_OpenSession(d, &s) != SDR_OK) return "open";
              sdf_set_key_cache(1);
              sdf_set_auth_check_runtime(1);
              uint8_t digest[32] = {9, 8, 7};
              ECCSignature sig;
              std::string e;
              if (SDF_GetPrivateKeyAccessRight(s, 5, Pw(kPwd), 10) != SDR_OK ||
                  SDF_InternalSign_ECC(s, 5, digest, 32, &sig) != SDR_OK)
                return "right password";
              if (SDF_ReleasePrivateKeyAccessRight(s, 5) != SDR_OK ||
                  SDF_GetPrivateKeyAccessRight(s, 5, Pw("wrong-password"), 14) != SDR_OK)
                return "wrong grant";
              const size_t before = Signs();
              if (SDF_InternalSign_ECC(s, 5, digest, 32, &sig) == SDR_OK) e += "signed under a wrong password\n";
              if (Signs() != before + 1) e += "the firmware was not asked\n";
              SDF_CloseDevice(d);
              return e;
            }),
            "");
}

}  // namespace
