// labels: sim;mp
// Every way an application makes or opens a 128-bit session key, on the
// default simulated machine, followed by its use: SM4-ECB, SM4-CBC,
// SM4-CTR, AES-128 (ECB, CBC) through SDF_Encrypt and HMAC-SM3 through
// VQSDF_HMAC equal OpenSSL's under the value the store holds for the
// handle's key (and, where the test knows the value from outside, that
// value). A key the firmware loads as an SM4 key (class 0x82: a key
// derived for SM4, or any opened key on a firmware that classes unnamed
// 16-byte keys so) serves SM4 and HMAC from that slot and refuses AES with
// SDR_KEYTYPEERR before any command; a class no session key has is
// refused when the key is opened.
// Oracles: OpenSSL 3 (ciphers, HMAC, SM2 encryption, SM4 key wrapping,
// the agreement's other party) and the simulator's store dump.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rsa.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "qlx_sdf.h"
#include "qlx_zor.h"
#include "sdf/sdf_key_handle.h"
#include "sdf/sdf_sesskey.h"
#include "tests/sim/sdf_agreement_support.h"
#include "tests/sim/sdf_kekwrap_support.h"

namespace {

using namespace qlx::test::sdf;

const std::string kPwd5 = "password-5";
const Bytes kKnown = {0x5a, 0x01, 0x72, 0x93, 0xc4, 0x25, 0x36, 0xe7, 0x08, 0x49, 0xba, 0x1b, 0x6c, 0xdd, 0x3e, 0xff};
const Bytes kResponderId = {'r', 'e', 's', 'p', 'o', 'n', 'd', 'e', 'r'};
const Bytes kSponsorId = {'s', 'p', 'o', 'n', 's', 'o', 'r'};

Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 13);
  return b;
}

Bytes OsslCipher(const EVP_CIPHER *c, const Bytes &key, const Bytes &iv, const Bytes &in) {
  EVP_CIPHER_CTX *x = EVP_CIPHER_CTX_new();
  Bytes out(in.size() + 32);
  int a = 0, b = 0;
  const bool ok = EVP_EncryptInit_ex(x, c, nullptr, key.data(), iv.data()) == 1 &&
                  EVP_CIPHER_CTX_set_padding(x, 0) == 1 &&
                  EVP_EncryptUpdate(x, out.data(), &a, in.data(), static_cast<int>(in.size())) == 1 &&
                  EVP_EncryptFinal_ex(x, out.data() + a, &b) == 1;
  EVP_CIPHER_CTX_free(x);
  out.resize(ok ? static_cast<size_t>(a + b) : 0);
  return out;
}

Bytes OsslHmacSm3(const Bytes &key, const Bytes &in) {
  Bytes mac(EVP_MAX_MD_SIZE);
  unsigned n = 0;
  if (HMAC(EVP_sm3(), key.data(), static_cast<int>(key.size()), in.data(), in.size(), mac.data(), &n) == nullptr)
    return {};
  mac.resize(n);
  return mac;
}

