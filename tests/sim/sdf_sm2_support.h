// sdf_sm2_support.h - what the SDF SM2 and RSA operation tests share: a
// machine whose index 5 holds SM2 and RSA keys under "password-5" (codes
// and public halves computed here with OpenSSL), the GM/T 0018 records
// built from OpenSSL's raw values, and the ring's level fixed in a child.
#ifndef QLX_TESTS_SIM_SDF_SM2_SUPPORT_H
#define QLX_TESTS_SIM_SDF_SM2_SUPPORT_H

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "qlx_sdf.h"
#include "sdf/sdf_ring.h"
#include "sdf/sdf_ring_testing.h"
#include "tests/sim/psp_support/psp_client.h"
#include "tests/sim/sdf_open_support.h"
#include "tests/sim/sm2_ossl.h"

namespace qlx::test::sdf {

using Bytes = std::vector<uint8_t>;

inline std::string HexStr(const Bytes &b) {
  static const char d[] = "0123456789abcdef";
  std::string h;
  for (uint8_t c : b) h += std::string{d[c >> 4], d[c & 15]};
  return h;
}

// The code of |pwd|: the first 4 bytes of its SM3 digest.
inline Bytes CodeOf(const std::string &pwd) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(pwd.data(), pwd.size(), md, &n, EVP_sm3(), nullptr);
  return Bytes(md, md + 4);
}

// x || y of d·G on the SM2 curve.
inline Bytes Sm2Pub(const Bytes &d) {
  EC_GROUP *g = EC_GROUP_new_by_curve_name(NID_sm2);
  EC_POINT *p = EC_POINT_new(g);
  BIGNUM *k = BN_bin2bn(d.data(), static_cast<int>(d.size()), nullptr);
  Bytes out(65);
  EC_POINT_mul(g, p, k, nullptr, nullptr, nullptr);
  EC_POINT_point2oct(g, p, POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(), nullptr);
  BN_free(k);
  EC_POINT_free(p);
  EC_GROUP_free(g);
  return Bytes(out.begin() + 1, out.end());
}

inline ECCrefPublicKey PubRecord(const Bytes &xy) {
  ECCrefPublicKey k{};
  k.bits = 256;
  std::memcpy(k.x + 32, xy.data(), 32);
  std::memcpy(k.y + 32, xy.data() + 32, 32);
  return k;
}

inline ECCrefPrivateKey PrivRecord(const Bytes &d) {
  ECCrefPrivateKey k{};
  k.bits = 256;
  std::memcpy(k.K + 32, d.data(), 32);
  return k;
}

// r || s of a record (the last 32 bytes of each field).
inline Bytes RawSig(const ECCSignature &s) {
  Bytes rs(s.r + 32, s.r + 64);
  rs.insert(rs.end(), s.s + 32, s.s + 64);
  return rs;
}

inline ECCSignature SigRecord(const uint8_t rs[64]) {
  ECCSignature s{};
  std::memcpy(s.r + 32, rs, 32);
  std::memcpy(s.s + 32, rs + 32, 32);
  return s;
}

// An ECCCipher of the raw C1 || C3 || C2 into |buf| (168 + L bytes).
inline void CipherRecord(const Bytes &raw, uint8_t *buf) {
  auto *c = reinterpret_cast<ECCCipher *>(buf);
  std::memset(buf, 0, 168);
  std::memcpy(c->x + 32, raw.data(), 32);
  std::memcpy(c->y + 32, raw.data() + 32, 32);
  std::memcpy(c->M, raw.data() + 64, 32);
  c->L = static_cast<uint32_t>(raw.size() - 96);
  std::memcpy(c->C, raw.data() + 96, raw.size() - 96);
}

inline Bytes RawCipher(const ECCCipher *c) {
  Bytes raw(c->x + 32, c->x + 64);
  raw.insert(raw.end(), c->y + 32, c->y + 64);
  raw.insert(raw.end(), c->M, c->M + 32);
  raw.insert(raw.end(), c->C, c->C + c->L);
  return raw;
}

// The ring's level of sub-ring |r| fixed (learning off, its clock frozen).
inline uint64_t FrozenMs() { return 1000000; }
inline void FixLevel(int r, uint32_t level) {
  __atomic_store_n(&sdf_ring_test_clock, &FrozenMs, __ATOMIC_RELEASE);
  sdf_sub_ring *s = sdf_ring_get(r);
  if (s == nullptr) return;
  s->first_call = 0;
  s->learning = 0;
  s->last_step_ms = FrozenMs();
  __atomic_store_n(&s->threshold, level, __ATOMIC_RELEASE);
}

