// Software SM4 front end and single-stream modes: GB/T 32907 known answers
// and every mode against OpenSSL 3.0 with random lengths, splits and
// counters near all-ones.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <random>
#include <vector>

#include "qlx_sm4.h"
#include "platform/cpu.h"
#include "soft/sm4/internal.h"
#include "soft/sm4/sm4_serial.h"
#include "soft/sm4/sm4_single.h"

namespace {

// Compares the software SM4 code with fixed answers and with OpenSSL run on the same key, IV and
// data. The single-block tests drive the key schedules and block functions directly, while the
// mode test goes through the front end: init, then one or more do_cipher calls on the same
// context, then cleanup. OpenSSL gets each message in one call and the front end gets it in
// pieces, so equal output also shows that the chaining state survives the cuts. The mt19937 seeds
// are constants, but the mode test takes keys, IVs and data from RAND_bytes, so those differ from
// run to run.
std::vector<uint8_t> hex(const char *s) {
  std::vector<uint8_t> v;
  for (; s[0] && s[1]; s += 2) v.push_back(static_cast<uint8_t>(std::stoi(std::string(s, 2), nullptr, 16)));
  return v;
}

// An unlisted constant gives nullptr, which makes the init check in openssl_crypt fail.
const EVP_CIPHER *evp_for(unsigned alg) {
  switch (alg) {
    case QLX_CRYPTO_CIPHER_SM4_CBC: return EVP_sm4_cbc();
    case QLX_CRYPTO_CIPHER_SM4_CTR: return EVP_sm4_ctr();
    case QLX_CRYPTO_CIPHER_SM4_ECB: return EVP_sm4_ecb();
    case QLX_CRYPTO_CIPHER_SM4_OFB: return EVP_sm4_ofb();
    case QLX_CRYPTO_CIPHER_SM4_CFB: return EVP_sm4_cfb128();
  }
  return nullptr;
}

std::vector<uint8_t> openssl_crypt(unsigned alg, int enc, const uint8_t *key, const uint8_t *iv,
                                   const std::vector<uint8_t> &in) {
  EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
  EXPECT_EQ(1, EVP_CipherInit_ex(c, evp_for(alg), nullptr, key, iv, enc));
  // Without padding the output is exactly as long as the input, which the caller's comparison
  // needs; ECB and CBC input must then be whole blocks, or the final call fails.
  EVP_CIPHER_CTX_set_padding(c, 0);
  std::vector<uint8_t> out(in.size() + 32);
  int n = 0, m = 0;
  EXPECT_EQ(1, EVP_CipherUpdate(c, out.data(), &n, in.data(), static_cast<int>(in.size())));
  EXPECT_EQ(1, EVP_CipherFinal_ex(c, out.data() + n, &m));
  EVP_CIPHER_CTX_free(c);
  out.resize(static_cast<size_t>(n + m));
  return out;
}

TEST(Sm4KeySchedule, GbtExampleAndMillionIterations) {
  auto key = hex("0123456789abcdeffedcba9876543210");
  sm4_key_t k{};
  ASSERT_EQ(0, qlx_avx_sm4_set_key(&k, key.data()));
  uint8_t out[16];
  // The example uses the same 16 bytes as key and plaintext, so decrypting must give back the key.
  qlx_avx_sm4_encrypt(key.data(), out, k.rkey_enc);
  EXPECT_EQ(hex("681edf34d206965e86b3e94f536e4246"), std::vector<uint8_t>(out, out + 16));
  uint8_t back[16];
  qlx_avx_sm4_encrypt(out, back, k.rkey_dec);
  EXPECT_EQ(key, std::vector<uint8_t>(back, back + 16));
  // 1,000,000 iterations on the vector path: 32 independent copies through
  // the ECB front end, each block iterated in place.
  QLX_SM4_CIPHER_CTX ctx{};
  ASSERT_EQ(0, qlx_sw_sm4_cipher_init(&ctx, key.data(), QLX_CRYPTO_CIPHER_SM4_ECB, 1));
  std::vector<uint8_t> buf(512);
  for (size_t i = 0; i < 512; i += 16) memcpy(buf.data() + i, key.data(), 16);
  // ECB takes no IV, hence nullptr. Output overwrites input, so each call encrypts the previous
  // result and every block ends up encrypted 1,000,000 times.
  for (int i = 0; i < 1000000; ++i) ASSERT_EQ(0, qlx_sw_sm4_cipher_do_cipher(&ctx, buf.data(), nullptr, buf.data(), 512));
  for (size_t i = 0; i < 512; i += 16)
    EXPECT_EQ(hex("595298c7c6fd271f0402f804c33d3f66"), std::vector<uint8_t>(buf.begin() + i, buf.begin() + i + 16));
  EXPECT_EQ(0, qlx_sw_sm4_cipher_cleanup(&ctx));
}

// Every single-block and key-schedule variant the host can run gives
// OpenSSL's SM4 (keys and blocks random, plus all-zero and all-0xFF), and
// the exported functions run a table-free one wherever AES-NI or GFNI
// exists: the tables serve only processors with neither.
TEST(Sm4KeySchedule, SingleBlockVariantsAgreeAndTablesOnlyWithoutAesniOrGfni) {
  using Enc = void (*)(const uint32_t *, const uint8_t *, uint8_t *);
  using Sched = void (*)(const uint8_t *, uint32_t *);
  // A variant is called only if its runs flag is set, because its instructions would fault on a
  // processor that lacks them. Several AES-NI block functions share one key schedule.
  struct V {
    const char *name;
    bool runs;
    Enc enc;
    Sched sched;
  } variants[] = {
      {"table", true, qlx::sm4::table_encrypt_block, qlx::sm4::table_set_key},
      {"aesni", qlx::sm4::cpu_has_aesni_sbox() != 0, qlx::sm4::aesni_encrypt_block, qlx::sm4::aesni_set_key},
      {"aesni_sse", qlx::sm4::cpu_has_aesni_sbox() != 0, qlx::sm4::aesni_sse_encrypt_block, qlx::sm4::aesni_set_key},
      {"aesni_avx", qlx::sm4::cpu_has_aesni_avx() != 0, qlx::sm4::aesni_avx_encrypt_block, qlx::sm4::aesni_set_key},
      {"aesni_avx512", qlx::sm4::cpu_has_aesni_avx512vl() != 0, qlx::sm4::aesni_avx512_encrypt_block,
       qlx::sm4::aesni_set_key},
      {"gfni", qlx::sm4::cpu_has_serial_gfni() != 0, qlx::sm4::gfni_serial_encrypt_block, qlx::sm4::gfni_set_key},
  };
  std::mt19937 rng(11);
  for (int i = 0; i < 200; ++i) {
    uint8_t key[16], pt[16];
    for (int b = 0; b < 16; ++b) {
      // Round 0 is all zero, round 1 all 0xFF, and the other 198 are random.
      key[b] = i == 0 ? 0 : i == 1 ? 0xFF : static_cast<uint8_t>(rng());
      pt[b] = i == 0 ? 0 : i == 1 ? 0xFF : static_cast<uint8_t>(rng());
    }
    uint8_t want[16];
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(c, EVP_sm4_ecb(), nullptr, key, nullptr);
    EVP_CIPHER_CTX_set_padding(c, 0);
    int n = 0;
    EVP_EncryptUpdate(c, want, &n, pt, 16);
    EVP_CIPHER_CTX_free(c);
    for (const V &v : variants) {
      if (!v.runs) continue;
      uint32_t rk[32];
      // Each variant expands the key with its own paired schedule, so a mismatch may come from
      // either the schedule or the block function.
      v.sched(key, rk);
      uint8_t got[16];
      v.enc(rk, pt, got);
      ASSERT_EQ(0, memcmp(want, got, 16)) << v.name << " " << i;
      v.enc(rk, got, got);  // in place
    }
  }
  const bool free_hw = qlx_plat_cpu_has(QLX_CPU_AESNI) || qlx::sm4::cpu_has_serial_gfni();
  EXPECT_EQ(free_hw, qlx::sm4::single_variant() != qlx::sm4::Single::kTable);
}

TEST(Sm4KeySchedule, SboxOfTablesMatchesStandardRow) {
  const uint8_t first[16] = {0xd6, 0x90, 0xe9, 0xfe, 0xcc, 0xe1, 0x3d, 0xb7,
                             0x16, 0xb6, 0x14, 0xc2, 0x28, 0xfb, 0x2c, 0x05};
  EXPECT_EQ(0, memcmp(first, SM4_S, 16));
}

struct ModeCase {
  unsigned alg;
  // When false, both the total length and every chunk are kept to multiples of 16.
  bool stream;  // any length
};

class Sm4ModeVsOpenssl : public ::testing::TestWithParam<ModeCase> {};

TEST_P(Sm4ModeVsOpenssl, RandomLengthsSplitsAndCounters) {
  const ModeCase mc = GetParam();
  std::mt19937 rng(1234 + mc.alg);
  for (int iter = 0; iter < 60; ++iter) {
    uint8_t key[16], iv[16];
    RAND_bytes(key, 16);
    RAND_bytes(iv, 16);
    // Bytes 4 to 15 become 0xFF, so adding one to the big-endian counter carries into the random
    // first four bytes.
    if (iter % 3 == 0) memset(iv + 4, 0xff, 12);  // carries across words
    if (iter % 7 == 0) memset(iv, 0xff, 16);      // full wrap
    size_t len = rng() % 3000;
    // Iterations 0 to 7 give 512, 768 and so on up to 2304 bytes, all whole blocks.
    if (iter < 8) len = static_cast<size_t>(iter) * 256 + 512;  // long runs: 32-block kernels
    if (!mc.stream) len &= ~static_cast<size_t>(15);
    // Must follow the rounding, which can itself give zero: a length of 9 is cut to 0 and then
    // raised to 16.
    if (len == 0) len = 16;
    std::vector<uint8_t> pt(len);
    RAND_bytes(pt.data(), static_cast<int>(len));
    // Decryption takes the same random bytes as its ciphertext; with padding off any whole-block
    // input is valid.
    for (int enc = 1; enc >= 0; --enc) {
      auto ref = openssl_crypt(mc.alg, enc, key, iv, pt);
      QLX_SM4_CIPHER_CTX ctx{};
      ASSERT_EQ(0, qlx_sw_sm4_cipher_init(&ctx, key, mc.alg, static_cast<unsigned>(enc)));
      uint8_t civ[16];
      // A fresh copy for each direction, since iv must still hold the starting value when the
      // second direction begins.
      memcpy(civ, iv, 16);
      std::vector<uint8_t> out(len);
      // Split into random chunks (whole blocks for ECB/CBC), in place
      // on odd iterations.
      std::vector<uint8_t> work = pt;
      size_t off = 0;
      while (off < len) {
        size_t chunk = 1 + rng() % 700;
        if (!mc.stream) chunk = 16 * (1 + rng() % 40);
        // Trims the last piece: with 1000 bytes, a first chunk of 700 leaves at most 300. For
        // block modes the remainder is still a multiple of 16.
        if (chunk > len - off) chunk = len - off;
        // In place, source and destination are the same part of work; pt stays untouched for the
        // next direction.
        uint8_t *dst = (iter & 1) ? work.data() + off : out.data() + off;
        ASSERT_EQ(0, qlx_sw_sm4_cipher_do_cipher(&ctx, dst, mc.alg == QLX_CRYPTO_CIPHER_SM4_ECB ? nullptr : civ,
                                                 work.data() + off, chunk));
        off += chunk;
      }
      if (iter & 1) out = work;
      ASSERT_EQ(ref, out) << "alg " << mc.alg << " enc " << enc << " len " << len;
      EXPECT_EQ(0, qlx_sw_sm4_cipher_cleanup(&ctx));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, Sm4ModeVsOpenssl,
                         ::testing::Values(ModeCase{QLX_CRYPTO_CIPHER_SM4_ECB, false},
                                           ModeCase{QLX_CRYPTO_CIPHER_SM4_CBC, false},
                                           ModeCase{QLX_CRYPTO_CIPHER_SM4_CTR, true},
                                           ModeCase{QLX_CRYPTO_CIPHER_SM4_CFB, true},
                                           ModeCase{QLX_CRYPTO_CIPHER_SM4_OFB, true}));

}  // namespace
