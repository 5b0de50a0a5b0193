// sdf_identity_support.h - what the virtual key-manager, personal
// information and identity tests share: a machine with the key-management
// service, calls in a forked child with an open session, and readings of
// the firmware's command trace and key store.
#ifndef QLX_TESTS_SIM_SDF_IDENTITY_SUPPORT_H
#define QLX_TESTS_SIM_SDF_IDENTITY_SUPPORT_H

#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "qlx_sdf.h"
#include "tests/lib/zor/zor_hmac_oracle.h"
#include "tests/lib/zor/zor_key_oracle.h"
#include "tests/lib/zor/zor_sym_oracle.h"
#include "tests/sim/psp_support/psp_client.h"
#include "tests/sim/sdf_open_support.h"

namespace qlx::test::sdf {

// The key-management tests' OpenSSL oracles (SM4, HMAC, the SM3 KDF).
using qlx::test::zor::Bytes;
using qlx::test::zor::Ecb;
using qlx::test::zor::Hex;
using qlx::test::zor::OsslHmac;
using qlx::test::zor::OsslKdf;
using qlx::test::zor::SymRun;
using qlx::test::zor::Unhex;

class SdfVendorMachine {
 public:
  explicit SdfVendorMachine(uint32_t fw = 2400) : m_(SdfMachine(fw, false)) {
    WriteFile(m_, "/etc/qlx_config", GoodConfig());
  }
  std::string Ctl(const std::string &line) const { return qlx::test::psp::Ctl(m_, line); }
  // Seed: a key (id in hex with 0x) with |material| and code |code| (hex).
  void Seed(const std::string &id, const std::string &material, const std::string &code = "01020304") const {
    Ctl("psp km seed 0 " + id + " " + material + " " + code);
  }
  // Sent: how many commands of sub-command |sub| the firmware has run.
  size_t Sent(uint32_t sub) const {
    char k[32];
    std::snprintf(k, sizeof k, "sub=0x%x ", sub);
    return qlx::test::psp::Count(Ctl("psp km trace 1024"), k);
  }
  // Lines: the km trace lines of sub-command |sub|.
  std::vector<std::string> Lines(uint32_t sub) const {
    char k[32];
    std::snprintf(k, sizeof k, "sub=0x%x ", sub);
    std::istringstream in(Ctl("psp km trace 1024"));
    std::vector<std::string> v;
    for (std::string l; std::getline(in, l);)
      if (l.find(k) != std::string::npos) v.push_back(l);
    return v;
  }
  std::string Dump() const { return Ctl("psp km dump"); }
  // Keys: the ids of the keys of type |type| in the store (vid 0).
  std::vector<uint32_t> Keys(uint32_t type) const {
    std::vector<uint32_t> v;
    std::istringstream in(Dump());
    for (std::string l; std::getline(in, l);) {
      const size_t p = l.find("vid=0 key=0x");
      if (p == std::string::npos) continue;
      const uint32_t id = static_cast<uint32_t>(std::stoul(l.substr(p + 12), nullptr, 16));
      if ((id >> 24) == type) v.push_back(id);
    }
    return v;
  }
  // Material: a key's material from the store dump (empty when absent).
  Bytes Material(uint32_t id) const {
    char k[48];
    std::snprintf(k, sizeof k, "key=0x%x ", id);
    const std::string d = Ctl("psp km dump secrets");
    const size_t at = d.find(k);
    if (at == std::string::npos) return {};
    const size_t m = d.find("material=", at);
    return Unhex(d.substr(m + 9, d.find('\n', m) - m - 9));
  }
  // InSession: |fn| with an open session, in a forked child; "" or what failed.
  std::string InSession(const std::function<std::string(void *s)> &fn) const {
    return InChild([&]() -> std::string {
      void *d = nullptr, *s = nullptr;
      if (SDF_OpenDevice(&d) != SDR_OK || SDF_OpenSession(d, &s) != SDR_OK) return "open";
      const std::string r = fn(s);
      SDF_CloseDevice(d);
      return r;
    });
  }
  const SimMachine &m() const { return m_; }

 private:
  SimMachine m_;
};

// The KEK of the vendor tests: index 5, its material, its password.
inline constexpr uint32_t kKekIndex = 5;
inline const char kKekMaterial[] = "8899aabbccddeeff0011223344556677";
inline const char kKekPassword[] = "password-5";

// CodeOf: a password's authorisation code (the first 4 bytes of its SM3).
inline std::string CodeOf(const std::string &pwd) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(pwd.data(), pwd.size(), md, &n, EVP_sm3(), nullptr);
  return Hex(Bytes(md, md + 4));
}

// GrantKek: the session's grant for the KEK (type 2) at kKekIndex.
inline bool GrantKek(void *s) {
  std::string p = kKekPassword;
  return VQSDF_GetPrivateKeyAccessRight(s, kKekIndex, 2, reinterpret_cast<uint8_t *>(p.data()),
                                        static_cast<uint32_t>(p.size())) == SDR_OK;
}

// Check: "" when |ok|, else |what|.
inline std::string Check(bool ok, const std::string &what) { return ok ? "" : what + "; "; }

}  // namespace qlx::test::sdf

#endif
