// GHASH (qlx_gcm_ghash_clmul, the implementation this host's probes pick)
// against OpenSSL's AES-128-GCM tags: tag = GHASH_H(A || C || lengths) ^
// E_K(J0), with H = E_K(0) and E_K(J0) from OpenSSL's AES-ECB. Random AAD
// and ciphertext lengths up to 70,000 bytes, fed in calls of whole-block
// counts that fall on and beside the aggregation steps (8 and 16 blocks
// per reduction) and their multiples.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "platform/cpu.h"
#include "soft/ghash/ghash.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Random(std::mt19937 &rng, size_t n) {
  Bytes b(n);
  for (auto &c : b) c = static_cast<uint8_t>(rng());
  return b;
}

bool AesEcb(const Bytes &key, const uint8_t in[16], uint8_t out[16]) {
  EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
  int l = 0;
  const bool ok = c != nullptr && EVP_EncryptInit_ex(c, EVP_aes_128_ecb(), nullptr, key.data(), nullptr) == 1 &&
                  EVP_CIPHER_CTX_set_padding(c, 0) == 1 && EVP_EncryptUpdate(c, out, &l, in, 16) == 1 && l == 16;
  EVP_CIPHER_CTX_free(c);
  return ok;
}

// OpenSSL's AES-128-GCM: ciphertext and tag of |pt| with |aad|.
bool AesGcm(const Bytes &key, const Bytes &iv, const Bytes &aad, const Bytes &pt, Bytes *ct, uint8_t tag[16]) {
  EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
  ct->assign(pt.size() + 16, 0);
  int l = 0, f = 0;
  bool ok = c != nullptr && EVP_EncryptInit_ex(c, EVP_aes_128_gcm(), nullptr, key.data(), iv.data()) == 1;
  if (ok && !aad.empty()) ok = EVP_EncryptUpdate(c, nullptr, &l, aad.data(), static_cast<int>(aad.size())) == 1;
  if (ok && !pt.empty()) ok = EVP_EncryptUpdate(c, ct->data(), &l, pt.data(), static_cast<int>(pt.size())) == 1;
  else l = 0;
  ok = ok && EVP_EncryptFinal_ex(c, ct->data() + l, &f) == 1 &&
       EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, tag) == 1;
  ct->resize(pt.size());
  EVP_CIPHER_CTX_free(c);
  return ok;
}

// |b| zero-padded to whole blocks, hashed in calls of |pat| blocks
// (repeated; the last call takes what is left).
void HashPadded(uint8_t xi[16], const uint64_t tab[16][2], Bytes b, const std::vector<size_t> &pat) {
  b.resize((b.size() + 15) / 16 * 16, 0);
  size_t off = 0, i = 0;
  while (off < b.size()) {
    const size_t n = std::min(16 * pat[i++ % pat.size()], b.size() - off);
    qlx_gcm_ghash_clmul(xi, tab, b.data() + off, n);
    off += n;
  }
}

// The GHASH table of AES-128 |key| (H = E_K(0)) and E_K(J0) of a 12-byte
// |iv|, from OpenSSL's AES-ECB.
bool GcmKeys(const Bytes &key, const Bytes &iv, uint64_t tab[16][2], uint8_t ej0[16]) {
  uint8_t zero[16] = {0}, h[16], j0[16] = {0};
  memcpy(j0, iv.data(), 12);
  j0[15] = 1;
  if (!AesEcb(key, zero, h) || !AesEcb(key, j0, ej0)) return false;
  uint64_t H[2], a, b;
  memcpy(&a, h, 8);
  memcpy(&b, h + 8, 8);
  H[0] = __builtin_bswap64(a);
  H[1] = __builtin_bswap64(b);
  qlx_gcm_init_clmul(tab, H);
  return true;
}

// The tag from Xi after the AAD and the ciphertext: the length block,
// then E_K(J0).
void CloseTag(uint8_t xi[16], const uint64_t tab[16][2], size_t aad, size_t ct, const uint8_t ej0[16]) {
  uint8_t lens[16];
  const uint64_t abits = __builtin_bswap64(8 * aad), cbits = __builtin_bswap64(8 * ct);
  memcpy(lens, &abits, 8);
  memcpy(lens + 8, &cbits, 8);
  qlx_gcm_ghash_clmul(xi, tab, lens, 16);
  for (int i = 0; i < 16; ++i) xi[i] ^= ej0[i];
}

