// sdf_kekwrap_support.h - what the tests of key pairs wrapped by a device
// KEK share: a machine whose KEK at index 5 (and a derivation KEK at index
// 6) is seeded under the default key code, OpenSSL's SM4-ECB under that
// KEK, the store's temporary-slot line and the command counts of the
// trace, and a case run with an open session in a forked child.
#ifndef QLX_TESTS_SIM_SDF_KEKWRAP_SUPPORT_H
#define QLX_TESTS_SIM_SDF_KEKWRAP_SUPPORT_H

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "qlx_sdf.h"
#include "sdf/sdf_settings.h"
#include "tests/sim/sdf_sm2_support.h"

namespace qlx::test::sdf {

inline const uint8_t kKekValue[16] = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87,
                                      0x98, 0xa9, 0xba, 0xcb, 0xdc, 0xed, 0xfe, 0x0f};
inline const uint8_t kKdfKeyValue[16] = {0xc0, 0xc1, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7,
                                         0xc8, 0xc9, 0xca, 0xcb, 0xcc, 0xcd, 0xce, 0xcf};
constexpr uint32_t kKek = 5, kKdfKek = 6;

// SM4-ECB under kKekValue, by OpenSSL (|pad|: PKCS#7); empty on failure.
inline Bytes KekEcb(const uint8_t *in, size_t n, bool enc, bool pad) {
  Bytes out(n + 16);
  EVP_CIPHER_CTX *x = EVP_CIPHER_CTX_new();
  int a = 0, b = 0;
  const bool ok = EVP_CipherInit_ex(x, EVP_sm4_ecb(), nullptr, kKekValue, nullptr, enc ? 1 : 0) == 1 &&
                  EVP_CIPHER_CTX_set_padding(x, pad ? 1 : 0) == 1 &&
                  EVP_CipherUpdate(x, out.data(), &a, in, static_cast<int>(n)) == 1 &&
                  EVP_CipherFinal_ex(x, out.data() + a, &b) == 1;
  EVP_CIPHER_CTX_free(x);
  out.resize(ok ? static_cast<size_t>(a + b) : 0);
  return out;
}

// RSA of PKCS#1 DER (NULL when it does not parse).
inline RSA *RsaFromDer(const Bytes &der) {
  const unsigned char *p = der.data();
  return d2i_RSAPrivateKey(nullptr, &p, static_cast<long>(der.size()));
}

inline Bytes Bn(const BIGNUM *n, int len) {
  Bytes b(len);
  BN_bn2binpad(n, b.data(), len);
  return b;
}

// The material of key |id| in a store dump with secrets (empty when absent).
inline Bytes KeyMaterial(const std::string &dump, uint32_t id) {
  char key[32];
  std::snprintf(key, sizeof key, " key=0x%x ", id);
  std::istringstream in(dump);
  for (std::string l; std::getline(in, l);) {
    if (l.find(key) == std::string::npos) continue;
    const size_t p = l.find("material=");
    if (p != std::string::npos) return FromHex(l.substr(p + 9));
  }
  return {};
}

// A case of a table: what a call returned against what it should.
struct RcCase {
  const char *name;
  int got, want;
};
inline std::string CheckCases(const std::vector<RcCase> &cases) {
  std::string e;
  for (const RcCase &c : cases)
    if (c.got != c.want) e += std::string(c.name) + ": " + std::to_string(c.got) + "\n";
  return e;
}

class SdfKekWrapFixture : public testing::Test {
 protected:
  SdfKekWrapFixture() : m_(SdfMachine(2356, false)) {
    WriteFile(m_, "/etc/qlx_config", GoodConfig());
    Ctl("psp km seed 0 0x02000005 " + HexStr(Bytes(kKekValue, kKekValue + 16)) + " 31323334");
    Ctl("psp km seed 0 0x02000006 " + HexStr(Bytes(kKdfKeyValue, kKdfKeyValue + 16)) + " 31323334");
  }
  std::string Ctl(const std::string &line) const {
    std::string r;
    return m_.Ctl(line, &r) == 0 ? r : "ctl failed: " + line;
  }
  std::string Dump() const { return Ctl("psp km dump secrets"); }
  // The temporary-slot line of the host's store ("0x89=N 0x90=M").
  std::string Temporary() const {
    const std::string d = Ctl("psp km dump");
    const std::string mark = "vid=0 temporary ";
    const size_t at = d.find(mark);
    return at == std::string::npos ? "none" : d.substr(at + mark.size(), d.find('\n', at) - at - mark.size());
  }
  // Commands of |sub| in the trace so far.
  size_t Commands(const char *sub) const { return qlx::test::psp::Count(Ctl("psp km trace 1024"), sub); }
  size_t AllCommands() const { return Commands("sub=0x11"); }
  std::string WithSession(const std::function<std::string(void *s)> &fn) {
    return InChild([&]() -> std::string {
      void *d = nullptr, *s = nullptr;
      if (SDF_OpenDevice(&d) != SDR_OK || SDF_OpenSession(d, &s) != SDR_OK) return "open";
      // No grant: the default key authorisation code.
      sdf_set_unified_kek_auth(0);
      const std::string r = fn(s);
      SDF_CloseDevice(d);
      return r;
    });
  }
  qlx::test::SimMachine m_;
};

// A wrapped RSA pair: the record (bits, wrapped bytes) and OpenSSL's key.
struct RsaPair {
  Bytes record;
  RSArefPublicKey pub{};
  RSA *rsa = nullptr;
  ~RsaPair() { RSA_free(rsa); }
};

inline int MakeRsaPair(void *s, RsaPair *p) {
  p->record.assign(4 + 3072, 0);
  const int r = VQSDF_GenerateRSAKeyPairWithKEK(s, kKek, SGD_SM4_ECB, nullptr, 2048, &p->pub, p->record.data());
  if (r != SDR_OK) return r;
  uint32_t bits = 0;
  std::memcpy(&bits, p->record.data(), 4);
  p->record.resize(4 + bits / 8);
  const Bytes der = KekEcb(p->record.data() + 4, bits / 8, false, true);
  p->rsa = der.empty() ? nullptr : RsaFromDer(der);
  return p->rsa == nullptr ? -1 : 0;
}

// A wrapped SM2 pair: the record, the public key and the scalar.
struct Sm2Pair {
  ECCrefPrivateKey record{};
  ECCrefPublicKey pub{};
  Bytes d, xy;
};

inline int MakeSm2Pair(void *s, Sm2Pair *p) {
  const int r = VQSDF_GenerateECCKeyPairWithKEK(s, kKek, SGD_SM4_ECB, nullptr, SGD_SM2, 256, &p->pub, &p->record);
  if (r != SDR_OK) return r;
  const uint32_t n = p->record.bits / 8;
  if (n == 0 || n > 64) return -1;
  p->d = KekEcb(p->record.K + 64 - n, n, false, false);
  p->xy = Bytes(p->pub.x + 32, p->pub.x + 64);
  p->xy.insert(p->xy.end(), p->pub.y + 32, p->pub.y + 64);
  return p->d.size() == 32 ? 0 : -1;
}

}  // namespace qlx::test::sdf

#endif
