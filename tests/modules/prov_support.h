// prov_support.h - the qlx provider as the tests reach it: through
// OpenSSL alone, loaded by name from the build tree's module directory (or
// the test copy's), with OpenSSL's default provider as the reference.
#ifndef QLX_TESTS_MODULES_PROV_SUPPORT_H
#define QLX_TESTS_MODULES_PROV_SUPPORT_H

#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace qlx::test {

inline const char *ModuleDir() { return QLX_BUILD_DIR "/ossl-modules"; }
inline const char *FaultsModuleDir() { return QLX_BUILD_DIR "/tests/ossl-modules-faults"; }

// LoadedLib: a fresh library context with one provider loaded (by name,
// from |dir| when given).
class LoadedLib {
 public:
  explicit LoadedLib(const char *name, const char *dir = nullptr) {
    lib_ = OSSL_LIB_CTX_new();
    if (lib_ == nullptr) return;
    if (dir != nullptr && OSSL_PROVIDER_set_default_search_path(lib_, dir) != 1) return;
    prov_ = OSSL_PROVIDER_load(lib_, name);
  }
  ~LoadedLib() {
    if (prov_ != nullptr) OSSL_PROVIDER_unload(prov_);
    OSSL_LIB_CTX_free(lib_);
  }
  LoadedLib(const LoadedLib &) = delete;
  LoadedLib &operator=(const LoadedLib &) = delete;
  bool ok() const { return prov_ != nullptr; }
  OSSL_LIB_CTX *lib() const { return lib_; }
  OSSL_PROVIDER *prov() const { return prov_; }

 private:
  OSSL_LIB_CTX *lib_ = nullptr;
  OSSL_PROVIDER *prov_ = nullptr;
};

inline std::vector<uint8_t> RandomBytes(size_t n) {
  std::vector<uint8_t> v(n);
  if (n != 0) RAND_bytes(v.data(), static_cast<int>(n));
  return v;
}

inline size_t RandomBelow(size_t n) {
  uint32_t r = 0;
  RAND_bytes(reinterpret_cast<uint8_t *>(&r), sizeof r);
  return n == 0 ? 0 : r % n;
}

// Pieces: how an input of |len| bytes is fed: split 0 whole, -1 random
// sizes (1..300), otherwise pieces of |split| bytes.
inline std::vector<size_t> Pieces(size_t len, int split) {
  std::vector<size_t> p;
  if (split == 0 || len == 0) {
    p.push_back(len);
    return p;
  }
  for (size_t done = 0; done < len;) {
    size_t n = split > 0 ? static_cast<size_t>(split) : 1 + RandomBelow(300);
    if (n > len - done) n = len - done;
    p.push_back(n);
    done += n;
  }
  return p;
}

// CipherRun: one whole operation; ok false when any call failed.
struct CipherResult {
  bool ok = false;
  std::vector<uint8_t> out;
};

inline CipherResult RunCipher(const EVP_CIPHER *cipher, const uint8_t *key, const uint8_t *iv, int enc,
                              int pad, const std::vector<uint8_t> &in, const std::vector<size_t> &pieces) {
  CipherResult r;
  EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
  if (c == nullptr) return r;
  r.out.resize(in.size() + 32);
  size_t at = 0, done = 0;
  bool ok = EVP_CipherInit_ex2(c, cipher, key, iv, enc, nullptr) == 1 && EVP_CIPHER_CTX_set_padding(c, pad) == 1;
  for (size_t n : pieces) {
    if (!ok) break;
    int outl = 0;
    ok = EVP_CipherUpdate(c, r.out.data() + done, &outl, in.data() + at, static_cast<int>(n)) == 1;
    at += n;
    done += static_cast<size_t>(outl);
  }
  int outl = 0;
  ok = ok && EVP_CipherFinal_ex(c, r.out.data() + done, &outl) == 1;
  done += static_cast<size_t>(outl);
  r.out.resize(done);
  r.ok = ok;
  EVP_CIPHER_CTX_free(c);
  return r;
}

inline std::vector<uint8_t> RunDigest(const EVP_MD *md, const std::vector<uint8_t> &in,
                                      const std::vector<size_t> &pieces, bool *ok) {
  std::vector<uint8_t> out(EVP_MAX_MD_SIZE);
  unsigned outl = 0;
  EVP_MD_CTX *c = EVP_MD_CTX_new();
  bool good = c != nullptr && EVP_DigestInit_ex2(c, md, nullptr) == 1;
  size_t at = 0;
  for (size_t n : pieces) {
    good = good && EVP_DigestUpdate(c, in.data() + at, n) == 1;
    at += n;
  }
  good = good && EVP_DigestFinal_ex(c, out.data(), &outl) == 1;
  EVP_MD_CTX_free(c);
  out.resize(outl);
  *ok = good;
  return out;
}

// The five SM4 modes under the names the default provider gives them.
inline const char *const kSm4Names[] = {"SM4-ECB", "SM4-CBC", "SM4-CTR", "SM4-CFB", "SM4-OFB"};
inline const char *const kModes[] = {"sw", "ccp", "auto"};

inline std::string Query(const char *mode) { return std::string("provider=qlx,qlx.mode=") + mode; }

}  // namespace qlx::test

#endif