TEST(Ghash, TagsEqualOpensslAesGcm) {
  // Blocks per call: around 8 and 16 (one aggregated step, one short of
  // it, one past it) and their multiples, and mixes that leave a run
  // mid-step; {0} is one call with everything.
  const std::vector<std::vector<size_t>> pats = {{1},  {15}, {16},  {17},  {63},     {64},   {65},
                                                 {127}, {128}, {129}, {7, 9}, {8, 1}, {31, 33}, {4096}};
  std::mt19937 rng(20261216u);
  for (const auto &pat : pats) {
    for (int msg = 0; msg < 4; ++msg) {
      const Bytes key = Random(rng, 16), iv = Random(rng, 12);
      // Lengths: random up to 70,000, and the largest on the last message.
      const Bytes aad = Random(rng, msg == 0 ? 0 : rng() % 4097);
      const Bytes pt = Random(rng, msg == 3 ? 70000 : rng() % 70001);
      SCOPED_TRACE(testing::Message() << "pattern " << pat[0] << " aad " << aad.size() << " data " << pt.size());
      Bytes ct;
      uint8_t want[16];
      ASSERT_TRUE(AesGcm(key, iv, aad, pt, &ct, want));
      uint8_t ej0[16];
      uint64_t tab[16][2];
      ASSERT_TRUE(GcmKeys(key, iv, tab, ej0));
      uint8_t xi[16] = {0};
      HashPadded(xi, tab, aad, pat);
      HashPadded(xi, tab, ct, pat);
      CloseTag(xi, tab, aad.size(), ct.size(), ej0);
      EXPECT_EQ(0, memcmp(xi, want, 16));
      if (HasFailure()) return;
    }
  }
}

// A call's bytes past its last whole block are not hashed, and a call of
// fewer than 16 bytes leaves Xi as it was.
TEST(Ghash, PartialBlockIsIgnored) {
  std::mt19937 rng(5u);
  const Bytes data = Random(rng, 16 * 40 + 15);
  uint64_t H[2] = {0x66e94bd4ef8a2c3bull, 0x884cfa59ca342b2eull}, tab[16][2];
  qlx_gcm_init_clmul(tab, H);
  for (size_t whole : {0u, 1u, 8u, 16u, 17u, 40u}) {
    uint8_t a[16] = {9}, b[16] = {9};
    qlx_gcm_ghash_clmul(a, tab, data.data(), 16 * whole);
    qlx_gcm_ghash_clmul(b, tab, data.data(), 16 * whole + 15);
    EXPECT_EQ(0, memcmp(a, b, 16)) << whole;
  }
}

// A copying GHASH kernel: copies |len| bytes, hashes the whole blocks.
using CopyKernel = void (*)(uint8_t Xi[16], const uint64_t Htable[16][2], uint8_t *dst, const uint8_t *src,
                            size_t len);

// The kernels behind qlx_gcm_ghash_copy_clmul, each alone (what a kernel
// leaves, the remainder by memcpy and the plain GHASH).
void CopyPclmul(uint8_t Xi[16], const uint64_t Htable[16][2], uint8_t *dst, const uint8_t *src, size_t len) {
  const size_t n = len / 16;
  if (n != 0) qlx::ghash::ghash_copy_pclmul(Xi, Htable, dst, src, n);
  if (len % 16 != 0) memcpy(dst + 16 * n, src + 16 * n, len % 16);
}
void CopyPclmulVl(uint8_t Xi[16], const uint64_t Htable[16][2], uint8_t *dst, const uint8_t *src, size_t len) {
  const size_t n = len / 16;
  if (n != 0) qlx::ghash::ghash_copy_pclmul_vl(Xi, Htable, dst, src, n);
  if (len % 16 != 0) memcpy(dst + 16 * n, src + 16 * n, len % 16);
}

