// CTRU-768 key pairs, encryption and decryption: context and length rules,
// key-pair relation h f = g checked by naive interpolation and schoolbook
// products, seeded ciphertexts recomputed from OpenSSL's SM4-CTR keystream,
// 10,000 round trips, sampler failures.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <bit>
#include <cstring>
#include <vector>

#include "ctru_naive.h"
#include "platform/cpu.h"
#include "qlx_ctru.h"
#include "soft/pk/ctru/ctru_internal.h"

namespace {

using naive::kQ;
using naive::md;

/* keystream bytes [off, off + n) of SM4-CTR under key with a zero IV */
std::vector<uint8_t> sm4_ctr_keystream(const uint8_t key[16], size_t n) {
  // CTR mode XORs the keystream into its input, so encrypting n zero bytes leaves the bare
  // keystream in out, starting at its first byte.
  std::vector<uint8_t> zeros(n, 0), out(n);
  uint8_t iv[16] = {};
  EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
  int len = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(c, EVP_sm4_ctr(), nullptr, key, iv), 1);
  EXPECT_EQ(EVP_EncryptUpdate(c, out.data(), &len, zeros.data(), static_cast<int>(n)), 1);
  EVP_CIPHER_CTX_free(c);
  return out;
}

// Reads 384 bytes and turns each nibble, low one first, into a coefficient in {-1, 0, 1}. The two
// low bits count up and the two high bits count down, and a sum of 2 or -2 is folded modulo 3:
// nibble 0x1 gives 1, 0x3 gives 2 and so -1, 0xC gives -2 and so 1.
std::vector<int64_t> ternary_from(const uint8_t *ks) {
  std::vector<int64_t> r(768);
  for (int i = 0; i < 768; ++i) {
    const int nib = (ks[i / 2] >> (4 * (i & 1))) & 0xF;
    const int d = (nib & 1) + ((nib >> 1) & 1) - ((nib >> 2) & 1) - ((nib >> 3) & 1);
    r[i] = d == 2 ? -1 : d == -2 ? 1 : d;
  }
  return r;
}

// Both words are laid out little-endian, word0 first, whatever the host byte order: word0 =
// 0x0706050403020100 gives key bytes 00, 01, ... 07.
void seed_key(const ctru_seed_t &s, uint8_t key[16]) {
  for (int i = 0; i < 8; ++i) {
    key[i] = static_cast<uint8_t>(s.word0 >> (8 * i));
    key[8 + i] = static_cast<uint8_t>(s.word1 >> (8 * i));
  }
}

/* inverse of the 128-point evaluation, by Gauss-Jordan on the Vandermonde
 * matrix of the zeta_i (mod q) */
const std::vector<std::vector<int64_t>> &interp_matrix() {
  // Built on the first call and then shared, because the elimination is slow and the matrix
  // depends on nothing but the zeta_i. Each row of a holds the powers of one zeta_i on the left
  // and a row of the identity on the right.
  static std::vector<std::vector<int64_t>> inv = [] {
    std::vector<std::vector<int64_t>> a(128, std::vector<int64_t>(256, 0));
    for (int i = 0; i < 128; ++i) {
      int64_t zp = 1;
      for (int m = 0; m < 128; ++m) {
        a[i][m] = zp;
        zp = zp * naive::zeta(i) % kQ;
      }
      a[i][128 + i] = 1;
    }
    for (int c = 0; c < 128; ++c) {
      // The pivot search has no bound of its own. It ends because a Vandermonde matrix over
      // distinct points is invertible modulo a prime, so some row from c down is nonzero in this
      // column.
      int piv = c;
      while (a[piv][c] == 0) ++piv;
      std::swap(a[piv], a[c]);
      const int64_t iv = naive::inv(a[c][c], kQ);
      for (auto &e : a[c]) e = e * iv % kQ;
      for (int r = 0; r < 128; ++r)
        if (r != c && a[r][c] != 0) {
          // The factor is copied first because the loop sets a[r][c] to 0 when k reaches c, and
          // later columns still need the old value. The difference can be negative, hence md
          // rather than a plain remainder.
          const int64_t f = a[r][c];
          for (int k = 0; k < 256; ++k) a[r][k] = md(a[r][k] - f * a[c][k], kQ);
        }
    }
    // The left half is now the identity, so the right half holds the inverse: out[m][i] is the
    // weight of the value at zeta_i in coefficient m.
    std::vector<std::vector<int64_t>> out(128, std::vector<int64_t>(128));
    for (int i = 0; i < 128; ++i)
      for (int j = 0; j < 128; ++j) out[i][j] = a[i][128 + j];
    return out;
  }();
  return inv;
}

