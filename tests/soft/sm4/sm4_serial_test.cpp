// One-stream SM4 kernels: the GFNI serial kernel (CBC encryption) and the
// AES-NI one-stream code in each encoding (SSE, VEX, EVEX with AVX-512VL,
// and the dispatcher that picks one; CBC and CFB encryption, OFB). GB/T
// 32907 known answers, the single block against the portable function and
// OpenSSL, the serial modes against OpenSSL with random lengths, splits,
// in place and IVs near all-ones, and the mode function on both the GFNI
// and the portable path. Each test runs every kernel the host can run.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <random>
#include <vector>

#include "platform/cpu.h"
#include "qlx_sm4.h"
#include "soft/sm4/internal.h"
#include "soft/sm4/sm4_serial.h"
#include "soft/sm4/sm4_single.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes hex(const char *s) {
  Bytes v;
  for (; s[0] && s[1]; s += 2) v.push_back(static_cast<uint8_t>(std::stoi(std::string(s, 2), nullptr, 16)));
  return v;
}

Bytes rnd(size_t n) {
  Bytes v(n);
  if (n) {
    EXPECT_EQ(1, RAND_bytes(v.data(), static_cast<int>(n)));
  }
  return v;
}

Bytes ossl(const EVP_CIPHER *ciph, const uint8_t *key, const uint8_t *iv, const Bytes &in) {
  EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
  EXPECT_EQ(1, EVP_EncryptInit_ex(c, ciph, nullptr, key, iv));
  EVP_CIPHER_CTX_set_padding(c, 0);
  Bytes out(in.size() + 16);
  int n = 0, m = 0;
  EXPECT_EQ(1, EVP_EncryptUpdate(c, out.data(), &n, in.data(), static_cast<int>(in.size())));
  EXPECT_EQ(1, EVP_EncryptFinal_ex(c, out.data() + n, &m));
  EVP_CIPHER_CTX_free(c);
  out.resize(static_cast<size_t>(n + m));
  return out;
}

using Block = void (*)(const uint32_t *, const uint8_t *, uint8_t *);
using Serial = void (*)(const uint32_t *, uint8_t *, const uint8_t *, uint8_t *, size_t);

// The one-stream kernels; a mode a kernel lacks is nullptr.
struct Kernel {
  const char *name;
  int (*runs)();
  Block block;
  Serial cbc, cfb, ofb;
};
const Kernel kKernels[] = {
    {"gfni", qlx::sm4::cpu_has_serial_gfni, qlx::sm4::gfni_serial_encrypt_block, qlx::sm4::gfni_serial_cbc_encrypt,
     nullptr, nullptr},
    {"aesni_sse", qlx::sm4::cpu_has_aesni_sbox, qlx::sm4::aesni_sse_encrypt_block, qlx::sm4::aesni_sse_cbc_encrypt,
     qlx::sm4::aesni_sse_cfb_encrypt, qlx::sm4::aesni_sse_ofb_crypt},
    {"aesni_avx", qlx::sm4::cpu_has_aesni_avx, qlx::sm4::aesni_avx_encrypt_block, qlx::sm4::aesni_avx_cbc_encrypt,
     qlx::sm4::aesni_avx_cfb_encrypt, qlx::sm4::aesni_avx_ofb_crypt},
    {"aesni_avx512", qlx::sm4::cpu_has_aesni_avx512vl, qlx::sm4::aesni_avx512_encrypt_block,
     qlx::sm4::aesni_avx512_cbc_encrypt, qlx::sm4::aesni_avx512_cfb_encrypt, qlx::sm4::aesni_avx512_ofb_crypt},
    {"aesni", qlx::sm4::cpu_has_aesni_sbox, qlx::sm4::aesni_encrypt_block, qlx::sm4::aesni_cbc_encrypt,
     qlx::sm4::aesni_cfb_encrypt, qlx::sm4::aesni_ofb_crypt},
};

// A serial mode of a kernel and its OpenSSL cipher.
struct Mode {
  const char *name;
  Serial Kernel::*fn;
  const EVP_CIPHER *(*ossl)();
};
const Mode kModes[] = {{"cbc", &Kernel::cbc, EVP_sm4_cbc}, {"cfb", &Kernel::cfb, EVP_sm4_cfb128},
                       {"ofb", &Kernel::ofb, EVP_sm4_ofb}};

// Calls f(kernel, mode, fn) for every mode of every kernel the host runs
// (probes asked afresh); for_each_block likewise for the single blocks.
// The chain value after a call: the last ciphertext block (CBC, CFB) or
// the last keystream block (OFB: ciphertext ^ plaintext); the IV when the
// call had no blocks.
Bytes chain_after(const Mode &m, const Bytes &ct, const Bytes &pt, const Bytes &iv) {
  if (ct.empty()) return iv;
  Bytes last(ct.end() - 16, ct.end());
  if (m.fn == &Kernel::ofb)
    for (size_t i = 0; i < 16; ++i) last[i] ^= pt[pt.size() - 16 + i];
  return last;
}

