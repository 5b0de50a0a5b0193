// sdf_gcm_support.h - what the SDF authenticated-encryption tests share:
// RFC 8998's SM4-GCM vector, the outside oracles (libgcrypt's SM4-GCM,
// OpenSSL's AES-GCM), the two back-ends as a case parameter (a key handle
// with its value cached runs in software, without it in the firmware),
// and a stream driver that feeds a message in given pieces.
#ifndef QLX_TESTS_SIM_SDF_GCM_SUPPORT_H
#define QLX_TESTS_SIM_SDF_GCM_SUPPORT_H

#include <openssl/evp.h>

#include <string>
#include <vector>

#include "qlx_sdf.h"
#include "sdf/sdf_key_handle.h"
#include "support/sm4gcm_ref.h"
#include "tests/sim/sdf_sym_support.h"

namespace qlx::test::sdf::gcm {

using Bytes = std::vector<uint8_t>;
using qlx::test::Hex;
using sym::Pattern;

// RFC 8998, appendix A.1 (SM4-GCM).
struct Rfc8998 {
  Bytes key = Hex("0123456789ABCDEFFEDCBA9876543210");
  Bytes iv = Hex("00001234567800000000ABCD");
  Bytes aad = Hex("FEEDFACEDEADBEEFFEEDFACEDEADBEEFABADDAD2");
  Bytes pt = Hex(
      "AAAAAAAAAAAAAAAABBBBBBBBBBBBBBBBCCCCCCCCCCCCCCCCDDDDDDDDDDDDDDDDEEEEEEEEEEEEEEEEFFFFFFFFFFFFFFFF"
      "EEEEEEEEEEEEEEEEAAAAAAAAAAAAAAAA");
  Bytes ct = Hex(
      "17F399F08C67D5EE19D0DC9969C4BB7D5FD46FD3756489069157B282BB200735D82710CA5C22F0CCFA7CBF93D496AC15"
      "A56834CBCF98C397B4024A2691233B8D");
  Bytes tag = Hex("83DE3541E4C2B58177E065A9BF7B62EC");
};

// The back-end of a case: the configuration's key_cache decides it.
struct Path {
  const char *name;
  bool soft;
};
constexpr Path kPaths[] = {{"firmware", false}, {"software", true}};

// OpenSSL's AES-GCM (12-byte IV): the ciphertext and the 16-byte tag.
inline Bytes OsslAesGcm(const Bytes &key, const Bytes &iv, const Bytes &aad, const Bytes &pt, Bytes *tag) {
  const EVP_CIPHER *c = key.size() == 16 ? EVP_aes_128_gcm() : key.size() == 24 ? EVP_aes_192_gcm() : EVP_aes_256_gcm();
  EVP_CIPHER_CTX *x = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(x, c, nullptr, key.data(), iv.data());
  int n = 0;
  if (!aad.empty()) EVP_EncryptUpdate(x, nullptr, &n, aad.data(), static_cast<int>(aad.size()));
  Bytes out(pt.size() + 16);
  int len = 0;
  if (!pt.empty()) EVP_EncryptUpdate(x, out.data(), &len, pt.data(), static_cast<int>(pt.size()));
  int f = 0;
  EVP_EncryptFinal_ex(x, out.data() + len, &f);
  out.resize(static_cast<size_t>(len + f));
  tag->assign(16, 0);
  EVP_CIPHER_CTX_ctrl(x, EVP_CTRL_GCM_GET_TAG, 16, tag->data());
  EVP_CIPHER_CTX_free(x);
  return out;
}

// libgcrypt's SM4-GCM: the ciphertext and the 16-byte tag.
inline Bytes RefSm4(const Bytes &key, const Bytes &iv, const Bytes &aad, const Bytes &pt, Bytes *tag) {
  Bytes out;
  tag->assign(16, 0);
  if (!RefSm4Gcm(key, iv, aad, true, pt, &out, tag->data())) return {};
  return out;
}

inline uint8_t *P(Bytes &b) { return b.empty() ? nullptr : b.data(); }

// One-shot encryption: the ciphertext (empty and *rc set on failure).
inline Bytes Enc(void *s, void *h, uint32_t alg, Bytes iv, Bytes aad, Bytes pt, Bytes *tag, int *rc) {
  Bytes out(pt.size());
  uint32_t n = 0, tl = 0;
  tag->assign(16, 0);
  *rc = SDF_AuthEnc(s, h, alg, iv.data(), static_cast<uint32_t>(iv.size()), P(aad), static_cast<uint32_t>(aad.size()),
                    P(pt), static_cast<uint32_t>(pt.size()), P(out), pt.empty() ? nullptr : &n, tag->data(), &tl);
  if (*rc != SDR_OK || tl != 16 || n != pt.size()) return {};
  return out;
}

// One-shot decryption with the first |tag_len| bytes of |tag|; *out gets
// the output buffer as the call left it.
inline int Dec(void *s, void *h, uint32_t alg, Bytes iv, Bytes aad, Bytes ct, Bytes tag, uint32_t tag_len, Bytes *out) {
  out->assign(ct.size(), 0xA5);
  uint32_t n = 0;
  return SDF_AuthDec(s, h, alg, iv.data(), static_cast<uint32_t>(iv.size()), P(aad), static_cast<uint32_t>(aad.size()),
                     tag.data(), &tag_len, P(ct), static_cast<uint32_t>(ct.size()), P(*out), ct.empty() ? nullptr : &n);
}

// A stream over |in| fed in |pieces| (their sum is the total); enc: the
// tag is written to *tag, dec: |tag| (its |tag_len| first bytes) is
// checked. *steps gets the bytes each Update and the Final released. The
// output, or empty with *rc set to the first failure.
inline Bytes Stream(void *s, void *h, uint32_t alg, bool enc, Bytes iv, Bytes aad, const Bytes &in,
                    const std::vector<uint32_t> &pieces, Bytes *tag, uint32_t tag_len, int *rc,
                    std::vector<uint32_t> *steps = nullptr) {
  const uint32_t total = static_cast<uint32_t>(in.size());
  *rc = enc ? SDF_AuthEncInit(s, h, alg, iv.data(), 12, P(aad), static_cast<uint32_t>(aad.size()), total)
            : SDF_AuthDecInit(s, h, alg, iv.data(), 12, P(aad), static_cast<uint32_t>(aad.size()), tag->data(),
                              tag_len, total);
  if (*rc != SDR_OK) return {};
  Bytes out;
  size_t at = 0;
  for (uint32_t p : pieces) {
    Bytes o(p + 16);
    uint32_t n = 0;
    Bytes piece(in.begin() + static_cast<long>(at), in.begin() + static_cast<long>(at + p));
    *rc = enc ? SDF_AuthEncUpdate(s, P(piece), p, P(o), &n) : SDF_AuthDecUpdate(s, P(piece), p, P(o), &n);
    if (*rc != SDR_OK) return {};
    if (p == 0) n = 0;
    out.insert(out.end(), o.begin(), o.begin() + n);
    if (steps != nullptr) steps->push_back(n);
    at += p;
  }
  Bytes last(16);
  uint32_t n = 0, tl = 0;
  if (enc) {
    tag->assign(16, 0);
    *rc = SDF_AuthEncFinal(s, last.data(), &n, tag->data(), &tl);
    if (*rc == SDR_OK && tl != 16) *rc = -1;
  } else {
    *rc = SDF_AuthDecFinal(s, last.data(), &n);
  }
  if (*rc != SDR_OK) return {};
  out.insert(out.end(), last.begin(), last.begin() + n);
  if (steps != nullptr) steps->push_back(n);
  return out;
}

// The machine of a case: key_cache as the path asks.
inline std::string GcmConfig(const Path &p) { return sym::SymConfig(p.soft); }

// An imported key (its handle, NULL on failure); |soft|: the handle must
// keep its value, else it must not.
inline void *Key(void *s, const Bytes &key, bool soft) {
  void *h = nullptr;
  Bytes k = key;
  if (SDF_ImportKey(s, k.data(), static_cast<uint32_t>(k.size()), &h) != SDR_OK) return nullptr;
  const auto *kh = static_cast<const sdf_key_handle *>(h);
  if ((kh->cache_len != 0) != soft) return nullptr;
  return h;
}

inline std::string Hexs(const Bytes &b) {
  static const char *d = "0123456789abcdef";
  std::string r;
  for (uint8_t c : b) {
    r += d[c >> 4];
    r += d[c & 15];
  }
  return r;
}

inline bool AllZero(const Bytes &b) {
  for (uint8_t c : b)
    if (c != 0) return false;
  return true;
}

}  // namespace qlx::test::sdf::gcm

#endif