/* coefficients of h from the 1152 public-key bytes (transform form) */
std::vector<int64_t> public_poly(const uint8_t *pk) {
  // Every 3 bytes carry two 12-bit values, low bits first. Bytes 0x34 0x12 0x56 unpack to 0x234
  // and 0x561.
  std::vector<int64_t> v(768), h(768);
  for (int k = 0; k < 384; ++k) {
    v[2 * k] = pk[3 * k] | ((pk[3 * k + 1] & 0x0F) << 8);
    v[2 * k + 1] = (pk[3 * k + 1] >> 4) | (pk[3 * k + 2] << 4);
  }
  const auto &M = interp_matrix();
  // The transform form is six runs of 128 values. Run k holds the evaluations of the polynomial
  // made of coefficients k, k + 6, k + 12, ..., so each run is interpolated alone and coefficient
  // m is written back to position 6m + k.
  for (int k = 0; k < 6; ++k)
    for (int m = 0; m < 128; ++m) {
      int64_t acc = 0;
      for (int i = 0; i < 128; ++i) acc = (acc + M[m][i] * v[128 * k + i]) % kQ;
      h[6 * m + k] = acc;
    }
  return h;
}

// Each nibble stores 5 - f, low nibble first, so byte 0x73 stands for the pair 2, -2. The result
// is the signed f, not reduced modulo q.
std::vector<int64_t> secret_poly(const uint8_t *sk) {
  std::vector<int64_t> f(768);
  for (int i = 0; i < 384; ++i) {
    f[2 * i] = 5 - (sk[i] & 0x0F);
    f[2 * i + 1] = 5 - (sk[i] >> 4);
  }
  return f;
}

// Packed sizes for 768 coefficients: 4 bits each in sk and 12 bits each in pk.
struct Keys {
  uint8_t sk[384];
  uint8_t pk[1152];
};

// Uses EXPECT because the ASSERT macros return without a value, which a function returning Keys
// cannot do. A failed generation is therefore recorded, but the caller still goes on with k.
Keys make_keys() {
  Keys k{};
  size_t sl = 0, pl = 0;
  EXPECT_EQ(qlx_sw_ctru_gen_keypair(768, k.sk, &sl, k.pk, &pl), 0);
  EXPECT_EQ(sl, 384u);
  EXPECT_EQ(pl, 1152u);
  return k;
}

// Ties a context with both keys loaded to a scope, so cleanup also runs when an ASSERT leaves the
// test early. Pass &ctx.c instead of copying: a copy would hold the same pk and sk pointers and
// clean them up a second time.
struct Ctx {
  CTRU_PKEY_CTX c{};
  explicit Ctx(const Keys &k, uint16_t n = 768) {
    EXPECT_EQ(qlx_sw_ctru_akcipher_init(&c, n), 0);
    EXPECT_EQ(qlx_sw_ctru_set_key(&c, k.sk, 384, k.pk, 1152), 0);
  }
  ~Ctx() { qlx_sw_ctru_akcipher_cleanup(&c); }
};