// The copying GHASH (qlx_gcm_ghash_copy_clmul, and each kernel of it this
// host runs) against memcpy and the plain GHASH: lengths 0 to 70,000 in
// calls of whole-block counts on and beside the aggregation steps (the
// last call also takes the partial block, copied but not hashed), source
// and destination aligned and not; the bytes around the destination stay
// as they were.
TEST(GhashCopy, EqualsGhashAndMemcpy) {
  std::vector<std::pair<const char *, CopyKernel>> kernels = {{"dispatched", qlx_gcm_ghash_copy_clmul}};
  if (qlx_plat_cpu_has(QLX_CPU_PCLMUL) && qlx_plat_cpu_has(QLX_CPU_SSSE3) && qlx_plat_cpu_has(QLX_CPU_SSE41)) {
    kernels.push_back({"pclmul", CopyPclmul});
    if (qlx_plat_cpu_has(QLX_CPU_AVX512F) && qlx_plat_cpu_has(QLX_CPU_AVX512VL) && qlx_plat_cpu_has(QLX_CPU_OS_ZMM))
      kernels.push_back({"pclmul-evex", CopyPclmulVl});
  }
  const std::vector<size_t> calls = {1, 15, 16, 17, 63, 64, 65, 127, 128, 129, 255, 256, 257};
  std::mt19937 rng(7919u);
  std::vector<size_t> lens = {0, 1, 15, 16, 17, 255, 256, 257, 4095, 4096, 4097, 16384, 70000};
  for (int i = 0; i < 8; ++i) lens.push_back(rng() % 70001);
  const uint64_t H[2] = {rng() | (uint64_t{rng()} << 32), rng() | (uint64_t{rng()} << 32)};
  uint64_t tab[16][2];
  qlx_gcm_init_clmul(tab, H);
  constexpr size_t kGuard = 32;
  for (const auto &[name, kernel] : kernels) {
    for (size_t call : calls) {
      for (size_t len : lens) {
        for (size_t shift : {0u, 1u, 9u}) {
          SCOPED_TRACE(testing::Message() << name << ": blocks per call " << call << " length " << len << " shift "
                                          << shift);
          const Bytes src = Random(rng, len + shift);
          Bytes dst = Random(rng, len + 2 * kGuard + shift), want_dst = dst;
          uint8_t xi[16], want[16];
          for (int j = 0; j < 16; ++j) xi[j] = want[j] = static_cast<uint8_t>(rng());
          const uint8_t *s = src.data() + shift;
          uint8_t *d = dst.data() + kGuard + (shift ? shift + 2 : 0);
          const size_t at = d - dst.data();
          if (len != 0) memcpy(want_dst.data() + at, s, len);
          for (size_t off = 0; off < len;) {
            const size_t n = len - off < 16 * (call + 1) ? len - off : 16 * call;
            kernel(xi, tab, d + off, s + off, n);
            qlx_gcm_ghash_clmul(want, tab, s + off, n);
            off += n;
          }
          if (len == 0) kernel(xi, tab, d, s, 0);
          ASSERT_EQ(0, memcmp(xi, want, 16));
          ASSERT_TRUE(dst == want_dst);
        }
      }
    }
  }
}

// Tags rebuilt with the copying GHASH over OpenSSL's AES-128-GCM
// ciphertext (copied on the way) equal OpenSSL's tags.
TEST(GhashCopy, TagsEqualOpensslAesGcm) {
  std::mt19937 rng(104723u);
  for (size_t call : {1u, 16u, 17u, 129u, 4096u}) {
    const Bytes key = Random(rng, 16), iv = Random(rng, 12), aad = Random(rng, rng() % 301);
    const Bytes pt = Random(rng, call == 4096u ? 70000 : rng() % 70001);
    SCOPED_TRACE(testing::Message() << "blocks per call " << call << " data " << pt.size());
    Bytes ct;
    uint8_t want[16], ej0[16];
    uint64_t tab[16][2];
    ASSERT_TRUE(AesGcm(key, iv, aad, pt, &ct, want));
    ASSERT_TRUE(GcmKeys(key, iv, tab, ej0));
    uint8_t xi[16] = {0};
    HashPadded(xi, tab, aad, {call});
    Bytes padded = ct, copy(ct.size() + 16);
    padded.resize((ct.size() + 15) / 16 * 16, 0);
    for (size_t off = 0; off < padded.size(); off += 16 * call)
      qlx_gcm_ghash_copy_clmul(xi, tab, copy.data() + off, padded.data() + off,
                               std::min(16 * call, padded.size() - off));
    EXPECT_EQ(0, memcmp(copy.data(), ct.data(), ct.size()));
    CloseTag(xi, tab, aad.size(), ct.size(), ej0);
    EXPECT_EQ(0, memcmp(xi, want, 16));
  }
}

}  // namespace
