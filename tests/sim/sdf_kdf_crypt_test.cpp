// SDF KDF-and-crypt and KDF-and-HMAC: the firmware derives a key from a
// key it holds and the caller's data (its mode-0 derivation, which
// OpenSSL's KBKDF with HMAC-SM3 reproduces) and encrypts, decrypts or
// computes an HMAC (SM3, SHA-256) with it: equal to OpenSSL under the
// derived key for SM4 and AES-128/192/256 in five modes, both ways; the
// digest words and key bits of the records on their way to the batch;
// the edge cases as tables; a failing firmware status leaves output and
// length unwritten. Oracles: OpenSSL 3 and the simulated firmware.
#include <gtest/gtest.h>

#include <mutex>

#include "qlx_zor_hmac.h"
#include "qlx_zor_sym.h"
#include "tests/sim/sdf_keyed_crypt_support.h"

// The records on their way to the batches (this program links with the
// batch calls wrapped).
namespace {
std::mutex g_sent_mu;
std::vector<zor_sym_crypt_with_kdf_req> g_crypt;
std::vector<zor_hmac_kdf_req> g_hmac;
}  // namespace

extern "C" int __real_zor_sym_crypt_with_kdf_batch(zor_sym_crypt_with_kdf_req *reqs, uint32_t num);
extern "C" int __wrap_zor_sym_crypt_with_kdf_batch(zor_sym_crypt_with_kdf_req *reqs, uint32_t num) {
  {
    std::lock_guard<std::mutex> g(g_sent_mu);
    g_crypt.insert(g_crypt.end(), reqs, reqs + num);
  }
  return __real_zor_sym_crypt_with_kdf_batch(reqs, num);
}
extern "C" int __real_zor_hmac_with_kdf_batch(zor_hmac_kdf_req *reqs, uint32_t num);
extern "C" int __wrap_zor_hmac_with_kdf_batch(zor_hmac_kdf_req *reqs, uint32_t num) {
  {
    std::lock_guard<std::mutex> g(g_sent_mu);
    g_hmac.insert(g_hmac.end(), reqs, reqs + num);
  }
  return __real_zor_hmac_with_kdf_batch(reqs, num);
}

