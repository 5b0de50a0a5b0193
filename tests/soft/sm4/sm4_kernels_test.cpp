// SM4 vector kernels and multi-key functions against the portable
// single-block function (block counts 1..33, in place and out of place,
// CTR carries, lane order with per-lane keys); XTS in the GB/T 17964 bit
// order against a small reference built on OpenSSL's SM4-ECB; the kernel
// choice by CPU profile (forked children under masked machine profiles).
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <vector>

#include "qlx_sm4.h"
#include "soft/sm4/internal.h"
#include "support/temp_root.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes rnd(size_t n) {
  Bytes b(n);
  if (n) RAND_bytes(b.data(), static_cast<int>(n));
  return b;
}

sm4_key_t make_key(const uint8_t *k) {
  sm4_key_t key{};
  qlx_avx_sm4_set_key(&key, k);
  return key;
}

// The 32-block kernels (AVX-512 F/BW/DQ/VL with GFNI) run only on a host
// that has them; the host is asked through the same seam probe the library
// dispatches on (this process runs on the real machine, no profile).
bool host_runs_32_block_kernels() {
  static const bool has = [] {
    const bool h = qlx::sm4::cpu_has_avx512f() != 0;
    if (!h) std::printf("[   NOTE   ] host lacks AVX-512 with GFNI: the 32-block rows are not run\n");
    return h;
  }();
  return has;
}

Bytes ecb_ref(const uint32_t *rk, const Bytes &in) {
  Bytes out(in.size());
  for (size_t i = 0; i < in.size(); i += 16) qlx_avx_sm4_encrypt(&in[i], &out[i], rk);
  return out;
}

// Block counts 1..33 (as many as a kernel takes) through the ECB kernels.
TEST(Sm4Kernels, EcbKernelsEqualSingleBlock) {
  auto kb = rnd(16);
  sm4_key_t k = make_key(kb.data());
  for (int dec = 0; dec < 2; ++dec) {
    const uint32_t *rk = dec ? k.rkey_dec : k.rkey_enc;
    for (uint64_t n = 1; n <= 9; ++n) {
      Bytes in = rnd(16 * 9), out(16 * 9 + 16, 0xAA);
      sm4_aesni_avx_crypt8(rk, out.data(), in.data(), n);
      uint64_t eff = n > 8 ? 8 : n;
      Bytes ref = ecb_ref(rk, Bytes(in.begin(), in.begin() + 16 * eff));
      EXPECT_EQ(0, memcmp(ref.data(), out.data(), ref.size())) << n;
      for (size_t i = 16 * eff; i < out.size(); ++i) ASSERT_EQ(0xAA, out[i]) << "wrote past count " << n;
      // In place.
      Bytes io = in;
      sm4_aesni_avx_crypt4(rk, io.data(), io.data(), n);
      uint64_t e4 = n > 4 ? 4 : n;
      EXPECT_EQ(0, memcmp(ecb_ref(rk, Bytes(in.begin(), in.begin() + 16 * e4)).data(), io.data(), 16 * e4));
    }
    Bytes in = rnd(512), out(512);
    sm4_aesni_avx2_crypt16(rk, out.data(), in.data());
    EXPECT_EQ(ecb_ref(rk, Bytes(in.begin(), in.begin() + 256)), Bytes(out.begin(), out.begin() + 256));
    if (host_runs_32_block_kernels()) {
      ASSERT_EQ(0, sm4_gfni_avx512_crypt_blk32(rk, out.data(), in.data()));
      EXPECT_EQ(ecb_ref(rk, in), out);
    }
  }
}