TEST(CtruCtx, InitCleanupAndSetKeyRules) {
  CTRU_PKEY_CTX c{};
  EXPECT_EQ(qlx_sw_ctru_akcipher_init(nullptr, 768), -22);
  for (uint16_t n : {uint16_t{0}, uint16_t{1025}, uint16_t{65535}}) EXPECT_EQ(qlx_sw_ctru_akcipher_init(&c, n), -22);
  for (uint16_t n : {uint16_t{1}, uint16_t{768}, uint16_t{1024}}) {
    ASSERT_EQ(qlx_sw_ctru_akcipher_init(&c, n), 0);
    EXPECT_EQ(c.pk_n, n);
    EXPECT_EQ(c.sk_n, n);
    EXPECT_EQ(c.magic, 0x657A21AB3EAB3328ull);
    EXPECT_EQ(qlx_sw_ctru_akcipher_cleanup(&c), 0);
    EXPECT_EQ(c.pk, nullptr);
    EXPECT_EQ(c.sk, nullptr);
    EXPECT_EQ(c.pk_n, n); /* counts and magic stay */
  }
  EXPECT_EQ(qlx_sw_ctru_akcipher_cleanup(nullptr), -22);
  CTRU_PKEY_CTX bad{};
  bad.magic = 1;
  // A nonzero context is not enough: cleanup also refuses one whose magic is not the value written
  // by init.
  EXPECT_EQ(qlx_sw_ctru_akcipher_cleanup(&bad), -22);

  /* after cleanup everything but init is refused */
  uint8_t buf[1152] = {}, out[960];
  size_t len = 0;
  // The counts and the magic survive cleanup, so they cannot tell a cleaned context from a live
  // one; the null pk and sk can.
  EXPECT_EQ(qlx_sw_ctru_set_key(&c, buf, 384, buf, 1152), -22);
  EXPECT_EQ(qlx_sw_ctru_akcipher_encrypt(&c, buf, 48, out, &len), -22);
  EXPECT_EQ(qlx_sw_ctru_akcipher_decrypt(&c, buf, 960, out, &len), -22);

  ASSERT_EQ(qlx_sw_ctru_akcipher_init(&c, 768), 0);
  uint8_t sk[384] = {};
  sk[0] = 0x72; /* f[0] = 3, f[1] = -2 */
  EXPECT_EQ(qlx_sw_ctru_set_key(nullptr, sk, 384, nullptr, 0), -22);
  // A length of 0 for both keys is refused even though both pointers are given. Further down, the
  // same zero-length sk is accepted when a public key comes with it.
  EXPECT_EQ(qlx_sw_ctru_set_key(&c, sk, 0, buf, 0), -22);
  ASSERT_EQ(qlx_sw_ctru_set_key(&c, sk, 384, nullptr, 0), 0);
  EXPECT_EQ(c.sk_n, 768u);
  // The context keeps the secret with the opposite sign, nibble - 5: 0x72 loads as 2 - 5 = -3 and
  // 7 - 5 = 2, where secret_poly would give 3 and -2.
  EXPECT_EQ(c.sk[0], -3);
  EXPECT_EQ(c.sk[1], 2);
  /* larger than the arrays: refused, nothing loaded */
  uint8_t big[1160] = {};
  // The limits are in coefficients: 385 secret bytes make 770, and 1154 public bytes make
  // floor(2308/3) = 769, both above 768. In the third call the secret key alone would fit, yet the
  // oversized public key refuses the whole call.
  EXPECT_EQ(qlx_sw_ctru_set_key(&c, big, 385, nullptr, 0), -22);
  EXPECT_EQ(qlx_sw_ctru_set_key(&c, nullptr, 0, big, 1154), -22);
  EXPECT_EQ(qlx_sw_ctru_set_key(&c, sk, 384, big, 1154), -22);
  EXPECT_EQ(c.sk_n, 768u);
  EXPECT_EQ(c.sk[0], -3);
  EXPECT_EQ(qlx_sw_ctru_set_key(&c, nullptr, 0, big, 1153), 0); /* floor(2306/3) = 768 */
  EXPECT_EQ(c.pk_n, 768u);
  EXPECT_EQ(qlx_sw_ctru_set_key(&c, nullptr, 0, big, 1140), 0);
  EXPECT_EQ(c.pk_n, 760u);
  EXPECT_EQ(qlx_sw_ctru_set_key(&c, sk, 0, big, 1152), 0);   /* given sk, length 0: count 0 */
  EXPECT_EQ(c.sk_n, 0u);
  EXPECT_EQ(qlx_sw_ctru_akcipher_cleanup(&c), 0);

  /* a small context refuses a full key */
  ASSERT_EQ(qlx_sw_ctru_akcipher_init(&c, 16), 0);
  // Capacity is the n given to init. 384 bytes would need 768 places, while 8 secret bytes and 24
  // public bytes each fill the 16 exactly.
  EXPECT_EQ(qlx_sw_ctru_set_key(&c, sk, 384, nullptr, 0), -22);
  EXPECT_EQ(qlx_sw_ctru_set_key(&c, sk, 8, big, 24), 0);
  EXPECT_EQ(c.sk_n, 16u);
  EXPECT_EQ(c.pk_n, 16u);
  EXPECT_EQ(qlx_sw_ctru_akcipher_cleanup(&c), 0);
}

