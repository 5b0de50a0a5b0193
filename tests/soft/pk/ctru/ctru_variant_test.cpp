// labels: unit;mp
// CTRU-768 kernel variants: the AVX2 forms give the portable forms' results
// bit for bit, and the chooser picks AVX2 exactly when the processor (as the
// platform seam reports it) has it; a machine without AVX2 still works.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "ctru_naive.h"
#include "platform/cpu.h"
#include "qlx_ctru.h"
#include "soft/pk/ctru/ctru_internal.h"
#include "support/temp_root.h"

namespace {

int16_t rnd(int64_t lo, int64_t hi) { return static_cast<int16_t>(naive::uni(lo, hi)); }

TEST(CtruVariants, DecryptionKernelsAgreeBitForBit) {
  if (!qlx_plat_cpu_has(QLX_CPU_AVX2)) GTEST_SKIP() << "no AVX2 here";
  for (int p : {26113, 32257, 12345}) {
    for (int round = 0; round < 50; ++round) {
      const int pp = p == 26113 ? 26113 : 32257;
      int16_t in[512] = {}, r1[512], r2[512];
      for (int i = 0; i < (round & 1 ? 512 : 256); ++i) in[i] = rnd(-8191, 8191);
      qlx::ctru::ntt_dec_ref(p, in, r1);
      qlx::ctru::ntt_dec_avx2(p, in, r2);
      ASSERT_EQ(0, std::memcmp(r1, r2, sizeof r1));
      for (auto &e : in) e = rnd(-(pp - 1) / 2, (pp - 1) / 2);
      qlx::ctru::intt_dec_ref(p, in, r1);
      qlx::ctru::intt_dec_avx2(p, in, r2);
      ASSERT_EQ(0, std::memcmp(r1, r2, sizeof r1));
      int16_t a[1536], b[1536], o1[1536], o2[1536];
      for (auto &e : a) e = rnd(-(pp - 1) / 2, (pp - 1) / 2);
      for (auto &e : b) e = rnd(-(pp - 1) / 2, (pp - 1) / 2);
      qlx::ctru::point_wise_mul_768_dec_ref(p, a, b, o1);
      qlx::ctru::point_wise_mul_768_dec_avx2(p, a, b, o2);
      ASSERT_EQ(0, std::memcmp(o1, o2, sizeof o1));
    }
  }
  /* recombination, over all representatives in (-p, p) */
  int16_t p1v[16], p2v[16];
  for (int j = 0; j < 16; ++j) {
    p1v[j] = 26113;
    p2v[j] = static_cast<int16_t>(32257);
  }
  for (int round = 0; round < 50; ++round) {
    int16_t x1[1536], x2[1536], o1[1536], o2[1536];
    for (auto &e : x1) e = rnd(-26112, 26112);
    for (auto &e : x2) e = rnd(-32256, 32256);
    qlx::ctru::ctru_crt_ref(x1, x2, p1v, p2v, o1);
    qlx::ctru::ctru_crt_avx2(x1, x2, p1v, p2v, o2);
    ASSERT_EQ(0, std::memcmp(o1, o2, sizeof o1));
  }
  /* in place */
  int16_t x[512], y[512];
  for (auto &e : x) e = rnd(-1000, 1000);
  qlx::ctru::ntt_dec_avx2(26113, x, y);
  qlx::ctru::ntt_dec_avx2(26113, x, x);
  EXPECT_EQ(0, std::memcmp(x, y, sizeof x));
}

TEST(CtruVariants, ModulusQKernelsAgreeBitForBit) {
  if (!qlx_plat_cpu_has(QLX_CPU_AVX2)) GTEST_SKIP() << "no AVX2 here";
  for (int round = 0; round < 200; ++round) {
    int16_t in[128], r1[128], r2[128];
    for (auto &e : in) e = round < 100 ? rnd(-3456, 3456) : rnd(-32768, 32767);
    if (round == 0) {
      for (auto &e : in) e = 0;
      in[0] = 1;
    }
    qlx::ctru::ntt_enc_ref(in, r1);
    qlx::ctru::ntt_enc_avx2(in, r2);
    ASSERT_EQ(0, std::memcmp(r1, r2, sizeof r1)) << round;
    qlx::ctru::intt_enc_ref(in, r1);
    qlx::ctru::intt_enc_avx2(in, r2);
    ASSERT_EQ(0, std::memcmp(r1, r2, sizeof r1)) << round;
    qlx::ctru::intt_enc_avx2(in, in); /* in place */
    ASSERT_EQ(0, std::memcmp(in, r2, sizeof r2));
  }
  int16_t q[16], qi[16];
  for (int j = 0; j < 16; ++j) {
    q[j] = 3457;
    qi[j] = 12929;
  }
  for (int round = 0; round < 20; ++round) {
    alignas(32) int16_t m[36 * 16], w1[50 * 16], w2[50 * 16];
    for (auto &e : m) e = rnd(-3456, 3456);
    if (round == 0) std::memset(m, 0, 32); /* a zero row entry in every lane */
    EXPECT_EQ(qlx::ctru::determinant_order_6_ref(m, q, qi, w1), qlx::ctru::determinant_order_6_avx2(m, q, qi, w2));
    ASSERT_EQ(0, std::memcmp(w1, w2, 32));
  }
}

TEST(CtruVariants, ChooserFollowsTheProcessorAndPortableFormsWork) {
  /* the choice is made once per process: the child decides first, before
   * this process has asked (nothing in this file calls the chooser earlier) */
  /* a child on a simulated machine without AVX2: portable kernels, and a
   * key pair made there still encrypts and decrypts */
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int code = 0;
    {
      qlx::test::TempRoot root(R"({"cpu":{"mask":["avx2"]}})");
      if (qlx_plat_cpu_has(QLX_CPU_AVX2) != 0) code |= 1;
      if (qlx::ctru::use_avx2()) code |= 2;
      uint8_t sk[384], pk[1152], msg[48] = {9, 8, 7}, ct[960], back[48];
      size_t sl = 0, pl = 0, cl = 0, ml = 0;
      CTRU_PKEY_CTX ctx{};
      if (qlx_sw_ctru_gen_keypair(768, sk, &sl, pk, &pl) != 0 || qlx_sw_ctru_akcipher_init(&ctx, 768) != 0 ||
          qlx_sw_ctru_set_key(&ctx, sk, sl, pk, pl) != 0)
        code |= 4;
      for (int i = 0; i < 20 && code == 0; ++i) {
        msg[0] = static_cast<uint8_t>(i);
        if (qlx_sw_ctru_akcipher_encrypt(&ctx, msg, 48, ct, &cl) != 0 ||
            qlx_sw_ctru_akcipher_decrypt(&ctx, ct, cl, back, &ml) != 0 || std::memcmp(msg, back, 48) != 0)
          code |= 8;
      }
      qlx_sw_ctru_akcipher_cleanup(&ctx);
    }
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(qlx::ctru::use_avx2(), qlx_plat_cpu_has(QLX_CPU_AVX2) == 1);
}

}  // namespace
