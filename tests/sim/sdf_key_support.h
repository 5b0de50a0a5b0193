// sdf_key_support.h - what the device-key tests share: hex and password
// helpers, the SM2 public point of a scalar (OpenSSL), key material from the
// simulated store's dump, and a fixture running a case with an open session
// in a forked child.
#ifndef QLX_TESTS_SIM_SDF_KEY_SUPPORT_H
#define QLX_TESTS_SIM_SDF_KEY_SUPPORT_H

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "qlx_sdf.h"
#include "tests/sim/sdf_open_support.h"

namespace qlx::test::sdf {

using Bytes = std::vector<uint8_t>;

inline Bytes FromHex(const std::string &h) {
  Bytes b;
  for (size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return b;
}

inline uint8_t *Pw(const std::string &p) { return reinterpret_cast<uint8_t *>(const_cast<char *>(p.data())); }
inline uint8_t *SysPw() { return reinterpret_cast<uint8_t *>(const_cast<char *>(g_default_sys_password)); }
constexpr uint32_t kSysLen = 8;

// x || y of d·G on the SM2 curve.
inline Bytes Sm2Public(const Bytes &d) {
  EC_GROUP *g = EC_GROUP_new_by_curve_name(NID_sm2);
  EC_POINT *p = EC_POINT_new(g);
  BIGNUM *k = BN_bin2bn(d.data(), static_cast<int>(d.size()), nullptr);
  Bytes out(65);
  EC_POINT_mul(g, p, k, nullptr, nullptr, nullptr);
  EC_POINT_point2oct(g, p, POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(), nullptr);
  BN_free(k);
  EC_POINT_free(p);
  EC_GROUP_free(g);
  return Bytes(out.begin() + 1, out.end());
}

// 1 < d < n of the SM2 group.
inline bool Sm2ScalarValid(const Bytes &d) {
  EC_GROUP *g = EC_GROUP_new_by_curve_name(NID_sm2);
  BIGNUM *k = BN_bin2bn(d.data(), static_cast<int>(d.size()), nullptr);
  const bool ok = d.size() == 32 && BN_cmp(k, BN_value_one()) > 0 && BN_cmp(k, EC_GROUP_get0_order(g)) < 0;
  BN_free(k);
  EC_GROUP_free(g);
  return ok;
}

// The material of key |id| in the store dump ("" when absent).
inline Bytes Material(const std::string &dump, uint32_t id) {
  char key[32];
  std::snprintf(key, sizeof key, "key=0x%x ", id);
  std::istringstream in(dump);
  for (std::string l; std::getline(in, l);) {
    if (l.find(key) == std::string::npos) continue;
    const size_t p = l.find("material=");
    if (p != std::string::npos) return FromHex(l.substr(p + 9));
  }
  return {};
}

inline Bytes Tail(const unsigned char *field, size_t field_len, size_t n) {
  return Bytes(field + field_len - n, field + field_len);
}

// A machine with firmware |fw| and a working configuration (optimize_nc
// |nc|); cases run with an open session in a forked child.
class SdfKeyFixture : public testing::Test {
 protected:
  explicit SdfKeyFixture(uint32_t fw = 2356, const std::string &nc = "on") : SdfKeyFixture(SdfMachine(fw, false), nc) {}
  SdfKeyFixture(const std::string &machine, const std::string &nc) : m_(machine) {
    WriteFile(m_, "/etc/qlx_config", GoodConfig("cis", nc));
    Ctl("psp km lockout 1000");
  }
  std::string Ctl(const std::string &line) const {
    std::string r;
    return m_.Ctl(line, &r) == 0 ? r : "ctl failed: " + line;
  }
  std::string Dump() const { return Ctl("psp km dump secrets"); }
  std::string Audit() const {
    std::ifstream f(m_.root() + "/var/log/qlx/sdf.log");
    std::stringstream b;
    b << f.rdbuf();
    return b.str();
  }
  std::string WithSession(const std::function<std::string(void *s)> &fn) {
    return InChild([&]() -> std::string {
      void *d = nullptr, *s = nullptr;
      if (SDF_OpenDevice(&d) != SDR_OK || SDF_OpenSession(d, &s) != SDR_OK) return "open";
      const std::string r = fn(s);
      SDF_CloseDevice(d);
      return r;
    });
  }
  qlx::test::SimMachine m_;
};

// A case of a table: what a call returned against what it should.
struct RcCase {
  const char *name;
  int got, want;
};
inline std::string CheckCases(const std::vector<RcCase> &cases) {
  std::string e;
  for (const RcCase &c : cases)
    if (c.got != c.want) e += std::string(c.name) + ": " + std::to_string(c.got) + "\n";
  return e;
}

}  // namespace qlx::test::sdf

#endif
