// zor_sm2_oracle.h - OpenSSL oracles of the SM2 batch tests: signatures
// over a raw digest e (OpenSSL's SM2 signature with the digest given),
// GM/T 0003.2's r and s for a chosen k (BN/EC), encryption to
// 0x04 || x || y || C3 || C2 (OpenSSL's SM2 encryption, DER taken apart)
// and the firmware key fixture. Nothing here calls the library's own
// cryptography.
#ifndef QLX_TESTS_LIB_ZOR_ZOR_SM2_ORACLE_H
#define QLX_TESTS_LIB_ZOR_ZOR_SM2_ORACLE_H

#include <openssl/ecdsa.h>
#include <openssl/rand.h>

#include <sys/wait.h>

#include <fstream>

#include "qlx_config.h"
#include "qlx_zor_sm2.h"
#include "tests/lib/zor/zor_key_oracle.h"

namespace qlx::test::zor {

inline Bytes Cat(std::initializer_list<Bytes> l) {
  Bytes o;
  for (const Bytes &b : l) o.insert(o.end(), b.begin(), b.end());
  return o;
}

inline Bytes Rand(size_t n) {
  Bytes b(n);
  RAND_bytes(b.data(), static_cast<int>(n));
  return b;
}

// Scalar: a fresh private scalar d in [1, n-2].
inline Bytes Scalar() {
  EC_GROUP *g = EC_GROUP_new_by_curve_name(NID_sm2);
  BIGNUM *n = BN_dup(EC_GROUP_get0_order(g)), *d = BN_new();
  BN_sub_word(n, 2);
  do BN_rand_range(d, n);
  while (BN_is_zero(d));
  Bytes out(32);
  BN_bn2binpad(d, out.data(), 32);
  BN_free(n), BN_clear_free(d), EC_GROUP_free(g);
  return out;
}

// SigDer: r || s (32 bytes each) as the standard's DER structure.
inline Bytes SigDer(const uint8_t *r, const uint8_t *s) {
  ECDSA_SIG *sig = ECDSA_SIG_new();
  ECDSA_SIG_set0(sig, BN_bin2bn(r, 32, nullptr), BN_bin2bn(s, 32, nullptr));
  uint8_t *p = nullptr;
  const int n = i2d_ECDSA_SIG(sig, &p);
  Bytes out(p, p + (n > 0 ? n : 0));
  OPENSSL_free(p);
  ECDSA_SIG_free(sig);
  return out;
}

// VerifyRaw: OpenSSL's SM2 verification of (r, s) over the digest e.
inline bool VerifyRaw(EVP_PKEY *pk, const uint8_t *e, const uint8_t *r, const uint8_t *s) {
  const Bytes der = SigDer(r, s);
  EVP_PKEY_CTX *x = EVP_PKEY_CTX_new(pk, nullptr);
  const bool ok = EVP_PKEY_verify_init(x) == 1 && EVP_PKEY_verify(x, der.data(), der.size(), e, 32) == 1;
  EVP_PKEY_CTX_free(x);
  return ok;
}

// SignRaw: OpenSSL's SM2 signature of the digest e as r || s.
inline Bytes SignRaw(EVP_PKEY *pk, const uint8_t *e) {
  EVP_PKEY_CTX *x = EVP_PKEY_CTX_new(pk, nullptr);
  uint8_t der[80];
  size_t n = sizeof der;
  Bytes rs(64);
  if (EVP_PKEY_sign_init(x) == 1 && EVP_PKEY_sign(x, der, &n, e, 32) == 1) {
    const uint8_t *p = der;
    ECDSA_SIG *sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(n));
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), rs.data(), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), rs.data() + 32, 32);
    ECDSA_SIG_free(sig);
  }
  EVP_PKEY_CTX_free(x);
  return rs;
}

// SignWithK: r || s of GM/T 0003.2 for e, d and k.
inline Bytes SignWithK(const Bytes &e, const Bytes &d, const Bytes &k) {
  EC_GROUP *g = EC_GROUP_new_by_curve_name(NID_sm2);
  BN_CTX *bn = BN_CTX_new();
  const BIGNUM *n = EC_GROUP_get0_order(g);
  BIGNUM *kb = BN_bin2bn(k.data(), 32, nullptr), *db = BN_bin2bn(d.data(), 32, nullptr),
         *eb = BN_bin2bn(e.data(), 32, nullptr), *x1 = BN_new(), *r = BN_new(), *s = BN_new(), *t = BN_new();
  EC_POINT *p = EC_POINT_new(g);
  EC_POINT_mul(g, p, kb, nullptr, nullptr, bn);
  EC_POINT_get_affine_coordinates(g, p, x1, nullptr, bn);
  BN_mod_add(r, eb, x1, n, bn);
  BN_mod_mul(t, r, db, n, bn);
  BN_mod_sub(t, kb, t, n, bn);  // k - r d
  BN_add_word(db, 1);
  BN_mod_inverse(db, db, n, bn);
  BN_mod_mul(s, db, t, n, bn);
  Bytes out(64);
  BN_bn2binpad(r, out.data(), 32);
  BN_bn2binpad(s, out.data() + 32, 32);
  BN_free(kb), BN_free(db), BN_free(eb), BN_free(x1), BN_free(r), BN_free(s), BN_free(t);
  EC_POINT_free(p), BN_CTX_free(bn), EC_GROUP_free(g);
  return out;
}