// The PKCS#1 v1.5 envelope of |m| under |rsa| (OpenSSL).
Bytes RsaSeal(RSA *rsa, const Bytes &m) {
  Bytes out(static_cast<size_t>(RSA_size(rsa)));
  const int n = RSA_public_encrypt(static_cast<int>(m.size()), m.data(), out.data(), rsa, RSA_PKCS1_PADDING);
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

// An ECCCipher with room for 32 bytes of C.
struct Envelope {
  ECCCipher c;
  uint8_t room[64];
};

class SdfSessionKeyUse : public SdfKekWrapFixture {
 protected:
  SdfSessionKeyUse() : rsa_(NewRsa()) {
    const std::string c5 = HexStr(CodeOf(kPwd5));
    Ctl("psp km seed 0 0x0a000005 " + kSignD + " " + c5);
    Ctl("psp km seed 0 0x0b000005 " + kEncD + " " + c5);
    Ctl("psp km seed 0 0x1a000005 " + RsaDerHex(rsa_) + " " + c5);
    Ctl("psp km seed 0 0x1b000005 " + RsaDerHex(rsa_) + " " + c5);
    Ctl("psp km lockout 1000");
  }
  ~SdfSessionKeyUse() override { RSA_free(rsa_); }

  // The handle's key as the store holds it (its SM4 twin holding the same
  // value), and the uses of the handle against OpenSSL under that value;
  // "" when all agree.
  std::string Use(void *s, void *h, const Bytes &known, bool sm4_only = false) const {
    const auto *k = static_cast<const sdf_key_handle *>(h);
    const std::string dump = Dump();
    const Bytes key = KeyMaterial(dump, k->key_id);
    if (key.size() != 16) return "no 16-byte key in the store\n";
    std::string e;
    if (!known.empty() && key != known) e += "stored value differs from the one made\n";
    if (k->sm4_key_id != 0 && KeyMaterial(dump, k->sm4_key_id) != key) e += "twin differs\n";
    const Bytes data = Pattern(64, 0x21), iv = Pattern(16, 0x90);
    struct Op {
      const char *name;
      uint32_t alg;
      const EVP_CIPHER *c;
    } ops[] = {{"SM4-ECB", SGD_SM4 | 0x01, EVP_sm4_ecb()},      {"SM4-CBC", SGD_SM4 | 0x02, EVP_sm4_cbc()},
               {"SM4-CTR", SGD_SM4 | 0x20, EVP_sm4_ctr()},      {"AES-128-ECB", SGD_AES | 0x01, EVP_aes_128_ecb()},
               {"AES-128-CBC", SGD_AES | 0x02, EVP_aes_128_cbc()}};
    for (const Op &op : ops) {
      Bytes v = iv, in = data, out(data.size() + 16, 0xEE);
      uint32_t n = 0;
      const unsigned long long seq = Seq();
      const int rc = SDF_Encrypt(s, h, op.alg, v.data(), in.data(), static_cast<uint32_t>(in.size()), out.data(), &n);
      out.resize(n);
      if (sm4_only && (op.alg & SGD_AES) == SGD_AES) {
        if (rc != SDR_KEYTYPEERR || Seq() != seq) e += std::string(op.name) + " not refused " + std::to_string(rc) + "\n";
      } else if (rc != SDR_OK || out != OsslCipher(op.c, key, iv, data)) {
        e += std::string(op.name) + " " + std::to_string(rc) + "\n";
      }
    }
    Bytes mac(32, 0xEE), in = data;
    uint32_t mlen = static_cast<uint32_t>(mac.size());
    const int rc = VQSDF_HMAC(s, h, 8, in.data(), static_cast<uint32_t>(in.size()), mac.data(), &mlen);
    mac.resize(mlen);
    if (rc != SDR_OK || mac != OsslHmacSm3(key, data)) e += "HMAC-SM3 " + std::to_string(rc) + "\n";
    return e;
  }

  // The sequence number of the last command the firmware ran (0: none).
  unsigned long long Seq() const {
    const std::string t = Ctl("psp km trace 1");
    const size_t p = t.find("seq=");
    return p == std::string::npos ? 0 : std::stoull(t.substr(p + 4));
  }

  static std::string Granted(void *s) {
    return SDF_GetPrivateKeyAccessRight(s, 5, Pw(kPwd5), static_cast<uint32_t>(kPwd5.size())) == SDR_OK ? ""
                                                                                                          : "grant";
  }
  static uint8_t *Pw(const std::string &p) { return reinterpret_cast<uint8_t *>(const_cast<char *>(p.data())); }

  RSA *rsa_;
};

// One way of making or opening a key: the handle into *h, and the value
// when the test knows it from outside (else empty); the SDF result.
struct Way {
  const char *name;
  std::function<int(void *s, void **h, Bytes *known)> make;
  bool sm4_only = false;  // the firmware loads it as an SM4 key: AES refused
};

TEST_F(SdfSessionKeyUse, EveryWayOfMakingOrOpeningAKeyServesEveryCipher) {
  const Bytes enc_xy = Sm2Pub(FromHex(kEncD));
  const Bytes caller_d = FromHex("1649ab77a00637bd5e2efe283fbf353534aa7f7cb89463f208ddbc2920bb0da0");
  const ECCrefPublicKey caller_pub = PubRecord(Sm2Pub(caller_d));
  RSA *rsa = rsa_;
  const std::vector<Way> ways = {
      {"generate with IPK (SM2)",
       [&](void *s, void **h, Bytes *) {
         Envelope c{};
         return SDF_GenerateKeyWithIPK_ECC(s, 5, 128, &c.c, h);
       }},
      {"import with ISK (SM2) of a generated envelope",
       [&](void *s, void **h, Bytes *) {
         Envelope c{};
         void *first = nullptr;
         if (int r = SDF_GenerateKeyWithIPK_ECC(s, 5, 128, &c.c, &first); r != SDR_OK) return r;
         SDF_DestroyKey(s, first);
         return SDF_ImportKeyWithISK_ECC(s, 5, &c.c, h);
       }},
      {"import with ISK (SM2) of an OpenSSL envelope",
       [&](void *s, void **h, Bytes *known) {
         *known = kKnown;
         Envelope c{};
         CipherRecord(sm2test::OsslEncrypt(enc_xy.data(), kKnown), reinterpret_cast<uint8_t *>(&c));
         return SDF_ImportKeyWithISK_ECC(s, 5, &c.c, h);
       }},
      {"generate with EPK (SM2)",
       [&](void *s, void **h, Bytes *known) {
         Envelope c{};
         const int r = SDF_GenerateKeyWithEPK_ECC(s, 128, SGD_SM2_3, const_cast<ECCrefPublicKey *>(&caller_pub), &c.c, h);
         if (r == SDR_OK && !sm2test::OsslDecrypt(caller_d.data(), Sm2Pub(caller_d).data(), RawCipher(&c.c), known))
           known->assign(1, 0);  // OpenSSL cannot open it: no value matches
         return r;
       }},
      {"generate with IPK (RSA)",
       [&](void *s, void **h, Bytes *) {
         uint8_t env[512];
         uint32_t len = 0;
         return SDF_GenerateKeyWithIPK_RSA(s, 5, 128, env, &len, h);
       }},
      {"import with ISK (RSA) of an OpenSSL envelope",
       [&](void *s, void **h, Bytes *known) {
         *known = kKnown;
         Bytes env = RsaSeal(rsa, kKnown);
         return SDF_ImportKeyWithISK_RSA(s, 5, env.data(), static_cast<uint32_t>(env.size()), h);
       }},
      {"generate with KEK",
       [&](void *s, void **h, Bytes *known) {
         uint8_t wrapped[64];
         uint32_t len = 0;
         const int r = SDF_GenerateKeyWithKEK(s, 128, SGD_SM4_ECB, kKek, wrapped, &len, h);
         if (r == SDR_OK) *known = KekEcb(wrapped, len, false, false);
         return r;
       }},
      {"import with KEK of a generated wrap",
       [&](void *s, void **h, Bytes *) {
         uint8_t wrapped[64];
         uint32_t len = 0;
         void *first = nullptr;
         if (int r = SDF_GenerateKeyWithKEK(s, 128, SGD_SM4_ECB, kKek, wrapped, &len, &first); r != SDR_OK) return r;
         SDF_DestroyKey(s, first);
         return SDF_ImportKeyWithKEK(s, SGD_SM4_ECB, kKek, wrapped, len, h);
       }},
      {"import with KEK of an OpenSSL wrap",
       [&](void *s, void **h, Bytes *known) {
         *known = kKnown;
         Bytes wrapped = KekEcb(kKnown.data(), kKnown.size(), true, false);
         return SDF_ImportKeyWithKEK(s, SGD_SM4_ECB, kKek, wrapped.data(), static_cast<uint32_t>(wrapped.size()), h);
       }},
      {"agreement (responder)",
       [&](void *s, void **h, Bytes *known) {
         const Party t = Party::Fresh();
         ECCrefPublicKey sp = PubRecord(t.P), st = PubRecord(t.R), rp{}, rt{};
         const int r = SDF_GenerateAgreementDataAndKeyWithECC(
             s, 5, 128, U8(kResponderId), static_cast<uint32_t>(kResponderId.size()), U8(kSponsorId),
             static_cast<uint32_t>(kSponsorId.size()), &sp, &st, &rp, &rt, h);
         if (r == SDR_OK)
           *known = AgreedKey(t, XyOf(rp), XyOf(rt), ZOf(kSponsorId, t.P), ZOf(kResponderId, XyOf(rp)), 16);
         return r;
       }},
      {"envelope under a KEK-wrapped SM2 key",
       [&](void *s, void **h, Bytes *known) {
         Sm2Pair pair;
         if (int r = MakeSm2Pair(s, &pair); r != 0) return r;
         *known = kKnown;
         Envelope c{};
         CipherRecord(sm2test::OsslEncrypt(pair.xy.data(), kKnown), reinterpret_cast<uint8_t *>(&c));
         return VQSDF_ImportKeyWithECCAndKEK(s, kKek, SGD_SM4_ECB, nullptr, &pair.record, &pair.pub, &c.c, h);
       }},
      {"KDF under a KEK (AES-128)",
       [&](void *s, void **h, Bytes *) {
         Bytes data = Pattern(24, 0x40);
         uint8_t key[64];
         uint32_t len = 0;
         return VQSDF_KDFWithKEK(s, 128, SGD_AES | 0x01, kKek, ZOR_KT_KEK, kKdfKek, data.data(),
                                 static_cast<uint32_t>(data.size()), key, &len, h);
       }},
      {"KDF under a KEK (SM4: an SM4 key)",
       [&](void *s, void **h, Bytes *) {
         Bytes data = Pattern(24, 0x50);
         uint8_t key[64];
         uint32_t len = 0;
         return VQSDF_KDFWithKEK(s, 128, SGD_SM4_ECB, kKek, ZOR_KT_KEK, kKdfKek, data.data(),
                                 static_cast<uint32_t>(data.size()), key, &len, h);
       },
       true},
      {"plain import",
       [&](void *s, void **h, Bytes *known) {
         *known = kKnown;
         Bytes k = kKnown;
         return SDF_ImportKey(s, k.data(), static_cast<uint32_t>(k.size()), h);
       }},
  };
  EXPECT_EQ(WithSession([&](void *s) -> std::string {
              if (std::string g = Granted(s); !g.empty()) return g;
              std::string e;
              for (const Way &w : ways) {
                void *h = nullptr;
                Bytes known;
                const int r = w.make(s, &h, &known);
                if (r != SDR_OK || h == nullptr) {
                  e += std::string(w.name) + ": made " + std::to_string(r) + "\n";
                  continue;
                }
                if (std::string u = Use(s, h, known, w.sm4_only); !u.empty()) e += std::string(w.name) + ": " + u;
                if (SDF_DestroyKey(s, h) != SDR_OK) e += std::string(w.name) + ": destroy\n";
              }
              return e + (SessionKeyCount(Dump()) == 0 ? "" : "session keys left\n");
            }),
            "");
}

TEST_F(SdfSessionKeyUse, KeysOpenedAsSm4KeysServeSm4AndHmac) {
  // A firmware that classes an unnamed 16-byte key as an SM4 key.
  Ctl("psp km class16 0x82");
  const Bytes enc_xy = Sm2Pub(FromHex(kEncD));
  EXPECT_EQ(WithSession([&](void *s) -> std::string {
              if (std::string g = Granted(s); !g.empty()) return g;
              std::string e;
              Envelope c{};
              CipherRecord(sm2test::OsslEncrypt(enc_xy.data(), kKnown), reinterpret_cast<uint8_t *>(&c));
              Bytes wrapped = KekEcb(kKnown.data(), kKnown.size(), true, false);
              void *h[2] = {};
              const int r[2] = {
                  SDF_ImportKeyWithISK_ECC(s, 5, &c.c, &h[0]),
                  SDF_ImportKeyWithKEK(s, SGD_SM4_ECB, kKek, wrapped.data(), static_cast<uint32_t>(wrapped.size()),
                                       &h[1])};
              for (int i = 0; i < 2; ++i) {
                const std::string at = i == 0 ? "ISK: " : "KEK: ";
                if (r[i] != SDR_OK || h[i] == nullptr) {
                  e += at + "open " + std::to_string(r[i]) + "\n";
                  continue;
                }
                const auto *k = static_cast<const sdf_key_handle *>(h[i]);
                if ((k->key_id >> 24) != 0x82 || k->sm4_key_id != 0 || k->bits != 128) e += at + "slots\n";
                if (std::string u = Use(s, h[i], kKnown, true); !u.empty()) e += at + u;
                SDF_DestroyKey(s, h[i]);
              }
              return e + (SessionKeyCount(Dump()) == 0 ? "" : "session keys left\n");
            }),
            "");
}

// The classes a key the firmware loads may have, for a handle of |bits|
// (0: the call names none): the session-key classes of their sizes pass,
// every other class is refused with SDR_KEYTYPEERR.
TEST(SdfSessionKeyClass, OnlySessionKeyClassesOpen) {
  struct Case {
    uint32_t type, bits;
    int want;
  } cases[] = {{0x82, 0, SDR_OK},           {0x84, 0, SDR_OK},           {0x85, 0, SDR_OK},
               {0x86, 0, SDR_OK},           {0x82, 128, SDR_OK},         {0x84, 128, SDR_OK},
               {0x86, 256, SDR_OK},         {0x84, 256, SDR_KEYTYPEERR}, {0x82, 192, SDR_KEYTYPEERR},
               {0x83, 0, SDR_KEYTYPEERR},   {0x87, 0, SDR_KEYTYPEERR},   {0x89, 0, SDR_KEYTYPEERR},
               {0x9F, 0, SDR_KEYTYPEERR},   {0x02, 0, SDR_KEYTYPEERR},   {0x0B, 128, SDR_KEYTYPEERR}};
  for (const Case &c : cases)
    EXPECT_EQ(sdf_sesskey_class_check((c.type << 24) | 7, c.bits), c.want) << std::hex << c.type << " " << c.bits;
}

}  // namespace
