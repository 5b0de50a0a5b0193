// SM4 through the maker's instructions, run by the simulated machine's
// emulator (profile "maker_sm4"): key schedule and single block equal the
// portable ones (GB/T 32907 example), every instruction mode equals the
// vector mode on small inputs, one stream may alternate between the two,
// and the instruction multi-key and burst paths. Emulated data stay well
// under 256 KiB (each block traps 32 times).
#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <random>
#include <vector>

#include "qlx_sm4.h"
#include "soft/sm4/internal.h"
#include "soft/sm4/rem_refusal.h"
#include "support/temp_root.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Contents differ from run to run, while the lengths below come from a seeded generator, so a
// failure that hangs on the data may not repeat. A length of 0 skips the random call.
Bytes rnd(size_t n) {
  Bytes b(n);
  if (n) RAND_bytes(b.data(), static_cast<int>(n));
  return b;
}

// Runs the body in a child on a machine with the SM4 instructions.
void with_sm4_insn(const std::function<void()> &body) {
  // The simulated machine and the probe reset happen only in the child, so the parent and the
  // tests after this one keep their own view of the processor.
  pid_t pid = fork();
  if (pid == 0) {
    qlx::test::TempRoot root(R"({"cpu":{"maker_sm4":true}})");
    qlx::sm4::reset_probes_for_test();
    // Status 3 tells a machine without the instructions apart from a failed expectation, which
    // ends as 1.
    if (!qlx::sm4::cpu_has_sm4_instructions()) _exit(3);
    body();
    // Failures are recorded in the child's memory, which the parent can't see, so they travel as
    // the exit status. An ASSERT in the body only returns from the body and still arrives here.
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  ASSERT_TRUE(WIFEXITED(st)) << "child died (signal " << (WIFSIGNALED(st) ? WTERMSIG(st) : 0) << ")";
  EXPECT_EQ(0, WEXITSTATUS(st));
}

TEST(Sm4Insn, KeyScheduleAndBlockEqualPortable) {
  with_sm4_insn([] {
    const uint8_t key[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                             0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
    const uint8_t ct[16] = {0x68, 0x1e, 0xdf, 0x34, 0xd2, 0x06, 0x96, 0x5e,
                            0x86, 0xb3, 0xe9, 0x4f, 0x53, 0x6e, 0x42, 0x46};
    // Round 0 takes the standard example, where the key doubles as the plaintext; the other 19
    // rounds do the same with random keys.
    for (int i = 0; i < 20; ++i) {
      Bytes k = i ? rnd(16) : Bytes(key, key + 16);
      sm4_key_t a{}, b{};
      qlx_avx_sm4_set_key(&a, k.data());
      qlx_cis_sm4_set_key(&b, k.data());
      // Both records start zeroed, so the whole structure can be compared, including fields that
      // neither key schedule writes.
      EXPECT_EQ(0, memcmp(&a, &b, sizeof(a)));
      uint8_t o1[16], o2[16];
      qlx_avx_sm4_encrypt(k.data(), o1, a.rkey_enc);
      qlx_cis_sm4_encrypt(k.data(), o2, b.rkey_enc);
      EXPECT_EQ(0, memcmp(o1, o2, 16));
      if (i == 0) {
        EXPECT_EQ(0, memcmp(o2, ct, 16));
      }
      // The software entry point takes the whole record instead of the bare round keys. It
      // overwrites o2, while o1 still holds the vector result to compare with.
      qlx_sw_sm4_encrypt(k.data(), o2, &a);
      EXPECT_EQ(0, memcmp(o1, o2, 16));
    }
  });
}

TEST(Sm4Insn, ModesEqualVectorModesAndMixOnOneStream) {
  with_sm4_insn([] {
    struct M {
      sm4_mode_fn avx, cis;
      bool stream, xts;
    } modes[] = {{qlx_avx_sm4_ecb_encrypt, qlx_cis_sm4_ecb_encrypt, false, false},
                 {qlx_avx_sm4_ecb_decrypt, qlx_cis_sm4_ecb_decrypt, false, false},
                 {qlx_avx_sm4_cbc_encrypt, qlx_cis_sm4_cbc_encrypt, false, false},
                 {qlx_avx_sm4_cbc_decrypt, qlx_cis_sm4_cbc_decrypt, false, false},
                 {qlx_avx_sm4_ctr_crypt, qlx_cis_sm4_ctr_crypt, true, false},
                 {qlx_avx_sm4_cfb_encrypt, qlx_cis_sm4_cfb_encrypt, true, false},
                 {qlx_avx_sm4_cfb_decrypt, qlx_cis_sm4_cfb_decrypt, true, false},
                 {qlx_avx_sm4_ofb_crypt, qlx_cis_sm4_ofb_crypt, true, false},
                 {qlx_avx_sm4_xts_encrypt, qlx_cis_sm4_xts_encrypt, false, true},
                 {qlx_avx_sm4_xts_decrypt, qlx_cis_sm4_xts_decrypt, false, true}};
    std::mt19937 rng(5);
    for (const M &m : modes) {
      for (int it = 0; it < 4; ++it) {
        // Stream modes get 1 to 300 bytes, block modes 1 to 18 whole blocks. XTS replaces that
        // with 16 to 215 bytes, so it also meets lengths that end in a partial block.
        size_t len = m.stream ? 1 + rng() % 300 : 16 * (1 + rng() % 18);
        if (m.xts) len = 16 + rng() % 200;
        auto kb = rnd(16), iv = rnd(16), in = rnd(len), k2 = rnd(16);
        // With the last twelve bytes at 0xFF, the first CTR increment has to carry across all of
        // them into byte 3.
        if (it == 1) memset(iv.data() + 4, 0xFF, 12);
        sm4_key_t a{}, b{};
        qlx_avx_sm4_set_key(&a, kb.data());
        // The copy is taken before any mode runs, because a stream call moves rem in its record.
        // The schedule is given only 16 key bytes, so the second XTS key is filled in separately,
        // the same on both sides.
        b = a;
        memcpy(a.key2, k2.data(), 16);
        memcpy(b.key2, k2.data(), 16);
        Bytes o1(len), o2 = in, v1 = iv, v2 = iv;
        ASSERT_EQ(0, m.avx(&a, o1.data(), in.data(), v1.data(), static_cast<uint32_t>(len)));
        // Instruction mode in place, split into two calls for stream modes
        // and alternating with the vector function.
        if (m.stream && len > 20) {
          // Seven bytes leave rem at 7. The next 13 use the 9 left in that block and 4 of the
          // following one, so the last call starts at rem 4. Each switch of engine thus falls
          // inside a block, and len above 20 keeps the last call from being empty.
          ASSERT_EQ(0, m.cis(&b, o2.data(), o2.data(), v2.data(), 7));
          ASSERT_EQ(0, m.avx(&b, o2.data() + 7, o2.data() + 7, v2.data(), 13));
          ASSERT_EQ(0, m.cis(&b, o2.data() + 20, o2.data() + 20, v2.data(), static_cast<uint32_t>(len - 20)));
        } else {
          ASSERT_EQ(0, m.cis(&b, o2.data(), o2.data(), v2.data(), static_cast<uint32_t>(len)));
        }
        EXPECT_EQ(o1, o2) << "len " << len;
        // Equal output is not enough: the IV and rem are what a later call continues from, so they
        // must match the single vector call too.
        EXPECT_EQ(v1, v2);
        EXPECT_EQ(a.rem, b.rem);
      }
    }
    sm4_key_t k{};
    uint8_t buf[16] = {0}, iv[16] = {0};
    // ECB refuses a length that is not whole blocks, XTS refuses less than one block, and CBC
    // accepts zero bytes as a success.
    EXPECT_EQ(-22, qlx_cis_sm4_ecb_encrypt(&k, buf, buf, nullptr, 8));
    EXPECT_EQ(-22, qlx_cis_sm4_xts_encrypt(&k, buf, buf, iv, 15));
    EXPECT_EQ(0, qlx_cis_sm4_cbc_encrypt(&k, buf, buf, iv, 0));
  });
}

// The instruction stream modes refuse a position outside 0..15 as the
// vector ones do (it would index outside the IV), touching nothing.
TEST(Sm4Insn, OutOfRangeRemIsRefused) {
  with_sm4_insn([] {
    // The shared check takes a reference to an array of exactly four functions, so adding or
    // dropping an entry here does not compile.
    const sm4_mode_fn fns[] = {qlx_cis_sm4_ctr_crypt, qlx_cis_sm4_cfb_encrypt, qlx_cis_sm4_cfb_decrypt,
                               qlx_cis_sm4_ofb_crypt};
    qlx::test::ExpectOutOfRangeRemRefused(fns, qlx_cis_sm4_set_key);
  });
}

TEST(Sm4Insn, MultiKeyAndBurstGroupsOfThree) {
  with_sm4_insn([] {
    // Instruction multi-key equals the vector multi-key.
    struct M {
      sm4_ops_fn cis, avx;
    } modes[] = {{qlx_cis_sm4_cbc_encrypt_ops, qlx_avx_sm4_cbc_encrypt_ops},
                 {qlx_cis_sm4_cfb_encrypt_ops, qlx_avx_sm4_cfb_encrypt_ops},
                 {qlx_cis_sm4_ofb_crypt_ops, qlx_avx_sm4_ofb_crypt_ops}};
    for (const M &m : modes) {
      sm4_key_t keys[3];
      Bytes in[3], o1[3], o2[3], v1[3], v2[3];
      sm4_key_t *kp[3];
      uint8_t *op1[3], *op2[3], *ivp1[3], *ivp2[3];
      const uint8_t *ip[3];
      for (int j = 0; j < 3; ++j) {
        auto kb = rnd(16);
        qlx_avx_sm4_set_key(&keys[j], kb.data());
        in[j] = rnd(48);
        o1[j].assign(48, 0);
        o2[j].assign(48, 0);
        // Both runs share the key records but have their own outputs and IVs, so each starts from
        // the same IV and advances its own copy.
        v1[j] = v2[j] = rnd(16);
        kp[j] = &keys[j], ip[j] = in[j].data(), op1[j] = o1[j].data(), op2[j] = o2[j].data();
        ivp1[j] = v1[j].data(), ivp2[j] = v2[j].data();
      }
      ASSERT_EQ(0, m.cis(kp, op1, ip, ivp1, 48, 3));
      ASSERT_EQ(0, m.avx(kp, op2, ip, ivp2, 48, 3));
      for (int j = 0; j < 3; ++j) {
        EXPECT_EQ(o1[j], o2[j]);
        EXPECT_EQ(v1[j], v2[j]);
      }
      // Three streams are the limit. The pointer arrays hold only three entries, so a count of 4
      // must be refused before the fourth is read.
      EXPECT_EQ(-22, m.cis(kp, op1, ip, ivp1, 48, 4));
      // These functions need whole blocks even for CFB and OFB, whose single-stream forms take any
      // length.
      EXPECT_EQ(-22, m.cis(kp, op1, ip, ivp1, 40, 2));
      // A zero length succeeds even with a count of 7, so it has to be tested before the count is.
      EXPECT_EQ(0, m.cis(kp, op1, ip, ivp1, 0, 7));
    }
    // Burst with instructions: CBC encryption in groups of three, lengths
    // differing; then a CBC and an OFB request in one group are refused.
    const size_t lens[] = {100 * 16, 35 * 16, 20 * 16, 3 * 16, 16};
    // The vectors get their final size here because the requests keep pointers to their elements;
    // growing one later would leave those dangling.
    std::vector<QLX_SM4_CIPHER_CTX> ctx(5);
    std::vector<Bytes> in(5), out(5), iv(5), ref(5), riv(5);
    std::vector<sm4_burst_req> reqs(5);
    for (int j = 0; j < 5; ++j) {
      auto kb = rnd(16);
      ctx[j] = QLX_SM4_CIPHER_CTX{};
      ASSERT_EQ(0, qlx_sw_sm4_cipher_init(&ctx[j], kb.data(), QLX_CRYPTO_CIPHER_SM4_CBC, 1));
      in[j] = rnd(lens[j]);
      out[j].assign(lens[j], 0);
      iv[j] = riv[j] = rnd(16);
      ref[j].assign(lens[j], 0);
      // The reference run works on a copy of the key record and its own IV, so the burst still
      // finds the context as init left it.
      sm4_key_t k = *static_cast<sm4_key_t *>(ctx[j].sw_ctx);
      qlx_avx_sm4_cbc_encrypt(&k, ref[j].data(), in[j].data(), riv[j].data(), static_cast<uint32_t>(lens[j]));
      reqs[j] = sm4_burst_req{&ctx[j], 0, 1, nullptr, iv[j].data(), out[j].data(), in[j].data(), lens[j]};
    }
    ASSERT_EQ(0, qlx_sw_sm4_cipher_burst(reqs.data(), 5));
    for (int j = 0; j < 5; ++j) {
      EXPECT_EQ(ref[j], out[j]) << j;
      EXPECT_EQ(riv[j], iv[j]) << j;
    }
    auto kb = rnd(16);
    QLX_SM4_CIPHER_CTX ofb{};
    ASSERT_EQ(0, qlx_sw_sm4_cipher_init(&ofb, kb.data(), QLX_CRYPTO_CIPHER_SM4_OFB, 1));
    // Only the request is redirected; ctx[1] keeps its own record and is still released by the
    // loop at the end.
    reqs[1].ctx = &ofb;
    EXPECT_EQ(-22, qlx_sw_sm4_cipher_burst(reqs.data(), 3));
    qlx_sw_sm4_cipher_cleanup(&ofb);
    for (auto &c : ctx) qlx_sw_sm4_cipher_cleanup(&c);
  });
}

}  // namespace