TEST(CtruKeygen, ArgumentsAndOnlySize768) {
  uint8_t sk[384], pk[1152];
  // The odd lengths and the 0xAA fill are markers: the checks at the end show that refused calls
  // leave the lengths and the start of sk untouched.
  size_t sl = 7, pl = 9;
  std::memset(sk, 0xAA, sizeof sk);
  EXPECT_EQ(qlx_sw_ctru_gen_keypair(768, nullptr, &sl, pk, &pl), -22);
  EXPECT_EQ(qlx_sw_ctru_gen_keypair(768, sk, nullptr, pk, &pl), -22);
  EXPECT_EQ(qlx_sw_ctru_gen_keypair(768, sk, &sl, nullptr, &pl), -22);
  EXPECT_EQ(qlx_sw_ctru_gen_keypair(768, sk, &sl, pk, nullptr), -22);
  for (uint16_t n : {uint16_t{0}, uint16_t{512}, uint16_t{1024}, uint16_t{1025}})
    EXPECT_EQ(qlx_sw_ctru_gen_keypair(n, sk, &sl, pk, &pl), -22) << n;
  EXPECT_EQ(sl, 7u);
  EXPECT_EQ(pl, 9u);
  EXPECT_EQ(sk[0], 0xAA);
}

TEST(CtruKeygen, PublicKeyTimesSecretIsTernary) {
  for (int round = 0; round < 3; ++round) {
    const Keys k = make_keys();
    const auto f = secret_poly(k.sk);
    // f has the shape 1 + 2t with ternary t, so the constant term is -1, 1 or 3 and the others are
    // -2, 0 or 2.
    EXPECT_TRUE(f[0] == -1 || f[0] == 1 || f[0] == 3);
    for (int i = 1; i < 768; ++i) ASSERT_TRUE(f[i] == -2 || f[i] == 0 || f[i] == 2) << i;
    for (int k2 = 0; k2 < 768; ++k2) {
      // Loads the 3-byte group as one 24-bit value; the even index is its low 12 bits. Twelve bits
      // reach 4095, so this proves that the packed values are fully reduced below q.
      const int v = k.pk[3 * (k2 / 2)] | (k.pk[3 * (k2 / 2) + 1] << 8) | (k.pk[3 * (k2 / 2) + 2] << 16);
      ASSERT_LT((k2 & 1) ? (v >> 12) : (v & 0xFFF), kQ);
    }
    // The schoolbook product is exact over the integers, so it is brought into [0, q) only
    // afterwards, where -1 shows up as q - 1.
    const auto g = naive::ring_reduce(naive::ring_mul(public_poly(k.pk), f));
    for (int i = 0; i < 768; ++i) {
      const int64_t c = md(g[i], kQ);
      ASSERT_TRUE(c == 0 || c == 1 || c == kQ - 1) << "g[" << i << "] = " << c;
    }
  }
}