const std::string kSignD = "3945208f7b2144b13f36e38ac6d39f95889393692860b51a42fb81ef4df7c5b8";
const std::string kEncD = "1649ab77a00637bd5e2efe283fbf353534aa7f7cb89463f208ddbc2920bb0da0";

inline Bytes FromHex(const std::string &h) { return sm2test::HexBytes(h.c_str()); }

// A 2048-bit RSA key from OpenSSL.
inline RSA *NewRsa(int bits = 2048) {
  RSA *r = RSA_new();
  BIGNUM *e = BN_new();
  BN_set_word(e, 65537);
  RSA_generate_key_ex(r, bits, e, nullptr);
  BN_free(e);
  return r;
}

inline std::string RsaDerHex(RSA *r) {
  unsigned char *der = nullptr;
  const int n = i2d_RSAPrivateKey(r, &der);
  const std::string h = HexStr(Bytes(der, der + n));
  OPENSSL_free(der);
  return h;
}

// The device machine: index 5 holds the SM2 signing and encryption keys
// and both RSA keys under "password-5"; configuration |config|.
class Sm2Machine {
 public:
  explicit Sm2Machine(const std::string &config, bool ccp = false, uint32_t fw = 2356)
      : m_(SdfMachine(fw, ccp)), rsa_(NewRsa()) {
    WriteFile(m_, "/etc/qlx_config", config);
    const std::string c5 = HexStr(CodeOf("password-5"));
    Ctl("psp km seed 0 0x0a000005 " + kSignD + " " + c5);
    Ctl("psp km seed 0 0x0b000005 " + kEncD + " " + c5);
    Ctl("psp km seed 0 0x1a000005 " + RsaDerHex(rsa_) + " " + c5);
    Ctl("psp km seed 0 0x1b000005 " + RsaDerHex(rsa_) + " " + c5);
    Ctl("psp km lockout 1000");
  }
  ~Sm2Machine() { RSA_free(rsa_); }
  std::string Ctl(const std::string &line) const {
    std::string r;
    return m_.Ctl(line, &r) == 0 ? r : "ctl failed: " + line;
  }
  // The sum of count= over the trace lines of sub-command |sub|, the
  // number of those lines and the largest count.
  void Counts(const std::string &sub, size_t *sum, size_t *lines, size_t *largest) const {
    std::istringstream in(Ctl("psp km trace 1024"));
    *sum = *lines = *largest = 0;
    for (std::string l; std::getline(in, l);) {
      if (l.find("sub=" + sub + " ") == std::string::npos) continue;
      ++*lines;
      const size_t p = l.find("count=");
      const size_t c = p == std::string::npos ? 1 : std::stoul(l.substr(p + 6));
      *sum += c;
      if (c > *largest) *largest = c;
    }
  }
  size_t Sent(const std::string &sub) const { return qlx::test::psp::Count(Ctl("psp km trace 1024"), "sub=" + sub + " "); }
  std::string Audit() const {
    std::ifstream f(m_.root() + "/var/log/qlx/sdf.log");
    std::stringstream b;
    b << f.rdbuf();
    return b.str();
  }
  // |fn| with an open device and a session holding the grant of index 5,
  // in a forked child.
  std::string WithSession(const std::function<std::string(void *s)> &fn, int timeout_ms = 60000) const {
    return InChild(
        [&]() -> std::string {
          void *d = nullptr, *s = nullptr;
          if (SDF_OpenDevice(&d) != SDR_OK || SDF_OpenSession(d, &s) != SDR_OK) return "open";
          const std::string pw = "password-5";
          if (SDF_GetPrivateKeyAccessRight(s, 5, reinterpret_cast<uint8_t *>(const_cast<char *>(pw.data())),
                                           static_cast<uint32_t>(pw.size())) != SDR_OK)
            return "grant";
          const std::string r = fn(s);
          SDF_CloseDevice(d);
          return r;
        },
        timeout_ms);
  }
  const SimMachine &machine() const { return m_; }
  RSA *rsa() const { return rsa_; }

 private:
  SimMachine m_;
  RSA *rsa_;
};

inline std::string Config(const std::string &policy = "cis", const std::string &nc = "off", bool qlm = false) {
  return R"({"filekey_index": 1, "filekey_auth": "file-key-pass", "balance_policy": ")" + policy +
         R"(", "optimize_nc": ")" + nc + R"(")" + (qlm ? R"(, "qlm": "on")" : "") + "}";
}

}  // namespace qlx::test::sdf

#endif
