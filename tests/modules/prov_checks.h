// prov_checks.h - checks of one implementation mode of the qlx provider
// against OpenSSL's default provider, shared by the software tests and the
// simulated-machine tests. Each returns "" when everything matched, else a
// description of the first difference.
#ifndef QLX_TESTS_MODULES_PROV_CHECKS_H
#define QLX_TESTS_MODULES_PROV_CHECKS_H

#include <openssl/evp.h>

#include <string>
#include <vector>

#include "tests/modules/prov_support.h"
#include "tests/modules/prov_table.h"

namespace qlx::test {

inline std::vector<uint8_t> Hex(const char *h) {
  std::vector<uint8_t> v;
  for (; h[0] && h[1]; h += 2) v.push_back(static_cast<uint8_t>(std::stoul(std::string(h, 2), nullptr, 16)));
  return v;
}

inline std::vector<uint8_t> Cat(std::vector<uint8_t> a, const std::vector<uint8_t> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// SM3 in |mode|: the GB/T 32905 examples whole and in small pieces, random
// messages in random chunks, and a copied context that continues on its
// own while the original goes on with other data.
inline std::string Sm3Check(OSSL_LIB_CTX *q, const char *mode) {
  LoadedLib def("default");
  EVP_MD *md = EVP_MD_fetch(q, "SM3", Query(mode).c_str());
  EVP_MD *ref = EVP_MD_fetch(def.lib(), "SM3", "provider=default");
  std::string fail;
  if (md == nullptr || ref == nullptr) fail = "fetch";
  std::string abcd16;
  for (int i = 0; i < 16; ++i) abcd16 += "abcd";
  const struct {
    std::string msg;
    const char *digest;
  } examples[] = {{"abc", "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0"},
                  {abcd16, "debe9ff92275b8a138604889c18e5a4d6fdb70e5387e5765293dcba39c0c5732"}};
  for (const auto &e : examples) {
    const std::vector<uint8_t> m(e.msg.begin(), e.msg.end());
    for (int split : {0, 1, 7}) {
      bool ok = false;
      if (fail.empty() && (RunDigest(md, m, Pieces(m.size(), split), &ok) != Hex(e.digest) || !ok))
        fail = "example " + e.msg + " split " + std::to_string(split);
    }
  }
  std::vector<size_t> lens = {0, 1, 55, 56, 64, 65, 4100, 70000};
  for (int i = 0; i < 6; ++i) lens.push_back(4096 + RandomBelow(16384));
  for (size_t len : lens) {
    const std::vector<uint8_t> m = RandomBytes(len);
    bool a = false, b = false;
    if (fail.empty() && (RunDigest(md, m, Pieces(len, -1), &a) != RunDigest(ref, m, Pieces(len, 0), &b) || !a || !b))
      fail = "random message of " + std::to_string(len);
  }
  if (fail.empty()) {
    const std::vector<uint8_t> a = RandomBytes(5000), x = RandomBytes(77), y = RandomBytes(9000);
    EVP_MD_CTX *c1 = EVP_MD_CTX_new(), *c2 = EVP_MD_CTX_new();
    uint8_t d1[32], d2[32];
    unsigned l1 = 0, l2 = 0;
    bool ok = EVP_DigestInit_ex2(c1, md, nullptr) == 1 && EVP_DigestUpdate(c1, a.data(), a.size()) == 1 &&
              EVP_MD_CTX_copy_ex(c2, c1) == 1 && EVP_DigestUpdate(c1, x.data(), x.size()) == 1 &&
              EVP_DigestUpdate(c2, y.data(), y.size()) == 1 && EVP_DigestFinal_ex(c1, d1, &l1) == 1;
    EVP_MD_CTX_free(c1);  // the copy outlives its source
    ok = ok && EVP_DigestFinal_ex(c2, d2, &l2) == 1;
    EVP_MD_CTX_free(c2);
    bool r1 = false, r2 = false;
    if (!ok || std::vector<uint8_t>(d1, d1 + l1) != RunDigest(ref, Cat(a, x), {a.size() + x.size()}, &r1) ||
        std::vector<uint8_t>(d2, d2 + l2) != RunDigest(ref, Cat(a, y), {a.size() + y.size()}, &r2))
      fail = "copied context";
  }
  EVP_MD_free(md);
  EVP_MD_free(ref);
  return fail.empty() ? "" : std::string("SM3 ") + mode + ": " + fail;
}

// One SM4 stream on |cipher| copied after |a|: the original continues with
// |x|, the copy with |y|; both outputs whole, and the position and updated
// IV at the copy.
struct CopyRun {
  bool ok = false;
  std::vector<uint8_t> original, copy, iv;
  unsigned num = 0;
};

inline CopyRun RunCopy(EVP_CIPHER *cipher, const std::vector<uint8_t> &a, const std::vector<uint8_t> &x,
                       const std::vector<uint8_t> &y) {
  CopyRun r;
  EVP_CIPHER_CTX *c1 = EVP_CIPHER_CTX_new(), *c2 = EVP_CIPHER_CTX_new();
  std::vector<uint8_t> buf(a.size() + x.size() + y.size() + 32);
  int l = 0;
  bool ok = EVP_CipherInit_ex2(c1, cipher, kKey, kIv, 1, nullptr) == 1 &&
            EVP_CipherUpdate(c1, buf.data(), &l, a.data(), static_cast<int>(a.size())) == 1;
  const std::vector<uint8_t> head(buf.begin(), buf.begin() + l);
  r.num = static_cast<unsigned>(EVP_CIPHER_CTX_get_num(c1));
  if (ok && EVP_CIPHER_get_iv_length(cipher) == 16) {
    uint8_t iv[16] = {};
    ok = EVP_CIPHER_CTX_get_updated_iv(c1, iv, sizeof iv) == 1;
    r.iv.assign(iv, iv + 16);
  }
  ok = ok && EVP_CIPHER_CTX_copy(c2, c1) == 1;
  for (int k = 0; k < 2 && ok; ++k) {
    EVP_CIPHER_CTX *c = k == 0 ? c1 : c2;
    const std::vector<uint8_t> &more = k == 0 ? x : y;
    std::vector<uint8_t> &o = k == 0 ? r.original : r.copy;
    o = head;
    ok = EVP_CipherUpdate(c, buf.data(), &l, more.data(), static_cast<int>(more.size())) == 1;
    o.insert(o.end(), buf.begin(), buf.begin() + (ok ? l : 0));
    ok = ok && EVP_CipherFinal_ex(c, buf.data(), &l) == 1;
    o.insert(o.end(), buf.begin(), buf.begin() + (ok ? l : 0));
    if (k == 0) {
      EVP_CIPHER_CTX_free(c1);  // the copy outlives its source
      c1 = nullptr;
    }
  }
  EVP_CIPHER_CTX_free(c1);
  EVP_CIPHER_CTX_free(c2);
  r.ok = ok;
  return r;
}

// SM4 in |mode|, each of the five ciphers: copied contexts continue as
// the default provider's do, with the same position ("num") and, where
// both define it the same way (CBC, CTR), the same updated IV.
inline std::string Sm4CopyCheck(OSSL_LIB_CTX *q, const char *mode) {
  LoadedLib def("default");
  for (const char *name : kSm4Names) {
    EVP_CIPHER *dut = EVP_CIPHER_fetch(q, name, Query(mode).c_str());
    EVP_CIPHER *ref = EVP_CIPHER_fetch(def.lib(), name, "provider=default");
    const std::vector<uint8_t> a = RandomBytes(4133), x = RandomBytes(29), y = RandomBytes(5001);
    const CopyRun d = dut != nullptr ? RunCopy(dut, a, x, y) : CopyRun{};
    const CopyRun r = ref != nullptr ? RunCopy(ref, a, x, y) : CopyRun{};
    EVP_CIPHER_free(dut);
    EVP_CIPHER_free(ref);
    const std::string n(name);
    const bool iv_defined_alike = n == "SM4-CBC" || n == "SM4-CTR";
    if (!d.ok || !r.ok) return n + " " + mode + ": copy run failed";
    if (d.original != r.original || d.copy != r.copy) return n + " " + mode + ": copied stream differs";
    if (d.num != r.num) return n + " " + mode + ": num " + std::to_string(d.num) + " != " + std::to_string(r.num);
    if (iv_defined_alike && d.iv != r.iv) return n + " " + mode + ": updated IV differs";
  }
  return "";
}

// One SM4 run on |cipher| restarted on the same context: |a| and final,
// then a new init with no key and no IV (through |how|: 0 the 1.1 call
// EVP_CipherInit_ex with the direction, 1 EVP_CipherInit_ex2 with the
// direction kept), |b| and final. Both outputs; empty when a call failed.
inline std::vector<uint8_t> RunRestart(EVP_CIPHER *cipher, int enc, int how, const std::vector<uint8_t> &a,
                                       const std::vector<uint8_t> &b) {
  EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
  std::vector<uint8_t> out, buf(a.size() + b.size() + 32);
  // Decryption of random whole blocks with padding off (they are no
  // padded message); encryption pads.
  bool ok = c != nullptr && EVP_CipherInit_ex2(c, cipher, kKey, kIv, enc, nullptr) == 1 &&
            EVP_CIPHER_CTX_set_padding(c, enc) == 1;
  for (int run = 0; run < 2 && ok; ++run) {
    const std::vector<uint8_t> &m = run == 0 ? a : b;
    if (run == 1)
      ok = (how == 0 ? EVP_CipherInit_ex(c, nullptr, nullptr, nullptr, nullptr, enc)
                     : EVP_CipherInit_ex2(c, nullptr, nullptr, nullptr, -1, nullptr)) == 1;
    int l = 0;
    ok = ok && EVP_CipherUpdate(c, buf.data(), &l, m.data(), static_cast<int>(m.size())) == 1;
    out.insert(out.end(), buf.begin(), buf.begin() + (ok ? l : 0));
    ok = ok && EVP_CipherFinal_ex(c, buf.data(), &l) == 1;
    out.insert(out.end(), buf.begin(), buf.begin() + (ok ? l : 0));
  }
  EVP_CIPHER_CTX_free(c);
  return ok ? out : std::vector<uint8_t>{};
}

// SM4 in |mode|, each of the five ciphers: a context finished and started
// again without a new key or IV gives what the default provider's gives
// (CBC, CFB and OFB start again at the IV as given), in both directions,
// through both init calls, after whole blocks and after a partial one.
inline std::string Sm4RestartCheck(OSSL_LIB_CTX *q, const char *mode) {
  LoadedLib def("default");
  for (const char *name : kSm4Names) {
    EVP_CIPHER *dut = EVP_CIPHER_fetch(q, name, Query(mode).c_str());
    EVP_CIPHER *ref = EVP_CIPHER_fetch(def.lib(), name, "provider=default");
    std::string fail = dut == nullptr || ref == nullptr ? "fetch" : "";
    const bool block = EVP_CIPHER_get_block_size(ref) == 16;
    for (size_t alen : {size_t{64}, size_t{37}}) {
      for (int enc : {1, 0}) {
        const size_t al = block && !enc ? 64 : alen, bl = block && !enc ? 48 : 21;
        const std::vector<uint8_t> a = RandomBytes(al), b = RandomBytes(bl);
        for (int how : {0, 1}) {
          const std::vector<uint8_t> want = RunRestart(ref, enc, how, a, b);
          if (!fail.empty()) break;
          if (want.empty()) fail = "the default provider failed";
          else if (RunRestart(dut, enc, how, a, b) != want)
            fail = std::string(enc ? "encryption" : "decryption") + " after " + std::to_string(al) + " bytes" +
                   (how == 0 ? " (EVP_CipherInit_ex)" : " (EVP_CipherInit_ex2)") + " differs";
        }
      }
    }
    EVP_CIPHER_free(dut);
    EVP_CIPHER_free(ref);
    if (!fail.empty()) return std::string(name) + " " + mode + " restart: " + fail;
  }
  return "";
}

// SM4 |name| in |mode| with the data encrypted in place, in pieces that
// start inside blocks: the same bytes as the default provider's.
inline std::string InPlaceCheck(OSSL_LIB_CTX *q, const char *mode, const char *name) {
  LoadedLib def("default");
  EVP_CIPHER *dut = EVP_CIPHER_fetch(q, name, Query(mode).c_str());
  EVP_CIPHER *ref = EVP_CIPHER_fetch(def.lib(), name, "provider=default");
  const std::vector<uint8_t> plain = RandomBytes(9000);
  const CipherResult want = ref != nullptr ? RunCipher(ref, kKey, kIv, 1, 0, plain, {plain.size()}) : CipherResult{};
  std::vector<uint8_t> buf = plain;
  EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
  bool ok = dut != nullptr && EVP_CipherInit_ex2(c, dut, kKey, kIv, 1, nullptr) == 1;
  size_t at = 0;
  for (size_t n : {size_t{5}, size_t{300}, size_t{11}, size_t{4000}, size_t{4684}}) {
    int outl = 0;
    ok = ok && EVP_CipherUpdate(c, buf.data() + at, &outl, buf.data() + at, static_cast<int>(n)) == 1 &&
         outl == static_cast<int>(n);
    at += n;
  }
  EVP_CIPHER_CTX_free(c);
  EVP_CIPHER_free(dut);
  EVP_CIPHER_free(ref);
  if (!ok || !want.ok) return std::string(name) + " " + mode + ": in-place run failed";
  return buf == want.out ? "" : std::string(name) + " " + mode + ": in-place output differs";
}

}  // namespace qlx::test

#endif
