// zor_key_oracle.h - OpenSSL oracles and store helpers of the key
// generation, import and export tests: key material read from the
// firmware's store dump, authorisations, and the unwrapping the firmware's
// wrapped keys must allow (SM4/AES ECB with PKCS#7 or ciphertext stealing,
// SM2 decryption of 0x04 || x || y || C3 || C2, RSA PKCS#1 v1.5). Nothing
// here calls the library's own cryptography.
#ifndef QLX_TESTS_LIB_ZOR_ZOR_KEY_ORACLE_H
#define QLX_TESTS_LIB_ZOR_ZOR_KEY_ORACLE_H

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>
#include <string>
#include <vector>

#include "qlx_zor_batch.h"
#include "tests/lib/zor/zor_machine.h"

namespace qlx::test::zor {

using Bytes = std::vector<uint8_t>;

inline Bytes Unhex(const std::string &h) {
  Bytes v;
  for (size_t i = 0; i + 1 < h.size(); i += 2) v.push_back(static_cast<uint8_t>(std::stoul(h.substr(i, 2), nullptr, 16)));
  return v;
}
inline std::string Hex(const Bytes &b) {
  std::string s;
  char x[3];
  for (uint8_t c : b) snprintf(x, sizeof x, "%02x", c), s += x;
  return s;
}

// OwnAuth: a key's own authorisation with the 4-byte code |code|.
inline zor_auth_info OwnAuth(uint32_t code = 1) {
  zor_auth_info a{};
  a.type = ZOR_AUTH_OWN;
  memcpy(a.code, &code, 4);
  return a;
}

// Seed: |material| as key |id| of VID 0 under the code 1.
inline void Seed(ZorMachine &zm, uint32_t id, const Bytes &material) {
  zm.Ctl("psp km seed 0 " + std::to_string(id) + " " + Hex(material) + " 01000000");
}

// Material: the material of key |id| as the store dump shows it (device
// keys under "device key="), empty when absent.
inline Bytes Material(ZorMachine &zm, uint32_t id) {
  char k[48];
  snprintf(k, sizeof k, "key=0x%x ", id);
  const std::string d = zm.Ctl("psp km dump secrets");
  const size_t at = d.find(k);
  if (at == std::string::npos) return {};
  const size_t m = d.find("material=", at);
  return Unhex(d.substr(m + 9, d.find('\n', m) - m - 9));
}

inline const EVP_CIPHER *EcbOf(uint8_t type) {
  switch (type) {
    case 0x02: case 0x82: return EVP_sm4_ecb();
    case 0x84: return EVP_aes_128_ecb();
    case 0x85: return EVP_aes_192_ecb();
    default: return EVP_aes_256_ecb();
  }
}

inline Bytes Ecb(uint8_t type, const Bytes &key, const uint8_t *in, size_t n, bool enc, bool pad) {
  EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
  Bytes out(n + 16);
  int a = 0, b = 0;
  EVP_CipherInit_ex(c, EcbOf(type), nullptr, key.data(), nullptr, enc ? 1 : 0);
  EVP_CIPHER_CTX_set_padding(c, pad ? 1 : 0);
  const bool ok = EVP_CipherUpdate(c, out.data(), &a, in, static_cast<int>(n)) == 1 &&
                  EVP_CipherFinal_ex(c, out.data() + a, &b) == 1;
  EVP_CIPHER_CTX_free(c);
  out.resize(ok ? static_cast<size_t>(a + b) : 0);
  return out;
}

// SymCipher: |in| under the symmetric key of |type| with |padding| (2:
// PKCS#7; 4: ECB, a partial last block by ciphertext stealing).
inline Bytes SymCipher(uint8_t type, const Bytes &key, uint32_t padding, const Bytes &in, bool enc) {
  if (padding == ZOR_PADDING_PKCS7) return Ecb(type, key, in.data(), in.size(), enc, true);
  const size_t r = in.size() % 16, lead = (in.size() / 16 - (r ? 1 : 0)) * 16;
  Bytes out = Ecb(type, key, in.data(), lead, enc, false);
  if (r == 0) return out;
  // The pair: the last full block's output lends its tail to the partial
  // block; the stolen block goes first, the cut output last.
  const Bytes mid = Ecb(type, key, in.data() + lead, 16, enc, false);
  Bytes blk(in.begin() + static_cast<long>(lead + 16), in.end());
  blk.insert(blk.end(), mid.begin() + static_cast<long>(r), mid.end());
  const Bytes last = Ecb(type, key, blk.data(), 16, enc, false);
  out.insert(out.end(), last.begin(), last.end());
  out.insert(out.end(), mid.begin(), mid.begin() + static_cast<long>(r));
  return out;
}

// BlobValue: the cipher bytes of a blob.
inline Bytes BlobValue(const zor_key_cipher &b) {
  return Bytes(b.cipher, b.cipher + std::min<uint32_t>(b.length, ZOR_KEY_CIPHER_LEN));
}

// Sm2Key: an OpenSSL SM2 key pair (fresh, or from the scalar |d|).
inline EVP_PKEY *Sm2Key(const Bytes &d = {}) {
  if (d.empty()) return EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
  EC_GROUP *g = EC_GROUP_new_by_curve_name(NID_sm2);
  BIGNUM *k = BN_bin2bn(d.data(), static_cast<int>(d.size()), nullptr);
  EC_POINT *p = EC_POINT_new(g);
  uint8_t pub[65];
  EC_POINT_mul(g, p, k, nullptr, nullptr, nullptr);
  EC_POINT_point2oct(g, p, POINT_CONVERSION_UNCOMPRESSED, pub, sizeof pub, nullptr);
  OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, k);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof pub);
  OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX *c = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
  EVP_PKEY *pk = nullptr;
  EVP_PKEY_fromdata_init(c);
  EVP_PKEY_fromdata(c, &pk, EVP_PKEY_KEYPAIR, params);
  EVP_PKEY_CTX_free(c);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  EC_POINT_free(p);
  BN_clear_free(k);
  EC_GROUP_free(g);
  return pk;
}