// Mode kernels of each width against the definition, in place and out of
// place, with counters that carry.
TEST(Sm4Kernels, ModeKernelsEqualDefinition) {
  using K = void (*)(const uint32_t *, uint8_t *, const uint8_t *, uint8_t *);
  struct Width {
    int n;
    K cbc, ctr, cfb, xts;
  };
  const Width widths[] = {
      {8, sm4_aesni_avx_cbc_dec_blk8, sm4_aesni_avx_ctr_enc_blk8, sm4_aesni_avx_cfb_dec_blk8, sm4_aesni_avx_xts_blk8},
      {16, sm4_aesni_avx2_cbc_dec_blk16, sm4_aesni_avx2_ctr_enc_blk16, sm4_aesni_avx2_cfb_dec_blk16,
       sm4_aesni_avx2_xts_blk16},
      {32, sm4_gfni_avx512_cbc_dec_blk32, sm4_gfni_avx512_ctr_enc_blk32, sm4_gfni_avx512_cfb_dec_blk32,
       sm4_aesni_avx512_xts_blk32}};
  auto kb = rnd(16);
  sm4_key_t k = make_key(kb.data());
  const char *ctrs[] = {"00000000000000000000000000000000", "000000000000000000000000000000e0",
                        "000000000000000000000000000000ff", "0000000000000000ffffffffffffffe1",
                        "00000000000000ffffffffffffffffff", "ffffffffffffffffffffffffffffffff"};
  for (const Width &w : widths) {
    if (w.n == 32 && !host_runs_32_block_kernels()) continue;
    for (int inplace = 0; inplace < 2; ++inplace) {
      Bytes in = rnd(16 * w.n), iv = rnd(16);
      // CBC decryption.
      {
        Bytes buf = in, out(in.size()), v = iv;
        uint8_t *dst = inplace ? buf.data() : out.data();
        w.cbc(k.rkey_dec, dst, buf.data(), v.data());
        Bytes ref(in.size());
        for (int j = 0; j < w.n; ++j) {
          qlx_avx_sm4_encrypt(&in[16 * j], &ref[16 * j], k.rkey_dec);
          const uint8_t *p = j ? &in[16 * (j - 1)] : iv.data();
          for (int b = 0; b < 16; ++b) ref[16 * j + b] ^= p[b];
        }
        EXPECT_EQ(0, memcmp(ref.data(), dst, in.size())) << "cbc " << w.n;
        EXPECT_EQ(0, memcmp(v.data(), &in[16 * (w.n - 1)], 16));
      }
      // CFB decryption.
      {
        Bytes buf = in, out(in.size()), v = iv;
        uint8_t *dst = inplace ? buf.data() : out.data();
        w.cfb(k.rkey_enc, dst, buf.data(), v.data());
        Bytes ref(in.size());
        for (int j = 0; j < w.n; ++j) {
          const uint8_t *p = j ? &in[16 * (j - 1)] : iv.data();
          qlx_avx_sm4_encrypt(p, &ref[16 * j], k.rkey_enc);
          for (int b = 0; b < 16; ++b) ref[16 * j + b] ^= in[16 * j + b];
        }
        EXPECT_EQ(0, memcmp(ref.data(), dst, in.size())) << "cfb " << w.n;
        EXPECT_EQ(0, memcmp(v.data(), &in[16 * (w.n - 1)], 16));
      }
      // CTR with carries.
      for (const char *c : ctrs) {
        Bytes ctr(16);
        for (int b = 0; b < 16; ++b) ctr[b] = static_cast<uint8_t>(std::stoi(std::string(c + 2 * b, 2), nullptr, 16));
        Bytes buf = in, out(in.size()), v = ctr, ref(in.size()), rc = ctr;
        uint8_t *dst = inplace ? buf.data() : out.data();
        w.ctr(k.rkey_enc, dst, buf.data(), v.data());
        for (int j = 0; j < w.n; ++j) {
          qlx_avx_sm4_encrypt(rc.data(), &ref[16 * j], k.rkey_enc);
          for (int b = 0; b < 16; ++b) ref[16 * j + b] ^= in[16 * j + b];
          qlx::sm4::ctr_add(rc.data(), 1);
        }
        EXPECT_EQ(0, memcmp(ref.data(), dst, in.size())) << "ctr " << w.n << " " << c;
        EXPECT_EQ(rc, v) << "ctr after " << w.n << " " << c;
      }
      // XTS.
      {
        Bytes buf = in, out(in.size()), t = iv, ref(in.size()), rt = iv;
        uint8_t *dst = inplace ? buf.data() : out.data();
        w.xts(k.rkey_enc, dst, buf.data(), t.data());
        for (int j = 0; j < w.n; ++j) {
          uint8_t x[16];
          for (int b = 0; b < 16; ++b) x[b] = in[16 * j + b] ^ rt[b];
          qlx_avx_sm4_encrypt(x, x, k.rkey_enc);
          for (int b = 0; b < 16; ++b) ref[16 * j + b] = x[b] ^ rt[b];
          _gf128_mul_by_2(rt.data());
        }
        EXPECT_EQ(0, memcmp(ref.data(), dst, in.size())) << "xts " << w.n;
        EXPECT_EQ(rt, t);
      }
    }
  }
}

