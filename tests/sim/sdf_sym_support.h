// sdf_sym_support.h - what the SDF symmetric tests share: the algorithm
// table (SM4 and AES in five modes), OpenSSL as the oracle of every output
// and of the next chaining value, known session keys imported with
// SDF_ImportKey, the ring's level fixed in a child, and a machine whose
// configuration the case chooses.
#ifndef QLX_TESTS_SIM_SDF_SYM_SUPPORT_H
#define QLX_TESTS_SIM_SDF_SYM_SUPPORT_H

#include <openssl/evp.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "qlx_sdf.h"
#include "sdf/sdf_ring.h"
#include "sdf/sdf_ring_testing.h"
#include "tests/sim/psp_support/psp_client.h"
#include "tests/sim/sdf_open_support.h"

namespace qlx::test::sdf::sym {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kModes[] = {0x01, 0x02, 0x04, 0x08, 0x20};

// One key of the table: its family id and length in bytes.
struct KeyKind {
  const char *name;
  uint32_t family;
  uint32_t len;
};
constexpr KeyKind kKinds[] = {
    {"SM4", SGD_SM4, 16}, {"AES-128", SGD_AES, 16}, {"AES-192", SGD_AES, 24}, {"AES-256", SGD_AES, 32}};

inline const EVP_CIPHER *Cipher(uint32_t family, uint32_t key_len, uint32_t mode) {
  if (family == SGD_SM4) {
    switch (mode) {
      case 0x01: return EVP_sm4_ecb();
      case 0x02: return EVP_sm4_cbc();
      case 0x04: return EVP_sm4_cfb128();
      case 0x08: return EVP_sm4_ofb();
      default: return EVP_sm4_ctr();
    }
  }
  const int i = key_len == 16 ? 0 : key_len == 24 ? 1 : 2;
  const EVP_CIPHER *t[5][3] = {{EVP_aes_128_ecb(), EVP_aes_192_ecb(), EVP_aes_256_ecb()},
                               {EVP_aes_128_cbc(), EVP_aes_192_cbc(), EVP_aes_256_cbc()},
                               {EVP_aes_128_cfb128(), EVP_aes_192_cfb128(), EVP_aes_256_cfb128()},
                               {EVP_aes_128_ofb(), EVP_aes_192_ofb(), EVP_aes_256_ofb()},
                               {EVP_aes_128_ctr(), EVP_aes_192_ctr(), EVP_aes_256_ctr()}};
  const int m = mode == 0x01 ? 0 : mode == 0x02 ? 1 : mode == 0x04 ? 2 : mode == 0x08 ? 3 : 4;
  return t[m][i];
}

// OpenSSL's output of |in| and, in *next_iv, its chaining value after it.
inline Bytes Ossl(uint32_t family, const Bytes &key, uint32_t mode, const Bytes &iv, const Bytes &in, bool enc,
                  Bytes *next_iv = nullptr) {
  EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(c, Cipher(family, static_cast<uint32_t>(key.size()), mode), nullptr, key.data(),
                    mode == 0x01 ? nullptr : iv.data(), enc ? 1 : 0);
  EVP_CIPHER_CTX_set_padding(c, 0);
  Bytes out(in.size() + 32);
  int n = 0, f = 0;
  EVP_CipherUpdate(c, out.data(), &n, in.data(), static_cast<int>(in.size()));
  EVP_CipherFinal_ex(c, out.data() + n, &f);
  out.resize(static_cast<size_t>(n + f));
  if (next_iv != nullptr) {
    next_iv->assign(16, 0);
    EVP_CIPHER_CTX_get_updated_iv(c, next_iv->data(), 16);
  }
  EVP_CIPHER_CTX_free(c);
  return out;
}

inline Bytes Pattern(size_t n, uint32_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((i * 131 + seed * 7 + (i >> 8)) & 0xFF);
  return b;
}

inline Bytes KeyOf(const KeyKind &k) { return Pattern(k.len, k.family == SGD_SM4 ? 11u : 20u + k.len); }

// The configuration: key_cache and qlm as asked; a KEK without a grant
// opens with the default key code (unified KEK authorisation off).
inline std::string SymConfig(bool key_cache, bool qlm = false) {
  return R"({"filekey_index": 1, "filekey_auth": "file-key-pass", "balance_policy": "cis", "optimize_nc": "on", )"
         R"("unified_kek_auth": "off")" +
         std::string(key_cache ? R"(, "key_cache": "on")" : "") + (qlm ? R"(, "qlm": "on")" : "") + "}";
}

// The ring's level of sub-ring |r| fixed (learning off, its clock frozen).
inline uint64_t FrozenMs() { return 1000000; }
inline void FixLevel(int r, uint32_t level) {
  __atomic_store_n(&sdf_ring_test_clock, &FrozenMs, __ATOMIC_RELEASE);
  sdf_sub_ring *s = sdf_ring_get(r);
  if (s == nullptr) return;
  s->first_call = 0;
  s->learning = 0;
  s->last_step_ms = FrozenMs();
  __atomic_store_n(&s->threshold, level, __ATOMIC_RELEASE);
}

// A machine with the configuration |config|; cases run in forked children
// with an open device and session.
class SymMachine {
 public:
  explicit SymMachine(const std::string &config, bool ccp = false, uint32_t fw = 2356) : m_(SdfMachine(fw, ccp)) {
    WriteFile(m_, "/etc/qlx_config", config);
    Ctl("psp km lockout 1000");
  }
  std::string Ctl(const std::string &line) const {
    std::string r;
    return m_.Ctl(line, &r) == 0 ? r : "ctl failed: " + line;
  }
  // Entries and commands of sub-command |sub| in the trace, and the
  // largest entry count of one command.
  void Counts(const std::string &sub, size_t *sum, size_t *lines, size_t *largest) const {
    std::istringstream in(Ctl("psp km trace 4096"));
    *sum = *lines = *largest = 0;
    for (std::string l; std::getline(in, l);) {
      if (l.find("sub=" + sub + " ") == std::string::npos) continue;
      ++*lines;
      const size_t p = l.find("count=");
      const size_t c = p == std::string::npos ? 1 : std::stoul(l.substr(p + 6));
      *sum += c;
      if (c > *largest) *largest = c;
    }
  }
  size_t Sent(const std::string &sub) const {
    return qlx::test::psp::Count(Ctl("psp km trace 4096"), "sub=" + sub + " ");
  }
  std::string WithSession(const std::function<std::string(void *s)> &fn, int timeout_ms = 60000) const {
    return InChild(
        [&]() -> std::string {
          void *d = nullptr, *s = nullptr;
          if (SDF_OpenDevice(&d) != SDR_OK || SDF_OpenSession(d, &s) != SDR_OK) return "open";
          const std::string r = fn(s);
          SDF_CloseDevice(d);
          return r;
        },
        timeout_ms);
  }
  const SimMachine &machine() const { return m_; }

 private:
  SimMachine m_;
};

// An imported key of |kind| (its handle, NULL on failure).
inline void *Import(void *s, const KeyKind &kind) {
  Bytes key = KeyOf(kind);
  void *h = nullptr;
  return SDF_ImportKey(s, key.data(), kind.len, &h) == SDR_OK ? h : nullptr;
}

}  // namespace qlx::test::sdf::sym

#endif
