// sm4_oracle.h - outside oracles of the SM4 driver tests: OpenSSL's SM4
// modes, and XTS built here from OpenSSL's SM4-ECB and the GB/T 17964
// tweak doubling (a data unit that goes on from a running tweak).
#ifndef QLX_TESTS_CCP_ALG_SM4_SM4_ORACLE_H
#define QLX_TESTS_CCP_ALG_SM4_SM4_ORACLE_H

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "azn.h"

namespace qlx::test::sm4 {

inline std::vector<uint8_t> Random(size_t n) {
  std::vector<uint8_t> v(n);
  if (n) RAND_bytes(v.data(), static_cast<int>(n));
  return v;
}

inline void Ecb(const uint8_t *key, bool enc, const uint8_t *in, uint8_t *out, size_t n) {
  EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
  int l = 0;
  EVP_CipherInit_ex(c, EVP_sm4_ecb(), nullptr, key, nullptr, enc ? 1 : 0);
  EVP_CIPHER_CTX_set_padding(c, 0);
  EVP_CipherUpdate(c, out, &l, in, static_cast<int>(n));
  EVP_CIPHER_CTX_free(c);
}

inline void Double(uint8_t t[16]) {
  const int carry = t[15] & 1;
  for (int i = 15; i > 0; --i) t[i] = static_cast<uint8_t>((t[i] >> 1) | (t[i - 1] << 7));
  t[0] = static_cast<uint8_t>((t[0] >> 1) ^ (carry ? 0xE1 : 0));
}

// One XTS data unit of n >= 16 bytes from the running tweak t (advanced
// past the whole blocks when n is a multiple of 16, left as it is when the
// last block is partial: such a unit ends the sequence).
inline void XtsUnit(const uint8_t *key, bool enc, uint8_t t[16], const uint8_t *in, uint8_t *out, size_t n) {
  auto blk = [&](const uint8_t *tw, const uint8_t *i, uint8_t *o) {
    uint8_t b[16];
    for (int k = 0; k < 16; ++k) b[k] = i[k] ^ tw[k];
    Ecb(key, enc, b, b, 16);
    for (int k = 0; k < 16; ++k) o[k] = b[k] ^ tw[k];
  };
  const size_t b = n % 16, m = n / 16;
  uint8_t tw[16];
  std::memcpy(tw, t, 16);
  const size_t whole = b == 0 ? m : (enc ? m : m - 1);
  for (size_t i = 0; i < whole; ++i) {
    blk(tw, in + 16 * i, out + 16 * i);
    Double(tw);
  }
  if (b == 0) {
    std::memcpy(t, tw, 16);
    return;
  }
  uint8_t pp[16], cc[16];
  if (enc) {
    uint8_t *c = out + 16 * (m - 1);
    std::memcpy(cc, c, 16);
    std::memcpy(pp, in + 16 * m, b);
    std::memcpy(pp + b, cc + b, 16 - b);
    std::memcpy(out + 16 * m, cc, b);
    blk(tw, pp, c);
    return;
  }
  uint8_t t2[16];
  std::memcpy(t2, tw, 16);
  Double(t2);
  blk(t2, in + 16 * (m - 1), pp);
  std::memcpy(cc, in + 16 * m, b);
  std::memcpy(cc + b, pp + b, 16 - b);
  std::memcpy(out + 16 * m, pp, b);
  blk(tw, cc, out + 16 * (m - 1));
}

// A stream of one mode (qlx_crypto_cipher_algorithm) through OpenSSL.
class Stream {
 public:
  Stream(int alg, bool enc, const uint8_t *key, const uint8_t *iv) : alg_(alg), enc_(enc) {
    std::memcpy(key_, key, alg == QLX_CRYPTO_CIPHER_SM4_XTS ? 32 : 16);
    if (alg == QLX_CRYPTO_CIPHER_SM4_XTS) {
      Ecb(key + 16, true, iv, t_, 16);
      return;
    }
    const EVP_CIPHER *ci = alg == QLX_CRYPTO_CIPHER_SM4_CBC   ? EVP_sm4_cbc()
                           : alg == QLX_CRYPTO_CIPHER_SM4_CTR ? EVP_sm4_ctr()
                           : alg == QLX_CRYPTO_CIPHER_SM4_ECB ? EVP_sm4_ecb()
                           : alg == QLX_CRYPTO_CIPHER_SM4_OFB ? EVP_sm4_ofb()
                                                              : EVP_sm4_cfb128();
    c_ = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(c_, ci, nullptr, key, iv, enc ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(c_, 0);
  }
  ~Stream() { EVP_CIPHER_CTX_free(c_); }
  Stream(const Stream &) = delete;
  Stream &operator=(const Stream &) = delete;
  std::vector<uint8_t> Next(const std::vector<uint8_t> &in) {
    std::vector<uint8_t> out(in.size());
    if (alg_ == QLX_CRYPTO_CIPHER_SM4_XTS) {
      XtsUnit(key_, enc_, t_, in.data(), out.data(), in.size());
    } else if (!in.empty()) {
      int l = 0;
      EVP_CipherUpdate(c_, out.data(), &l, in.data(), static_cast<int>(in.size()));
    }
    return out;
  }
  const uint8_t *tweak() const { return t_; }

 private:
  int alg_;
  bool enc_;
  uint8_t key_[32];
  uint8_t t_[16] = {};
  EVP_CIPHER_CTX *c_ = nullptr;
};

}  // namespace qlx::test::sm4

#endif
