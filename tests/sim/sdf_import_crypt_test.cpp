// SDF import-and-crypt: a session key wrapped by the device KEK (SM4-ECB
// as the firmware's symmetric wrap does it) or to the device's SM2
// encryption key (OpenSSL's SM2 encryption, DER turned into C1 C3 C2),
// unwrapped and used by the firmware in one request, equals OpenSSL's
// cipher under the plain key for SM4 and AES-128/192/256 in five modes,
// both ways; the edge cases as tables (the records and wrapped keys sent
// are traced on their way to the batch); keys longer than the blob
// refused before it is written; a failing firmware status leaves output
// and length unwritten. Oracles: OpenSSL 3 and the simulated firmware.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <mutex>

#include "qlx_zor_sym.h"
#include "sdf/import_crypt/import_crypt_internal.h"
#include "tests/sim/sdf_keyed_crypt_support.h"

// The records on their way to the batch (this program links with the
// batch call wrapped).
namespace {
struct Sent {
  zor_sym_crypt_with_enckey_req rec;
  zor_key_cipher blob;
};
std::mutex g_sent_mu;
std::vector<Sent> g_sent;
}  // namespace

extern "C" int __real_zor_sym_crypt_with_enckey_batch(zor_sym_crypt_with_enckey_req *reqs, uint32_t num);
extern "C" int __wrap_zor_sym_crypt_with_enckey_batch(zor_sym_crypt_with_enckey_req *reqs, uint32_t num) {
  {
    std::lock_guard<std::mutex> g(g_sent_mu);
    for (uint32_t i = 0; i < num; ++i) {
      Sent s{};
      s.rec = reqs[i];
      if (reqs[i].enc_key != nullptr) s.blob = *reqs[i].enc_key;
      g_sent.push_back(s);
    }
  }
  return __real_zor_sym_crypt_with_enckey_batch(reqs, num);
}