// DerTake: the content of the next DER element of |tag| at |*p|.
inline Bytes DerTake(const uint8_t **p, uint8_t tag) {
  if (**p != tag) return {};
  size_t len = (*p)[1], at = 2;
  if (len & 0x80) {
    const size_t nb = len & 0x7F;
    len = 0;
    for (size_t i = 0; i < nb; ++i) len = len << 8 | (*p)[2 + i];
    at = 2 + nb;
  }
  Bytes v(*p + at, *p + at + len);
  *p += at + len;
  return v;
}
inline Bytes Pad32(const Bytes &v) {
  Bytes o(32, 0);
  const size_t n = v.size() > 32 ? 32 : v.size();
  memcpy(o.data() + 32 - n, v.data() + v.size() - n, n);
  return o;
}

// Encrypt: OpenSSL's SM2 encryption of |m| as 0x04 || x || y || C3 || C2.
inline Bytes Encrypt(EVP_PKEY *pk, const Bytes &m) {
  EVP_PKEY_CTX *x = EVP_PKEY_CTX_new(pk, nullptr);
  size_t n = 0;
  Bytes der;
  if (EVP_PKEY_encrypt_init(x) == 1 && EVP_PKEY_encrypt(x, nullptr, &n, m.data(), m.size()) == 1) {
    der.resize(n);
    if (EVP_PKEY_encrypt(x, der.data(), &n, m.data(), m.size()) == 1) der.resize(n);
    else der.clear();
  }
  EVP_PKEY_CTX_free(x);
  if (der.empty()) return {};
  const uint8_t *p = der.data();
  const Bytes seq = DerTake(&p, 0x30);
  const uint8_t *q = seq.data();
  const Bytes xs = DerTake(&q, 0x02), ys = DerTake(&q, 0x02), c3 = DerTake(&q, 0x04), c2 = DerTake(&q, 0x04);
  return Cat({{4}, Pad32(xs), Pad32(ys), c3, c2});
}

// Cipher: 0x04 || x || y || C3 || C2 as the caller's record (a buffer of
// 164 + L bytes).
inline Bytes CipherRecord(const Bytes &c) {
  if (c.size() < 97) return Bytes(164, 0);
  const uint32_t L = static_cast<uint32_t>(c.size() - 97);
  const Bytes len = {static_cast<uint8_t>(L), static_cast<uint8_t>(L >> 8), static_cast<uint8_t>(L >> 16),
                     static_cast<uint8_t>(L >> 24)};
  auto part = [&](size_t at, size_t n, size_t field) {
    Bytes v(c.begin() + static_cast<long>(at), c.begin() + static_cast<long>(at + n));
    v.resize(field, 0);
    return v;
  };
  return Cat({part(1, 32, 64), part(33, 32, 64), part(65, 32, 32), len, part(97, L, L)});
}

// Sm2Fixture: SM2 key |id| seeded with a fresh scalar (code 1), its OpenSSL
// key and its public record as the firmware exports it (0x1101).
struct Sm2Fixture {
  Bytes d;
  EVP_PKEY *pk = nullptr;
  zor_ecc_pubkey pub{};
  Sm2Fixture() = default;
  Sm2Fixture(const Sm2Fixture &) = delete;
  Sm2Fixture &operator=(const Sm2Fixture &) = delete;
  ~Sm2Fixture() { EVP_PKEY_free(pk); }
  std::string Make(ZorMachine &zm, uint32_t id) {
    d = Scalar();
    Seed(zm, id, d);
    pk = Sm2Key(d);
    zor_ecc_pubkey_export_req r{};
    r.key = id;
    r.ecc_pub = &pub;
    if (zor_ecc_pubkey_export_batch(&r, 1) != 0 || r.status != 0) return "export failed";
    const zor_ecc_pubkey want = EccPub(pk);
    return memcmp(&want, &pub, sizeof pub) == 0 ? "" : "exported key differs";
  }
};

// SoftwareOnly: the machine has no co-processor, so the SM2 algorithm
// interface balances to software (written before the process's first
// parse of the configuration).
inline void SoftwareOnly(ZorMachine &zm) {
  std::ofstream(zm.Path(QLX_CONFIG_PATH)) << R"({"balance_policy": "cis"})" << "\n";
}

// OffChild: |fn| in a child attached to the machine, with the optimize_nc
// switch off (the root's /etc/qlx_config parsed there; software SM2) and
// the firmware build |fw|; the child's exit code (10: the switch did not
// read off).
template <class F>
int OffChild(ZorMachine &zm, uint32_t fw, F fn) {
  std::ofstream(zm.Path(QLX_CONFIG_PATH)) << R"({"optimize_nc": "off", "balance_policy": "cis"})" << "\n";
  const pid_t pid = ForkAttached([&] {
    if (qlx_config_file_parse() != 0 || qlx_optimize_nc_enabled() != 0) return 10;
    g_psp_config->fw_version = fw;
    return fn();
  });
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace qlx::test::zor

#endif