/* the seeded ciphertext, computed with schoolbook arithmetic and OpenSSL's
 * SM4-CTR: r from keystream bytes 0..383, e from 384..767 */
std::vector<uint8_t> expected_ciphertext(const Keys &k, const uint8_t *msg, const ctru_seed_t &seed) {
  uint8_t key[16];
  seed_key(seed, key);
  const auto ks = sm4_ctr_keystream(key, 768);
  const auto r = ternary_from(ks.data());
  const auto e = ternary_from(ks.data() + 384);
  auto sigma = naive::ring_reduce(naive::ring_mul(public_poly(k.pk), r));
  // Each group of four message bits, lowest bit of a byte first, becomes eight coefficients. A set
  // code bit adds 1729, which is (q + 1) / 2; the sums stay unreduced until md below.
  for (int i = 0; i < 96; ++i) {
    int m[4];
    for (int j = 0; j < 4; ++j) m[j] = (msg[(4 * i + j) / 8] >> ((4 * i + j) % 8)) & 1;
    const int c[8] = {m[0], m[0] ^ m[3], m[0] ^ m[1], m[0] ^ m[1] ^ m[3], m[1] ^ m[2], m[1] ^ m[2] ^ m[3], m[2], m[2] ^ m[3]};
    for (int j = 0; j < 8; ++j) sigma[8 * i + j] += e[8 * i + j] + 1729 * c[j];
  }
  const float scale = std::bit_cast<float>(0x3E97A787u);
  std::vector<int> t(768);
  for (int i = 0; i < 768; ++i) {
    const double x = static_cast<double>(md(sigma[i], kQ));
    // The order of roundings matters because the result is compared byte for byte: the product is
    // formed in double, rounded to float, and rounded again after adding 0.5. The cast then
    // truncates, and the mask wraps a value that rounds up to 1024 back to 0.
    const float p = static_cast<float>(x * static_cast<double>(scale));
    const float s = static_cast<float>(static_cast<double>(p) + 0.5);
    t[i] = static_cast<int>(s) & 1023;
  }
  std::vector<uint8_t> ct(960);
  for (int q4 = 0; q4 < 192; ++q4) {
    // Four 10-bit values fill 40 bits, written as 5 bytes from the low end; the 64-bit casts keep
    // the top value from being cut off. Values 1, 2, 0, 0 give 0x801, so bytes 01 08 00 00 00.
    const uint64_t v = uint64_t(t[4 * q4]) | uint64_t(t[4 * q4 + 1]) << 10 | uint64_t(t[4 * q4 + 2]) << 20 |
                       uint64_t(t[4 * q4 + 3]) << 30;
    for (int b = 0; b < 5; ++b) ct[5 * q4 + b] = static_cast<uint8_t>(v >> (8 * b));
  }
  return ct;
}

TEST(CtruEncrypt, SeededCiphertextMatchesIndependentComputation) {
  const Keys k = make_keys();
  Ctx ctx(k);
  uint8_t msg[48];
  for (auto &b : msg) b = static_cast<uint8_t>(naive::uni(0, 255));
  // Both words of each seed must be nonzero, since a zero word selects randomised encryption and
  // nothing could be recomputed.
  const ctru_seed_t seeds[] = {{0x0123456789abcdefull, 0xfedcba9876543210ull}, {1, 1}, {~0ull, 0x8000000000000000ull}};
  for (const auto &s : seeds) {
    uint8_t ct[960];
    size_t len = 0;
    ASSERT_EQ(qlx_sw_ctru_akcipher_encrypt_with_seed(&ctx.c, msg, 48, ct, &len, &s), 0);
    ASSERT_EQ(len, 960u);
    const auto want = expected_ciphertext(k, msg, s);
    ASSERT_EQ(0, std::memcmp(ct, want.data(), 960));
  }
}

