// km_wrap.cpp - key wrapping of the simulated firmware (OpenSSL).
#include "sim/psp/km/km_wrap.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>

#include "sim/psp/km/km_ec.h"
#include "sim/psp/km/km_frame.h"

namespace qlx::sim::psp::km {
namespace {

// Wraps and unwraps key bytes under a symmetric key, an SM2 key or an RSA key, and creates and
// splits RSA keys. SymWrap picks a cipher and then runs it as padded ECB or with ciphertext
// stealing. The SM2 pair shares Kdf, Sm3 and one byte layout, so Sm2Decrypt takes apart what
// Sm2Encrypt writes. The DER key from RsaGenerate feeds RsaDecrypt and RsaPublic, and the latter
// returns modulus and exponent in the form RsaEncrypt takes. No state is kept between calls, and a
// failed wrap or unwrap step comes back as kBadKey.
constexpr uint16_t kAlgo = 12, kBadKey = 31;
constexpr size_t kBlk = 16;

// Type and key length must agree: 0x86 with a 16-byte key gives nullptr, which SymWrap reports as
// kErrType. The types here must stay in step with SymWrapType.
const EVP_CIPHER *Cipher(uint8_t type, size_t key_len) {
  switch (type) {
    case 0x02: case 0x82: return key_len == 16 ? EVP_sm4_ecb() : nullptr;
    case 0x84: return key_len == 16 ? EVP_aes_128_ecb() : nullptr;
    case 0x85: return key_len == 24 ? EVP_aes_192_ecb() : nullptr;
    case 0x86: return key_len == 32 ? EVP_aes_256_ecb() : nullptr;
    default: return nullptr;
  }
}

// Ecb: |n| bytes (whole blocks) of ECB, PKCS#7 on or off.
bool Ecb(const EVP_CIPHER *c, const Bytes &key, const uint8_t *in, size_t n, Bytes *out, bool enc, bool pad) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> x(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  // The spare block is for PKCS#7, which adds a full block to input that ends on a boundary: 32
  // bytes become 48. out is refilled before in is read, so in must not point into it.
  out->assign(n + kBlk, 0);
  int a = 0, b = 0;
  const bool ok = x && EVP_CipherInit_ex(x.get(), c, nullptr, key.data(), nullptr, enc ? 1 : 0) == 1 &&
                  EVP_CIPHER_CTX_set_padding(x.get(), pad ? 1 : 0) == 1 &&
                  EVP_CipherUpdate(x.get(), out->data(), &a, in, static_cast<int>(n)) == 1 &&
                  EVP_CipherFinal_ex(x.get(), out->data() + a, &b) == 1;
  // A failure leaves out empty. With padding off, a length that is not whole blocks fails in the
  // final step; with it on, so does malformed padding on decryption.
  out->resize(ok ? static_cast<size_t>(a + b) : 0);
  return ok;
}

// Cts: ECB with ciphertext stealing for a partial last block (the last
// full block's output lends its tail to the partial one).
bool Cts(const EVP_CIPHER *c, const Bytes &key, const Bytes &in, Bytes *out, bool enc) {
  // Needs at least one full block, or full - 1 would wrap; SymWrap refuses shorter input. For 40
  // bytes r is 8, full is 2 and lead is 16; for 17 to 31 bytes lead is 0 and head stays empty.
  const size_t n = in.size(), r = n % kBlk, full = n / kBlk;
  if (r == 0) return Ecb(c, key, in.data(), n, out, enc, false);
  Bytes head, last, mid;
  const size_t lead = (full - 1) * kBlk;  // blocks before the stolen pair
  if (!Ecb(c, key, in.data(), lead, &head, enc, false)) return false;
  if (!Ecb(c, key, in.data() + lead, kBlk, &mid, enc, false)) return false;
  // enc: mid = E(P_m); the pair goes out as E(P_last || mid tail), mid head.
  // dec: mid = D(C_stolen) = P_last || tail; P_m = D(C_partial || tail).
  uint8_t blk[kBlk];
  // For 40 bytes this joins input bytes 32 to 39 with bytes 8 to 15 of mid, making a full block to
  // run through the cipher.
  std::memcpy(blk, in.data() + lead + kBlk, r);
  std::memcpy(blk + r, mid.data() + r, kBlk - r);
  if (!Ecb(c, key, blk, kBlk, &last, enc, false)) return false;
  *out = head;
  // The same order serves both directions, as decryption gets P_m in last and P_last at the front
  // of mid. For 40 bytes the parts are 16 + 16 + 8, so the length does not change.
  out->insert(out->end(), last.begin(), last.end());
  out->insert(out->end(), mid.begin(), mid.begin() + static_cast<long>(r));
  OPENSSL_cleanse(blk, sizeof blk);
  OPENSSL_cleanse(mid.data(), mid.size());
  return true;
}

}  // namespace

Bytes Sm3(std::initializer_list<std::pair<const uint8_t *, size_t>> parts) {
  Bytes d(32);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> x(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(x.get(), EVP_sm3(), nullptr);
  for (const auto &[p, n] : parts) EVP_DigestUpdate(x.get(), p, n);
  EVP_DigestFinal_ex(x.get(), d.data(), nullptr);
  return d;
}

// The SM2 key derivation: SM3 over z and a 32-bit big-endian counter, with the digests joined and
// cut to len. 48 bytes take two digests and drop the last 16 bytes; len 0 gives an empty result.
// The counter must start at 1 and keep its byte order, or other SM2 implementations derive a
// different mask.
Bytes Kdf(const uint8_t *z, size_t zlen, size_t len) {
  Bytes t;
  for (uint32_t ct = 1; t.size() < len; ++ct) {
    const uint8_t be[4] = {static_cast<uint8_t>(ct >> 24), static_cast<uint8_t>(ct >> 16), static_cast<uint8_t>(ct >> 8),
                           static_cast<uint8_t>(ct)};
    Bytes h = Sm3({{z, zlen}, {be, 4}});
    t.insert(t.end(), h.begin(), h.end());
  }
  t.resize(len);
  return t;
}

bool SymWrapType(uint8_t type) { return type == 0x02 || type == 0x82 || (type >= 0x84 && type <= 0x86); }

// Padding 2 is ECB with PKCS#7 and 4 is ciphertext stealing: a 24-byte key wraps to 32 bytes with
// 2 and stays at 24 with 4. The cipher is chosen first, so a bad type or key length gives kErrType
// whatever the padding. in and out must be different vectors.
uint16_t SymWrap(uint8_t type, const Bytes &key, uint32_t padding, const Bytes &in, Bytes *out, bool enc) {
  const EVP_CIPHER *c = Cipher(type, key.size());
  if (c == nullptr) return kErrType;
  if (padding == 2) return Ecb(c, key, in.data(), in.size(), out, enc, true) ? uint16_t{kOk} : kBadKey;
  if (padding != 4) return kAlgo;
  if (in.size() < kBlk) return kBadKey;
  return Cts(c, key, in, out, enc) ? uint16_t{kOk} : kBadKey;
}

uint16_t Sm2Encrypt(const uint8_t *x, const uint8_t *y, const Bytes &in, Bytes *out) {
  Ec ec;
  // The leading 4 marks an uncompressed point, followed by x and y as 32 big-endian bytes each.
  uint8_t o[65] = {4};
  std::memcpy(o + 1, x, 32);
  std::memcpy(o + 33, y, 32);
  EC_POINT *p = EC_POINT_new(ec.g), *c1 = EC_POINT_new(ec.g), *s = EC_POINT_new(ec.g);
  BIGNUM *k = BN_new();
  uint16_t st = kBadKey;
  uint8_t xy1[64], xy2[64];
  // A point off the curve must not reach the multiplication. It leaves st at kBadKey, which
  // EnvelopeBatch reports as 26.
  if (p && c1 && s && k && EC_POINT_oct2point(ec.g, p, o, sizeof o, ec.bn) == 1 &&
      EC_POINT_is_on_curve(ec.g, p, ec.bn) == 1) {
    for (int tries = 0; tries < 8 && st != kOk; ++tries) {
      if (BN_rand_range(k, EC_GROUP_get0_order(ec.g)) != 1 || BN_is_zero(k)) continue;
      if (EC_POINT_mul(ec.g, c1, k, nullptr, nullptr, ec.bn) != 1 || !ec.Xy(c1, xy1)) break;
      if (EC_POINT_mul(ec.g, s, nullptr, p, k, ec.bn) != 1 || !ec.Xy(s, xy2)) break;
      Bytes t = Kdf(xy2, 64, in.size());
      bool zero = true;
      for (uint8_t v : t) zero &= v == 0;
      // An all-zero mask would leave the data in the clear, so another k is drawn, within the 8
      // tries. Empty input ends here each time, since t has no bytes and zero stays true, and the
      // call returns kBadKey.
      if (zero) continue;
      Bytes c3 = Sm3({{xy2, 32}, {in.data(), in.size()}, {xy2 + 32, 32}});
      // The point and digest take 1 + 64 + 32 = 97 bytes ahead of the masked data, so a 16-byte
      // key gives 113 bytes.
      out->assign(1, 4);
      out->insert(out->end(), xy1, xy1 + 64);
      out->insert(out->end(), c3.begin(), c3.end());
      for (size_t i = 0; i < in.size(); ++i) out->push_back(in[i] ^ t[i]);
      OPENSSL_cleanse(t.data(), t.size());
      st = kOk;
    }
  }
  // The mask can be computed from xy2, and xy2 from k and the public key, so both are wiped on
  // success and failure alike.
  OPENSSL_cleanse(xy2, sizeof xy2);
  BN_clear_free(k);
  EC_POINT_free(s);
  EC_POINT_free(c1);
  EC_POINT_free(p);
  return st;
}

uint16_t Sm2Decrypt(const Bytes &priv, const Bytes &in, Bytes *out) {
  // At least one data byte must follow the 97 bytes of point and digest, which also keeps
  // in.size() - 97 from wrapping.
  if (in.size() <= 97 || in[0] != 4 || priv.size() != 32) return kBadKey;
  Ec ec;
  EC_POINT *c1 = EC_POINT_new(ec.g), *s = EC_POINT_new(ec.g);
  BIGNUM *d = BN_bin2bn(priv.data(), 32, nullptr);
  uint16_t st = kBadKey;
  uint8_t xy2[64];
  // d times C1 is the same point as the sender's k times the public key, so Kdf yields the same
  // mask and a second XOR undoes the first.
  if (c1 && s && d && EC_POINT_oct2point(ec.g, c1, in.data(), 65, ec.bn) == 1 &&
      EC_POINT_is_on_curve(ec.g, c1, ec.bn) == 1 && EC_POINT_mul(ec.g, s, nullptr, c1, d, ec.bn) == 1 &&
      ec.Xy(s, xy2)) {
    const size_t n = in.size() - 97;
    Bytes t = Kdf(xy2, 64, n), m(n);
    for (size_t i = 0; i < n; ++i) m[i] = in[97 + i] ^ t[i];
    Bytes c3 = Sm3({{xy2, 32}, {m.data(), n}, {xy2 + 32, 32}});
    // out is written only when the digest matches. A mismatch returns the same kBadKey as a bad
    // point and leaves out as it was.
    if (CRYPTO_memcmp(c3.data(), in.data() + 65, 32) == 0) {
      *out = m;
      st = kOk;
    }
    OPENSSL_cleanse(m.data(), m.size());
    OPENSSL_cleanse(t.data(), t.size());
  }
  OPENSSL_cleanse(xy2, sizeof xy2);
  BN_clear_free(d);
  EC_POINT_free(s);
  EC_POINT_free(c1);
  return st;
}

// n and e are big-endian. PKCS#1 v1.5 takes at least 11 bytes of the modulus, so a 256-byte n
// carries up to 245 bytes of in; longer input gives kBadKey.
uint16_t RsaEncrypt(const Bytes &n, const Bytes &e, const Bytes &in, Bytes *out) {
  BIGNUM *bn = BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr);
  BIGNUM *be = BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr);
  OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM *params = nullptr;
  EVP_PKEY *pk = nullptr;
  EVP_PKEY_CTX *from = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr), *enc = nullptr;
  uint16_t st = kBadKey;
  size_t len = 0;
  // The builder refers to bn and be until the parameters are built, so they must live past that
  // step. The pointers set later start as null, which the free calls accept, so the chain can stop
  // at any point.
  if (bn && be && bld && from && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn) == 1 &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, be) == 1 && (params = OSSL_PARAM_BLD_to_param(bld)) &&
      EVP_PKEY_fromdata_init(from) == 1 && EVP_PKEY_fromdata(from, &pk, EVP_PKEY_PUBLIC_KEY, params) == 1 &&
      (enc = EVP_PKEY_CTX_new(pk, nullptr)) && EVP_PKEY_encrypt_init(enc) == 1 &&
      EVP_PKEY_CTX_set_rsa_padding(enc, RSA_PKCS1_PADDING) == 1 &&
      EVP_PKEY_encrypt(enc, nullptr, &len, in.data(), in.size()) == 1) {
    out->assign(len, 0);
    if (EVP_PKEY_encrypt(enc, out->data(), &len, in.data(), in.size()) == 1) {
      out->resize(len);
      st = kOk;
    }
  }
  EVP_PKEY_CTX_free(enc);
  EVP_PKEY_free(pk);
  EVP_PKEY_CTX_free(from);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(be);
  BN_free(bn);
  return st;
}