// EccPub: the firmware record of an OpenSSL SM2 key's public point.
inline zor_ecc_pubkey EccPub(EVP_PKEY *pk) {
  uint8_t o[65];
  size_t n = 0;
  EVP_PKEY_get_octet_string_param(pk, OSSL_PKEY_PARAM_PUB_KEY, o, sizeof o, &n);
  zor_ecc_pubkey r{};
  r.bits = 256;
  memcpy(r.x, o + 1, 32);
  memcpy(r.y, o + 33, 32);
  return r;
}

// Der: one DER element (short or long length form).
inline void Der(Bytes *out, uint8_t tag, const Bytes &v) {
  out->push_back(tag);
  if (v.size() < 128) {
    out->push_back(static_cast<uint8_t>(v.size()));
  } else {
    out->push_back(0x82);
    out->push_back(static_cast<uint8_t>(v.size() >> 8));
    out->push_back(static_cast<uint8_t>(v.size()));
  }
  out->insert(out->end(), v.begin(), v.end());
}
inline Bytes DerInt(const uint8_t *p, size_t n) {
  while (n > 1 && *p == 0) ++p, --n;
  Bytes v(n + ((*p & 0x80) ? 1 : 0), 0);  // a leading 0 keeps the value positive
  memcpy(v.data() + v.size() - n, p, n);
  return v;
}

// Sm2Decrypt: OpenSSL's SM2 decryption of 0x04 || x || y || C3 || C2
// (re-encoded as the standard's DER structure); empty on failure.
inline Bytes Sm2Decrypt(EVP_PKEY *pk, const Bytes &c) {
  if (c.size() <= 97 || c[0] != 4) return {};
  Bytes body, der;
  Der(&body, 0x02, DerInt(c.data() + 1, 32));
  Der(&body, 0x02, DerInt(c.data() + 33, 32));
  Der(&body, 0x04, Bytes(c.begin() + 65, c.begin() + 97));
  Der(&body, 0x04, Bytes(c.begin() + 97, c.end()));
  Der(&der, 0x30, body);
  EVP_PKEY_CTX *x = EVP_PKEY_CTX_new(pk, nullptr);
  size_t n = 0;
  Bytes out;
  if (EVP_PKEY_decrypt_init(x) == 1 && EVP_PKEY_decrypt(x, nullptr, &n, der.data(), der.size()) == 1) {
    out.resize(n);
    if (EVP_PKEY_decrypt(x, out.data(), &n, der.data(), der.size()) == 1) out.resize(n);
    else out.clear();
  }
  EVP_PKEY_CTX_free(x);
  return out;
}

// RsaKey: a fresh OpenSSL RSA key.
inline EVP_PKEY *RsaKey(unsigned bits) { return EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)); }

// RsaPub: the firmware record of an OpenSSL RSA key's public half.
inline zor_rsa_pubkey RsaPub(EVP_PKEY *pk) {
  zor_rsa_pubkey r{};
  BIGNUM *n = nullptr, *e = nullptr;
  EVP_PKEY_get_bn_param(pk, OSSL_PKEY_PARAM_RSA_N, &n);
  EVP_PKEY_get_bn_param(pk, OSSL_PKEY_PARAM_RSA_E, &e);
  r.bits = static_cast<uint32_t>(EVP_PKEY_get_bits(pk));
  BN_bn2bin(n, r.m);
  BN_bn2bin(e, r.e);
  BN_free(n);
  BN_free(e);
  return r;
}

// RsaCrypt: PKCS#1 v1.5 encryption or decryption with |pk|.
inline Bytes RsaCrypt(EVP_PKEY *pk, const Bytes &in, bool enc) {
  EVP_PKEY_CTX *x = EVP_PKEY_CTX_new(pk, nullptr);
  size_t n = 0;
  Bytes out;
  const bool init = enc ? EVP_PKEY_encrypt_init(x) == 1 : EVP_PKEY_decrypt_init(x) == 1;
  auto run = [&](uint8_t *o) {
    return enc ? EVP_PKEY_encrypt(x, o, &n, in.data(), in.size()) == 1
               : EVP_PKEY_decrypt(x, o, &n, in.data(), in.size()) == 1;
  };
  if (init && EVP_PKEY_CTX_set_rsa_padding(x, RSA_PKCS1_PADDING) == 1 && run(nullptr)) {
    out.resize(n);
    if (run(out.data())) out.resize(n);
    else out.clear();
  }
  EVP_PKEY_CTX_free(x);
  return out;
}

// RsaDer: an RSA private key as the store keeps it (PKCS#1 DER) and back.
inline Bytes RsaDer(EVP_PKEY *pk) {
  const int n = i2d_PrivateKey(pk, nullptr);
  Bytes out(static_cast<size_t>(n > 0 ? n : 0));
  uint8_t *p = out.data();
  if (n > 0) i2d_PrivateKey(pk, &p);
  return out;
}
inline EVP_PKEY *RsaFromDer(const Bytes &der) {
  const uint8_t *p = der.data();
  return d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size()));
}

}  // namespace qlx::test::zor

#endif
