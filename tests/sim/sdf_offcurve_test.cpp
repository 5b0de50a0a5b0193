// labels: sim;mp
// A caller's SM2 ciphertext whose C1 is not a point of the curve, handed
// to every call that gives it to a private key the firmware holds (the
// device's encryption key, or a caller's key loaded under a KEK): (1, 1)
// and the point at infinity (all zero) are refused with the call's
// argument code before any firmware command; a ciphertext OpenSSL made
// passes the same calls.
// Oracles: the simulator's command trace, OpenSSL's SM2 encryption.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "qlx_sdf.h"
#include "tests/sim/sdf_kekwrap_support.h"

namespace {

using namespace qlx::test::sdf;

const std::string kPwd5 = "password-5";
const Bytes kKey = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x01};

// An ECCCipher with room for C.
struct Cipher {
  ECCCipher c;
  uint8_t room[64];
};

class SdfOffCurve : public SdfKekWrapFixture {
 protected:
  SdfOffCurve() {
    const std::string c5 = HexStr(CodeOf(kPwd5));
    Ctl("psp km seed 0 0x0b000005 " + kEncD + " " + c5);
    Ctl("psp km lockout 1000");
  }
  // The sequence number of the last command the firmware ran (0: none).
  unsigned long long Sent() const {
    const std::string t = Ctl("psp km trace 1");
    const size_t p = t.find("seq=");
    return p == std::string::npos ? 0 : std::stoull(t.substr(p + 4));
  }
};

// One call that hands the C1 of |c| to a firmware-held private key, and
// the code it refuses a C1 off the curve with.
struct Path {
  const char *name;
  int refusal;
  std::function<int(void *s, ECCCipher *c)> call;
};

TEST_F(SdfOffCurve, EveryPathRefusesBeforeAnyCommand) {
  EXPECT_EQ(WithSession([&](void *s) -> std::string {
              if (SDF_GetPrivateKeyAccessRight(s, 5, reinterpret_cast<uint8_t *>(const_cast<char *>(kPwd5.data())),
                                               static_cast<uint32_t>(kPwd5.size())) != SDR_OK)
                return "grant";
              Sm2Pair pair;
              if (MakeSm2Pair(s, &pair) != 0) return "pair";
              const Bytes other_d = FromHex("1649ab77a00637bd5e2efe283fbf353534aa7f7cb89463f208ddbc2920bb0da0");
              ECCrefPublicKey target = PubRecord(Sm2Pub(other_d));
              const std::vector<Path> paths = {
                  {"SDF_ImportKeyWithISK_ECC", SDR_INARGERR,
                   [&](void *ss, ECCCipher *c) {
                     void *h = nullptr;
                     const int r = SDF_ImportKeyWithISK_ECC(ss, 5, c, &h);
                     if (h != nullptr) SDF_DestroyKey(ss, h);
                     return r;
                   }},
                  {"SDF_InternalDecrypt_ECC", SDR_EXT_DECDATA,
                   [&](void *ss, ECCCipher *c) {
                     uint8_t out[64];
                     uint32_t n = 0;
                     return SDF_InternalDecrypt_ECC(ss, 5, SGD_SM2_3, c, out, &n);
                   }},
                  {"SDF_ExchangeDigitEnvelopeBaseOnECC", SDR_INARGERR,
                   [&](void *ss, ECCCipher *c) {
                     Cipher out{};
                     return SDF_ExchangeDigitEnvelopeBaseOnECC(ss, 5, SGD_SM2_3, &target, c, &out.c);
                   }},
                  {"VQSDF_ImportKeyWithISKAndEncrypt_ECC", SDR_INARGERR,
                   [&](void *ss, ECCCipher *c) {
                     uint8_t data[16] = {1, 2, 3}, out[32];
                     uint32_t n = sizeof out;
                     return VQSDF_ImportKeyWithISKAndEncrypt_ECC(ss, 5, c, SGD_SM4_ECB, nullptr, data, 16, out, &n);
                   }},
                  {"VQSDF_ImportKeyWithISKAndDecrypt_ECC", SDR_INARGERR,
                   [&](void *ss, ECCCipher *c) {
                     uint8_t data[16] = {1, 2, 3}, out[32];
                     uint32_t n = sizeof out;
                     return VQSDF_ImportKeyWithISKAndDecrypt_ECC(ss, 5, c, SGD_SM4_ECB, nullptr, data, 16, out, &n);
                   }},
                  {"VQSDF_ImportKeyWithECCAndKEK", SDR_INARGERR,
                   [&](void *ss, ECCCipher *c) {
                     void *h = nullptr;
                     const int r =
                         VQSDF_ImportKeyWithECCAndKEK(ss, kKek, SGD_SM4_ECB, nullptr, &pair.record, &pair.pub, c, &h);
                     if (h != nullptr) SDF_DestroyKey(ss, h);
                     return r;
                   }},
                  {"VQSDF_ExchangeDigitEnvelopeBaseOnExternalECCWithKEK", SDR_INARGERR,
                   [&](void *ss, ECCCipher *c) {
                     Cipher out{};
                     return VQSDF_ExchangeDigitEnvelopeBaseOnExternalECCWithKEK(
                         ss, kKek, SGD_SM4_ECB, nullptr, &pair.record, &pair.pub, &target, c, &out.c);
                   }},
              };
              std::string e;
              for (const Path &p : paths) {
                // The key each path's private key opens: the device key's
                // public half, or the wrapped pair's.
                const bool kek = std::string(p.name).find("KEK") != std::string::npos;
                const Bytes xy = kek ? pair.xy : Sm2Pub(FromHex(kEncD));
                struct Point {
                  const char *name;
                  uint8_t x, y;
                } points[] = {{"(1,1)", 1, 1}, {"infinity", 0, 0}};
                for (const Point &pt : points) {
                  Cipher c{};
                  CipherRecord(sm2test::OsslEncrypt(xy.data(), kKey), reinterpret_cast<uint8_t *>(&c));
                  std::memset(c.c.x, 0, sizeof c.c.x);
                  std::memset(c.c.y, 0, sizeof c.c.y);
                  c.c.x[63] = pt.x;
                  c.c.y[63] = pt.y;
                  const size_t before = Sent();
                  const int r = p.call(s, &c.c);
                  if (r != p.refusal) e += std::string(p.name) + " " + pt.name + ": " + std::to_string(r) + "\n";
                  if (Sent() != before) e += std::string(p.name) + " " + pt.name + ": a command went out\n";
                }
                // The same call with OpenSSL's ciphertext is not refused for C1.
                Cipher good{};
                CipherRecord(sm2test::OsslEncrypt(xy.data(), kKey), reinterpret_cast<uint8_t *>(&good));
                const int r = p.call(s, &good.c);
                if (r != SDR_OK) e += std::string(p.name) + " on the curve: " + std::to_string(r) + "\n";
              }
              return e;
            }),
            "");
}

}  // namespace