uint16_t RsaDecrypt(const Bytes &der, const Bytes &in, Bytes *out) {
  const uint8_t *p = der.data();
  EVP_PKEY *pk = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size()));
  EVP_PKEY_CTX *x = pk ? EVP_PKEY_CTX_new(pk, nullptr) : nullptr;
  uint16_t st = kBadKey;
  size_t len = 0;
  if (x && EVP_PKEY_decrypt_init(x) == 1 && EVP_PKEY_CTX_set_rsa_padding(x, RSA_PKCS1_PADDING) == 1 &&
      EVP_PKEY_decrypt(x, nullptr, &len, in.data(), in.size()) == 1) {
    // The first call gives an upper bound and the second the real length: a 2048-bit key may ask
    // for 256 bytes and return 16, hence the resize. If the second call fails, out keeps its zero
    // bytes, so the status must be checked first.
    out->assign(len, 0);
    if (EVP_PKEY_decrypt(x, out->data(), &len, in.data(), in.size()) == 1) {
      out->resize(len);
      st = kOk;
    }
  }
  EVP_PKEY_CTX_free(x);
  EVP_PKEY_free(pk);
  return st;
}

// Returns the private key in DER, or an empty vector on failure. bits and e go to OpenSSL as
// given, so a refused value also shows as an empty result.
Bytes RsaGenerate(uint32_t bits, uint32_t e) {
  EVP_PKEY_CTX *x = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  BIGNUM *be = BN_new();
  EVP_PKEY *pk = nullptr;
  Bytes out;
  if (x && be && BN_set_word(be, e) == 1 && EVP_PKEY_keygen_init(x) == 1 &&
      EVP_PKEY_CTX_set_rsa_keygen_bits(x, static_cast<int>(bits)) == 1 &&
      EVP_PKEY_CTX_set1_rsa_keygen_pubexp(x, be) == 1 && EVP_PKEY_keygen(x, &pk) == 1) {
    const int n = i2d_PrivateKey(pk, nullptr);
    if (n > 0) {
      out.resize(static_cast<size_t>(n));
      // The encoder moves the pointer it is given past the bytes it writes, so it gets a copy of
      // the start address.
      uint8_t *q = out.data();
      if (i2d_PrivateKey(pk, &q) != n) out.clear();
    }
  }
  EVP_PKEY_free(pk);
  BN_free(be);
  EVP_PKEY_CTX_free(x);
  return out;
}

// Returns the modulus size in bits, or 0 when der cannot be read, and then n and e keep their old
// contents. Both come out big-endian without leading zeros: an exponent of 65537 gives the three
// bytes 01 00 01.
uint32_t RsaPublic(const Bytes &der, Bytes *n, Bytes *e) {
  const uint8_t *p = der.data();
  EVP_PKEY *pk = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size()));
  BIGNUM *bn = nullptr, *be = nullptr;
  uint32_t bits = 0;
  if (pk && EVP_PKEY_get_bn_param(pk, OSSL_PKEY_PARAM_RSA_N, &bn) == 1 &&
      EVP_PKEY_get_bn_param(pk, OSSL_PKEY_PARAM_RSA_E, &be) == 1) {
    n->assign(static_cast<size_t>(BN_num_bytes(bn)), 0);
    e->assign(static_cast<size_t>(BN_num_bytes(be)), 0);
    BN_bn2bin(bn, n->data());
    BN_bn2bin(be, e->data());
    bits = static_cast<uint32_t>(EVP_PKEY_get_bits(pk));
  }
  BN_free(bn);
  BN_free(be);
  EVP_PKEY_free(pk);
  return bits;
}

}  // namespace qlx::sim::psp::km
