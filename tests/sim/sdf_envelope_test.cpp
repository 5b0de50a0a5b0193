// labels: sim;mp
// Session keys in digital envelopes against the simulated firmware: keys
// made for a caller's RSA (1024, 2048) or SM2 key open in OpenSSL to the
// value the handle exports and the store holds (a 128-bit key with an SM4
// twin of the same value); envelopes for the device keys open with the
// device keys to the same value; exchanges re-address to the same value and
// leave no handle; the refusals (key bits, indexes, build 1867, key sizes,
// envelope limits, a C1 off the curve, no grant) before any key; a failure
// injected at each command, and an envelope of another size, leave no slot,
// no handle and the output as it was; the callers' records are only read.
// Oracles: OpenSSL 3 (RSA PKCS#1 v1.5, SM2) and the store dump.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <sys/mman.h>

#include <cstring>
#include <string>
#include <vector>

#include "qlx_sdf.h"
#include "sdf/sdf_key_handle.h"
#include "tests/sim/psp_support/psp_client.h"
#include "tests/sim/sdf_key_support.h"
#include "tests/sim/sm2_ossl.h"

namespace {

using namespace qlx::test::sdf;
using qlx::test::psp::Count;

// Setup passes this password's length as a literal 10, so the two must change together.
const std::string kPwd = "password-3";
// The device SM2 encryption key's scalar and a caller's SM2 key.
const std::string kDevD = "3945208f7b2144b13f36e38ac6d39f95889393692860b51a42fb81ef4df7c5b8";
// The scalar serves both sides: Sm2Record derives the public key the library encrypts to, and
// Sm2Open decrypts with the scalar itself.
const std::string kCallerD = "1649ab77a00637bd5e2efe283fbf353534aa7f7cb89463f208ddbc2920bb0da0";
// The index after this one must stay without a grant, because the refusal cases use kIdx + 1 to
// get SDR_PARDENY.
constexpr uint32_t kIdx = 3;
// The calls differ in which of these they take: generating for a caller's key accepts kSm2 and
// kSm2_3 but refuses kSm2_2, while the exchange accepts all three.
constexpr uint32_t kSm2 = 0x00020100, kSm2_2 = 0x00020400, kSm2_3 = 0x00020800;

// An ECCCipher with room for 32 bytes of C.
struct Cipher {
  // The encrypted key runs on from C past the end of |c| into |room|, so |room| has to follow
  // directly. Copies and fills must cover the whole Cipher, not just |c|.
  ECCCipher c;
  uint8_t room[64];
};

// RSA keys of OpenSSL, made once for the suite.
struct RsaKey {
  // The struct has no destructor and a copy shares |pkey|, so the key must be freed exactly once;
  // TearDownTestSuite does that.
  EVP_PKEY *pkey = nullptr;
  RSArefPublicKey pub{};
  RSArefPrivateKey priv{};
};

// Makes a key in OpenSSL and copies its numbers into the SDF records, so that the library and
// OpenSSL work with the same key pair.
RsaKey MakeRsa(int bits) {
  RsaKey k;
  k.pkey = EVP_RSA_gen(static_cast<unsigned>(bits));
  BIGNUM *n = nullptr, *e = nullptr, *d = nullptr, *p = nullptr, *q = nullptr, *dp = nullptr, *dq = nullptr,
         *qi = nullptr;
  // Given a null pointer, EVP_PKEY_get_bn_param allocates the BIGNUM, and the caller then owns it;
  // hence the eight frees at the end.
  EVP_PKEY_get_bn_param(k.pkey, "n", &n);
  EVP_PKEY_get_bn_param(k.pkey, "e", &e);
  EVP_PKEY_get_bn_param(k.pkey, "d", &d);
  EVP_PKEY_get_bn_param(k.pkey, "rsa-factor1", &p);
  EVP_PKEY_get_bn_param(k.pkey, "rsa-factor2", &q);
  EVP_PKEY_get_bn_param(k.pkey, "rsa-exponent1", &dp);
  EVP_PKEY_get_bn_param(k.pkey, "rsa-exponent2", &dq);
  EVP_PKEY_get_bn_param(k.pkey, "rsa-coefficient1", &qi);
  k.pub.bits = k.priv.bits = static_cast<unsigned>(bits);
  // BN_bn2binpad writes big-endian and pads with zeros on the left to the field's full width. A
  // 1024-bit modulus therefore fills the last 128 bytes of |m|, and the exponent 65537 ends in 01
  // 00 01 after zeros.
  BN_bn2binpad(n, k.pub.m, sizeof k.pub.m);
  BN_bn2binpad(e, k.pub.e, sizeof k.pub.e);
  BN_bn2binpad(n, k.priv.m, sizeof k.priv.m);
  BN_bn2binpad(e, k.priv.e, sizeof k.priv.e);
  BN_bn2binpad(d, k.priv.d, sizeof k.priv.d);
  BN_bn2binpad(p, k.priv.prime[0], sizeof k.priv.prime[0]);
  BN_bn2binpad(q, k.priv.prime[1], sizeof k.priv.prime[1]);
  BN_bn2binpad(dp, k.priv.pexp[0], sizeof k.priv.pexp[0]);
  BN_bn2binpad(dq, k.priv.pexp[1], sizeof k.priv.pexp[1]);
  BN_bn2binpad(qi, k.priv.coef, sizeof k.priv.coef);
  for (BIGNUM *b : {n, e, d, p, q, dp, dq, qi}) BN_free(b);
  return k;
}

// Decrypts with PKCS#1 v1.5 padding; a failure at any step gives an empty result. Callers compare
// the bytes with the key's value, not just whether something came out.
Bytes RsaOpen(EVP_PKEY *k, const uint8_t *ct, size_t n) {
  EVP_PKEY_CTX *c = EVP_PKEY_CTX_new(k, nullptr);
  Bytes m(512);
  // |len| goes in as the buffer's size and comes back as the plaintext's length, which is what |m|
  // is cut to.
  size_t len = m.size();
  if (EVP_PKEY_decrypt_init(c) != 1 || EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_decrypt(c, m.data(), &len, ct, n) != 1)
    len = 0;
  EVP_PKEY_CTX_free(c);
  m.resize(len);
  return m;
}

// The SM2 envelope of |c| opened by OpenSSL with the scalar |d|.
Bytes Sm2Open(const std::string &d, const ECCCipher &c) {
  // Rebuilds the flat ciphertext from the record's fields, in the order x, y, M, C. A 16-byte key
  // gives 32 + 32 + 32 + 16 = 112 bytes. A failed decryption gives an empty result.
  const Bytes dd = FromHex(d), xy = Sm2Public(dd);
  // Each coordinate field is 64 bytes wide and holds its 32-byte number in the second half, so the
  // copy starts at byte 32.
  Bytes raw(c.x + 32, c.x + 64);
  raw.insert(raw.end(), c.y + 32, c.y + 64);
  raw.insert(raw.end(), c.M, c.M + 32);
  raw.insert(raw.end(), c.C, c.C + c.L);
  Bytes m;
  return sm2test::OsslDecrypt(dd.data(), xy.data(), raw, &m) ? m : Bytes{};
}

ECCrefPublicKey Sm2Record(const std::string &d) {
  // Sm2Public returns x and y in one run of 64 bytes. Each goes into the second half of its field,
  // and the zeroed record leaves the leading halves at 0.
  const Bytes xy = Sm2Public(FromHex(d));
  ECCrefPublicKey p{};
  p.bits = 256;
  std::memcpy(p.x + 32, xy.data(), 32);
  std::memcpy(p.y + 32, xy.data() + 32, 32);
  return p;
}

// |v| on a page of its own, made read-only.
template <class T>
T *ReadOnly(const T &v) {
  // A write by the library faults at once, even one that is undone before the call returns and
  // that a comparison afterwards would miss. |v| must fit in the 8192 bytes. The page is not
  // unmapped, so it stays valid while the process runs.
  void *page = mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  std::memcpy(page, &v, sizeof v);
  // The protection comes after the copy, since the copy itself needs a writable page.
  mprotect(page, 8192, PROT_READ);
  return static_cast<T *>(page);
}

// Counts the dump's entries of four key types. The device keys that Setup imports are not among
// them, so 0 means no session key is left even while the device keys are in place.
size_t SessionSlots(const std::string &dump) {
  return Count(dump, " key=0x82") + Count(dump, " key=0x84") + Count(dump, " key=0x85") + Count(dump, " key=0x86");
}

// Steps through each "seq=" and keeps the last number read; a trace without one gives 0. The
// result marks a point in the trace for SubsAfter.
unsigned long long LastSeq(const std::string &trace) {
  unsigned long long n = 0;
  for (size_t p = trace.find("seq="); p != std::string::npos; p = trace.find("seq=", p + 1))
    n = std::stoull(trace.substr(p + 4));
  return n;
}

// The subcommands of the trace lines after |from|, in order.
std::string SubsAfter(const std::string &trace, unsigned long long from) {
  // An entry counts if its number is greater than |from|, and the six characters after "sub=" are
  // kept with a space. With |from| 7, an entry "seq=8 sub=0x1102" adds "0x1102 " and one with
  // seq=7 adds nothing.
  std::string subs;
  for (size_t p = trace.find("seq="); p != std::string::npos; p = trace.find("seq=", p + 1)) {
    const size_t q = trace.find("sub=", p);
    if (std::stoull(trace.substr(p + 4)) > from && q != std::string::npos) subs += trace.substr(q + 4, 6) + " ";
  }
  return subs;
}

// Walks the session's own handle list, so it also finds a handle that a failed call made but did
// not hand to the caller.
size_t Handles(void *s) {
  size_t n = 0;
  for (sdf_key_handle *h = sdf_key_handles_first(static_cast<sdf_session_handle *>(s)); h != nullptr; h = h->next) ++n;
  return n;
}

// The three RSA keys are static and shared by the tests, so no test may change them. |dev_rsa_| is
// the pair imported into the device; the other two play the caller.
class SdfEnvelope : public SdfKeyFixture {
 protected:
  static void SetUpTestSuite() {
    dev_rsa_ = new RsaKey(MakeRsa(2048));
    rsa1024_ = new RsaKey(MakeRsa(1024));
    rsa2048_ = new RsaKey(MakeRsa(2048));
  }
  static void TearDownTestSuite() {
    // The OpenSSL key goes first, because deleting the RsaKey would lose the only pointer used to
    // free it.
    for (RsaKey *k : {dev_rsa_, rsa1024_, rsa2048_}) {
      EVP_PKEY_free(k->pkey);
      delete k;
    }
  }
  // The device's SM2 and RSA encryption keys at kIdx under kPwd, granted.
  static std::string Setup(void *s) {
    // Must run before a test uses the device's private keys: the imports put them in place, and
    // the access right lets the session use them. Returns "" or the step that failed.
    ECCrefPrivateKey k{};
    k.bits = 256;
    const Bytes d = FromHex(kDevD);
    // The scalar takes the second half of the 64-byte field, like the coordinates in Sm2Record.
    std::memcpy(k.K + 32, d.data(), 32);
    ECCrefPublicKey unused{};
    RSArefPublicKey runused{};
    // The import takes a pointer it could write through, so it gets a copy and the suite's shared
    // key stays as it was.
    RSArefPrivateKey rk = dev_rsa_->priv;
    if (VQSDF_ImportKeyPair_ECC(s, kIdx, 11, Pw(kPwd), 10, &unused, &k, SysPw(), kSysLen) != SDR_OK) return "sm2 in";
    if (VQSDF_ImportKeyPair_RSA(s, kIdx, 0x1B, Pw(kPwd), 10, &runused, &rk, SysPw(), kSysLen) != SDR_OK)
      return "rsa in";
    // This one grant serves both the RSA and the SM2 key at the index; the tests ask for no other.
    if (SDF_GetPrivateKeyAccessRight(s, kIdx, Pw(kPwd), 10) != SDR_OK) return "grant";
    return "";
  }
  // The key value of handle |h|, by the library's export and by the store;
  // "" unless both agree (and the twin, if any, holds it too).
  std::string Value(void *s, void *h) const {
    // |n| is the buffer's size on the way in and the key's length on the way out; 32 bytes hold
    // the longest key, 256 bits.
    uint8_t v[32];
    uint32_t n = sizeof v;
    if (VQSDF_ExportKey(s, h, v, &n) != SDR_OK) return "";
    // The opaque handle is read as the library's own struct to learn which slots to look up in the
    // dump.
    const auto *k = static_cast<const sdf_key_handle *>(h);
    const std::string dump = Dump();
    const Bytes stored = Material(dump, k->key_id);
    if (stored != Bytes(v, v + n)) return "";
    // A twin id of 0 means there is no twin. Otherwise the twin must hold the same bytes, or the
    // value counts as wrong.
    if (k->sm4_key_id != 0 && Material(dump, k->sm4_key_id) != stored) return "";
    // The key is raw bytes and may contain zeros, so the string is built from a range and not from
    // a C string.
    return std::string(v, v + n);
  }
  // The space after the number keeps a longer number from matching. Tests compare counts taken
  // before and after their calls, so earlier commands do not matter.
  size_t Frames(const char *sub) const { return Count(Ctl("psp km trace 1024"), std::string("sub=") + sub + " "); }
  static RsaKey *dev_rsa_, *rsa1024_, *rsa2048_;
};

RsaKey *SdfEnvelope::dev_rsa_, *SdfEnvelope::rsa1024_, *SdfEnvelope::rsa2048_;

TEST_F(SdfEnvelope, CallerKeyEnvelopesOpenInOpenSsl) {
  EXPECT_EQ(WithSession([&](void *s) -> std::string {
              std::string e;
              for (RsaKey *rk : {rsa1024_, rsa2048_}) {
                // One read-only copy serves all three key lengths, so each call has to leave the
                // caller's record alone.
                const RSArefPublicKey *ro = ReadOnly(rk->pub);
                for (uint32_t bits : {128u, 192u, 256u}) {
                  const std::string at = "rsa" + std::to_string(rk->pub.bits) + "/" + std::to_string(bits) + ": ";
                  uint8_t env[256];
                  uint32_t len = 0;
                  void *h = nullptr;
                  if (SDF_GenerateKeyWithEPK_RSA(s, bits, const_cast<RSArefPublicKey *>(ro), env, &len, &h) != SDR_OK) {
                    e += at + "refused\n";
                    continue;
                  }
                  const auto *k = static_cast<const sdf_key_handle *>(h);
                  const Bytes m = RsaOpen(rk->pkey, env, len);
                  const std::string v = Value(s, h);
                  // An RSA envelope is as long as the modulus: 128 bytes for 1024 bits, 256 for
                  // 2048. The empty check is needed because a failed Value and a failed RsaOpen
                  // would both be empty and so compare equal.
                  if (len != rk->pub.bits / 8 || v.empty() || std::string(m.begin(), m.end()) != v)
                    e += at + "value\n";
                  // SM4 takes 128-bit keys only, so the twin has to exist for 128 bits and be
                  // absent for 192 and 256. Comparing the two conditions catches a missing twin as
                  // well as an extra one.
                  if (k->bits != bits || (k->sm4_key_id != 0) != (bits == 128)) e += at + "slots\n";
                  if (std::memcmp(ro, &rk->pub, sizeof rk->pub) != 0) e += at + "caller's key changed\n";
                  // Each key is destroyed before the next is made, so that the closing slot count
                  // can demand 0.
                  SDF_DestroyKey(s, h);
                }
              }
              const ECCrefPublicKey *ep = ReadOnly(Sm2Record(kCallerD));
              for (uint32_t bits : {128u, 192u, 256u}) {
                // kSm2_2 is left out because generation refuses it, as the refusal test checks.
                for (uint32_t alg : {kSm2, kSm2_3}) {
                  const std::string at = "sm2/" + std::to_string(bits) + ": ";
                  Cipher c;
                  // The preset makes the check of the leading halves count: 32 zeros can only be
                  // there if the call wrote them.
                  std::memset(&c, 0xEE, sizeof c);
                  void *h = nullptr;
                  if (SDF_GenerateKeyWithEPK_ECC(s, bits, alg, const_cast<ECCrefPublicKey *>(ep), &c.c, &h) != SDR_OK) {
                    e += at + "refused\n";
                    continue;
                  }
                  const auto *k = static_cast<const sdf_key_handle *>(h);
                  const Bytes m = Sm2Open(kCallerD, c.c);
                  const std::string v = Value(s, h);
                  if (c.c.L != bits / 8 || v.empty() || std::string(m.begin(), m.end()) != v) e += at + "value\n";
                  if (Bytes(c.c.x, c.c.x + 32) != Bytes(32, 0) || Bytes(c.c.y, c.c.y + 32) != Bytes(32, 0))
                    e += at + "leading halves\n";
                  if (k->bits != bits || (k->sm4_key_id != 0) != (bits == 128)) e += at + "slots\n";
                  SDF_DestroyKey(s, h);
                }
              }
              return e + (SessionSlots(Dump()) == 0 ? "" : "slots left\n");
            }),
            "");
}

// Sends a key out and back in: an IPK call makes it with an envelope, the matching ISK call opens
// that envelope into a second handle, and both handles must hold the same value. OpenSSL opens the
// same envelope as an independent check.
TEST_F(SdfEnvelope, DeviceKeyEnvelopesOpenWithTheDeviceKeys) {
  EXPECT_EQ(WithSession([&](void *s) -> std::string {
              std::string e = Setup(s);
              if (!e.empty()) return e;
              for (uint32_t bits : {128u, 256u}) {
                const std::string at = std::to_string(bits) + ": ";
                uint8_t env[256];
                uint32_t len = 0;
                void *h = nullptr, *back = nullptr;
                if (SDF_GenerateKeyWithIPK_RSA(s, kIdx, bits, env, &len, &h) != SDR_OK) return at + "ipk rsa";
                const std::string v = Value(s, h);
                // The device's RSA key has 2048 bits, so its envelope is 256 bytes whatever the
                // length of the key inside.
                if (len != 256 || v.empty() || (static_cast<sdf_key_handle *>(h)->sm4_key_id != 0) != (bits == 128))
                  e += at + "rsa envelope\n";
                if (RsaOpen(dev_rsa_->pkey, env, len) != Bytes(v.begin(), v.end())) e += at + "rsa in openssl\n";
                // The cast turns |env| into a reference to an array of 256 bytes, so ReadOnly
                // copies all of them. Given a plain pointer, it would copy only the pointer's
                // value.
                const uint8_t *ro = *ReadOnly(*reinterpret_cast<uint8_t(*)[256]>(env));
                // |h| is still open here, so the import has to make a slot of its own; the two
                // values are read from separate handles.
                if (SDF_ImportKeyWithISK_RSA(s, kIdx, const_cast<uint8_t *>(ro), len, &back) != SDR_OK ||
                    Value(s, back) != v || static_cast<sdf_key_handle *>(back)->bits != bits)
                  e += at + "isk rsa\n";
                SDF_DestroyKey(s, h);
                SDF_DestroyKey(s, back);
                Cipher c;
                if (SDF_GenerateKeyWithIPK_ECC(s, kIdx, bits, &c.c, &h) != SDR_OK) return at + "ipk ecc";
                const std::string w = Value(s, h);
                const Bytes m = Sm2Open(kDevD, c.c);
                if (w.empty() || c.c.L != bits / 8 || std::string(m.begin(), m.end()) != w) e += at + "ecc envelope\n";
                // The whole Cipher is copied, because a copy of |c| alone would cut off key bytes
                // that lie in |room|.
                const Cipher *rc = ReadOnly(c);
                if (SDF_ImportKeyWithISK_ECC(s, kIdx, const_cast<ECCCipher *>(&rc->c), &back) != SDR_OK ||
                    Value(s, back) != w)
                  e += at + "isk ecc\n";
                SDF_DestroyKey(s, h);
                SDF_DestroyKey(s, back);
              }
              return e + (SessionSlots(Dump()) == 0 ? "" : "slots left\n");
            }),
            "");
}

TEST_F(SdfEnvelope, ExchangesReaddressAndLeaveNoHandle) {
  EXPECT_EQ(WithSession([&](void *s) -> std::string {
              std::string e = Setup(s);
              if (!e.empty()) return e;
              uint8_t env[256], out[256];
              uint32_t len = 0, olen = 0;
              void *h = nullptr;
              if (SDF_GenerateKeyWithIPK_RSA(s, kIdx, 128, env, &len, &h) != SDR_OK) return "ipk rsa";
              const std::string v = Value(s, h);
              // Both counts are taken while |h| is alive, so the final check starts from its
              // handle and slots and allows only for what comes after.
              const size_t handles = Handles(s), slots = SessionSlots(Dump());
              // The envelope came from the 2048-bit device key, so the output's length must follow
              // the caller's key instead: 128 bytes for the first, 256 for the second.
              for (RsaKey *rk : {rsa1024_, rsa2048_}) {
                const RSArefPublicKey *ro = ReadOnly(rk->pub);
                if (SDF_ExchangeDigitEnvelopeBaseOnRSA(s, kIdx, const_cast<RSArefPublicKey *>(ro), env, len, out, &olen) !=
                    SDR_OK)
                  return "exchange rsa";
                const Bytes m = RsaOpen(rk->pkey, out, olen);
                if (olen != rk->pub.bits / 8 || std::string(m.begin(), m.end()) != v) e += "rsa value\n";
              }
              Cipher c, o;
              void *g = nullptr;
              if (SDF_GenerateKeyWithIPK_ECC(s, kIdx, 256, &c.c, &g) != SDR_OK) return "ipk ecc";
              const std::string w = Value(s, g);
              ECCrefPublicKey ep = Sm2Record(kCallerD);
              for (uint32_t alg : {kSm2, kSm2_2, kSm2_3}) {
                std::memset(&o, 0xEE, sizeof o);
                if (SDF_ExchangeDigitEnvelopeBaseOnECC(s, kIdx, alg, &ep, &c.c, &o.c) != SDR_OK) return "exchange ecc";
                const Bytes m = Sm2Open(kCallerD, o.c);
                // The preset was 0xEE, so zeros at x[0] and y[31] show that the leading halves
                // were written. The length 32 is that of the 256-bit key.
                if (o.c.L != 32 || std::string(m.begin(), m.end()) != w || o.c.x[0] != 0 || o.c.y[31] != 0)
                  e += "ecc value\n";
              }
              // |g| accounts for one more handle and, at 256 bits without a twin, for one more
              // slot. The two RSA and three SM2 exchanges must add nothing to that.
              if (Handles(s) != handles + 1 || SessionSlots(Dump()) != slots + 1) e += "a handle left\n";
              SDF_DestroyKey(s, h);
              SDF_DestroyKey(s, g);
              return e;
            }),
            "");
}

TEST_F(SdfEnvelope, RefusalsBeforeAnyKey) {
  EXPECT_EQ(WithSession([&](void *s) -> std::string {
              std::string e = Setup(s);
              if (!e.empty()) return e;
              // |pubs| is counted before the good envelope below. That call addresses the caller's
              // own key, so it adds no device key read to the count.
              const size_t keys = Frames("0x1102"), loads = Frames("0x1104"), pubs = Frames("0x1111");
              uint8_t buf[4096] = {};
              uint32_t len = 0;
              void *h = nullptr;
              // Only the stated bit length is changed; the modulus is still the 2048-bit one. The
              // refusal must therefore come from judging |bits|.
              RSArefPublicKey r3072 = rsa2048_->pub;
              r3072.bits = 3072;
              ECCrefPublicKey ep = Sm2Record(kCallerD), e384 = ep;
              e384.bits = 384;
              Cipher c;
              // This good call supplies the envelope that later cases alter or send to an index
              // without a grant. Without a valid one, they could be refused for another reason
              // than the one tested.
              if (SDF_GenerateKeyWithEPK_ECC(s, 128, kSm2, &ep, &c.c, &h) != SDR_OK) return "a good envelope";
              SDF_DestroyKey(s, h);
              // Counted after the good envelope, since that call makes and loads keys itself.
              const size_t keys1 = Frames("0x1102"), loads1 = Frames("0x1104");
              Cipher offcurve = c;
              // Flipping the lowest bit moves y by one. Only y and its negative belong to a given
              // x, so the point leaves the curve while x stays the same.
              offcurve.c.y[63] ^= 1;
              std::vector<uint8_t> big(3200, 0);
              // The buffer has to hold the record and a C of up to 3008 bytes, so that a library
              // reading all of L stays inside it.
              ECCCipher *long_l = reinterpret_cast<ECCCipher *>(big.data());
              *long_l = c.c;
              // One above the largest accepted length; the same record passes the limit further
              // down with 3007.
              long_l->L = 3008;
              // The calls run in the order listed while the braces are evaluated, before
              // CheckCases looks at any result. They share |h|, |buf| and |len|, so the checks
              // below cover all the refusals together.
              e += CheckCases({
                  {"ipk rsa 64 bits", SDF_GenerateKeyWithIPK_RSA(s, kIdx, 64, buf, &len, &h), SDR_INARGERR},
                  {"epk rsa 64 bits", SDF_GenerateKeyWithEPK_RSA(s, 64, &rsa2048_->pub, buf, &len, &h), SDR_INARGERR},
                  {"ipk ecc 64 bits", SDF_GenerateKeyWithIPK_ECC(s, kIdx, 64, &c.c, &h), SDR_INARGERR},
                  {"epk ecc 64 bits", SDF_GenerateKeyWithEPK_ECC(s, 64, kSm2, &ep, &c.c, &h), SDR_INARGERR},
                  {"ipk rsa 257", SDF_GenerateKeyWithIPK_RSA(s, 257, 128, buf, &len, &h), SDR_INARGERR},
                  {"isk rsa 257", SDF_ImportKeyWithISK_RSA(s, 257, buf, 256, &h), SDR_INARGERR},
                  {"epk rsa 3072", SDF_GenerateKeyWithEPK_RSA(s, 128, &r3072, buf, &len, &h), SDR_INARGERR},
                  {"epk ecc 384", SDF_GenerateKeyWithEPK_ECC(s, 128, kSm2, &e384, &c.c, &h), SDR_INARGERR},
                  {"epk ecc SM2_2", SDF_GenerateKeyWithEPK_ECC(s, 128, kSm2_2, &ep, &c.c, &h), SDR_ALGMODNOTSUPPORT},
                  {"epk rsa no length", SDF_GenerateKeyWithEPK_RSA(s, 128, &rsa2048_->pub, buf, nullptr, &h),
                   SDR_OUTARGERR},
                  {"ipk rsa no handle", SDF_GenerateKeyWithIPK_RSA(s, kIdx, 128, buf, &len, nullptr), SDR_OUTARGERR},
                  {"isk ecc no key", SDF_ImportKeyWithISK_ECC(s, kIdx, nullptr, &h), SDR_OUTARGERR},
                  {"isk rsa no key", SDF_ImportKeyWithISK_RSA(s, kIdx, nullptr, 256, &h), SDR_INARGERR},
                  {"isk rsa length 0", SDF_ImportKeyWithISK_RSA(s, kIdx, buf, 0, &h), SDR_INARGERR},
                  {"isk rsa 3105 bytes", SDF_ImportKeyWithISK_RSA(s, kIdx, buf, 3105, &h), SDR_INARGERR},
                  {"isk ecc L 3008", SDF_ImportKeyWithISK_ECC(s, kIdx, long_l, &h), SDR_INARGERR},
                  {"isk ecc C1 off the curve", SDF_ImportKeyWithISK_ECC(s, kIdx, &offcurve.c, &h), SDR_INARGERR},
                  {"isk ecc no grant", SDF_ImportKeyWithISK_ECC(s, kIdx + 1, &c.c, &h), SDR_PARDENY},
                  {"isk rsa no grant", SDF_ImportKeyWithISK_RSA(s, kIdx + 1, buf, 256, &h), SDR_PARDENY},
                  {"isk ecc 4097", SDF_ImportKeyWithISK_ECC(s, 4097, &c.c, &h), SDR_PARDENY},
                  {"exchange rsa no grant",
                   SDF_ExchangeDigitEnvelopeBaseOnRSA(s, kIdx + 1, &rsa2048_->pub, buf, 256, buf, &len), SDR_PARDENY},
                  {"exchange ecc no grant", SDF_ExchangeDigitEnvelopeBaseOnECC(s, kIdx + 1, kSm2, &ep, &c.c, &c.c),
                   SDR_PARDENY},
                  {"exchange ecc alg", SDF_ExchangeDigitEnvelopeBaseOnECC(s, kIdx, 0x20200, &ep, &c.c, &c.c),
                   SDR_ALGMODNOTSUPPORT},
                  {"exchange ecc no output", SDF_ExchangeDigitEnvelopeBaseOnECC(s, kIdx, kSm2, &ep, &c.c, nullptr),
                   SDR_OUTARGERR},
                  {"exchange rsa 1024 < bits", SDF_ExchangeDigitEnvelopeBaseOnRSA(s, kIdx, &r3072, buf, 256, buf, &len),
                   SDR_INARGERR},
              });
              // SDF_DestroyKey left the old handle's value in |h|, so null here means that a
              // refused call cleared it and no later one set it.
              if (h != nullptr) e += "a handle\n";
              if (Frames("0x1102") != keys1 || Frames("0x1104") != loads1) e += "a key was made or loaded\n";
              // The RSA IPK form reads the device key before it judges the key bits.
              if (Frames("0x1111") != pubs + 1) e += "device key reads " + std::to_string(Frames("0x1111") - pubs) + "\n";
              // The largest envelopes pass the limits and reach the firmware,
              // which finds nothing to open in them.
              std::vector<uint8_t> rsa_max(3104, 0x5a);
              long_l->L = 3007;
              // Each import that passes the limits sends one load command, so the count must grow
              // by exactly 2 even though both calls fail.
              const size_t sent = Frames("0x1104");
              const int r3104 = SDF_ImportKeyWithISK_RSA(s, kIdx, rsa_max.data(), 3104, &h);
              const int r3007 = SDF_ImportKeyWithISK_ECC(s, kIdx, long_l, &h);
              if (r3104 == SDR_OK || r3007 == SDR_OK || Frames("0x1104") != sent + 2)
                e += "largest envelopes: " + std::to_string(r3104) + " " + std::to_string(r3007) + "\n";
              // Index 256 passes the index check (no key there).
              const int r256 = SDF_GenerateKeyWithIPK_RSA(s, 256, 128, buf, &len, &h);
              // 257 is refused with SDR_INARGERR, so another error at 256 shows that the index was
              // accepted and the missing key was the cause.
              if (r256 == SDR_OK || r256 == SDR_INARGERR) e += "index 256: " + std::to_string(r256) + "\n";
              (void)keys;
              (void)loads;
              return e + (SessionSlots(Dump()) == 0 ? "" : "slots left\n");
            }),
            "");
}

TEST_F(SdfEnvelope, Build1867RefusesTheDeviceRsaForms) {
  // The build is changed before the session is opened, so the library sees the older build from
  // the start.
  Ctl("psp km fwbuild 1867");
  EXPECT_EQ(WithSession([&](void *s) -> std::string {
              uint8_t buf[256] = {}, out[256];
              uint32_t len = 0;
              void *h = nullptr;
              // Setup is not run, so there is neither a device key nor a grant. SDR_NOTSUPPORT
              // must still come first, ahead of SDR_PARDENY. The last case needs no device key and
              // has to work on this build too.
              std::string e = CheckCases({
                  {"ipk rsa", SDF_GenerateKeyWithIPK_RSA(s, kIdx, 128, buf, &len, &h), SDR_NOTSUPPORT},
                  {"isk rsa", SDF_ImportKeyWithISK_RSA(s, kIdx, buf, 256, &h), SDR_NOTSUPPORT},
                  {"exchange rsa", SDF_ExchangeDigitEnvelopeBaseOnRSA(s, kIdx, &rsa2048_->pub, buf, 256, out, &len),
                   SDR_NOTSUPPORT},
                  {"epk rsa", SDF_GenerateKeyWithEPK_RSA(s, 128, &rsa2048_->pub, out, &len, &h), SDR_OK},
              });
              if (h != nullptr) SDF_DestroyKey(s, h);
              return e;
            }),
            "");
}

TEST_F(SdfEnvelope, TransportKeyRouteIsFiveCommands) {
  EXPECT_EQ(WithSession([&](void *s) -> std::string {
              ECCrefPublicKey ep = Sm2Record(kCallerD);
              Cipher c;
              void *h = nullptr;
              // Only the newest entry's number is needed, to tell the commands of the next call
              // from those sent when the session was opened.
              const unsigned long long from = LastSeq(Ctl("psp km trace 1"));
              if (SDF_GenerateKeyWithEPK_ECC(s, 128, kSm2, &ep, &c.c, &h) != SDR_OK) return "refused";
              // The trace is read before the key is destroyed, because the destruction would add a
              // command of its own.
              const std::string subs = SubsAfter(Ctl("psp km trace 64"), from);
              SDF_DestroyKey(s, h);
              // Transport key, wrapped key, both loads in one batch, the
              // transport key's destruction, the export.
              return subs == "0x1102 0x1102 0x1104 0x1106 0x1108 " ? "" : "trace: " + subs;
            }),
            "");
}

TEST_F(SdfEnvelope, FailureAtEachCommandLeavesNothing) {
  struct Case {
    // |call| selects the branch in the loop, and |inject| is the rest of a "psp km" control line.
    // Each case expects no slots from the ones before it, so a case that leaves a key behind can
    // only stand at the end.
    const char *call, *inject;
  } cases[] = {
      {"epk-ecc", "status 0x1102 1 5"},   {"epk-ecc", "status 0x1102 2 5"},  {"epk-ecc", "rstatus 0x1104 1 0 37"},
      {"epk-ecc", "rstatus 0x1104 1 1 37"}, {"epk-ecc", "status 0x1108 1 5"},
      {"epk-ecc", "overlong 0x1108 on"},  {"ipk-rsa", "status 0x1111 1 5"},  {"ipk-rsa", "status 0x1102 1 5"},
      {"ipk-rsa", "status 0x1109 1 5"},   {"ipk-rsa", "overlong 0x1109 on"}, {"ipk-rsa", "status 0x1104 1 5"},
      {"isk-ecc", "status 0x1104 1 37"},  {"xchg-ecc", "status 0x1108 1 5"}, {"xchg-ecc", "overlong 0x1108 on"},
      {"xchg-rsa", "status 0x1109 1 5"},
      // Last: the transport key the firmware does not destroy stays.
      {"epk-ecc", "status 0x1106 1 5"},
  };
  EXPECT_EQ(WithSession([&](void *s) -> std::string {
              std::string e = Setup(s);
              if (!e.empty()) return e;
              ECCrefPublicKey ep = Sm2Record(kCallerD);
              Cipher good;
              uint8_t rsa_env[256];
              uint32_t rsa_len = 0;
              void *g = nullptr, *g2 = nullptr;
              // The envelopes that the import and exchange cases open are made before any failure
              // is injected, so those cases fail only at the command they name.
              if (SDF_GenerateKeyWithIPK_ECC(s, kIdx, 128, &good.c, &g) != SDR_OK) return "ipk ecc";
              if (SDF_GenerateKeyWithIPK_RSA(s, kIdx, 128, rsa_env, &rsa_len, &g2) != SDR_OK) return "ipk rsa";
              // Both handles go before the loop, so that each case can demand 0 handles and count
              // slots from 0.
              SDF_DestroyKey(s, g);
              SDF_DestroyKey(s, g2);
              for (const Case &c : cases) {
                const std::string at = std::string(c.call) + " " + c.inject + ": ";
                Ctl(std::string("psp km ") + c.inject);
                Cipher out;
                // The presets 0xEE and length 7 are values the checks below look for, so an output
                // written before the failure shows up.
                std::memset(&out, 0xEE, sizeof out);
                uint8_t buf[256];
                std::memset(buf, 0xEE, sizeof buf);
                uint32_t len = 7;
                // An invalid but non-null handle: finding null afterwards proves that the call
                // itself cleared it.
                void *h = reinterpret_cast<void *>(1);
                int rc = 0;
                const std::string call = c.call;
                if (call == "epk-ecc") rc = SDF_GenerateKeyWithEPK_ECC(s, 128, kSm2, &ep, &out.c, &h);
                if (call == "ipk-rsa") rc = SDF_GenerateKeyWithIPK_RSA(s, kIdx, 128, buf, &len, &h);
                if (call == "isk-ecc") rc = SDF_ImportKeyWithISK_ECC(s, kIdx, &good.c, &h);
                if (call == "xchg-ecc") rc = SDF_ExchangeDigitEnvelopeBaseOnECC(s, kIdx, kSm2, &ep, &good.c, &out.c);
                if (call == "xchg-rsa")
                  rc = SDF_ExchangeDigitEnvelopeBaseOnRSA(s, kIdx, &rsa2048_->pub, rsa_env, rsa_len, buf, &len);
                if (std::strstr(c.inject, "overlong") != nullptr) {
                  // "overlong " is nine characters, so the six from position 9 are the command:
                  // "overlong 0x1108 on" is undone by "overlong 0x1108 off". It has to be switched
                  // off here, or it would spoil the later cases that use the same command.
                  Ctl(std::string("psp km overlong ") + std::string(c.inject).substr(9, 6) + " off");
                  // A reply of another size has its own error code; for the other injections any
                  // failure will do.
                  if (rc != SDR_EXT_SIZE) e += at + "rc " + std::to_string(rc) + "\n";
                }
                if (rc == SDR_OK) e += at + "passed\n";
                // The exchanges take no handle argument, so |h| still holds the preset 1 after
                // them and is not judged.
                if (call.rfind("xchg", 0) != 0 && h != nullptr) e += at + "handle out\n";
                if (Handles(s) != 0) e += at + "a handle\n";
                const std::string dump = Dump();
                // When the destruction of the transport key fails, exactly one slot of type 0x82
                // has to remain. The new key and its twin must be gone even then.
                const bool transport_stays = std::strstr(c.inject, "0x1106") != nullptr;
                if (SessionSlots(dump) != (transport_stays ? 1u : 0u) || (transport_stays && Count(dump, " key=0x82") != 1))
                  e += at + "slots left\n";
                // These are samples from the outputs: both ends of the RSA buffer, the length, and
                // L and a coordinate byte of the SM2 record. Four bytes of 0xEE read as L give
                // 0xEEEEEEEE. All are checked for every call, including the outputs it was not
                // given.
                if (len != 7 || buf[0] != 0xEE || buf[255] != 0xEE || out.c.L != 0xEEEEEEEEu || out.c.x[40] != 0xEE)
                  e += at + "output written\n";
              }
              return e;
            }),
            "");
}

}  // namespace