namespace {

using namespace qlx::test::sdf;
using namespace qlx::test::sdf::keyed;

const Bytes kData = {'k', 'd', 'f', '-', 'd', 'a', 't', 'a', 0x01, 0x02, 0x03};

template <class T>
uint32_t Word(const T &rec, size_t at) {
  uint32_t w;
  std::memcpy(&w, reinterpret_cast<const uint8_t *>(&rec) + at, 4);
  return w;
}

size_t CryptSent() {
  std::lock_guard<std::mutex> g(g_sent_mu);
  return g_crypt.size();
}
zor_sym_crypt_with_kdf_req LastCrypt() {
  std::lock_guard<std::mutex> g(g_sent_mu);
  return g_crypt.empty() ? zor_sym_crypt_with_kdf_req{} : g_crypt.back();
}
zor_hmac_kdf_req LastHmac() {
  std::lock_guard<std::mutex> g(g_sent_mu);
  return g_hmac.empty() ? zor_hmac_kdf_req{} : g_hmac.back();
}

// The KDF key: the derivation KEK (no grant: the default code) or the SM2
// encryption key of index 5 (granted).
struct KdfKey {
  const char *name;
  uint32_t type, index;
  Bytes material;
};
std::vector<KdfKey> KdfKeys() { return {{"KEK", 0x02, kKdfKek, kKdfValue}, {"ISK", 0x0B, kIsk, FromHex(kEncD)}}; }

int Crypt(void *s, const KdfKey &k, uint32_t bits, uint32_t alg, const Bytes &kdf, uint8_t *iv, const Bytes &in,
          uint8_t *out, uint32_t *n, bool enc) {
  auto *d = const_cast<uint8_t *>(kdf.data());
  auto *data = const_cast<uint8_t *>(in.data());
  const auto kl = static_cast<uint32_t>(kdf.size()), len = static_cast<uint32_t>(in.size());
  return enc ? VQSDF_KDFAndEncrypt(s, bits, alg, k.type, k.index, d, kl, iv, data, len, out, n)
             : VQSDF_KDFAndDecrypt(s, bits, alg, k.type, k.index, d, kl, iv, data, len, out, n);
}

// Both KDF keys x SM4, AES-128/192/256 x five modes x both directions
// against OpenSSL under the key KBKDF derives; the record sends the
// family, the bits and the KDF word.
TEST(SdfKdfCrypt, EqualsOpensslUnderTheDerivedKey) {
  KeyedMachine m;
  EXPECT_EQ(m.WithSession([&](void *s) -> std::string {
              if (!GrantIsk(s)) return "grant";
              std::string e;
              for (const KdfKey &kk : KdfKeys())
                for (const KeyKind &k : kKinds) {
                  const Bytes key = Kbkdf(kk.material, kData, k.len);
                  for (uint32_t mode : kModes)
                    for (bool enc : {true, false}) {
                      const Bytes iv0 = Pattern(16, mode), pt = Pattern(64, mode + 3);
                      Bytes next;
                      const Bytes ct = sym::Ossl(k.family, key, mode, iv0, pt, true, &next);
                      Bytes iv = iv0, out(64, 0);
                      uint32_t n = 0;
                      const int rc = Crypt(s, kk, 8 * k.len, k.family | mode, kData, mode == 1 ? nullptr : iv.data(),
                                           enc ? pt : ct, out.data(), &n, enc);
                      const zor_sym_crypt_with_kdf_req r = LastCrypt();
                      if (rc != SDR_OK || n != 64 || out != (enc ? ct : pt) || (mode != 1 && iv != next) ||
                          r.alg_id != k.family || r.key_bits != 8 * k.len || r.kdf_alg != 0x20211 ||
                          r.kdf_key_id != ZOR_KEY_ID(kk.type, kk.index) || r.flags != (enc ? 0u : 1u))
                        e += std::string(kk.name) + " " + k.name + " mode " + std::to_string(mode) +
                             (enc ? " enc" : " dec") + ": rc " + std::to_string(rc) + "\n";
                    }
                }
              return e;
            }),
            "");
}

// HMAC-SM3 and HMAC-SHA-256 under derived keys of every allowed length
// against OpenSSL; the digest words at offsets 8 and 76 (the HMAC's) and
// 20 (SM3, the derivation's) of the record.
TEST(SdfKdfCrypt, HmacEqualsOpenssl) {
  KeyedMachine m;
  EXPECT_EQ(m.WithSession([&](void *s) -> std::string {
              std::string e;
              const KdfKey kk = KdfKeys()[0];
              const Bytes msg = Pattern(100, 9);
              struct Row {
                uint32_t alg, bits;
              };
              const Row rows[] = {{SGD_SM4, 128}, {SGD_AES, 128}, {SGD_AES, 192}, {SGD_AES, 256}};
              for (uint32_t halg : {8u, 16u})
                for (const Row &r : rows) {
                  Bytes mac(32, 0);
                  uint32_t n = 0;
                  const int rc = VQSDF_KDFAndHMAC(s, r.bits, r.alg, kk.type, kk.index, const_cast<uint8_t *>(kData.data()),
                                                  static_cast<uint32_t>(kData.size()), halg,
                                                  const_cast<uint8_t *>(msg.data()), 100, mac.data(), &n);
                  const Bytes want = OsslHmac(halg == 16, Kbkdf(kk.material, kData, r.bits / 8), msg);
                  const zor_hmac_kdf_req q = LastHmac();
                  const uint32_t digest = halg == 16 ? 0x00010014u : 0x00020211u;
                  if (rc != SDR_OK || n != 32 || mac != want || Word(q, 8) != digest || Word(q, 76) != digest ||
                      Word(q, 20) != 0x00020211u || Word(q, 12) != r.bits || Word(q, 16) != 0 || Word(q, 100) != 32)
                    e += "halg " + std::to_string(halg) + " bits " + std::to_string(r.bits) + ": rc " +
                         std::to_string(rc) + "\n";
                }
              return e;
            }),
            "");
}

// The edge cases: key bits, the HMAC's ids, grants and statistics, the
// argument checks in their order (nothing sent, output untouched).
TEST(SdfKdfCrypt, EdgeTable) {
  KeyedMachine m(true);
  EXPECT_EQ(m.WithSession([&](void *s) -> std::string {
              std::string e;
              const KdfKey kk = KdfKeys()[0], none{"none", 0x0B, 7, {}};
              const Bytes pt = Pattern(48, 1), msg = Pattern(20, 2);
              Bytes iv(16, 3), out(64, 0x5A), mac(32, 0x5A);
              uint32_t n = 0x77, mn = 0x77;
              auto crypt = [&](uint32_t bits, uint32_t alg, const Bytes &in, const KdfKey &k) {
                return Crypt(s, k, bits, alg, kData, iv.data(), in, out.data(), &n, true);
              };
              auto hmac = [&](uint32_t bits, uint32_t alg, uint32_t halg, const KdfKey &k) {
                return VQSDF_KDFAndHMAC(s, bits, alg, k.type, k.index, const_cast<uint8_t *>(kData.data()),
                                        static_cast<uint32_t>(kData.size()), halg, const_cast<uint8_t *>(msg.data()),
                                        20, mac.data(), &mn);
              };
              // 129 bits pass the library's check (129 / 8 = 16) and go out
              // as given; the firmware judges them.
              (void)crypt(129, SGD_SM4_CBC, pt, kk);
              if (LastCrypt().key_bits != 129) e += "129 bits not sent as given\n";
              const Bytes key192 = Kbkdf(kk.material, kData, 24);
              Bytes iv192(16, 3), ctr(48);
              uint32_t cn = 0;
              if (Crypt(s, kk, 192, SGD_AES | 0x20, kData, iv192.data(), pt, ctr.data(), &cn, true) != SDR_OK ||
                  ctr != sym::Ossl(SGD_AES, key192, 0x20, Bytes(16, 3), pt, true))
                e += "AES-CTR with 192 bits\n";
              const uint64_t c0 = Sm4Counter(1, 0);
              const size_t sent0 = CryptSent();
              out.assign(64, 0x5A);
              n = 0x77;
              std::vector<RcCase> c = {
                  {"SM4 192 bits", crypt(192, SGD_SM4_CBC, pt, kk), SDR_INARGERR},
                  {"AES 160 bits", crypt(160, SGD_AES | 0x20, pt, kk), SDR_INARGERR},
                  {"no grant", crypt(128, SGD_SM4_CBC, pt, none), SDR_PARDENY},
                  {"CBC of 17", crypt(128, SGD_SM4_CBC, Pattern(17, 1), kk), SDR_INARGERR},
                  {"MAC mode", crypt(128, SGD_SM4 | 0x10, pt, kk), SDR_ALGMODNOTSUPPORT},
                  {"other family", crypt(128, 0x02000401, pt, kk), SDR_ALGMODNOTSUPPORT},
                  {"CBC without IV", Crypt(s, kk, 128, SGD_SM4_CBC, kData, nullptr, pt, out.data(), &n, true),
                   SDR_INARGERR},
                  {"no KDF data", Crypt(s, kk, 128, SGD_SM4_CBC, Bytes(), iv.data(), pt, out.data(), &n, true),
                   SDR_INARGERR},
                  {"no data", Crypt(s, kk, 128, SGD_SM4_CBC, kData, iv.data(), Bytes(), out.data(), &n, true),
                   SDR_INARGERR},
                  {"no output", Crypt(s, kk, 128, SGD_SM4_CBC, kData, iv.data(), pt, nullptr, &n, true),
                   SDR_OUTARGERR},
                  {"no length word", Crypt(s, kk, 128, SGD_SM4_CBC, kData, iv.data(), pt, out.data(), nullptr, true),
                   SDR_OUTARGERR},
                  {"no session", Crypt(nullptr, kk, 128, SGD_SM4_CBC, kData, iv.data(), pt, out.data(), &n, true),
                   SDR_INARGERR},
                  {"HMAC uiHalg 1", hmac(128, SGD_SM4, 1, kk), SDR_INARGERR},
                  {"HMAC uiAlgID 0x402", hmac(128, SGD_SM4_CBC, 8, kk), SDR_ALGMODNOTSUPPORT},
                  {"HMAC SM4 192 bits", hmac(192, SGD_SM4, 8, kk), SDR_INARGERR},
                  {"HMAC AES 160 bits", hmac(160, SGD_AES, 16, kk), SDR_INARGERR},
                  {"HMAC no grant", hmac(128, SGD_SM4, 8, none), SDR_PARDENY},
                  {"HMAC no length word",
                   VQSDF_KDFAndHMAC(s, 128, SGD_SM4, kk.type, kk.index, const_cast<uint8_t *>(kData.data()), 11, 8,
                                    const_cast<uint8_t *>(msg.data()), 20, mac.data(), nullptr),
                   SDR_OUTARGERR},
                  {"HMAC no data", VQSDF_KDFAndHMAC(s, 128, SGD_SM4, kk.type, kk.index,
                                                    const_cast<uint8_t *>(kData.data()), 11, 8, nullptr, 20,
                                                    mac.data(), &mn),
                   SDR_INARGERR},
              };
              e += CheckCases(c);
              if (out != Bytes(64, 0x5A) || n != 0x77 || mac != Bytes(32, 0x5A) || mn != 0x77)
                e += "a refusal wrote an output\n";
              if (CryptSent() != sent0) e += "a refused request was sent\n";
              // Every SM4 CBC encryption counts its bytes, refused or not:
              // 192 bits, no grant, 17 bytes, no IV, no KDF data, no data
              // (0), no output, no length word, no session.
              if (Sm4Counter(1, 0) - c0 != 48u * 7 + 17)
                e += "SM4 CBC bytes counted: " + std::to_string(Sm4Counter(1, 0) - c0) + "\n";
              return e;
            }),
            "");
}

// A request the firmware fails (the per-request status) returns its code
// and writes neither output nor length: alone (AES; the HMAC) and through
// sub-ring 4 (SM4, the ring batching).
TEST(SdfKdfCrypt, FailingStatusWritesNothing) {
  KeyedMachine m;
  EXPECT_EQ(m.WithSession([&](void *s) -> std::string {
              std::string e;
              const KdfKey kk = KdfKeys()[0];
              const Bytes pt = Pattern(32, 3);
              for (int ring : {0, 1}) {
                sym::FixLevel(SDF_RING_SYM_KDF, ring ? 16 : 1);
                for (uint32_t family : {SGD_SM4, SGD_AES}) {
                  m.Ctl("psp km rstatus 0x1116 1 0 33");
                  Bytes iv(16, 4), out(32, 0x5A);
                  uint32_t n = 0x77;
                  const int rc = Crypt(s, kk, 128, family | 0x02, kData, iv.data(), pt, out.data(), &n, true);
                  if (rc == SDR_OK || out != Bytes(32, 0x5A) || n != 0x77)
                    e += std::string(ring ? "ring " : "direct ") + (family == SGD_SM4 ? "SM4" : "AES") + ": rc " +
                         std::to_string(rc) + "\n";
                }
              }
              m.Ctl("psp km status 0x1117 1 33");  // the whole command fails (no per-request knob here)
              Bytes mac(32, 0x5A);
              uint32_t mn = 0x77;
              const int rc = VQSDF_KDFAndHMAC(s, 128, SGD_SM4, kk.type, kk.index, const_cast<uint8_t *>(kData.data()),
                                              11, 8, const_cast<uint8_t *>(pt.data()), 32, mac.data(), &mn);
              if (rc == SDR_OK || mac != Bytes(32, 0x5A) || mn != 0x77) e += "HMAC: rc " + std::to_string(rc) + "\n";
              return e;
            }),
            "");
}

}  // namespace
