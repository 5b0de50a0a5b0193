// The emulated SM3 instructions of the simulated machine: each instruction
// against an independent model written from GB/T 32905 here, the VEX.128
// clearing of the upper vector bits, the handler chain, and the
// SM3-instruction row (kernels and HMAC) against OpenSSL. Every case runs
// in a child process with a machine profile that has the instructions.
// Inputs stay small: a trap costs about 10 us.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ucontext.h>

#include <cstring>
#include <random>

#include "platform/cpu.h"
#include "qlx_sm3.h"
#include "soft/sm3/child.h"
#include "soft/sm3/sm3_internal.h"
#include "soft/sm3/sm3_oracle.h"
#include "support/temp_root.h"

namespace {

using namespace qlx::test;

// ---- independent model ---------------------------------------------------
uint32_t Rl(uint32_t x, unsigned n) { return n % 32 == 0 ? x : (x << (n % 32)) | (x >> (32 - n % 32)); }
uint32_t P0m(uint32_t x) { return x ^ Rl(x, 9) ^ Rl(x, 17); }
uint32_t P1m(uint32_t x) { return x ^ Rl(x, 15) ^ Rl(x, 23); }

struct V4 {
  uint32_t w[4];
  bool operator==(const V4 &o) const { return std::memcmp(w, o.w, 16) == 0; }
};

// A full SM3 round on (A..H) with W_j, W'_j; returns the new (A, C, E, G).
V4 ModelRoundAndMessage(const V4 &y, const V4 &x, unsigned j, uint32_t wj, uint32_t wpj) {
  uint32_t A = x.w[0], C = x.w[1], E = x.w[2], G = x.w[3];
  uint32_t B = y.w[0], D = y.w[1], F = y.w[2], H = y.w[3];
  uint32_t T = j < 16 ? 0x79CC4519u : 0x7A879D8Au;
  uint32_t ss1 = Rl(Rl(A, 12) + E + Rl(T, j % 32), 7);
  uint32_t ss2 = ss1 ^ Rl(A, 12);
  uint32_t ff = j < 16 ? A ^ B ^ C : (A & B) | (A & C) | (B & C);
  uint32_t gg = j < 16 ? E ^ F ^ G : (E & F) | (~E & G);
  uint32_t tt1 = ff + D + ss2 + wpj;
  uint32_t tt2 = gg + H + ss1 + wj;
  return V4{{tt1, Rl(B, 9), P0m(tt2), Rl(F, 19)}};
}

// The next four message words from W_j..W_j+15.
V4 ModelExpand(const uint32_t *w) {
  uint32_t n[20];
  std::memcpy(n, w, 64);
  for (int i = 16; i < 20; ++i) n[i] = P1m(n[i - 16] ^ n[i - 9] ^ Rl(n[i - 3], 15)) ^ Rl(n[i - 13], 7) ^ n[i - 6];
  return V4{{n[16], n[17], n[18], n[19]}};
}

// ---- executing one instruction -------------------------------------------
// Registers: destination xmm0 (preset to all ones in its whole register,
// 512 bits where the host has AVX-512 and 256 where it has only AVX2, so
// the clearing of the bits above 128 shows), sources xmm1, xmm2, third xmm3.
struct Out {
  uint32_t w[16] = {};
  V4 low() const { return V4{{w[0], w[1], w[2], w[3]}}; }
  bool upper_clear() const {
    for (int i = 4; i < 16; ++i)
      if (w[i] != 0) return false;
    return true;
  }
};

bool HostHasAvx512() { return __builtin_cpu_supports("avx512f"); }

// The destination's preset and its store at the host's widest register.
#define EMU_ONES_ZMM "vpternlogd $0xff, %%zmm0, %%zmm0, %%zmm0\n\t"
#define EMU_STORE_ZMM "\n\tvmovdqu64 %%zmm0, %[out]\n\t"
#define EMU_ONES_YMM "vpcmpeqd %%ymm0, %%ymm0, %%ymm0\n\t"
#define EMU_STORE_YMM "\n\tvmovdqu %%ymm0, %[out]\n\t"

#define EMU_RUN_W(INSN, a, b, c, o, ONES, STORE)                         \
  asm volatile("vmovdqu %[ia], %%xmm1\n\t"                               \
               "vmovdqu %[ib], %%xmm2\n\t"                               \
               "vmovdqu %[ic], %%xmm3\n\t" ONES INSN STORE               \
               : [out] "+m"(o.w)                                         \
               : [ia] "m"(a.w), [ib] "m"(b.w), [ic] "m"(c.w), "a"(b.w)   \
               : "xmm0", "xmm1", "xmm2", "xmm3", "memory")
#define EMU_RUN(INSN, a, b, c, o)                                        \
  do {                                                                   \
    if (HostHasAvx512())                                                 \
      EMU_RUN_W(INSN, a, b, c, o, EMU_ONES_ZMM, EMU_STORE_ZMM);          \
    else                                                                 \
      EMU_RUN_W(INSN, a, b, c, o, EMU_ONES_YMM, EMU_STORE_YMM);          \
  } while (0)

// Round j: src1 xmm1 = (B, D, F, H), src2 xmm2 = (A, C, E, G).
#define EMU_ROUND(ONES, STORE)                                           \
  asm volatile("vmovdqu %[ia], %%xmm1\n\t"                               \
               "vmovdqu %[ib], %%xmm2\n\t" ONES                          \
               ".byte 0xC4, 0xE3, 0xF1, 0x88, 0xC2, %c[j]" STORE         \
               : [out] "+m"(o.w)                                         \
               : [ia] "m"(y.w), [ib] "m"(x.w), [j] "i"(J)                \
               : "xmm0", "xmm1", "xmm2", "memory")
template <int J>
Out RunRound(const V4 &y, const V4 &x) {
  Out o;
  if (HostHasAvx512())
    EMU_ROUND(EMU_ONES_ZMM, EMU_STORE_ZMM);
  else
    EMU_ROUND(EMU_ONES_YMM, EMU_STORE_YMM);
  return o;
}

Out RunMessage(const V4 &v, const V4 &m) {
  Out o;
  V4 z{};
  EMU_RUN(".byte 0xC4, 0xE2, 0xF1, 0xF8, 0xC2", v, m, z, o);
  return o;
}
Out RunMessageMem(const V4 &v, const V4 &m) {  // second source read from [rax]
  Out o;
  V4 z{};
  EMU_RUN(".byte 0xC4, 0xE2, 0xF1, 0xF8, 0x00", v, m, z, o);
  return o;
}
Out RunExpand1(const V4 &m0, const V4 &m1, const V4 &m2) {  // third source xmm3 (is4 0x30)
  Out o;
  EMU_RUN(".byte 0xC4, 0xE3, 0xF1, 0x89, 0xC2, 0x30", m0, m1, m2, o);
  return o;
}
Out RunExpand2(const V4 &q, const V4 &m3) {
  Out o;
  V4 z{};
  EMU_RUN(".byte 0xC4, 0xE2, 0xF1, 0xF9, 0xC2", q, m3, z, o);
  return o;
}

uint32_t R32(std::mt19937 &g) { return static_cast<uint32_t>(g()); }
V4 Rand4(std::mt19937 &g) { return V4{{R32(g), R32(g), R32(g), R32(g)}}; }

void NeedEmulator() {
  ASSERT_EQ(qlx_plat_cpu_has(QLX_CPU_MAKER_SM3), 1);
  ASSERT_EQ(qlx_plat_cpu_emulator_loaded(), 1);
}

template <int J>
void CheckRound(std::mt19937 &g) {
  for (int k = 0; k < 4; ++k) {
    const V4 y = Rand4(g), x = Rand4(g);
    const uint32_t wj = R32(g), wpj = R32(g);
    const Out r = RunRound<J>(y, x);
    EXPECT_TRUE(r.upper_clear()) << "round " << J;
    // The documented split: the rotations are final, the sums lack W.
    EXPECT_EQ(r.w[1], Rl(y.w[0], 9));
    EXPECT_EQ(r.w[3], Rl(y.w[2], 19));
    const Out m = RunMessage(r.low(), V4{{wj, wpj, R32(g), R32(g)}});
    EXPECT_TRUE(m.upper_clear());
    EXPECT_EQ(m.low(), ModelRoundAndMessage(y, x, J, wj, wpj)) << "round " << J;
  }
}

TEST(Sm3Emulator, RoundAndMessageFollowTheStandardRound) {
  InChild([] {
    TempRoot root(kMakerSm3Machine);
    NeedEmulator();
    std::mt19937 g(21);
    CheckRound<0>(g);
    CheckRound<1>(g);
    CheckRound<15>(g);
    CheckRound<16>(g);
    CheckRound<31>(g);
    CheckRound<32>(g);
    CheckRound<47>(g);
    CheckRound<63>(g);
    // Memory form of the second source gives the same result.
    const V4 v = Rand4(g), w = Rand4(g);
    EXPECT_EQ(RunMessageMem(v, w).low(), RunMessage(v, w).low());
    const V4 z{};
    EXPECT_EQ(RunMessage(V4{{1, 2, 0, 4}}, z).low(), (V4{{1, 2, 0, 4}}));  // P0(0) = 0
  });
}

TEST(Sm3Emulator, ExpansionProducesTheNextFourWords) {
  InChild([] {
    TempRoot root(kMakerSm3Machine);
    NeedEmulator();
    std::mt19937 g(22);
    for (int k = 0; k < 16; ++k) {
      uint32_t w[16];
      for (auto &x : w) x = R32(g);
      const V4 m0{{w[0], w[1], w[2], w[3]}}, m1{{w[4], w[5], w[6], w[7]}};
      const V4 m2{{w[8], w[9], w[10], w[11]}}, m3{{w[12], w[13], w[14], w[15]}};
      const Out q = RunExpand1(m0, m1, m2);
      EXPECT_TRUE(q.upper_clear());
      // Lane 0 of the first step: P1(W0 ^ W7) ^ W3<<<7 ^ W10.
      EXPECT_EQ(q.w[0], P1m(w[0] ^ w[7]) ^ Rl(w[3], 7) ^ w[10]);
      const Out n = RunExpand2(q.low(), m3);
      EXPECT_TRUE(n.upper_clear());
      EXPECT_EQ(n.low(), ModelExpand(w));
    }
  });
}

// A handler installed before the emulator still gets SIGILLs that are not
// the maker's instructions (here UD2), and the emulator keeps working.
volatile sig_atomic_t g_foreign = 0;
void Foreign(int, siginfo_t *, void *ucv) {
  auto *uc = static_cast<ucontext_t *>(ucv);
  g_foreign = g_foreign + 1;
  uc->uc_mcontext.gregs[REG_RIP] += 2;  // skip UD2
}

TEST(Sm3Emulator, ChainsToAnEarlierHandler) {
  InChild([] {
    struct sigaction sa = {};
    sa.sa_sigaction = Foreign;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGILL, &sa, nullptr), 0);
    TempRoot root(kMakerSm3Machine);
    NeedEmulator();
    asm volatile("ud2");
    EXPECT_EQ(g_foreign, 1);
    std::mt19937 g(23);
    CheckRound<5>(g);
    EXPECT_EQ(g_foreign, 1);
  });
}