template <class F>
void for_each_serial(F f) {
  qlx::sm4::reset_probes_for_test();
  for (const Kernel &k : kKernels) {
    if (!k.runs()) continue;
    for (const Mode &m : kModes)
      if (k.*m.fn) f(k, m, k.*m.fn);
  }
}
template <class F>
void for_each_block(F f) {
  qlx::sm4::reset_probes_for_test();
  for (const Kernel &k : kKernels)
    if (k.runs()) f(k);
}

class Sm4SerialGfni : public ::testing::Test {
 protected:
  void SetUp() override {
    qlx::sm4::reset_probes_for_test();
    if (!qlx::sm4::cpu_has_serial_gfni()) GTEST_SKIP() << "no GFNI/AVX-512VL";
  }
  void TearDown() override { qlx::sm4::reset_probes_for_test(); }
};

TEST(Sm4Serial, GbtKnownAnswers) {
  Bytes key = hex("0123456789abcdeffedcba9876543210");
  sm4_key_t k{};
  ASSERT_EQ(0, qlx_avx_sm4_set_key(&k, key.data()));
  for_each_block([&](const Kernel &kn) {
    uint8_t b[16];
    kn.block(k.rkey_enc, key.data(), b);
    EXPECT_EQ(hex("681edf34d206965e86b3e94f536e4246"), Bytes(b, b + 16)) << kn.name;
    // The decryption schedule through the same kernel undoes it.
    uint8_t back[16];
    kn.block(k.rkey_dec, b, back);
    EXPECT_EQ(key, Bytes(back, back + 16)) << kn.name;
    // 1,000,000 iterations in place.
    memcpy(b, key.data(), 16);
    for (int i = 0; i < 1000000; ++i) kn.block(k.rkey_enc, b, b);
    EXPECT_EQ(hex("595298c7c6fd271f0402f804c33d3f66"), Bytes(b, b + 16)) << kn.name;
  });
}

TEST(Sm4Serial, BlockMatchesPortableAndOpenSsl) {
  Bytes keys = rnd(16 * 64), blocks = rnd(16 * 64 * 8);
  for_each_block([&](const Kernel &kn) {
    for (size_t kk = 0; kk < 64; ++kk) {
      sm4_key_t k{};
      ASSERT_EQ(0, qlx_avx_sm4_set_key(&k, keys.data() + 16 * kk));
      Bytes in(blocks.begin() + static_cast<long>(128 * kk), blocks.begin() + static_cast<long>(128 * kk + 128));
      Bytes want = ossl(EVP_sm4_ecb(), keys.data() + 16 * kk, nullptr, in);
      ASSERT_EQ(in.size(), want.size());
      for (size_t j = 0; j < 8; ++j) {
        uint8_t g[16], p[16];
        kn.block(k.rkey_enc, in.data() + 16 * j, g);
        qlx::sm4::table_encrypt_block(k.rkey_enc, in.data() + 16 * j, p);
        ASSERT_EQ(Bytes(p, p + 16), Bytes(g, g + 16)) << kn.name << " key " << kk << " block " << j;
        ASSERT_EQ(Bytes(want.begin() + static_cast<long>(16 * j), want.begin() + static_cast<long>(16 * j + 16)),
                  Bytes(g, g + 16))
            << kn.name;
      }
    }
  });
}

// Edge bytes: all-zero and all-ones blocks and keys (inversion of 0).
TEST(Sm4Serial, ExtremeBytes) {
  for_each_block([&](const Kernel &kn) {
    for (uint8_t kb : {0x00, 0xFF}) {
      for (uint8_t pb : {0x00, 0xFF}) {
        Bytes key(16, kb), in(16, pb);
        sm4_key_t k{};
        ASSERT_EQ(0, qlx_avx_sm4_set_key(&k, key.data()));
        uint8_t g[16];
        kn.block(k.rkey_enc, in.data(), g);
        EXPECT_EQ(ossl(EVP_sm4_ecb(), key.data(), nullptr, in), Bytes(g, g + 16)) << kn.name;
      }
    }
  });
}

// Every serial mode of every kernel against OpenSSL: lengths up to 1025
// blocks cut into random calls (the chain value carries across them), in
// place and not, IVs near all-ones.
TEST(Sm4Serial, SerialKernelsAgainstOpenSsl) {
  std::mt19937 gen(20261216);
  struct Case {
    size_t blocks;
    bool in_place;
    const char *iv;  // hex, or nullptr for random
  };
  const Case cases[] = {
      {0, false, nullptr},  {1, false, nullptr}, {1, true, nullptr},  {2, false, "ffffffffffffffffffffffffffffffff"},
      {33, true, nullptr},  {64, false, "fffffffffffffffffffffffffffffffe"}, {1024, false, nullptr},
      {1025, true, nullptr}};
  for_each_serial([&](const Kernel &kn, const Mode &m, Serial fn) {
    for (const Case &c : cases) {
      Bytes key = rnd(16), iv = c.iv ? hex(c.iv) : rnd(16), pt = rnd(16 * c.blocks);
      sm4_key_t k{};
      ASSERT_EQ(0, qlx_avx_sm4_set_key(&k, key.data()));
      Bytes want = ossl(m.ossl(), key.data(), iv.data(), pt);
      Bytes buf = pt, out(pt.size());
      Bytes chain = iv;
      uint8_t *dst = c.in_place ? buf.data() : out.data();
      size_t done = 0;
      do {
        size_t n = c.blocks - done == 0 ? 0 : std::uniform_int_distribution<size_t>(1, c.blocks - done)(gen);
        fn(k.rkey_enc, dst + 16 * done, buf.data() + 16 * done, chain.data(), n);
        done += n;
      } while (done < c.blocks);
      Bytes got(dst, dst + pt.size());
      EXPECT_EQ(want, got) << kn.name << " " << m.name << " " << c.blocks << " blocks";
      EXPECT_EQ(chain_after(m, want, pt, iv), chain) << kn.name << " " << m.name << " " << c.blocks << " blocks";
    }
  });
}

