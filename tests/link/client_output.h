// client_output.h - what the tests of the C client programs share: the
// "name value" lines a client prints, hex text, and the SM2 public point of
// a scalar computed by OpenSSL (the oracle of the keys the clients report).
#ifndef QLX_TESTS_LINK_CLIENT_OUTPUT_H
#define QLX_TESTS_LINK_CLIENT_OUTPUT_H

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace qlx::test::client {

// The file's whitespace-separated name/value pairs (a later name wins).
inline std::map<std::string, std::string> ReadOutput(const std::string &path) {
  std::map<std::string, std::string> m;
  std::ifstream f(path);
  for (std::string name, value; f >> name >> value;) m[name] = value;
  return m;
}

inline std::string HexOf(const uint8_t *b, size_t n) {
  std::string h;
  char c[3];
  for (size_t i = 0; i < n; ++i) std::snprintf(c, sizeof c, "%02x", b[i]), h += c;
  return h;
}

inline std::string HexOf(const std::vector<uint8_t> &b) { return HexOf(b.data(), b.size()); }

// x || y of d·G on the SM2 curve as hex, 64 digits each; |d_hex| is the
// scalar in hex.
inline std::string Sm2PublicHex(const std::string &d_hex) {
  EC_GROUP *g = EC_GROUP_new_by_curve_name(NID_sm2);
  EC_POINT *p = EC_POINT_new(g);
  BIGNUM *d = nullptr, *x = BN_new(), *y = BN_new();
  BN_hex2bn(&d, d_hex.c_str());
  EC_POINT_mul(g, p, d, nullptr, nullptr, nullptr);
  EC_POINT_get_affine_coordinates(g, p, x, y, nullptr);
  uint8_t b[64];
  BN_bn2binpad(x, b, 32);
  BN_bn2binpad(y, b + 32, 32);
  BN_free(d);
  BN_free(x);
  BN_free(y);
  EC_POINT_free(p);
  EC_GROUP_free(g);
  return HexOf(b, sizeof b);
}

}  // namespace qlx::test::client

#endif