namespace {

using namespace qlx::test::sdf;
using namespace qlx::test::sdf::keyed;

size_t SentCount() {
  std::lock_guard<std::mutex> g(g_sent_mu);
  return g_sent.size();
}
Sent LastSent() {
  std::lock_guard<std::mutex> g(g_sent_mu);
  return g_sent.empty() ? Sent{} : g_sent.back();
}

// One wrapped key: by the KEK (bytes) or to the SM2 key (an ECCCipher).
struct Wrapped {
  bool isk;
  Bytes bytes;
};
Wrapped Wrap(bool isk, const Bytes &value) { return {isk, isk ? IskWrap(value) : KekWrap(value)}; }

int Call(void *s, const Wrapped &w, uint32_t alg, uint8_t *iv, const Bytes &in, uint8_t *out, uint32_t *n, bool enc,
         uint32_t wrap_alg = SGD_SM4, uint32_t index = kKek) {
  auto *data = const_cast<uint8_t *>(in.data());
  const uint32_t len = static_cast<uint32_t>(in.size());
  auto *key = const_cast<uint8_t *>(w.bytes.data());
  if (w.isk) {
    auto *c = reinterpret_cast<ECCCipher *>(key);
    return enc ? VQSDF_ImportKeyWithISKAndEncrypt_ECC(s, index == kKek ? kIsk : index, c, alg, iv, data, len, out, n)
               : VQSDF_ImportKeyWithISKAndDecrypt_ECC(s, index == kKek ? kIsk : index, c, alg, iv, data, len, out, n);
  }
  const uint32_t klen = static_cast<uint32_t>(w.bytes.size());
  return enc ? VQSDF_ImportKeyWithKEKAndEncrypt(s, wrap_alg, index, key, klen, alg, iv, data, len, out, n)
             : VQSDF_ImportKeyWithKEKAndDecrypt(s, wrap_alg, index, key, klen, alg, iv, data, len, out, n);
}

// Both wrappings x SM4, AES-128/192/256 x five modes x both directions
// against OpenSSL under the plain key; the next chaining value too.
TEST(SdfImportCrypt, EqualsOpensslUnderThePlainKey) {
  KeyedMachine m;
  EXPECT_EQ(m.WithSession([&](void *s) -> std::string {
              if (!GrantIsk(s)) return "grant";
              std::string e;
              for (bool isk : {false, true})
                for (const KeyKind &k : kKinds) {
                  const Bytes key = Pattern(k.len, k.len + (isk ? 100u : 0u));
                  const Wrapped w = Wrap(isk, key);
                  for (uint32_t mode : kModes)
                    for (bool enc : {true, false}) {
                      const Bytes iv0 = Pattern(16, mode), pt = Pattern(64, mode + 7);
                      Bytes next;
                      const Bytes ct = sym::Ossl(k.family, key, mode, iv0, pt, true, &next);
                      Bytes iv = iv0, out(64, 0);
                      uint32_t n = 0;
                      const int rc = Call(s, w, k.family | mode, mode == 1 ? nullptr : iv.data(), enc ? pt : ct,
                                          out.data(), &n, enc);
                      if (rc != SDR_OK || n != 64 || out != (enc ? ct : pt) || (mode != 1 && iv != next))
                        e += std::string(isk ? "ISK " : "KEK ") + k.name + " mode " + std::to_string(mode) +
                             (enc ? " enc" : " dec") + ": rc " + std::to_string(rc) + "\n";
                    }
                }
              return e;
            }),
            "");
}

// The edge cases: wrapped lengths and kinds, the wrapping ids, grants and
// statistics, IV-less ECB, a short CTR request, the argument checks in
// their order (nothing sent, output untouched), keys beyond the blob.
TEST(SdfImportCrypt, EdgeTable) {
  KeyedMachine m(true);
  EXPECT_EQ(m.WithSession([&](void *s) -> std::string {
              if (!GrantIsk(s)) return "grant";
              std::string e;
              const Bytes k16 = Pattern(16, 1), k24 = Pattern(24, 2), pt = Pattern(48, 3);
              const Wrapped sm4 = Wrap(false, k16), aes192 = Wrap(false, k24), aes20 = Wrap(false, Pattern(20, 4)),
                            isk16 = Wrap(true, k16);
              Bytes iv(16, 9), out(64, 0x5A);
              uint32_t n = 0x77;
              auto call = [&](const Wrapped &w, uint32_t alg, const Bytes &in, uint32_t wrap = SGD_SM4,
                              uint32_t index = kKek) {
                return Call(s, w, alg, iv.data(), in, out.data(), &n, true, wrap, index);
              };
              // Kinds and wrapped forms, read on the way to the batch.
              if (call(aes192, SGD_AES | 0x02, pt) != SDR_OK || LastSent().blob.key_code != 5 ||
                  LastSent().blob.length != 24)
                e += "AES-192 not sent as kind 5\n";
              if (call(isk16, SGD_SM4_CBC, pt) != SDR_OK || LastSent().blob.length != 113 ||
                  LastSent().blob.cipher[0] != 0x04 || LastSent().blob.key_code != 2 ||
                  LastSent().rec.key_id != ZOR_KEY_ID(0x0B, kIsk))
                e += "SM2-wrapped SM4 key not a 113-byte blob starting with 0x04\n";
              const Sent isk = LastSent();
              const auto *cc = reinterpret_cast<const ECCCipher *>(isk16.bytes.data());
              if (std::memcmp(isk.blob.cipher + 1, cc->x + 32, 32) != 0 ||
                  std::memcmp(isk.blob.cipher + 65, cc->M, 32) != 0 || std::memcmp(isk.blob.cipher + 97, cc->C, 16) != 0)
                e += "C1 C3 C2 order\n";
              // The CTR output of 5 bytes equals OpenSSL's.
              const Bytes five = Pattern(5, 5);
              Bytes iv5(16, 3), out5(5);
              uint32_t n5 = 0;
              if (Call(s, sm4, SGD_SM4_CTR, iv5.data(), five, out5.data(), &n5, true) != SDR_OK || n5 != 5 ||
                  out5 != sym::Ossl(SGD_SM4, k16, 0x20, Bytes(16, 3), five, true))
                e += "CTR of 5 bytes\n";
              const uint64_t c0 = Sm4Counter(1, 0);
              const size_t sent0 = SentCount();
              Bytes long_key(3073, 1);
              const Wrapped over_kek{false, long_key};
              Bytes over_c(168 + 3008, 0);
              reinterpret_cast<ECCCipher *>(over_c.data())->L = 3008;
              const Wrapped over_isk{true, over_c};
              std::vector<RcCase> c = {
                  {"AES 20 bytes", call(aes20, SGD_AES | 0x02, pt), SDR_ALGNOTSUPPORT},
                  {"wrapping 0x401", call(sm4, SGD_SM4_CBC, pt, SGD_SM4_ECB), SDR_OK},
                  {"wrapping 0x402", call(sm4, SGD_SM4_CBC, pt, SGD_SM4_CBC), SDR_ALGMODNOTSUPPORT},
                  {"no grant", call(isk16, SGD_SM4_CBC, pt, SGD_SM4, 7), SDR_PARDENY},
                  {"ECB without IV", Call(s, sm4, SGD_SM4_ECB, nullptr, pt, out.data(), &n, true), SDR_OK},
                  {"CBC without IV", Call(s, sm4, SGD_SM4_CBC, nullptr, pt, out.data(), &n, true), SDR_INARGERR},
                  {"CBC of 17", call(sm4, SGD_SM4_CBC, Pattern(17, 1)), SDR_INARGERR},
                  {"MAC mode", call(sm4, SGD_SM4 | 0x10, pt), SDR_ALGMODNOTSUPPORT},
                  {"GCM family", call(sm4, 0x02000401, pt), SDR_ALGNOTSUPPORT},
                  {"KEK key of 3073", call(over_kek, SGD_SM4_CBC, pt), SDR_INARGERR},
                  {"SM2 C of 3008", call(over_isk, SGD_SM4_CBC, pt), SDR_INARGERR},
                  {"no key", VQSDF_ImportKeyWithKEKAndEncrypt(s, SGD_SM4, kKek, nullptr, 16, SGD_SM4_ECB, nullptr,
                                                              const_cast<uint8_t *>(pt.data()), 48, out.data(), &n),
                   SDR_INARGERR},
                  {"no length word", Call(s, sm4, SGD_SM4_ECB, nullptr, pt, out.data(), nullptr, true), SDR_OUTARGERR},
                  {"no output", Call(s, sm4, SGD_SM4_ECB, nullptr, pt, nullptr, &n, true), SDR_OUTARGERR},
                  {"no data", Call(s, sm4, SGD_SM4_ECB, nullptr, Bytes(), out.data(), &n, true), SDR_INARGERR},
                  {"no session", Call(nullptr, sm4, SGD_SM4_ECB, nullptr, pt, out.data(), &n, true), SDR_INARGERR},
                  {"stale session", Call(out.data(), sm4, SGD_SM4_ECB, nullptr, pt, out.data(), &n, true),
                   SDR_INARGERR},
              };
              // What the refusals above left: nothing sent, output untouched.
              out.assign(64, 0x5A);
              n = 0x77;
              std::vector<RcCase> quiet = {
                  {"quiet: no grant", call(isk16, SGD_SM4_CBC, pt, SGD_SM4, 7), SDR_PARDENY},
                  {"quiet: KEK key of 3073", call(over_kek, SGD_SM4_CBC, pt), SDR_INARGERR},
                  {"quiet: SM2 C of 3008", call(over_isk, SGD_SM4_CBC, pt), SDR_INARGERR},
                  {"quiet: wrapping 0x402", call(sm4, SGD_SM4_CBC, pt, SGD_SM4_CBC), SDR_ALGMODNOTSUPPORT},
              };
              e += CheckCases(c) + CheckCases(quiet);
              if (out != Bytes(64, 0x5A) || n != 0x77) e += "a refusal wrote the output\n";
              if (SentCount() != sent0 + 2) e += "sent " + std::to_string(SentCount() - sent0) + ", want 2 (0x401, ECB)\n";
              // Two refusals without a grant and five other CBC calls of 48
              // bytes (the successes and the refusals after the wrapping
              // checks) counted: every SM4 CBC encryption counts its bytes.
              if (Sm4Counter(1, 0) - c0 != 48u * 10 + 17)
                e += "SM4 CBC bytes counted: " + std::to_string(Sm4Counter(1, 0) - c0) + "\n";
              return e;
            }),
            "");
}

// 2G on the SM2 curve, x || y (OpenSSL).
Bytes TwoG() {
  EC_GROUP *g = EC_GROUP_new_by_curve_name(NID_sm2);
  EC_POINT *p = EC_POINT_new(g);
  BIGNUM *k = BN_new();
  BN_set_word(k, 2);
  Bytes out(65);
  EC_POINT_mul(g, p, k, nullptr, nullptr, nullptr);
  EC_POINT_point2oct(g, p, POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(), nullptr);
  BN_free(k);
  EC_POINT_free(p);
  EC_GROUP_free(g);
  return Bytes(out.begin() + 1, out.end());
}

// The blob itself: a key beyond what it holds, or an SM2 ciphertext whose
// C1 is not a point of the curve, is refused with the blob untouched; the
// largest keys fill it up to its zero tail.
TEST(SdfImportCryptBlob, BoundsAndLayout) {
  zor_enc_key_blob b;
  Bytes key(3073, 0xAB), cipher(168 + 3008, 0);
  auto *c = reinterpret_cast<ECCCipher *>(cipher.data());
  const Bytes point = TwoG();
  struct Row {
    const char *name;
    int sm2;
    uint32_t len, l;
    int want;
    bool on_curve = true;
  };
  const Row rows[] = {{"KEK 3073", 0, 3073, 0, SDR_INARGERR}, {"KEK 3072", 0, 3072, 0, 0},
                      {"SM2 C 3008", 1, 0, 3008, SDR_INARGERR}, {"SM2 C 3007", 1, 0, 3007, 0},
                      {"SM2 C1 zero", 1, 0, 16, SDR_INARGERR, false}, {"KEK 0", 0, 0, 0, 0}};
  for (const Row &r : rows) {
    std::memset(&b, 0xEE, sizeof b);
    std::memset(c->x, 0, sizeof c->x);
    std::memset(c->y, 0, sizeof c->y);
    if (r.on_curve) {
      std::memcpy(c->x + 32, point.data(), 32);
      std::memcpy(c->y + 32, point.data() + 32, 32);
    }
    c->L = r.l;
    std::memset(c->C, 0xCD, 3008);
    const int rc = sdf_enc_key_blob_fill(&b, 2, r.sm2, r.sm2 ? cipher.data() : key.data(), r.len);
    EXPECT_EQ(rc, r.want) << r.name;
    const auto *raw = reinterpret_cast<const uint8_t *>(&b);
    if (r.want != 0) {
      EXPECT_EQ(std::count(raw, raw + sizeof b, 0xEE), static_cast<long>(sizeof b)) << r.name << ": blob written";
      continue;
    }
    const uint32_t len = r.sm2 ? r.l + 97 : r.len;
    EXPECT_EQ(b.key_code, 2u) << r.name;
    EXPECT_EQ(b.length, len) << r.name;
    EXPECT_EQ(std::count(raw + 8 + len, raw + sizeof b, 0), static_cast<long>(sizeof b - 8 - len)) << r.name;
  }
}

// A request the firmware fails (the per-request status) returns its code
// and writes neither output nor length: alone (AES) and through sub-ring 3
// (SM4, the ring batching).
TEST(SdfImportCrypt, FailingStatusWritesNothing) {
  KeyedMachine m;
  EXPECT_EQ(m.WithSession([&](void *s) -> std::string {
              std::string e;
              const Wrapped sm4 = Wrap(false, Pattern(16, 1)), aes = Wrap(false, Pattern(32, 2));
              const Bytes pt = Pattern(32, 3);
              for (int ring : {0, 1}) {
                sym::FixLevel(SDF_RING_SYM_ENCKEY, ring ? 16 : 1);
                for (const Wrapped *w : {&sm4, &aes}) {
                  m.Ctl("psp km rstatus 0x1115 1 0 33");
                  Bytes iv(16, 4), out(32, 0x5A);
                  uint32_t n = 0x77;
                  const uint32_t alg = (w == &sm4 ? SGD_SM4 : SGD_AES) | 0x02;
                  const int rc = Call(s, *w, alg, iv.data(), pt, out.data(), &n, true);
                  if (rc == SDR_OK || out != Bytes(32, 0x5A) || n != 0x77)
                    e += std::string(ring ? "ring " : "direct ") + (w == &sm4 ? "SM4" : "AES") + ": rc " +
                         std::to_string(rc) + "\n";
                }
              }
              return e;
            }),
            "");
}

}  // namespace