TEST(CtruEncrypt, SeedIsDeterministicAndWhollyUsed) {
  const Keys k = make_keys();
  Ctx ctx(k);
  uint8_t msg[48] = {1, 2, 3};
  const ctru_seed_t base{0x1111111111111111ull, 0x2222222222222222ull};
  uint8_t c0[960], c1[960];
  size_t len = 0;
  ASSERT_EQ(qlx_sw_ctru_akcipher_encrypt_with_seed(&ctx.c, msg, 48, c0, &len, &base), 0);
  ASSERT_EQ(qlx_sw_ctru_akcipher_encrypt_with_seed(&ctx.c, msg, 48, c1, &len, &base), 0);
  EXPECT_EQ(0, std::memcmp(c0, c1, 960));
  /* every byte of the seed changes the ciphertext */
  for (int byte = 0; byte < 16; ++byte) {
    ctru_seed_t s = base;
    uint64_t &w = byte < 8 ? s.word0 : s.word1;
    // Flips the top bit of one byte, for example 0x11 to 0x91. Neither word can become zero this
    // way, so every call stays on the seeded path.
    w ^= uint64_t{0x80} << (8 * (byte % 8));
    ASSERT_EQ(qlx_sw_ctru_akcipher_encrypt_with_seed(&ctx.c, msg, 48, c1, &len, &s), 0);
    EXPECT_NE(0, std::memcmp(c0, c1, 960)) << "seed byte " << byte;
  }
  /* a zero word or no record: randomised */
  const ctru_seed_t zero0{0, 5}, zero1{5, 0};
  for (const ctru_seed_t *s : {&zero0, &zero1, static_cast<const ctru_seed_t *>(nullptr)}) {
    ASSERT_EQ(qlx_sw_ctru_akcipher_encrypt_with_seed(&ctx.c, msg, 48, c0, &len, s), 0);
    ASSERT_EQ(qlx_sw_ctru_akcipher_encrypt_with_seed(&ctx.c, msg, 48, c1, &len, s), 0);
    EXPECT_NE(0, std::memcmp(c0, c1, 960));
  }
}

TEST(CtruRoundTrip, TenThousandEncryptDecrypt) {
  int failures = 0;
  for (int key = 0; key < 10; ++key) {
    const Keys k = make_keys();
    Ctx ctx(k);
    for (int i = 0; i < 1000; ++i) {
      uint8_t msg[48], ct[960], back[48];
      for (auto &b : msg) b = static_cast<uint8_t>(naive::uni(0, 255));
      size_t clen = 0, mlen = 0;
      ASSERT_EQ(qlx_sw_ctru_akcipher_encrypt(&ctx.c, msg, 48, ct, &clen), 0);
      ASSERT_EQ(clen, 960u);
      ASSERT_EQ(qlx_sw_ctru_akcipher_decrypt(&ctx.c, ct, 960, back, &mlen), 0);
      ASSERT_EQ(mlen, 48u);
      // Decryption returns 0 for wrong plaintext too, so only this comparison detects a decoding
      // failure. Failures are counted rather than asserted so that the total gets reported.
      if (std::memcmp(msg, back, 48) != 0) ++failures;
    }
  }
  EXPECT_EQ(failures, 0);
}

