// sm3_oracle.h - outside oracles for the SM3 tests: OpenSSL 3.0 EVP sm3 and
// EVP_MAC HMAC-SM3, the GB/T 32905 example vectors, and a seeded byte
// generator for reproducible inputs.
#ifndef QLX_TESTS_SOFT_SM3_ORACLE_H
#define QLX_TESTS_SOFT_SM3_ORACLE_H

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace qlx::test {

using Digest = std::array<uint8_t, 32>;

inline Digest OsslSm3(const uint8_t *p, size_t n) {
  Digest d{};
  unsigned int len = 0;
  EVP_Digest(p, n, d.data(), &len, EVP_sm3(), nullptr);
  return d;
}
inline Digest OsslSm3(const std::vector<uint8_t> &v) { return OsslSm3(v.data(), v.size()); }

inline Digest OsslHmacSm3(const uint8_t *key, size_t klen, const uint8_t *p, size_t n) {
  Digest d{};
  EVP_MAC *mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX *c = EVP_MAC_CTX_new(mac);
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char *>("SM3"), 0),
                         OSSL_PARAM_construct_end()};
  size_t out = 0;
  // OpenSSL refuses an empty key through EVP_MAC_init; callers pass >= 1 byte.
  EVP_MAC_init(c, key, klen, params);
  EVP_MAC_update(c, p, n);
  EVP_MAC_final(c, d.data(), &out, d.size());
  EVP_MAC_CTX_free(c);
  EVP_MAC_free(mac);
  return d;
}

inline Digest FromHex(const std::string &h) {
  Digest d{};
  for (size_t i = 0; i < 32; ++i) d[i] = static_cast<uint8_t>(std::stoul(h.substr(2 * i, 2), nullptr, 16));
  return d;
}

// GB/T 32905 examples: "abc" and "abcd" x 16.
inline const std::string kAbc = "abc";
inline const Digest kAbcDigest = FromHex("66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0");
inline std::string Abcd16() {
  std::string s;
  for (int i = 0; i < 16; ++i) s += "abcd";
  return s;
}
inline const Digest kAbcd16Digest = FromHex("debe9ff92275b8a138604889c18e5a4d6fdb70e5387e5765293dcba39c0c5732");

inline std::vector<uint8_t> Bytes(size_t n, uint32_t seed) {
  std::mt19937 g(seed);
  std::vector<uint8_t> v(n);
  for (auto &b : v) b = static_cast<uint8_t>(g());
  return v;
}
inline const uint8_t *U8(const std::string &s) { return reinterpret_cast<const uint8_t *>(s.data()); }

}  // namespace qlx::test

#endif
