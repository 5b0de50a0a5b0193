// Multi-lane SM3 operations against OpenSSL for every lane count and many
// lengths, lane-count refusals, buffering edges, HMAC lanes against
// EVP_MAC, and the kernel fallbacks on machines without AVX-512 or AVX2
// (machine profiles, in child processes).
#include <gtest/gtest.h>

#include <elf.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <span>

#include "qlx_sm3.h"
#include "soft/sm3/child.h"
#include "soft/sm3/sm3_internal.h"
#include "soft/sm3/sm3_oracle.h"
#include "support/temp_root.h"

namespace {

using namespace qlx::test;

// Hashes lane i's message (data + 7 * i, len bytes) in |lanes| lanes,
// feeding the length in the given pieces; compares with OpenSSL.
void CheckLanes(uint16_t lanes, size_t len, const std::vector<size_t> &pieces) {
  const std::vector<uint8_t> data = Bytes(len + 7 * 16 + 1, static_cast<uint32_t>(len + lanes));
  std::vector<sm3_ctx_t> st(lanes);
  std::vector<sm3_ctx_t *> ctx(lanes);
  std::vector<const uint8_t *> in(lanes);
  std::vector<Digest> out(lanes);
  std::vector<uint8_t *> md(lanes);
  for (uint16_t i = 0; i < lanes; ++i) {
    ctx[i] = &st[i];
    md[i] = out[i].data();
  }
  ASSERT_EQ(qlx_avx_sm3_init_ops(ctx.data(), lanes), 0);
  size_t off = 0;
  for (size_t piece : pieces) {
    size_t n = std::min(piece, len - off);
    for (uint16_t i = 0; i < lanes; ++i) in[i] = data.data() + 7 * i + off;
    ASSERT_EQ(qlx_avx_sm3_update_ops(ctx.data(), in.data(), n, lanes), 0);
    off += n;
  }
  for (uint16_t i = 0; i < lanes; ++i) in[i] = data.data() + 7 * i + off;
  ASSERT_EQ(qlx_avx_sm3_update_ops(ctx.data(), in.data(), len - off, lanes), 0);
  ASSERT_EQ(qlx_avx_sm3_final_ops(ctx.data(), md.data(), lanes), 0);
  for (uint16_t i = 0; i < lanes; ++i)
    ASSERT_EQ(out[i], OsslSm3(data.data() + 7 * i, len)) << "lanes " << lanes << " len " << len << " lane " << i;
}

void CheckAllShapes() {
  for (uint16_t lanes : {1, 2, 3, 4, 8, 16})
    for (size_t len : {0u, 1u, 55u, 56u, 63u, 64u, 65u, 119u, 120u, 128u, 1000u, 4103u}) {
      CheckLanes(lanes, len, {});
      CheckLanes(lanes, len, {3, 61, 100, 64});
    }
}

TEST(Sm3Lanes, EveryLaneCountMatchesOpenSsl) { CheckAllShapes(); }

TEST(Sm3Lanes, KernelFallbacksOnSmallerVectorUnits) {
  struct Case {
    const char *machine;
    int avx512, avx2, vl;  // kernel builds the lanes may use
  } cases[] = {{R"({"cpu":{"mask":["avx512f","avx512bw"]}})", 0, 1, 0},
               {R"({"cpu":{"mask":["avx512bw"]}})", 0, 1, 1},
               {R"({"cpu":{"mask":["avx512f","avx2"]}})", 0, 0, 0},
               {R"({"cpu":{"mask":["avx512vl"]}})", 1, 1, 0},  // 8 lanes on plain AVX2
               {R"({"cpu":{}})", 1, 1, 1}};
  // A mask only takes away: what the host lacks stays absent.
  const int host512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
  const int host2 = __builtin_cpu_supports("avx2") ? 1 : 0;
  const int hostvl = __builtin_cpu_supports("avx512vl") ? 1 : 0;
  for (const Case &c : cases) {
    InChild([&] {
      TempRoot root(c.machine);
      EXPECT_EQ(qlx::sm3::CpuHasAvx512fBw(), c.avx512 & host512);
      EXPECT_EQ(qlx::sm3::CpuHasAvx2(), c.avx2 & host2);
      EXPECT_EQ(qlx::sm3::CpuHasAvx512Vl(), c.vl & hostvl);
      CheckAllShapes();
    });
  }
}

// The lane kernel builds, and whether this machine can run each.
using Kernel = void (*)(uint32_t *const *, const uint8_t *const *, uint64_t);
struct KernelBuild {
  const char *name;
  Kernel fn;
  int lanes;
  int (*usable)();
};
const KernelBuild kBuilds[] = {{"4 lanes", sm3_compress_blocks_4parl, 4, [] { return 1; }},
                               {"8 lanes AVX2", qlx_sm3_compress_blocks_8parl_avx2, 8, qlx::sm3::CpuHasAvx2},
                               {"8 lanes AVX-512VL", qlx_sm3_compress_blocks_8parl_vl, 8, qlx::sm3::CpuHasAvx512Vl},
                               {"16 lanes", sm3_compress_blocks_16parl, 16, qlx::sm3::CpuHasAvx512fBw}};
// The standard's initial value.
const uint32_t kIv[8] = {0x7380166F, 0x4914B2B9, 0x172442D7, 0xDA8A0600,
                         0xA96F30BC, 0x163138AA, 0xE38DEE4D, 0xB0FB0E4E};

// Each kernel build called directly on whole padded messages (padding done
// here, by the standard's rule), from the initial value, against OpenSSL:
// lane i hashes a message of its own length, all lanes taking 3 blocks.
TEST(Sm3Lanes, KernelBuildsOnPaddedMessagesMatchOpenSsl) {
  for (const auto &c : std::span(kBuilds).subspan(1)) {  // the vector builds
    if (!c.usable()) {  // the host's vector units decide which builds can run here
      std::printf("%s: not usable on this host, not run\n", c.name);
      continue;
    }
    std::vector<std::vector<uint8_t>> msg(c.lanes), padded(c.lanes);
    std::vector<std::array<uint32_t, 8>> dig(c.lanes);
    std::vector<uint32_t *> digs(c.lanes);
    std::vector<const uint8_t *> in(c.lanes);
    for (int i = 0; i < c.lanes; ++i) {
      const size_t len = 120 + 4 * static_cast<size_t>(i);  // 120..180: three blocks once padded
      msg[i] = Bytes(len, 900u + static_cast<uint32_t>(i));
      padded[i] = msg[i];
      padded[i].push_back(0x80);
      padded[i].resize(192 - 8, 0);
      for (int b = 7; b >= 0; --b) padded[i].push_back(static_cast<uint8_t>((len * 8) >> (8 * b)));
      std::memcpy(dig[i].data(), kIv, sizeof kIv);
      digs[i] = dig[i].data();
      in[i] = padded[i].data();
    }
    c.fn(digs.data(), in.data(), 3);
    for (int i = 0; i < c.lanes; ++i) {
      Digest got{};
      for (int k = 0; k < 8; ++k)
        for (int b = 0; b < 4; ++b) got[4 * k + b] = static_cast<uint8_t>(dig[i][k] >> (24 - 8 * b));
      EXPECT_EQ(got, OsslSm3(msg[i])) << c.name << " lane " << i;
    }
  }
}

// Long messages laid out the way bulk callers have them: lanes 16 KiB
// apart (every lane's block in the same cache set) and pairs of lanes
// reading one shared message, through each kernel build (40 blocks) and
// through the operations; the caller's pointer array stays as it was.
TEST(Sm3Lanes, KernelBuildsOnStridedAndSharedInputsMatchOpenSsl) {
  const auto &cases = kBuilds;
  constexpr size_t kStride = 16384, kBlocks = 40, kLen = kBlocks * 64 - 9;  // padding fits the last block
  std::vector<uint8_t> buf(8 * kStride);
  for (size_t m = 0; m < 8; ++m) {  // message m at m * kStride, padded to kBlocks blocks
    const std::vector<uint8_t> msg = Bytes(kLen, 4000u + static_cast<uint32_t>(m));
    uint8_t *p = buf.data() + m * kStride;
    std::memcpy(p, msg.data(), kLen);
    p[kLen] = 0x80;
    for (int b = 0; b < 8; ++b) p[kBlocks * 64 - 1 - b] = static_cast<uint8_t>((uint64_t{kLen} * 8) >> (8 * b));
  }
  for (const auto &c : cases) {
    if (!c.usable()) {
      std::printf("%s: not usable on this host, not run\n", c.name);
      continue;
    }
    std::vector<std::array<uint32_t, 8>> dig(c.lanes);
    std::vector<uint32_t *> digs(c.lanes);
    std::vector<const uint8_t *> in(c.lanes);
    for (int i = 0; i < c.lanes; ++i) {
      std::memcpy(dig[i].data(), kIv, sizeof kIv);
      digs[i] = dig[i].data();
      in[i] = buf.data() + static_cast<size_t>(i / 2) * kStride;  // lanes 2m and 2m+1 share message m
    }
    const std::vector<const uint8_t *> before = in;
    c.fn(digs.data(), in.data(), kBlocks);
    EXPECT_EQ(in, before) << c.name;
    for (int i = 0; i < c.lanes; ++i) {
      Digest got{};
      for (int k = 0; k < 8; ++k)
        for (int b = 0; b < 4; ++b) got[4 * k + b] = static_cast<uint8_t>(dig[i][k] >> (24 - 8 * b));
      EXPECT_EQ(got, OsslSm3(buf.data() + static_cast<size_t>(i / 2) * kStride, kLen)) << c.name << " lane " << i;
    }
  }
  // The same layout through the operations (16 lanes, unpadded input).
  std::vector<sm3_ctx_t> st(16);
  std::vector<sm3_ctx_t *> ctx(16);
  std::vector<const uint8_t *> in(16);
  std::vector<Digest> out(16);
  std::vector<uint8_t *> md(16);
  for (int i = 0; i < 16; ++i) {
    ctx[i] = &st[i];
    in[i] = buf.data() + static_cast<size_t>(i / 2) * kStride;
    md[i] = out[i].data();
  }
  ASSERT_EQ(qlx_avx_sm3_init_ops(ctx.data(), 16), 0);
  ASSERT_EQ(qlx_avx_sm3_update_ops(ctx.data(), in.data(), kLen, 16), 0);
  ASSERT_EQ(qlx_avx_sm3_final_ops(ctx.data(), md.data(), 16), 0);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(out[i], OsslSm3(in[i], kLen)) << "operations lane " << i;
}

TEST(Sm3Lanes, RefusedLaneCountsChangeNothing) {
  sm3_ctx_t st[17];
  sm3_ctx_t *ctx[17];
  uint8_t buf[17][32];
  uint8_t *md[17];
  const uint8_t *in[17];
  const uint8_t data[64] = {1};
  for (int i = 0; i < 17; ++i) {
    std::memset(&st[i], 0x5A, sizeof st[i]);
    ctx[i] = &st[i];
    md[i] = buf[i];
    in[i] = data;
  }
  sm3_ctx_t snapshot[17];
  std::memcpy(snapshot, st, sizeof st);
  for (uint16_t n : {5, 6, 7, 9, 12, 15, 17, 1000}) {
    const uint16_t k = std::min<uint16_t>(n, 17);
    (void)k;
    EXPECT_EQ(qlx_avx_sm3_init_ops(ctx, n), -22) << n;
    EXPECT_EQ(qlx_avx_sm3_update_ops(ctx, in, 10, n), -22) << n;
    EXPECT_EQ(qlx_avx_sm3_final_ops(ctx, md, n), -22) << n;
    EXPECT_EQ(qlx_avx_sm3_hmac_update_ops(reinterpret_cast<sm3_hmac_ctx_t **>(ctx), in, 10, n), -22);
    EXPECT_EQ(qlx_avx_sm3_hmac_final_ops(reinterpret_cast<sm3_hmac_ctx_t **>(ctx), md, n), -22);
    EXPECT_EQ(qlx_avx_sm3_update_ops(ctx, in, 0, n), 0) << n;  // len 0 first
  }
  EXPECT_EQ(qlx_avx_sm3_init_ops(ctx, 0), 0);
  EXPECT_EQ(qlx_avx_sm3_update_ops(ctx, in, 10, 0), 0);
  EXPECT_EQ(qlx_avx_sm3_final_ops(ctx, md, 0), 0);
  EXPECT_EQ(std::memcmp(snapshot, st, sizeof st), 0);
}

TEST(Sm3Lanes, PendingBytesAndWholeBlocks) {
  const std::vector<uint8_t> data = Bytes(300, 5);
  sm3_ctx_t st[4];
  sm3_ctx_t *ctx[4] = {&st[0], &st[1], &st[2], &st[3]};
  const uint8_t *in[4];
  auto feed = [&](size_t off, size_t n) {
    for (int i = 0; i < 4; ++i) in[i] = data.data() + off;
    ASSERT_EQ(qlx_avx_sm3_update_ops(ctx, in, n, 4), 0);
  };
  qlx_avx_sm3_init_ops(ctx, 4);
  std::memset(st[2].block, 0xEE, 64);
  feed(0, 128);  // whole blocks, nothing pending: block untouched
  EXPECT_EQ(st[2].num, 0u);
  EXPECT_EQ(st[2].block[0], 0xEE);
  feed(128, 60);
  feed(188, 3);
  EXPECT_EQ(st[1].num, 63u);
  EXPECT_EQ(st[1].nblocks, 2u);
  feed(191, 4);
  EXPECT_EQ(st[3].num, 3u);
  EXPECT_EQ(st[3].nblocks, 3u);
  // A lane continues in the single-stream row.
  qlx_avx_sm3_update(&st[0], data.data() + 195, 105);
  Digest d{};
  qlx_avx_sm3_final(&st[0], d.data());
  EXPECT_EQ(d, OsslSm3(data));
}

TEST(Sm3Lanes, HmacLanesMatchOpenSsl) {
  const std::vector<uint8_t> key = Bytes(200, 6);
  const std::vector<uint8_t> msg = Bytes(2000, 7);
  for (uint16_t lanes : {1, 3, 4, 8, 16}) {
    for (size_t len : {0u, 1u, 64u, 1999u}) {
      std::vector<sm3_hmac_ctx_t> st(lanes);
      std::vector<sm3_hmac_ctx_t *> ctx(lanes);
      std::vector<const uint8_t *> in(lanes);
      std::vector<Digest> out(lanes);
      std::vector<uint8_t *> md(lanes);
      const size_t klens[] = {1, 64, 65, 200};
      for (uint16_t i = 0; i < lanes; ++i) {
        qlx_avx_sm3_hmac_init(&st[i], key.data(), klens[i % 4]);
        ctx[i] = &st[i];
        in[i] = msg.data();
        md[i] = out[i].data();
      }
      ASSERT_EQ(qlx_avx_sm3_hmac_update_ops(ctx.data(), in.data(), len, lanes), 0);
      ASSERT_EQ(qlx_avx_sm3_hmac_final_ops(ctx.data(), md.data(), lanes), 0);
      for (uint16_t i = 0; i < lanes; ++i)
        ASSERT_EQ(out[i], OsslHmacSm3(key.data(), klens[i % 4], msg.data(), len)) << lanes << " " << len;
      std::vector<Digest> again(out);
      for (uint16_t i = 0; i < lanes; ++i) md[i] = again[i].data();
      qlx_avx_sm3_hmac_final_ops(ctx.data(), md.data(), lanes);
      EXPECT_NE(again[0], out[0]);
    }
  }
}

// avx_sm3_mod.o is a relocatable object holding the multi-lane
// operations, the kernels and the AVX row.
TEST(Sm3Lanes, ModuleObjectIsRelocatableWithTheOperations) {
  std::ifstream f(std::string(QLX_BUILD_DIR) + "/avx_sm3_mod.o", std::ios::binary);
  if (!f) GTEST_SKIP() << "avx_sm3_mod.o not built";
  const std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  ASSERT_GT(bytes.size(), sizeof(Elf64_Ehdr));
  Elf64_Ehdr eh;
  std::memcpy(&eh, bytes.data(), sizeof eh);
  EXPECT_EQ(std::memcmp(eh.e_ident, ELFMAG, SELFMAG), 0);
  EXPECT_EQ(eh.e_type, ET_REL);
  for (const char *sym : {"qlx_avx_sm3_update_ops", "qlx_avx_sm3_hmac_final_ops", "sm3_compress_blocks_16parl",
                          "sm3_transform_avx", "qlx_avx_sm3_final", "_M512_SET_EPI8"})
    EXPECT_NE(bytes.find(std::string(sym) + '\0'), std::string::npos) << sym;
}

}  // namespace
