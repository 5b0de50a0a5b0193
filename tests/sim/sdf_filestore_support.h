// sdf_filestore_support.h - what the file-store tests share: a machine
// whose file KEK (index 1, the configuration's pass phrase) is seeded with
// known material, the store's files on disk, and OpenSSL's SM4 and SM3 as
// the oracles of the file format.
#ifndef QLX_TESTS_SIM_SDF_FILESTORE_SUPPORT_H
#define QLX_TESTS_SIM_SDF_FILESTORE_SUPPORT_H

#include <openssl/evp.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/sim/sdf_identity_support.h"

namespace qlx::test::sdf {

inline const char kFileKek[] = "00112233445566778899aabbccddeeff";

// FileMachine: the vendor machine with the file KEK seeded.
class FileMachine : public SdfVendorMachine {
 public:
  FileMachine() { Seed("0x02000001", kFileKek, CodeOf("file-key-pass")); }
  std::string Path(const std::string &name) const { return m().root() + "/etc/sdf/" + name; }
  Bytes Disk(const std::string &name) const {
    std::ifstream f(Path(name), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  void Put(const std::string &name, const Bytes &b) const {
    std::ofstream f(Path(name), std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
  }
};

inline uint32_t Le32(const Bytes &b, size_t at) {
  uint32_t v = 0;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

// Sm4: OpenSSL SM4-CFB (or CBC without padding when |cbc|) of |in| under
// the file KEK and |iv|.
inline Bytes Sm4(const Bytes &in, const Bytes &iv, bool enc, bool cbc = false) {
  const Bytes key = Unhex(kFileKek);
  EVP_CIPHER_CTX *x = EVP_CIPHER_CTX_new();
  Bytes out(in.size() + 16);
  int a = 0, b = 0;
  EVP_CipherInit_ex(x, cbc ? EVP_sm4_cbc() : EVP_sm4_cfb128(), nullptr, key.data(), iv.data(), enc ? 1 : 0);
  EVP_CIPHER_CTX_set_padding(x, 0);
  EVP_CipherUpdate(x, out.data(), &a, in.data(), static_cast<int>(in.size()));
  EVP_CipherFinal_ex(x, out.data() + a, &b);
  EVP_CIPHER_CTX_free(x);
  out.resize(static_cast<size_t>(a + b));
  return out;
}

inline Bytes Sm3(const Bytes &in) {
  Bytes md(32);
  unsigned n = 0;
  EVP_Digest(in.data(), in.size(), md.data(), &n, EVP_sm3(), nullptr);
  return md;
}

// Plain: the plaintext body of the file image |f| by the oracle; empty when
// its digest does not match.
inline Bytes Plain(const Bytes &f) {
  if (f.size() < 256) return {};
  const Bytes iv(f.begin() + 44, f.begin() + 60), body(f.begin() + 256, f.end());
  const Bytes p = Sm4(body, iv, false, Le32(f, 32) == 1);
  Bytes all(f.begin() + 32, f.begin() + 256);
  all.insert(all.end(), p.begin(), p.end());
  if (Sm3(all) != Bytes(f.begin(), f.begin() + 32)) return {};
  return p;
}

// Image: a file of |plain| (a whole number of blocks) built by the oracle.
inline Bytes Image(const Bytes &plain, uint32_t file_size, uint32_t mode, const Bytes &iv) {
  Bytes h(256, 0);
  std::memcpy(h.data() + 32, &mode, 4);
  const uint32_t total = static_cast<uint32_t>(256 + plain.size());
  std::memcpy(h.data() + 36, &total, 4);
  std::memcpy(h.data() + 40, &file_size, 4);
  std::memcpy(h.data() + 44, iv.data(), 16);
  Bytes all(h.begin() + 32, h.end());
  all.insert(all.end(), plain.begin(), plain.end());
  const Bytes d = Sm3(all);
  std::memcpy(h.data(), d.data(), 32);
  const Bytes c = Sm4(plain, iv, true, mode == 1);
  h.insert(h.end(), c.begin(), c.end());
  return h;
}

inline uint8_t *U8(const char *s) { return reinterpret_cast<uint8_t *>(const_cast<char *>(s)); }
inline uint32_t Len(const char *s) { return static_cast<uint32_t>(std::strlen(s)); }

}  // namespace qlx::test::sdf

#endif