TEST(Sm3Emulator, UnknownInstructionStillKillsWithoutAnEarlierHandler) {
  InChild([] {
    TempRoot root(kMakerSm3Machine);
    NeedEmulator();
    pid_t pid = fork();
    if (pid == 0) {
      asm volatile("ud2");
      _exit(0);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGILL);
  });
}

// The instruction kernels and row against OpenSSL: lengths 0..4 KiB with
// random splits (about 200 KiB hashed in all).
TEST(Sm3Emulator, InstructionRowMatchesOpenSsl) {
  InChild([] {
    TempRoot root(kMakerSm3Machine);
    NeedEmulator();
    const std::vector<uint8_t> data = Bytes(4096, 31);
    std::mt19937 g(32);
    std::vector<size_t> lens = {0, 1, 3, 55, 56, 63, 64, 65, 119, 120, 128, 1000, 4096};
    size_t total = 0;
    for (size_t n : lens) {
      sm3_ctx_t s;
      qlx_cis_sm3_init(&s);
      size_t off = 0;
      while (off < n) {
        size_t c = std::min<size_t>(n - off, g() % 300);
        qlx_cis_sm3_update(&s, data.data() + off, c);
        off += c;
      }
      Digest d{};
      qlx_cis_sm3_final(&s, d.data());
      EXPECT_EQ(d, OsslSm3(data.data(), n)) << n;
      total += n;
    }
    const std::string abc = kAbc, abcd = Abcd16();
    for (auto [msg, want] : {std::pair{&abc, &kAbcDigest}, std::pair{&abcd, &kAbcd16Digest}}) {
      sm3_ctx_t s;
      qlx_cis_sm3_init(&s);
      for (char ch : *msg) qlx_cis_sm3_update(&s, reinterpret_cast<const uint8_t *>(&ch), 1);
      Digest d{};
      qlx_cis_sm3_final(&s, d.data());
      EXPECT_EQ(d, *want);
    }
    // Kernel contracts: n <= 0 touches nothing; the final kernel leaves
    // digest alone and writes the big-endian chaining value.
    sm3_ctx_t s;
    qlx_cis_sm3_init(&s);
    sm3_ctx_t before = s;
    Digest untouched{};
    _sm3_compress_qlx(&s, nullptr, 0);
    _sm3_final_compress_qlx(&s, nullptr, untouched.data(), -1);
    EXPECT_EQ(std::memcmp(&s, &before, sizeof s), 0);
    EXPECT_EQ(untouched, Digest{});
    sm3_ctx_t t;
    qlx_avx_sm3_init(&t);
    sm3_transform_avx(&t, data.data(), 2);
    Digest d{};
    _sm3_final_compress_qlx(&s, data.data(), d.data(), 2);
    EXPECT_EQ(std::memcmp(s.digest, qlx::sm3::kIv, 32), 0);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(qlx::sm3::LoadBe32(d.data() + 4 * i), t.digest[i]);
    _sm3_compress_qlx(&s, data.data(), 2);
    EXPECT_EQ(std::memcmp(s.digest, t.digest, 32), 0);
  });
}