TEST(Sm4Kernels, TweakMultiplicationBitOrder) {
  struct Case {
    int in_byte;
    uint8_t in_val;
    int out_byte;
    uint8_t out_val;
  } cases[] = {{15, 0x01, 0, 0xE1}, {0, 0x80, 0, 0x40}, {1, 0x01, 2, 0x80}, {7, 0x01, 8, 0x80}};
  for (const Case &c : cases) {
    uint8_t t[16] = {0}, want[16] = {0};
    t[c.in_byte] = c.in_val;
    want[c.out_byte] = c.out_val;
    _gf128_mul_by_2(t);
    EXPECT_EQ(0, memcmp(t, want, 16)) << c.in_byte;
  }
}

// Reference XTS of GB/T 17964 (tweak times x as right shift with 0xE1,
// ciphertext stealing) over OpenSSL's SM4-ECB.
void ossl_ecb(const uint8_t *key, bool enc, uint8_t *blk) {
  EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(c, EVP_sm4_ecb(), nullptr, key, nullptr, enc ? 1 : 0);
  EVP_CIPHER_CTX_set_padding(c, 0);
  int n = 0;
  EVP_CipherUpdate(c, blk, &n, blk, 16);
  EVP_CIPHER_CTX_free(c);
}
void mulx(uint8_t *t) {
  int carry = t[15] & 1;
  for (int i = 15; i > 0; --i) t[i] = static_cast<uint8_t>((t[i] >> 1) | (t[i - 1] << 7));
  t[0] >>= 1;
  if (carry) t[0] ^= 0xE1;
}
Bytes xts_ref(const uint8_t *key32, const uint8_t *iv, const Bytes &in, bool enc) {
  uint8_t t[16];
  memcpy(t, iv, 16);
  ossl_ecb(key32 + 16, true, t);
  size_t len = in.size(), m = len / 16, b = len % 16;
  Bytes out(len);
  auto blk = [&](const uint8_t *src, uint8_t *dst, const uint8_t *tw) {
    uint8_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = src[i] ^ tw[i];
    ossl_ecb(key32, enc, x);
    for (int i = 0; i < 16; ++i) dst[i] = x[i] ^ tw[i];
  };
  size_t full = (b && !enc) ? m - 1 : m;
  for (size_t j = 0; j < full; ++j) {
    blk(&in[16 * j], &out[16 * j], t);
    mulx(t);
  }
  if (b) {
    if (enc) {
      uint8_t pp[16];
      memcpy(pp, &in[16 * m], b);
      memcpy(pp + b, &out[16 * (m - 1)] + b, 16 - b);
      memcpy(&out[16 * m], &out[16 * (m - 1)], b);
      blk(pp, &out[16 * (m - 1)], t);
    } else {
      uint8_t t2[16], pp[16], cc[16];
      memcpy(t2, t, 16);
      mulx(t2);
      blk(&in[16 * (m - 1)], pp, t2);
      memcpy(&out[16 * m], pp, b);
      memcpy(cc, &in[16 * m], b);
      memcpy(cc + b, pp + b, 16 - b);
      blk(cc, &out[16 * (m - 1)], t);
    }
  }
  return out;
}