// The GFNI kernel converts blocks to and from its working form in groups
// of four and runs the chain over chunks of 16 blocks. Every length up to 70 blocks in place, one call each, for every serial
// mode: every group tail and chunk edge (15/16/17, 31/32/33, ...) meets a
// buffer that is both read and written.
TEST(Sm4Serial, InPlaceEveryLengthTo70Blocks) {
  for_each_serial([&](const Kernel &kn, const Mode &m, Serial fn) {
    for (size_t blocks = 1; blocks <= 70; ++blocks) {
      Bytes key = rnd(16), iv = rnd(16), pt = rnd(16 * blocks);
      sm4_key_t k{};
      ASSERT_EQ(0, qlx_avx_sm4_set_key(&k, key.data()));
      Bytes buf = pt, chain = iv;
      fn(k.rkey_enc, buf.data(), buf.data(), chain.data(), blocks);
      Bytes want = ossl(m.ossl(), key.data(), iv.data(), pt);
      ASSERT_EQ(want, buf) << kn.name << " " << m.name << " " << blocks << " blocks";
      ASSERT_EQ(chain_after(m, want, pt, iv), chain) << kn.name << " " << m.name << " " << blocks << " blocks";
    }
  });
}

// Every whole-block length up to 4 KiB, each with a fresh random key and
// IV, in one call: the round schedule's first and last rounds and the
// hand-over between blocks meet every position in a message.
TEST(Sm4Serial, EveryLengthTo4KiB) {
  for_each_serial([&](const Kernel &kn, const Mode &m, Serial fn) {
    for (size_t blocks = 0; blocks <= 256; ++blocks) {
      Bytes key = rnd(16), iv = rnd(16), pt = rnd(16 * blocks);
      sm4_key_t k{};
      ASSERT_EQ(0, qlx_avx_sm4_set_key(&k, key.data()));
      // Guard bytes after the output: nothing is written past it.
      Bytes out(pt.size() + 64, 0xA5), chain = iv;
      fn(k.rkey_enc, out.data(), pt.data(), chain.data(), blocks);
      ASSERT_EQ(Bytes(64, 0xA5), Bytes(out.end() - 64, out.end())) << kn.name << " " << m.name << " " << blocks;
      out.resize(pt.size());
      ASSERT_EQ(ossl(m.ossl(), key.data(), iv.data(), pt), out) << kn.name << " " << m.name << " " << blocks;
      ASSERT_EQ(chain_after(m, out, pt, iv), chain) << kn.name << " " << m.name << " " << blocks;
    }
  });
}

// The mode function gives the same bytes on the GFNI path and, with the
// vector probe pinned off, on the portable path.
TEST_F(Sm4SerialGfni, ModeFunctionBothPaths) {
  Bytes key = rnd(16), iv = hex("ffffffffffffffffffffffffffffffff"), pt = rnd(16 * 300);
  Bytes want = ossl(EVP_sm4_cbc(), key.data(), iv.data(), pt);
  for (int pin : {1, 0}) {
    qlx::sm4::reset_probes_for_test();
    qlx::sm4::pin_avx512_for_test(pin);
    EXPECT_EQ(pin, qlx::sm4::cpu_has_serial_gfni());
    sm4_key_t k{};
    ASSERT_EQ(0, qlx_avx_sm4_set_key(&k, key.data()));
    Bytes out(pt.size()), chain = iv;
    ASSERT_EQ(0, qlx_avx_sm4_cbc_encrypt(&k, out.data(), pt.data(), chain.data(), 16 * 7));
    ASSERT_EQ(0, qlx_avx_sm4_cbc_encrypt(&k, out.data() + 16 * 7, pt.data() + 16 * 7, chain.data(),
                                         static_cast<uint32_t>(pt.size() - 16 * 7)));
    EXPECT_EQ(want, out) << "pin " << pin;
    EXPECT_EQ(Bytes(want.end() - 16, want.end()), chain);
    Bytes bad(16);
    EXPECT_EQ(-22, qlx_avx_sm4_cbc_encrypt(&k, out.data(), pt.data(), bad.data(), 15));
  }
}

}  // namespace