TEST(CtruLengths, EncryptAndDecryptSizes) {
  const Keys k = make_keys();
  Ctx ctx(k);
  uint8_t msg[48] = {0x5A}, ct[962] = {}, back[48];
  size_t len = 0, mlen = 0;
  EXPECT_EQ(qlx_sw_ctru_akcipher_encrypt(nullptr, msg, 48, ct, &len), -22);
  EXPECT_EQ(qlx_sw_ctru_akcipher_encrypt(&ctx.c, nullptr, 48, ct, &len), -22);
  EXPECT_EQ(qlx_sw_ctru_akcipher_encrypt(&ctx.c, msg, 48, nullptr, &len), -22);
  EXPECT_EQ(qlx_sw_ctru_akcipher_encrypt(&ctx.c, msg, 48, ct, nullptr), -22);
  EXPECT_EQ(qlx_sw_ctru_akcipher_encrypt(&ctx.c, msg, 47, ct, &len), -22);
  EXPECT_EQ(qlx_sw_ctru_akcipher_encrypt(&ctx.c, msg, 49, ct, &len), -22);
  ASSERT_EQ(qlx_sw_ctru_akcipher_encrypt(&ctx.c, msg, 48, ct, &len), 0);
  // The two bytes past the ciphertext are made nonzero, so the 961-byte call below shows that a
  // trailing byte does not affect the message.
  ct[960] = 0xEE;
  ct[961] = 0x77;
  ASSERT_EQ(qlx_sw_ctru_akcipher_decrypt(&ctx.c, ct, 960, back, &mlen), 0);
  EXPECT_EQ(0, std::memcmp(back, msg, 48));
  uint8_t back2[48];
  ASSERT_EQ(qlx_sw_ctru_akcipher_decrypt(&ctx.c, ct, 961, back2, &mlen), 0);
  EXPECT_EQ(0, std::memcmp(back, back2, 48));
  // In 10-bit values, 959 bytes hold 767 and 962 hold 769, while 960 and 961 both hold 768. 82880
  // bytes hold 66304, which equals 768 modulo 65536, so a count cut to 16 bits would look valid.
  // Several lengths exceed ct, so the refusal must come before any read.
  for (size_t bad : {size_t{0}, size_t{959}, size_t{962}, size_t{970}, size_t{82880}, SIZE_MAX})
    EXPECT_EQ(qlx_sw_ctru_akcipher_decrypt(&ctx.c, ct, bad, back2, &mlen), -22) << bad;
  EXPECT_EQ(qlx_sw_ctru_akcipher_decrypt(&ctx.c, nullptr, 960, back2, &mlen), -22);
  EXPECT_EQ(qlx_sw_ctru_akcipher_decrypt(&ctx.c, ct, 960, nullptr, &mlen), -22);
  EXPECT_EQ(qlx_sw_ctru_akcipher_decrypt(&ctx.c, ct, 960, back2, nullptr), -22);

  /* public keys of other sizes: 768 bytes (pk_n 512) and 1140 (760) */
  ASSERT_EQ(qlx_sw_ctru_set_key(&ctx.c, nullptr, 0, k.pk, 768), 0);
  EXPECT_EQ(ctx.c.pk_n, 512u);
  // 32 bytes keep the ratio of 48 bytes to 768 coefficients, and 47 is floor(760/16), yet both are
  // refused along with their key sizes.
  EXPECT_EQ(qlx_sw_ctru_akcipher_encrypt(&ctx.c, msg, 32, ct, &len), -22);
  ASSERT_EQ(qlx_sw_ctru_set_key(&ctx.c, nullptr, 0, k.pk, 1140), 0);
  EXPECT_EQ(qlx_sw_ctru_akcipher_encrypt(&ctx.c, msg, 47, ct, &len), -22);
  /* secret key of another size */
  ASSERT_EQ(qlx_sw_ctru_set_key(&ctx.c, k.sk, 200, nullptr, 0), 0);
  EXPECT_EQ(qlx_sw_ctru_akcipher_decrypt(&ctx.c, ct, 500, back2, &mlen), -22);
}

