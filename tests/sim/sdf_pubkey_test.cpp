// labels: sim;mp
// Public-key export through the session caches and the key-pair
// generators, against the simulated key-management service: index limits,
// keys equal to the store's (public halves computed here with OpenSSL from
// the store dump's material), a second export that sends nothing (the
// command trace), another session's own cache, the RSA exports on builds
// 1867 and 1868; RSA pairs that pass RSA_check_key with the fields right-
// aligned, SM2 pairs whose d·G is the public key. Oracle: OpenSSL.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "qlx_sdf.h"
#include "tests/sim/psp_support/psp_client.h"
#include "tests/sim/sdf_open_support.h"

namespace {

using qlx::test::SimMachine;
using namespace qlx::test::sdf;
using Bytes = std::vector<uint8_t>;

std::string Hex(const Bytes &b) {
  static const char d[] = "0123456789abcdef";
  std::string h;
  // The braces matter: they build a string of these two characters, whereas parentheses would read
  // them as a count and a fill character. 0x3A gives "3a".
  for (uint8_t c : b) h += std::string{d[c >> 4], d[c & 15]};
  return h;
}
Bytes FromHex(const std::string &h) {
  Bytes b;
  // Writing the bound as i + 1 < size avoids a wrap-around on an empty string and drops an odd
  // last digit.
  for (size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return b;
}

// x || y of d·G on the SM2 curve.
Bytes Sm2Public(const Bytes &d) {
  EC_GROUP *g = EC_GROUP_new_by_curve_name(NID_sm2);
  EC_POINT *p = EC_POINT_new(g);
  BIGNUM *k = BN_bin2bn(d.data(), static_cast<int>(d.size()), nullptr);
  // An uncompressed point is one form byte followed by 32 bytes each of x and y, 65 in all; the
  // form byte is dropped on return.
  Bytes out(65);
  // With the second point and its factor null, only the generator term k·G is computed.
  EC_POINT_mul(g, p, k, nullptr, nullptr, nullptr);
  EC_POINT_point2oct(g, p, POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(), nullptr);
  BN_free(k);
  EC_POINT_free(p);
  EC_GROUP_free(g);
  return Bytes(out.begin() + 1, out.end());
}

// The material of key |id| in the store dump (device keys too).
Bytes Material(const std::string &dump, uint32_t id) {
  char key[32];
  // %x prints no leading zero, so 0x0a000000 is searched for as "key=0xa000000 ". The closing
  // space keeps an id from matching a longer one that starts the same way.
  std::snprintf(key, sizeof key, "key=0x%x ", id);
  std::istringstream in(dump);
  for (std::string l; std::getline(in, l);) {
    if (l.find(key) == std::string::npos) continue;
    const size_t p = l.find("material=");
    // Everything after the nine characters of "material=" is taken as hex, so the material has to
    // be the last field on its line.
    if (p != std::string::npos) return FromHex(l.substr(p + 9));
  }
  return {};
}

// Reads the value from the end of a right-aligned field: with a 64-byte field and n = 32 it
// returns bytes 32 to 63. n must not exceed field_len.
Bytes Tail(const unsigned char *field, size_t field_len, size_t n) {
  return Bytes(field + field_len - n, field + field_len);
}

const std::string kD = "3945208f7b2144b13f36e38ac6d39f95889393692860b51a42fb81ef4df7c5b8";

// Seeds one SM2 scalar and one RSA key under several ids, so a single expected public key serves
// for both the signing and the encryption exports. The tests open the device in a child process,
// after the configuration and the keys are in place.
class SdfPubkey : public testing::Test {
 protected:
  explicit SdfPubkey(uint32_t fw = 2356) : m_(SdfMachine(fw, false)) {
    WriteFile(m_, "/etc/qlx_config", GoodConfig());
    Ctl("psp km seed 0 0x0a000005 " + kD + " 01020304");
    // 0x1000 is 4096, the highest ECC index the tests expect to be accepted.
    Ctl("psp km seed 0 0x0a001000 " + kD + " 01020304");
    Ctl("psp km seed 0 0x0b000005 " + kD + " 01020304");
    RSA *r = RSA_new();
    BIGNUM *e = BN_new();
    BN_set_word(e, 65537);
    RSA_generate_key_ex(r, 2048, e, nullptr);
    unsigned char *der = nullptr;
    // With der null, OpenSSL allocates the buffer itself, so it must be released with
    // OPENSSL_free.
    const int n = i2d_RSAPrivateKey(r, &der);
    const std::string h = Hex(Bytes(der, der + n));
    // 0x100 is 256, the highest RSA index the tests expect to be accepted.
    Ctl("psp km seed 0 0x1a000100 " + h + " 01020304");
    Ctl("psp km seed 0 0x1b000005 " + h + " 01020304");
    const BIGNUM *nn = nullptr, *ee = nullptr;
    // nn still belongs to r, so it has to be copied into n_ before RSA_free.
    RSA_get0_key(r, &nn, &ee, nullptr);
    n_.resize(256);
    // Pads on the left to the full 256 bytes, matching the layout of the exported modulus field.
    BN_bn2binpad(nn, n_.data(), 256);
    OPENSSL_free(der);
    BN_free(e);
    RSA_free(r);
  }
  // A failed command comes back as text and doesn't fail the test by itself; the text then shows
  // up in whatever uses the reply.
  std::string Ctl(const std::string &line) const {
    std::string r;
    return m_.Ctl(line, &r) == 0 ? r : "ctl failed: " + line;
  }
  // The space after the code keeps it from matching a longer one with the same beginning.
  size_t Exports(const std::string &sub) const {
    return qlx::test::psp::Count(Ctl("psp km trace 4096"), "sub=" + sub + " ");
  }
  SimMachine m_;
  Bytes n_;
};

TEST_F(SdfPubkey, ExportsThroughTheCache) {
  const std::string dump = Ctl("psp km dump secrets");
  // The expected key for index 0 comes from the material the store itself holds, since the fixture
  // seeds nothing under that id.
  const Bytes pub5 = Sm2Public(FromHex(kD)), dev = Sm2Public(Material(dump, 0x0a000000));
  ASSERT_EQ(dev.size(), 64u);
  EXPECT_EQ(InChild([&]() -> std::string {
              void *d = nullptr, *s = nullptr, *t = nullptr;
              // Two sessions on one device, so that the cache can be shown to belong to the
              // session.
              if (SDF_OpenDevice(&d) != SDR_OK || SDF_OpenSession(d, &s) != SDR_OK || SDF_OpenSession(d, &t) != SDR_OK)
                return "open";
              ECCrefPublicKey k, again;
              RSArefPublicKey r;
              std::string e;
              // 4097 and 257 lie one past the limits, and are refused as bad arguments. Index 7
              // below is in range but has no key, which gives a different error.
              if (SDF_ExportSignPublicKey_ECC(s, 4097, &k) != SDR_INARGERR) e += "ECC 4097\n";
              if (SDF_ExportSignPublicKey_RSA(s, 257, &r) != SDR_INARGERR) e += "RSA 257\n";
              if (SDF_ExportSignPublicKey_ECC(s, 5, nullptr) != SDR_INARGERR) e += "no output\n";
              if (SDF_ExportSignPublicKey_ECC(nullptr, 5, &k) != SDR_INARGERR) e += "no session\n";
              if (SDF_ExportSignPublicKey_ECC(s, 7, &k) != SDR_KEYNOTEXIST) e += "absent key\n";
              // Index 4096 was seeded with the same scalar as index 5, so pub5 is the right answer
              // here too.
              if (SDF_ExportSignPublicKey_ECC(s, 4096, &k) != SDR_OK || k.bits != 256 ||
                  Tail(k.x, 64, 32) != Bytes(pub5.begin(), pub5.begin() + 32) ||
                  Tail(k.y, 64, 32) != Bytes(pub5.begin() + 32, pub5.end()))
                e += "ECC 4096\n";
              if (SDF_ExportSignPublicKey_ECC(s, 0, &k) != SDR_OK || Tail(k.x, 64, 32) != Bytes(dev.begin(), dev.begin() + 32))
                e += "the device's own key\n";
              // k still holds the device's own key from the call above. Its coordinates fill bytes
              // 32 to 63, so the first 32 must be zero.
              for (size_t i = 0; i < 32; ++i)
                if (k.x[i] != 0 || k.y[i] != 0) e += "not right-aligned\n";
              // A second export: the same bytes and no command.
              const size_t before = Exports("0x1101");
              // The exports so far were of signing keys, so this encryption key is not cached yet
              // and costs exactly one command.
              if (SDF_ExportEncPublicKey_ECC(s, 5, &k) != SDR_OK || Exports("0x1101") != before + 1) e += "first\n";
              if (SDF_ExportEncPublicKey_ECC(s, 5, &again) != SDR_OK || std::memcmp(&k, &again, sizeof k) != 0 ||
                  Exports("0x1101") != before + 1)
                e += "second export sent a command\n";
              // Another session fills its own cache.
              if (SDF_ExportEncPublicKey_ECC(t, 5, &again) != SDR_OK || Exports("0x1101") != before + 2 ||
                  std::memcmp(&k, &again, sizeof k) != 0)
                e += "another session\n";
              const size_t rsa = Exports("0x1111");
              // The exponent 65537 is 01 00 01, held in the last three bytes of its field.
              if (SDF_ExportSignPublicKey_RSA(s, 256, &r) != SDR_OK || r.bits != 2048 ||
                  Bytes(r.m, r.m + 256) != n_ || r.e[253] != 1 || r.e[254] != 0 || r.e[255] != 1)
                e += "RSA 256\n";
              // Two commands for three RSA exports: one for signing key 256, one for the first
              // export of encryption key 5, and none for the repeat.
              if (SDF_ExportEncPublicKey_RSA(s, 5, &r) != SDR_OK || SDF_ExportEncPublicKey_RSA(s, 5, &r) != SDR_OK ||
                  Exports("0x1111") != rsa + 2)
                e += "RSA cache\n";
              SDF_CloseDevice(d);
              return e;
            }),
            "");
}

// The same seeds on a machine that starts at build 1867. The session still opens there, and it is
// the RSA export that is refused.
class SdfPubkeyOld : public SdfPubkey {
 protected:
  SdfPubkeyOld() : SdfPubkey(1867) {}
};

TEST_F(SdfPubkeyOld, RsaExportNeedsBuild1868) {
  EXPECT_EQ(InChild([&]() -> std::string {
              void *d = nullptr, *s = nullptr;
              if (SDF_OpenDevice(&d) != SDR_OK || SDF_OpenSession(d, &s) != SDR_OK) return "open";
              RSArefPublicKey r;
              std::string e;
              if (SDF_ExportSignPublicKey_RSA(s, 256, &r) != SDR_NOTSUPPORT) e += "1867\n";
              SDF_CloseDevice(d);
              return e;
            }),
            "");
  // The build is read once per process: a later process sees 1868.
  Ctl("psp km fwbuild 1868");
  EXPECT_EQ(InChild([&]() -> std::string {
              void *d = nullptr, *s = nullptr;
              if (SDF_OpenDevice(&d) != SDR_OK || SDF_OpenSession(d, &s) != SDR_OK) return "open";
              RSArefPublicKey r;
              const int rc = SDF_ExportSignPublicKey_RSA(s, 256, &r);
              SDF_CloseDevice(d);
              // The parent's n_ is visible in the child, so the modulus can be compared here and
              // only a text has to come back.
              return rc == SDR_OK && Bytes(r.m, r.m + 256) == n_ ? "" : "1868: " + std::to_string(rc);
            }),
            "");
}

// Key pairs.
TEST_F(SdfPubkey, KeyPairs) {
  EXPECT_EQ(InChild([&]() -> std::string {
              void *d = nullptr, *s = nullptr;
              if (SDF_OpenDevice(&d) != SDR_OK || SDF_OpenSession(d, &s) != SDR_OK) return "open";
              std::string e;
              // The smaller size checks the padding and the larger one fills the fields
              // completely.
              for (uint32_t bits : {1024u, 2048u}) {
                RSArefPublicKey pub;
                RSArefPrivateKey priv;
                if (SDF_GenerateKeyPair_RSA(s, bits, &pub, &priv) != SDR_OK) return "RSA " + std::to_string(bits);
                // For 1024 bits the modulus takes 128 of 256 bytes and each prime 64 of 128, which
                // leaves 128 and 64 leading zeros. For 2048 bits both are 0 and the loops below do
                // nothing.
                const size_t lead = 256 - bits / 8, plead = 128 - bits / 16;
                for (size_t i = 0; i < lead; ++i)
                  if (pub.m[i] != 0 || priv.m[i] != 0 || priv.d[i] != 0) e += "RSA m not right-aligned\n";
                for (size_t i = 0; i < plead; ++i)
                  if (priv.prime[0][i] != 0 || priv.prime[1][i] != 0 || priv.coef[i] != 0)
                    e += "RSA primes not right-aligned\n";
                if (pub.bits != bits || priv.bits != bits || std::memcmp(pub.m, priv.m, 256) != 0) e += "RSA fields\n";
                RSA *r = RSA_new();
                auto bn = [](const unsigned char *f, size_t n) { return BN_bin2bn(f, static_cast<int>(n), nullptr); };
                // The RSA_set0 calls take over the numbers passed to them, so RSA_free releases
                // them all and none may be freed separately. Reading whole fields is fine, as
                // leading zeros don't change a value.
                RSA_set0_key(r, bn(priv.m, 256), bn(priv.e, 256), bn(priv.d, 256));
                RSA_set0_factors(r, bn(priv.prime[0], 128), bn(priv.prime[1], 128));
                RSA_set0_crt_params(r, bn(priv.pexp[0], 128), bn(priv.pexp[1], 128), bn(priv.coef, 128));
                // Checks that the parts belong together: the primes, their product, the exponents
                // and the CRT values. The bit count then shows that the requested size was met.
                if (RSA_check_key(r) != 1 || RSA_bits(r) != static_cast<int>(bits)) e += "RSA_check_key\n";
                RSA_free(r);
              }
              ECCrefPublicKey pub;
              ECCrefPrivateKey priv;
              for (uint32_t alg : {SGD_SM2, SGD_SM2_1, SGD_SM2_2, SGD_SM2_3}) {
                if (SDF_GenerateKeyPair_ECC(s, alg, 256, &pub, &priv) != SDR_OK) return "SM2";
                // The public point is worked out again from the private scalar, so a pair that
                // doesn't match is caught for each of the four algorithm ids.
                const Bytes xy = Sm2Public(Tail(priv.K, 64, 32));
                if (Tail(pub.x, 64, 32) != Bytes(xy.begin(), xy.begin() + 32) ||
                    Tail(pub.y, 64, 32) != Bytes(xy.begin() + 32, xy.end()) || pub.bits != 256 || priv.bits != 256)
                  e += "SM2 d*G\n";
              }
              // This also overwrites pub, so the point check that follows is made on the key
              // generated here.
              if (SDF_GenerateKeyPair_ECC_OLD(s, SGD_SM2_3, 256, &pub, &priv) != SDR_OK) e += "SM2 OLD\n";
              // The point check of a generated key, of (0, 0) and without a key.
              if (VQSDF_CheckPublicKey_ECC(s, 0, &pub) != SDR_OK) e += "check: a generated key\n";
              ECCrefPublicKey zero{};
              if (VQSDF_CheckPublicKey_ECC(s, 0, &zero) != SDR_INARGERR) e += "check: (0, 0)\n";
              if (VQSDF_CheckPublicKey_ECC(s, 0, nullptr) != SDR_INARGERR) e += "check: no key\n";
              if (VQSDF_CheckPublicKey_ECC(nullptr, 0, &pub) != SDR_INARGERR) e += "check: no session\n";
              if (SDF_GenerateKeyPair_ECC(s, SGD_SM4_ECB, 256, &pub, &priv) != SDR_ALGNOTSUPPORT) e += "SM4 id\n";
              if (SDF_GenerateKeyPair_ECC(s, SGD_SM2, 255, &pub, &priv) != SDR_INARGERR) e += "SM2 bits\n";
              if (SDF_GenerateKeyPair_ECC(s, SGD_SM2, 256, nullptr, &priv) != SDR_OUTARGERR) e += "SM2 output\n";
              if (SDF_GenerateKeyPair_ECC(nullptr, SGD_SM2, 256, &pub, &priv) != SDR_INARGERR) e += "SM2 session\n";
              // The handle is a valid address that holds no session, so a null test alone would
              // not refuse it. The RSA case below does the same with &rp.
              if (SDF_GenerateKeyPair_ECC(&pub, SGD_SM2, 256, &pub, &priv) != SDR_INARGERR) e += "SM2 bad session\n";
              RSArefPublicKey rp;
              RSArefPrivateKey rk;
              // A 3072-bit modulus needs 384 bytes, more than the 256-byte field read above.
              if (SDF_GenerateKeyPair_RSA(s, 3072, &rp, &rk) != SDR_INARGERR) e += "RSA bits\n";
              if (SDF_GenerateKeyPair_RSA(&rp, 2048, &rp, &rk) != SDR_INARGERR) e += "RSA bad session\n";
              if (SDF_GenerateKeyPair_RSA_OLD(nullptr, 2048, &rp, &rk) != SDR_INARGERR) e += "RSA OLD session\n";
              SDF_CloseDevice(d);
              return e;
            }),
            "");
}

}  // namespace
