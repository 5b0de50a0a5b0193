// sdf_keyed_crypt_support.h - what the tests of the import-and-crypt and
// KDF-and-crypt calls share: a machine whose KEK at index 5 (wrapping) and
// index 6 (derivation) are seeded under the default key code and whose
// index 5 holds the SM2 encryption key under "password-5"; OpenSSL as the
// oracle of the wrapping (SM4-ECB under the KEK as the firmware's
// symmetric wrap does it, SM2 encryption to the device key), of the
// mode-0 derivation (KBKDF: HMAC-SM3 in counter mode, the data as
// context) and of every cipher and HMAC.
#ifndef QLX_TESTS_SIM_SDF_KEYED_CRYPT_SUPPORT_H
#define QLX_TESTS_SIM_SDF_KEYED_CRYPT_SUPPORT_H

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/stats_area.h"
#include "qlx_stats.h"
#include "tests/sim/sdf_sm2_support.h"
#include "tests/sim/sdf_sym_support.h"

namespace qlx::test::sdf::keyed {

using Bytes = std::vector<uint8_t>;
using sym::KeyKind;
using sym::kKinds;
using sym::kModes;
using sym::Pattern;

inline const Bytes kKekValue = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87,
                                0x98, 0xa9, 0xba, 0xcb, 0xdc, 0xed, 0xfe, 0x0f};
inline const Bytes kKdfValue = {0xc0, 0xc1, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7,
                                0xc8, 0xc9, 0xca, 0xcb, 0xcc, 0xcd, 0xce, 0xcf};
constexpr uint32_t kKek = 5, kKdfKek = 6, kIsk = 5;
const std::string kIskPassword = "password-5";

// |n| bytes (whole blocks) of SM4-ECB under |key|.
inline Bytes Sm4Ecb(const Bytes &key, const uint8_t *in, size_t n, bool enc) {
  EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
  Bytes out(n + 16);
  int a = 0, b = 0;
  EVP_CipherInit_ex(c, EVP_sm4_ecb(), nullptr, key.data(), nullptr, enc ? 1 : 0);
  EVP_CIPHER_CTX_set_padding(c, 0);
  EVP_CipherUpdate(c, out.data(), &a, in, static_cast<int>(n));
  EVP_CipherFinal_ex(c, out.data() + a, &b);
  EVP_CIPHER_CTX_free(c);
  out.resize(static_cast<size_t>(a + b));
  return out;
}

// |value| wrapped by the KEK as the firmware's symmetric wrap without
// padding does it: SM4-ECB, a partial last block by ciphertext stealing.
inline Bytes KekWrap(const Bytes &value) {
  const size_t r = value.size() % 16, lead = (value.size() / 16 - (r ? 1 : 0)) * 16;
  Bytes out = Sm4Ecb(kKekValue, value.data(), lead, true);
  if (r == 0) return out;
  const Bytes mid = Sm4Ecb(kKekValue, value.data() + lead, 16, true);
  Bytes blk(value.begin() + static_cast<long>(lead + 16), value.end());
  blk.insert(blk.end(), mid.begin() + static_cast<long>(r), mid.end());
  const Bytes last = Sm4Ecb(kKekValue, blk.data(), 16, true);
  out.insert(out.end(), last.begin(), last.end());
  out.insert(out.end(), mid.begin(), mid.begin() + static_cast<long>(r));
  return out;
}

// |value| encrypted by OpenSSL to the device's SM2 encryption key, as an
// ECCCipher (164 + L bytes, at least the record's 168) in |buf|.
inline Bytes IskWrap(const Bytes &value) {
  const Bytes pub = Sm2Pub(FromHex(kEncD));
  const Bytes raw = sm2test::OsslEncrypt(pub.data(), value);  // C1 (x, y) || C3 || C2
  Bytes buf(168 + value.size(), 0);
  if (raw.size() == 96 + value.size()) CipherRecord(raw, buf.data());
  return buf;
}

// The firmware's mode-0 derivation by OpenSSL's KBKDF.
inline Bytes Kbkdf(const Bytes &key, const Bytes &data, size_t n) {
  EVP_KDF *kdf = EVP_KDF_fetch(nullptr, "KBKDF", nullptr);
  EVP_KDF_CTX *c = EVP_KDF_CTX_new(kdf);
  OSSL_PARAM p[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_MAC, const_cast<char *>("HMAC"), 0),
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char *>("SM3"), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t *>(key.data()), key.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<uint8_t *>(data.data()), data.size()),
      OSSL_PARAM_construct_end()};
  Bytes out(n);
  if (c == nullptr || EVP_KDF_derive(c, out.data(), n, p) != 1) out.clear();
  EVP_KDF_CTX_free(c);
  EVP_KDF_free(kdf);
  return out;
}

inline Bytes OsslHmac(bool sha256, const Bytes &key, const Bytes &data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  HMAC(sha256 ? EVP_sha256() : EVP_sm3(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), md, &n);
  return Bytes(md, md + n);
}

// The SM4 statistics counter of |mode_index| (ECB 0, CBC 1, OFB 2, CFB 3,
// CTR 4) and direction |dir|.
inline uint64_t Sm4Counter(uint32_t mode_index, uint32_t dir) {
  uint64_t v = 0;
  qlm_area_counters(&g_sdf_qlm_head, 2 * mode_index + dir, 1, &v);
  return v;
}

// The machine: the keys above seeded; |qlm| turns the statistics on.
class KeyedMachine : public sym::SymMachine {
 public:
  explicit KeyedMachine(bool qlm = false) : sym::SymMachine(sym::SymConfig(false, qlm)) {
    Ctl("psp km seed 0 0x02000005 " + HexStr(kKekValue) + " 31323334");
    Ctl("psp km seed 0 0x02000006 " + HexStr(kKdfValue) + " 31323334");
    Ctl("psp km seed 0 0x0b000005 " + kEncD + " " + HexStr(CodeOf(kIskPassword)));
  }
};

// The grant of the SM2 keys of index 5 for session |s|.
inline bool GrantIsk(void *s) {
  return SDF_GetPrivateKeyAccessRight(s, kIsk, reinterpret_cast<uint8_t *>(const_cast<char *>(kIskPassword.data())),
                                      static_cast<uint32_t>(kIskPassword.size())) == SDR_OK;
}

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

}  // namespace qlx::test::sdf::keyed

#endif
