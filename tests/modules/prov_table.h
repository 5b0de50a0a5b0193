// prov_table.h - the SM4 comparison table: one cipher of the qlx provider
// in one implementation mode against OpenSSL's default provider, over both
// directions, padding on and off, the lengths of kLengths and the feeding
// splits of kSplits.
#ifndef QLX_TESTS_MODULES_PROV_TABLE_H
#define QLX_TESTS_MODULES_PROV_TABLE_H

#include <openssl/evp.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/modules/prov_support.h"

namespace qlx::test {

inline const size_t kLengths[] = {0, 1, 15, 16, 17, 31, 32, 33, 257, 16384, 32769};
// 0 whole, -1 random pieces, 1 only up to kOneByteUpTo bytes.
inline const int kSplits[] = {0, 7, 15, 16, 17, -1, 1};
constexpr size_t kOneByteUpTo = 257;

inline const uint8_t kKey[16] = {'q', 'l', 'x', '-', 't', 'a', 'b', 'l', 'e', '-', 'k', 'e', 'y', '-', '1', 0};
inline const uint8_t kIv[16] = {0xf0, 0xe1, 0xd2, 0xc3, 0xb4, 0xa5, 0x96, 0x87,
                                0x78, 0x69, 0x5a, 0x4b, 0x3c, 0x2d, 0x1e, 0xff};

// CompareTable: "" when every case of |name| in |mode| (from |qlx|, a
// library context with the qlx provider) equals the default provider's
// result, including failing where it fails; otherwise the count of
// differing cases and the first one. |small_splits_on_long| false feeds
// lengths above kOneByteUpTo only whole and in random pieces (on a
// simulated device every small piece of a long input is a device run).
inline std::string CompareTable(OSSL_LIB_CTX *qlx, const char *mode, const char *name,
                                const std::vector<size_t> &lengths = {std::begin(kLengths), std::end(kLengths)},
                                bool small_splits_on_long = true) {
  LoadedLib def("default");
  EVP_CIPHER *ref = EVP_CIPHER_fetch(def.lib(), name, "provider=default");
  EVP_CIPHER *dut = EVP_CIPHER_fetch(qlx, name, Query(mode).c_str());
  if (ref == nullptr || dut == nullptr) {
    EVP_CIPHER_free(ref);
    EVP_CIPHER_free(dut);
    return std::string("fetch failed: ") + name + " " + mode;
  }
  size_t bad = 0;
  std::string first;
  const auto note = [&](int enc, int pad, size_t len, int split, const char *what) {
    if (bad++ != 0) return;
    char line[200];
    std::snprintf(line, sizeof line, "%s %s enc %d pad %d len %zu split %d: %s", name, mode, enc, pad, len, split,
                  what);
    first = line;
  };
  for (int pad = 0; pad <= 1; ++pad) {
    for (size_t len : lengths) {
      const std::vector<uint8_t> plain = RandomBytes(len);
      const CipherResult ct = RunCipher(ref, kKey, kIv, 1, pad, plain, Pieces(len, 0));
      // Decryption takes the reference ciphertext, or the plaintext itself
      // where encryption fails (both providers must refuse it alike).
      const std::vector<uint8_t> &dec_in = ct.ok ? ct.out : plain;
      const CipherResult pt = RunCipher(ref, kKey, kIv, 0, pad, dec_in, Pieces(dec_in.size(), 0));
      for (int split : kSplits) {
        if (len > kOneByteUpTo && (split == 1 || (split > 0 && !small_splits_on_long))) continue;
        const CipherResult e = RunCipher(dut, kKey, kIv, 1, pad, plain, Pieces(len, split));
        if (e.ok != ct.ok) note(1, pad, len, split, e.ok ? "succeeds where the default fails" : "fails");
        else if (e.ok && e.out != ct.out) note(1, pad, len, split, "differs");
        const CipherResult d = RunCipher(dut, kKey, kIv, 0, pad, dec_in, Pieces(dec_in.size(), split));
        if (d.ok != pt.ok) note(0, pad, len, split, d.ok ? "succeeds where the default fails" : "fails");
        else if (d.ok && d.out != pt.out) note(0, pad, len, split, "differs");
      }
    }
  }
  EVP_CIPHER_free(ref);
  EVP_CIPHER_free(dut);
  return bad == 0 ? "" : std::to_string(bad) + " differing cases, first: " + first;
}

}  // namespace qlx::test

#endif