TEST(Sm4Xts, AgainstReferenceAllLengthsAndStealing) {
  const size_t lens[] = {16, 17, 31, 32, 33, 100, 127, 128, 129, 255, 256, 257, 511, 512, 513, 1000, 4096, 4111};
  for (size_t len : lens) {
    auto key = rnd(32), iv = rnd(16), pt = rnd(len);
    QLX_SM4_CIPHER_CTX e{}, d{};
    ASSERT_EQ(0, qlx_sw_sm4_cipher_init(&e, key.data(), QLX_CRYPTO_CIPHER_SM4_XTS, 1));
    ASSERT_EQ(0, qlx_sw_sm4_cipher_init(&d, key.data(), QLX_CRYPTO_CIPHER_SM4_XTS, 0));
    Bytes ct(len), back(len), ivc = iv;
    ASSERT_EQ(0, qlx_sw_sm4_cipher_do_cipher(&e, ct.data(), ivc.data(), pt.data(), len));
    EXPECT_EQ(iv, ivc);  // never written
    EXPECT_EQ(xts_ref(key.data(), iv.data(), pt, true), ct) << len;
    Bytes io = ct;  // in place
    ASSERT_EQ(0, qlx_sw_sm4_cipher_do_cipher(&d, io.data(), ivc.data(), io.data(), len));
    EXPECT_EQ(pt, io) << len;
    EXPECT_EQ(xts_ref(key.data(), iv.data(), ct, false), io);
    qlx_sw_sm4_cipher_cleanup(&e);
    qlx_sw_sm4_cipher_cleanup(&d);
  }
  sm4_key_t k{};
  uint8_t b[16] = {0}, iv[16] = {0};
  EXPECT_EQ(-22, qlx_avx_sm4_xts_encrypt(&k, b, b, iv, 15));
  EXPECT_EQ(-22, qlx_avx_sm4_xts_decrypt(&k, b, b, nullptr, 16));
}