TEST(CtruSampler, KeystreamOfSeedAndOfRandomSource) {
  alignas(32) int16_t r[768], e[768];
  const ctru_seed_t s{0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull};
  ASSERT_EQ(qlx::ctru::ctru_sample_poly_at(768, r, &s, 0), 0);
  // The last argument counts 16-byte cipher blocks: 24 * 16 = 384, the keystream offset at which e
  // starts.
  ASSERT_EQ(qlx::ctru::ctru_sample_poly_at(768, e, &s, 24), 0);
  uint8_t key[16];
  seed_key(s, key);
  const auto ks = sm4_ctr_keystream(key, 768);
  const auto wr = ternary_from(ks.data()), we = ternary_from(ks.data() + 384);
  int counts[3] = {};
  for (int i = 0; i < 768; ++i) {
    ASSERT_EQ(r[i], wr[i]);
    ASSERT_EQ(e[i], we[i]);
    // Maps -1, 0, 1 to slots 0, 1, 2. The expected counts are 240, 288 and 240, so the bound of
    // 150 is loose, and the fixed seed makes the outcome repeatable.
    ++counts[r[i] + 1];
  }
  for (int c : counts) EXPECT_GT(c, 150); /* 5/16, 6/16, 5/16 of 768 */
  // An unsupported size is reported as 1 here, not as the -22 used by the qlx_sw_ctru functions.
  EXPECT_EQ(qlx::ctru::ctru_sample_poly(767, r, &s), 1);

  /* no seed: the key is two scripted draws, after a failed attempt (both
   * draws of an attempt are redone when either fails) */
  const uint64_t words[2] = {0x1122334455667788ull, 0x99aabbccddeeff00ull};
  // The two scripted failures use up the first attempt without consuming a word, so the next
  // attempt draws both words in order.
  qlx_plat_rdrand_script(words, 2, 2);
  ASSERT_EQ(qlx::ctru::ctru_sample_poly(768, r, nullptr), 0);
  qlx_plat_rdrand_script(nullptr, 0, 0);
  // The first draw takes the place of word0 and the second that of word1, so the same keystream
  // check applies to an unseeded call.
  const ctru_seed_t as_seed{words[0], words[1]};
  seed_key(as_seed, key);
  const auto ks2 = sm4_ctr_keystream(key, 384);
  const auto w2 = ternary_from(ks2.data());
  for (int i = 0; i < 768; ++i) ASSERT_EQ(r[i], w2[i]);
}

TEST(CtruSampler, RandomSourceFailureIsReportedNotRetriedForever) {
  // The keys must be made before the script is installed, because key generation draws from the
  // same random source.
  const Keys k = make_keys();
  Ctx ctx(k);
  uint8_t msg[48] = {}, ct[960], sk[384], pk[1152];
  size_t len = 0, sl = 0, pl = 0;
  alignas(32) int16_t r[768];
  qlx_plat_rdrand_script(nullptr, 0, 100000);
  // A failing source gives 1, distinct from -22 for bad arguments, and the output lengths checked
  // below stay 0.
  EXPECT_EQ(qlx::ctru::ctru_sample_poly(768, r, nullptr), 1);
  EXPECT_EQ(qlx_sw_ctru_akcipher_encrypt(&ctx.c, msg, 48, ct, &len), 1);
  EXPECT_EQ(qlx_sw_ctru_gen_keypair(768, sk, &sl, pk, &pl), 1);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(sl, 0u);
  /* a seeded encryption needs no random source */
  const ctru_seed_t s{3, 4};
  EXPECT_EQ(qlx_sw_ctru_akcipher_encrypt_with_seed(&ctx.c, msg, 48, ct, &len, &s), 0);
  // The script is global state and would break later tests if left in place. The checks since it
  // was installed use EXPECT, so a failure among them cannot skip this reset.
  qlx_plat_rdrand_script(nullptr, 0, 0);
}

TEST(CtruDecrypt, ArbitraryCiphertextGivesFortyEightBytes) {
  const Keys k = make_keys();
  Ctx ctx(k);
  uint8_t ct[960], msg[48];
  size_t mlen = 0;
  // Decryption has no result for a malformed ciphertext: each block decodes to some codeword, so
  // any 960 bytes yield 48 message bytes. Only the status and length are checked, as the content
  // has no expected value.
  for (int fill : {0x00, 0xFF, 0x5A}) {
    std::memset(ct, fill, sizeof ct);
    ASSERT_EQ(qlx_sw_ctru_akcipher_decrypt(&ctx.c, ct, 960, msg, &mlen), 0);
    EXPECT_EQ(mlen, 48u);
  }
}

}  // namespace
