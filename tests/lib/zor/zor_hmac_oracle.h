// zor_hmac_oracle.h - the HMAC tests' keys and OpenSSL's HMAC as oracle.
#ifndef QLX_TESTS_LIB_ZOR_ZOR_HMAC_ORACLE_H
#define QLX_TESTS_LIB_ZOR_ZOR_HMAC_ORACLE_H

#include <openssl/hmac.h>

#include "qlx_zor_hmac.h"
#include "tests/lib/zor/zor_key_oracle.h"

namespace qlx::test::zor {

// Keys of 16, 24 and 32 bytes with known values.
struct HmacKey {
  uint32_t id;
  Bytes value;
};
inline const HmacKey kHmacKeys[] = {
    {0x82000001, Unhex("000102030405060708090a0b0c0d0e0f")},
    {0x85000001, Unhex("f0e1d2c3b4a5968778695a4b3c2d1e0f0123456789abcdef")},
    {0x86000001, Unhex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4")},
};
inline const uint32_t kHmacAlgs[] = {ZOR_HMAC_SM3, ZOR_HMAC_SHA256, ZOR_HMAC_SHA1};

inline void SeedHmacKeys(ZorMachine &zm) {
  for (const HmacKey &k : kHmacKeys) Seed(zm, k.id, k.value);
}

// OsslHmac: OpenSSL's HMAC of |data| under |key| with the digest of |alg|.
inline Bytes OsslHmac(uint32_t alg, const Bytes &key, const Bytes &data) {
  const EVP_MD *md = alg == ZOR_HMAC_SM3 ? EVP_sm3() : alg == ZOR_HMAC_SHA256 ? EVP_sha256() : EVP_sha1();
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  static const uint8_t none = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()), data.empty() ? &none : data.data(), data.size(), out.data(), &n);
  out.resize(n);
  return out;
}

inline Bytes Pattern(size_t n, uint32_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((i * 131 + seed * 7 + (i >> 8)) & 0xFF);
  return b;
}

}  // namespace qlx::test::zor

#endif