// Rows switched mid-stream, both ways, and HMAC through the instruction row.
TEST(Sm3Emulator, RowsContinueEachOther) {
  InChild([] {
    TempRoot root(kMakerSm3Machine);
    NeedEmulator();
    const std::vector<uint8_t> data = Bytes(3000, 41);
    for (size_t cut : {0u, 10u, 64u, 100u, 1500u}) {
      sm3_ctx_t a, b;
      qlx_cis_sm3_init(&a);
      qlx_avx_sm3_init(&b);
      qlx_cis_sm3_update(&a, data.data(), cut);
      qlx_avx_sm3_update(&b, data.data(), cut);
      qlx_avx_sm3_update(&a, data.data() + cut, data.size() - cut);
      qlx_cis_sm3_update(&b, data.data() + cut, data.size() - cut);
      Digest da{}, db{};
      qlx_avx_sm3_final(&a, da.data());
      qlx_cis_sm3_final(&b, db.data());
      const Digest want = OsslSm3(data);
      EXPECT_EQ(da, want) << cut;
      EXPECT_EQ(db, want) << cut;
    }
    const std::vector<uint8_t> key = Bytes(200, 42);
    for (size_t klen : {1u, 64u, 65u, 200u}) {
      sm3_hmac_ctx_t h;
      qlx_cis_sm3_hmac_init(&h, key.data(), klen);
      qlx_cis_sm3_hmac_update(&h, data.data(), 333);
      Digest d{};
      qlx_cis_sm3_hmac_final(&h, d.data());
      EXPECT_EQ(d, OsslHmacSm3(key.data(), klen, data.data(), 333)) << klen;
    }
  });
}

}  // namespace
