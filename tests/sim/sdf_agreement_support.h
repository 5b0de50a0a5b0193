// sdf_agreement_support.h - what the SM2 key-agreement tests share: the
// key exchange of GM/T 0003.3 computed here with OpenSSL's EC arithmetic
// and SM3 (the test's own party), and a machine whose indexes 5 and 6
// hold SM2 encryption keys under "password-5" and "password-6".
#ifndef QLX_TESTS_SIM_SDF_AGREEMENT_SUPPORT_H
#define QLX_TESTS_SIM_SDF_AGREEMENT_SUPPORT_H

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "qlx_sdf.h"
#include "tests/sim/sdf_sm2_support.h"

namespace qlx::test::sdf {

constexpr char kEnc6[] = "5f0b1c8e2d47a6930184c5e7f2a9d3b6c1e08f7a2b4d6c9e0f13a5b7c9d2e4f6";

inline Bytes XyOf(const ECCrefPublicKey &k) {
  Bytes xy(k.x + 32, k.x + 64);
  xy.insert(xy.end(), k.y + 32, k.y + 64);
  return xy;
}

inline Bytes Sm3Of(const std::vector<Bytes> &parts) {
  EVP_MD_CTX *c = EVP_MD_CTX_new();
  EVP_DigestInit_ex(c, EVP_sm3(), nullptr);
  for (const Bytes &p : parts) EVP_DigestUpdate(c, p.data(), p.size());
  Bytes md(32);
  unsigned n = 0;
  EVP_DigestFinal_ex(c, md.data(), &n);
  EVP_MD_CTX_free(c);
  return md;
}

// One party of the exchange: its long-term scalar d and temporary scalar
// r (random), and their points.
struct Party {
  Bytes d, r, P, R;
  static Party Fresh() {
    Party p;
    EC_GROUP *g = EC_GROUP_new_by_curve_name(NID_sm2);
    for (Bytes *s : {&p.d, &p.r}) {
      BIGNUM *k = BN_new();
      BN_rand_range(k, EC_GROUP_get0_order(g));
      if (BN_is_zero(k)) BN_one(k);
      s->assign(32, 0);
      BN_bn2binpad(k, s->data(), 32);
      BN_free(k);
    }
    EC_GROUP_free(g);
    p.P = Sm2Pub(p.d);
    p.R = Sm2Pub(p.r);
    return p;
  }
};

// Z = SM3(ENTL || ID || a || b || xG || yG || x || y) of identity |id| and
// the point |xy| (the curve's constants from OpenSSL).
inline Bytes ZOf(const Bytes &id, const Bytes &xy) {
  EC_GROUP *g = EC_GROUP_new_by_curve_name(NID_sm2);
  BIGNUM *p = BN_new(), *a = BN_new(), *b = BN_new(), *gx = BN_new(), *gy = BN_new();
  EC_GROUP_get_curve(g, p, a, b, nullptr);
  EC_POINT_get_affine_coordinates(g, EC_GROUP_get0_generator(g), gx, gy, nullptr);
  Bytes abg(128);
  BN_bn2binpad(a, abg.data(), 32);
  BN_bn2binpad(b, abg.data() + 32, 32);
  BN_bn2binpad(gx, abg.data() + 64, 32);
  BN_bn2binpad(gy, abg.data() + 96, 32);
  for (BIGNUM *v : {p, a, b, gx, gy}) BN_free(v);
  EC_GROUP_free(g);
  const size_t bits = id.size() * 8;
  const Bytes entl{static_cast<uint8_t>(bits >> 8), static_cast<uint8_t>(bits)};
  return Sm3Of({entl, id, abg, xy});
}

// The SM3 key-derivation function: |len| bytes of SM3(z || ct) for
// ct = 1, 2, ... (32-bit big-endian).
inline Bytes Kdf(const Bytes &z, size_t len) {
  Bytes out;
  for (uint32_t ct = 1; out.size() < len; ++ct) {
    const Bytes c{static_cast<uint8_t>(ct >> 24), static_cast<uint8_t>(ct >> 16), static_cast<uint8_t>(ct >> 8),
                  static_cast<uint8_t>(ct)};
    const Bytes h = Sm3Of({z, c});
    out.insert(out.end(), h.begin(), h.end());
  }
  out.resize(len);
  return out;
}

// The key the party |me| agrees with a peer (points |peer_P|, |peer_R|):
// |za| and |zb| are the sponsor's and the responder's Z; |len| bytes.
inline Bytes AgreedKey(const Party &me, const Bytes &peer_P, const Bytes &peer_R, const Bytes &za, const Bytes &zb,
                       size_t len) {
  EC_GROUP *g = EC_GROUP_new_by_curve_name(NID_sm2);
  BN_CTX *bn = BN_CTX_new();
  const auto xbar = [](const Bytes &xy) {  // 2^127 + (x mod 2^127)
    BIGNUM *v = BN_bin2bn(xy.data(), 32, nullptr);
    BN_mask_bits(v, 127);
    BN_set_bit(v, 127);
    return v;
  };
  const auto point = [&](const Bytes &xy) {
    EC_POINT *q = EC_POINT_new(g);
    BIGNUM *x = BN_bin2bn(xy.data(), 32, nullptr), *y = BN_bin2bn(xy.data() + 32, 32, nullptr);
    EC_POINT_set_affine_coordinates(g, q, x, y, bn);
    BN_free(x);
    BN_free(y);
    return q;
  };
  BIGNUM *d = BN_bin2bn(me.d.data(), 32, nullptr), *r = BN_bin2bn(me.r.data(), 32, nullptr);
  BIGNUM *x1 = xbar(me.R), *x2 = xbar(peer_R), *t = BN_new();
  // t = (d + x̄1 · r) mod n; U = t · (P + x̄2 · R)
  BN_mod_mul(t, x1, r, EC_GROUP_get0_order(g), bn);
  BN_mod_add(t, t, d, EC_GROUP_get0_order(g), bn);
  EC_POINT *P = point(peer_P), *R = point(peer_R), *U = EC_POINT_new(g);
  EC_POINT_mul(g, U, nullptr, R, x2, bn);
  EC_POINT_add(g, U, U, P, bn);
  EC_POINT_mul(g, U, nullptr, U, t, bn);
  Bytes uxy(65);
  EC_POINT_point2oct(g, U, POINT_CONVERSION_UNCOMPRESSED, uxy.data(), uxy.size(), bn);
  Bytes z(uxy.begin() + 1, uxy.end());
  z.insert(z.end(), za.begin(), za.end());
  z.insert(z.end(), zb.begin(), zb.end());
  for (EC_POINT *q : {P, R, U}) EC_POINT_free(q);
  for (BIGNUM *v : {d, r, x1, x2, t}) BN_free(v);
  BN_CTX_free(bn);
  EC_GROUP_free(g);
  return Kdf(z, len);
}

// The value of a session key through VQSDF_ExportKey ("" when refused).
inline Bytes KeyValue(void *s, void *h) {
  uint8_t v[32];
  uint32_t n = 0;
  if (VQSDF_ExportKey(s, h, v, &n) != SDR_OK) return {};
  return Bytes(v, v + n);
}

inline uint8_t *U8(const Bytes &b) { return const_cast<uint8_t *>(b.data()); }

// AgreeMachine: Sm2Machine with a second SM2 encryption key at index 6;
// cases run in a forked child with a session holding both grants.
class AgreeMachine : public Sm2Machine {
 public:
  explicit AgreeMachine(const std::string &config = Config("cis", "on"), uint32_t fw = 2356)
      : Sm2Machine(config, false, fw) {
    Ctl(std::string("psp km seed 0 0x0b000006 ") + kEnc6 + " " + HexStr(CodeOf("password-6")));
  }
  static bool Grant(void *s, uint32_t index) {
    const std::string pw = "password-" + std::to_string(index);
    return SDF_GetPrivateKeyAccessRight(s, index, Pw(pw), static_cast<uint32_t>(pw.size())) == SDR_OK;
  }
  static uint8_t *Pw(const std::string &p) { return reinterpret_cast<uint8_t *>(const_cast<char *>(p.data())); }
  // |fn| with an open device and sessions |s| (granted 5 and 6) and |t|
  // (granted nothing).
  std::string WithSessions(const std::function<std::string(void *dev, void *s, void *t)> &fn) const {
    return InChild([&]() -> std::string {
      void *d = nullptr, *s = nullptr, *t = nullptr;
      if (SDF_OpenDevice(&d) != SDR_OK || SDF_OpenSession(d, &s) != SDR_OK || SDF_OpenSession(d, &t) != SDR_OK)
        return "open";
      if (!Grant(s, 5) || !Grant(s, 6)) return "grant";
      const std::string r = fn(d, s, t);
      SDF_CloseDevice(d);
      return r;
    });
  }
  std::string Dump() const { return Ctl("psp km dump secrets"); }
  // The temporary keys (type 0x89) and session keys (0x8x, 0x9F) stored.
  size_t TmpKeys() const { return qlx::test::psp::Count(Dump(), " key=0x89"); }
  size_t SessionKeys() const {
    const std::string d = Dump();
    return qlx::test::psp::Count(d, " key=0x8") - qlx::test::psp::Count(d, " key=0x89") +
           qlx::test::psp::Count(d, " key=0x9");
  }
};

}  // namespace qlx::test::sdf

#endif