// Multi-key: lane j depends only on lane j's key and equals the
// single-stream mode over that lane; accepted and refused lane counts.
TEST(Sm4Ops, LaneOrderAndModesAgainstSingleStream) {
  struct M {
    sm4_ops_fn ops;
    sm4_mode_fn one;
    bool dec_keys;
  } modes[] = {{qlx_avx_sm4_ecb_encrypt_ops, qlx_avx_sm4_ecb_encrypt, false},
               {qlx_avx_sm4_ecb_decrypt_ops, qlx_avx_sm4_ecb_decrypt, true},
               {qlx_avx_sm4_cbc_encrypt_ops, qlx_avx_sm4_cbc_encrypt, false},
               {qlx_avx_sm4_cbc_decrypt_ops, qlx_avx_sm4_cbc_decrypt, true},
               {qlx_avx_sm4_ctr_crypt_ops, qlx_avx_sm4_ctr_crypt, false},
               {qlx_avx_sm4_cfb_encrypt_ops, qlx_avx_sm4_cfb_encrypt, false},
               {qlx_avx_sm4_cfb_decrypt_ops, qlx_avx_sm4_cfb_decrypt, false},
               {qlx_avx_sm4_ofb_crypt_ops, qlx_avx_sm4_ofb_crypt, false}};
  const uint16_t counts[] = {1, 2, 3, 4, 5, 7, 8, 16, 32};
  for (const M &m : modes) {
    for (uint16_t nr : counts) {
      std::vector<sm4_key_t> keys(nr);
      std::vector<Bytes> in(nr), out(nr), iv(nr), ref(nr), riv(nr);
      sm4_key_t *kp[32];
      uint8_t *op[32], *ivp[32];
      const uint8_t *ip[32];
      for (uint16_t j = 0; j < nr; ++j) {
        auto kb = rnd(16);
        keys[j] = make_key(kb.data());
        in[j] = rnd(64);
        out[j].assign(64, 0);
        iv[j] = rnd(16);
        if (j % 3 == 0) memset(iv[j].data() + 8, 0xFF, 8);  // CTR carry into the upper half
        riv[j] = iv[j];
        ref[j].assign(64, 0);
        sm4_key_t one = keys[j];
        ASSERT_EQ(0, m.one(&one, ref[j].data(), in[j].data(), riv[j].data(), 64));
        kp[j] = &keys[j];
        op[j] = out[j].data();
        ip[j] = in[j].data();
        ivp[j] = iv[j].data();
      }
      ASSERT_EQ(0, m.ops(kp, op, ip, ivp, 64, nr)) << nr;
      for (uint16_t j = 0; j < nr; ++j) {
        EXPECT_EQ(ref[j], out[j]) << "lane " << j << " of " << nr;
        EXPECT_EQ(riv[j], iv[j]) << "iv of lane " << j << " of " << nr;
      }
    }
  }
  sm4_key_t k{};
  sm4_key_t *kp[33];
  uint8_t buf[16], *op[33], *ivp[33];
  const uint8_t *ip[33];
  for (int j = 0; j < 33; ++j) kp[j] = &k, op[j] = buf, ip[j] = buf, ivp[j] = buf;
  for (uint16_t nr : {0, 9, 15, 17, 31, 33})
    EXPECT_EQ(-22, qlx_avx_sm4_ctr_crypt_ops(kp, op, ip, ivp, 16, nr)) << nr;
  EXPECT_EQ(-22, qlx_avx_sm4_ctr_crypt_ops(kp, op, ip, ivp, 8, 4));
}

// Runs |body| in a forked child under a machine profile; true on success.
bool in_child(const char *profile, const std::function<bool()> &body) {
  pid_t pid = fork();
  if (pid == 0) {
    qlx::test::TempRoot root(profile);
    qlx::sm4::reset_probes_for_test();
    _exit(body() ? 0 : 1);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// Every mode gives the same bytes on the 32-block, 16-block and portable
// paths, and the expected path runs.
TEST(Sm4Dispatch, PathsByProfileAgree) {
  struct P {
    const char *json;
    qlx::sm4::Path path;
  } profiles[] = {{"{}", host_runs_32_block_kernels() ? qlx::sm4::Path::kVec32 : qlx::sm4::Path::kVec16},
                  {R"({"cpu":{"mask":["gfni"]}})", qlx::sm4::Path::kVec16},
                  {R"({"cpu":{"mask":["avx512f"]}})", qlx::sm4::Path::kVec16},
                  {R"({"cpu":{"mask":["avx2"]}})", qlx::sm4::Path::kPortable},
                  // Neither AES-NI nor GFNI: the T-table single block and
                  // key schedule, the only place the tables still run.
                  {R"({"cpu":{"mask":["aesni","gfni"]}})", qlx::sm4::Path::kPortable}};
  auto key = rnd(32), iv = rnd(16), pt = rnd(4096 + 511);
  // Reference from the current process (whatever path), checked per mode
  // against OpenSSL elsewhere; here all paths must agree with it.
  const unsigned algs[] = {QLX_CRYPTO_CIPHER_SM4_ECB, QLX_CRYPTO_CIPHER_SM4_CBC, QLX_CRYPTO_CIPHER_SM4_CTR,
                           QLX_CRYPTO_CIPHER_SM4_CFB, QLX_CRYPTO_CIPHER_SM4_OFB, QLX_CRYPTO_CIPHER_SM4_XTS};
  auto run_all = [&]() {
    std::vector<Bytes> outs;
    for (unsigned alg : algs)
      for (unsigned enc = 0; enc < 2; ++enc) {
        QLX_SM4_CIPHER_CTX c{};
        qlx_sw_sm4_cipher_init(&c, key.data(), alg, enc);
        Bytes v = iv, o(4096 + (alg == QLX_CRYPTO_CIPHER_SM4_ECB || alg == QLX_CRYPTO_CIPHER_SM4_CBC ? 0 : 511));
        if (qlx_sw_sm4_cipher_do_cipher(&c, o.data(), v.data(), pt.data(), o.size()) != 0) o.clear();
        o.insert(o.end(), v.begin(), v.end());
        outs.push_back(o);
        qlx_sw_sm4_cipher_cleanup(&c);
      }
    return outs;
  };
  auto ref = run_all();
  for (const P &p : profiles) {
    EXPECT_TRUE(in_child(p.json, [&] {
      auto outs = run_all();
      // The last run was XTS encryption over 4607 bytes: a ladder run.
      return outs == ref && qlx::sm4::last_path() == p.path;
    })) << p.json;
  }
}

// The front end's 511/512 rule with SM4 instructions and AVX-512: parallel
// modes of 512 bytes or more take the vector function, shorter ones and
// chained modes the instruction function. On a host without the 32-block
// kernels every request takes the instruction function.
TEST(Sm4Dispatch, FrontEndSelectionRule) {
  const qlx::sm4::Path long_path = host_runs_32_block_kernels() ? qlx::sm4::Path::kVec32 : qlx::sm4::Path::kPortable;
  EXPECT_TRUE(in_child(R"({"cpu":{"maker_sm4":true}})", [long_path] {
    auto key = rnd(16), iv = rnd(16), pt = rnd(4096);
    QLX_SM4_CIPHER_CTX c{};
    if (qlx_sw_sm4_cipher_init(&c, key.data(), QLX_CRYPTO_CIPHER_SM4_CTR, 1) != 0) return false;
    auto *k = static_cast<sm4_key_t *>(c.sw_ctx);
    if (k->qlx_cis_support != 1) return false;
    qlx::sm4::note_path(qlx::sm4::Path::kPortable);
    Bytes v = iv, o(4096);
    qlx_sw_sm4_cipher_do_cipher(&c, o.data(), v.data(), pt.data(), 511);  // instruction function
    bool ok = qlx::sm4::last_path() == qlx::sm4::Path::kPortable;
    qlx_sw_sm4_cipher_do_cipher(&c, o.data() + 511, v.data(), pt.data() + 511, 1024);  // vector
    ok = ok && qlx::sm4::last_path() == long_path;
    // Same stream as one vector call.
    QLX_SM4_CIPHER_CTX r{};
    qlx_sw_sm4_cipher_init(&r, key.data(), QLX_CRYPTO_CIPHER_SM4_CTR, 1);
    static_cast<sm4_key_t *>(r.sw_ctx)->qlx_cis_support = 0;
    Bytes v2 = iv, o2(1535);
    qlx_sw_sm4_cipher_do_cipher(&r, o2.data(), v2.data(), pt.data(), 1535);
    ok = ok && memcmp(o.data(), o2.data(), 1535) == 0 && v == v2;
    // CBC encryption of 4096 bytes always runs the instruction function.
    QLX_SM4_CIPHER_CTX cb{};
    qlx_sw_sm4_cipher_init(&cb, key.data(), QLX_CRYPTO_CIPHER_SM4_CBC, 1);
    qlx::sm4::note_path(qlx::sm4::Path::kPortable);
    Bytes v3 = iv;
    qlx_sw_sm4_cipher_do_cipher(&cb, o.data(), v3.data(), pt.data(), 4096);
    ok = ok && qlx::sm4::last_path() == qlx::sm4::Path::kPortable;
    qlx_sw_sm4_cipher_cleanup(&c);
    qlx_sw_sm4_cipher_cleanup(&r);
    qlx_sw_sm4_cipher_cleanup(&cb);
    return ok;
  }));
}

}  // namespace
