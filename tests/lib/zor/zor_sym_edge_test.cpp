// labels: sim
// The one-shot symmetric batch's edge cases against the simulated
// firmware in offset mode, legacy mode and a guest in legacy mode: the
// record checks, IVs, PKCS#7 lengths and padding checks, chains of mixed
// slices, the KEK audit line, slicing and allocation failures. Oracles:
// OpenSSL, the firmware's traces, the audit file and the heap's
// live-block count.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <fstream>
#include <string>
#include <vector>

#include "psp/psp_heap.h"
#include "qlx_config.h"
#include "tests/lib/zor/zor_sym_oracle.h"

namespace {

using namespace qlx::test::zor;

constexpr uint32_t kSub = 0x1110, kSm4 = 0x82000001, kKek = 0x02000001, kAes = 0x84000001, kDes = 0x87000001;

class ZorSymEdge : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    ASSERT_EQ(zm_.Start(GetParam(), 2231, 6), "");
    SeedSymKeys(zm_);
    live_ = ZorMachine::Live();
  }
  void TearDown() override {
    psp_heap_fail_nth_alloc_for_test(0);
    EXPECT_EQ(ZorMachine::Live(), live_);
  }
  bool Offset() const { return GetParam() == Mode::kOffset; }

  ZorMachine zm_;
  uint64_t live_ = 0;
};

// Refusals of the checks, each before anything is sent, with its message.
TEST_P(ZorSymEdge, RecordChecks) {
  const Bytes src(32, 1);
  Bytes iv(16, 2), out(64);
  struct Case {
    const char *what, *msg;
    uint32_t fw;
    void (*bend)(std::vector<zor_sym_crypt_req> &);
    int rc;
  } cases[] = {
      {"padding 3", "Invalid padding mode: 3", 2231, [](auto &r) { r[0].padding = 3; }, -25},
      {"mixed padding", "Batch needs the same padding mode now", 2231, [](auto &r) { r[2].padding = 2; }, -25},
      {"iv", "reqs[2] iv is null pointer", 2231, [](auto &r) { r[2].iv = nullptr; }, -2},
      {"src", "reqs[2].src_data is null", 2231, [](auto &r) { r[2].src_data = nullptr; }, -2},
      {"dest", "reqs[2].dest_data is null", 2231, [](auto &r) { r[2].dest_data = nullptr; }, -2},
      {"key types", "Batch needs the same key type now", 2231, [](auto &r) { r[2].key_id = kAes; }, -14},
      {"key type", "zor_get_sym_block_and_iv_size failed", 2231,
       [](auto &r) { for (auto &q : r) q.key_id = 0x89000001; }, -14},
      {"room", "reqs[2].dest_len is invalid", 2231, [](auto &r) { r[2].dest_len = 31; }, -13},
      {"partial", "reqs[2].src_len is invalid", 2231, [](auto &r) { r[2].src_len = 31; }, -13},
      {"AES id at 2230", "reqs[2].crypt_mode: 268436482 is invalid", 2230,
       [](auto &r) { r[2].crypt_mode = 0x10000402; }, -48},
      {"0x403", "reqs[2].crypt_mode: 1027 is invalid", 2231, [](auto &r) { r[2].crypt_mode = 0x403; }, -48},
      {"0x403 at 2230", "reqs[2].crypt_mode: 1027 is invalid", 2230, [](auto &r) { r[2].crypt_mode = 0x403; }, -48},
  };
  const size_t before = zm_.CountSub(kSub);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    zm_.SetFw(c.fw);
    std::vector<zor_sym_crypt_req> r(3, SymReq(kSm4, 0x402, ZOR_PADDING_NONE, false, iv.data(), src, &out));
    c.bend(r);
    const std::string err = StderrOf([&] { EXPECT_EQ(zor_sym_crypt_batch(r.data(), 3), c.rc); });
    EXPECT_NE(err.find(c.msg), std::string::npos) << err;
  }
  // The 0x403 refusal in the no-SM4 form, and an AES id on an SM4 key
  // sent at 2231 (the firmware's 14, the call's 0).
  zm_.SetFw(2230);
  zor_sym_crypt_req a = SymReq(kAes, 0x403, ZOR_PADDING_NONE, false, iv.data(), src, &out);
  EXPECT_EQ(zor_sym_crypt_batch(&a, 1), -48);
  EXPECT_EQ(zm_.CountSub(kSub), before);
  zm_.SetFw(2231);
  zor_sym_crypt_req s = SymReq(kSm4, 0x10000402, ZOR_PADDING_NONE, false, iv.data(), src, &out);
  EXPECT_EQ(zor_sym_crypt_batch(&s, 1), 0);
  EXPECT_EQ(s.status, 14);
  EXPECT_EQ(zm_.CountSub(kSub), before + 1);
}

// ECB reads no IV in any form; PKCS#7 lengths (32 -> 48, 0 -> one block
// of 0x10, Triple DES CBC 3 -> 8) and their ciphertexts; an 8-byte IV
// leaves the bytes behind it alone.
TEST_P(ZorSymEdge, IvsAndLengths) {
  struct Case {
    const char *what;
    uint32_t fw, key, mode;
    size_t n, out_len;
    bool null_iv;
  } cases[] = {
      {"general ECB", 2231, kSm4, 0x401, 32, 48, true},         {"SM4 form ECB", 2230, kSm4, 0x401, 32, 48, true},
      {"no-SM4 ECB", 2230, kAes, 0x10000401, 32, 48, true},      {"empty", 2231, kSm4, 0x402, 0, 16, false},
      {"empty SM4 form", 2230, kKek, 0x402, 0, 16, false},       {"3DES CBC 3", 2231, kDes, 0x402, 3, 8, false},
      {"3DES CBC 3 no-SM4", 2230, kDes, 0x10000402, 3, 8, false}, {"3DES OFB no-SM4", 2230, kDes, 0x408, 13, 13, false},
  };
  const Bytes iv0 = Unhex("a0a1a2a3a4a5a6a7c0c1c2c3c4c5c6c7");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    zm_.SetFw(c.fw);
    const uint8_t type = static_cast<uint8_t>(c.key >> 24);
    const size_t ivl = BlockOf(type);
    const Bytes plain(c.n, 0x42);
    Bytes iv = iv0, out(64, 0xEE);
    zor_sym_crypt_req r =
        SymReq(c.key, c.mode, ZOR_PADDING_PKCS7, false, c.null_iv ? nullptr : iv.data(), plain, &out);
    const uint8_t none = 0;
    if (c.n == 0) r.src_data = &none;  // no bytes, but a buffer
    ASSERT_EQ(zor_sym_crypt_batch(&r, 1), 0);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.dest_len, c.out_len);
    Bytes v(iv0.begin(), iv0.begin() + static_cast<long>(ivl));
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(c.out_len)),
              SymRun(type, SymKeyOf(type), c.mode, &v, plain, true, BlockId(c.mode)));
    EXPECT_EQ(out[c.out_len], 0xEE);
    if (c.null_iv) continue;
    EXPECT_EQ(Bytes(iv.begin() + static_cast<long>(ivl), iv.end()), Bytes(iv0.begin() + static_cast<long>(ivl), iv0.end()));
    if (BlockId(c.mode)) {  // CBC: the last cipher block chains on
      EXPECT_EQ(Bytes(iv.begin(), iv.begin() + static_cast<long>(ivl)),
                Bytes(out.begin() + static_cast<long>(c.out_len - ivl), out.begin() + static_cast<long>(c.out_len)));
    }
  }
}

// A decrypted last byte of 0, above the block or beyond unequal pad bytes:
// that request -12 with nothing delivered, the next delivered, the call
// -12; in each form.
TEST_P(ZorSymEdge, BadPadding) {
  struct Case {
    const char *what;
    uint32_t fw, key, mode;
    uint8_t last, before_last;
  } cases[] = {
      {"general last 0", 2231, kSm4, 0x402, 0, 0},        {"general last 17", 2231, kSm4, 0x402, 17, 17},
      {"general unequal", 2231, kAes, 0x10000401, 3, 4},  {"SM4 form last 0", 2230, kKek, 0x401, 0, 0},
      {"SM4 form unequal", 2230, kSm4, 0x402, 2, 1},      {"3DES last 9", 2231, kDes, 0x402, 9, 9},
      {"no-SM4 last 17", 2230, kAes, 0x10000402, 17, 17}, {"no-SM4 3DES unequal", 2230, kDes, 0x10000402, 4, 3},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    zm_.SetFw(c.fw);
    const uint8_t type = static_cast<uint8_t>(c.key >> 24);
    const Bytes key = SymKeyOf(type);
    const size_t b = BlockOf(type);
    Bytes bad(2 * b, 0x61);
    bad[2 * b - 1] = c.last;
    bad[2 * b - 2] = c.before_last;
    const Bytes good_plain(5, 0x62);
    Bytes v(b, 7), w(b, 7);
    const Bytes bad_ct = SymRun(type, key, c.mode, &v, bad, true, false);
    const Bytes good_ct = SymRun(type, key, c.mode, &w, good_plain, true, true);
    Bytes iv1(16, 7), iv2(16, 7), o1(64, 0xEE), o2(64, 0xEE);
    zor_sym_crypt_req r[2] = {SymReq(c.key, c.mode, ZOR_PADDING_PKCS7, true, iv1.data(), bad_ct, &o1),
                              SymReq(c.key, c.mode, ZOR_PADDING_PKCS7, true, iv2.data(), good_ct, &o2)};
    const std::string err = StderrOf([&] { EXPECT_EQ(zor_sym_crypt_batch(r, 2), -12); });
    EXPECT_NE(err.find("invalid decryption padding for pkcs#7 "), std::string::npos) << err;
    EXPECT_EQ(r[0].status, -12);
    EXPECT_EQ(o1, Bytes(64, 0xEE));
    EXPECT_EQ(iv1, Bytes(16, 7));
    EXPECT_EQ(r[0].dest_len, 2 * b);
    EXPECT_EQ(r[1].status, 0);
    ASSERT_EQ(r[1].dest_len, 5u);
    EXPECT_EQ(Bytes(o2.begin(), o2.begin() + 5), good_plain);
  }
}

// A slice mixing an SM4 id with a mode without bit 0x400 goes without a
// chain (the firmware refuses that request alone); a firmware failure of
// the whole command copies nothing back.
TEST_P(ZorSymEdge, MixedSliceAndFailedCommand) {
  const Bytes src(32, 9);
  Bytes iv1(16, 1), iv2(16, 1), o1(64, 0xEE), o2(64, 0xEE);
  zor_sym_crypt_req r[2] = {SymReq(kSm4, 0x402, ZOR_PADDING_NONE, false, iv1.data(), src, &o1),
                            SymReq(kSm4, 0x802, ZOR_PADDING_NONE, false, iv2.data(), src, &o2)};
  ASSERT_EQ(zor_sym_crypt_batch(r, 2), 0);
  EXPECT_EQ(zm_.KmField(kSub, "chain"), 0);
  EXPECT_EQ(r[0].status, 0);
  EXPECT_EQ(r[1].status, 48);
  Bytes v(16, 1);
  EXPECT_EQ(Bytes(o1.begin(), o1.begin() + 32), SymRun(0x82, kSymSm4Key, 0x402, &v, src, true, false));
  EXPECT_EQ(o2, Bytes(64, 0xEE));
  EXPECT_EQ(iv2, Bytes(16, 1));

  zm_.Ctl("psp km status 0x1110 1 17");
  Bytes o3(64, 0xEE), iv3(16, 1);
  zor_sym_crypt_req f = SymReq(kSm4, 0x402, ZOR_PADDING_NONE, false, iv3.data(), src, &o3);
  EXPECT_EQ(zor_sym_crypt_batch(&f, 1), -17);
  EXPECT_EQ(f.status, 0);
  EXPECT_EQ(o3, Bytes(64, 0xEE));
  EXPECT_EQ(iv3, Bytes(16, 1));
}

// Slicing: 128 requests of 16,256 bytes are one command in legacy mode and
// more than one in offset mode (the descriptors and their alignment no
// longer fit); every output equals OpenSSL's.
TEST_P(ZorSymEdge, Slicing) {
  const size_t n = 16256;
  std::vector<Bytes> src(128), out(128, Bytes(n)), ivs(128, Bytes(16, 5));
  std::vector<zor_sym_crypt_req> r;
  for (size_t i = 0; i < 128; ++i) {
    src[i].assign(n, static_cast<uint8_t>(i));
    r.push_back(SymReq(kSm4, 0x402, ZOR_PADDING_NONE, false, ivs[i].data(), src[i], &out[i]));
  }
  const size_t before = zm_.CountSub(kSub);
  ASSERT_EQ(zor_sym_crypt_batch(r.data(), 128), 0);
  const size_t cmds = zm_.CountSub(kSub) - before;
  EXPECT_EQ(cmds > 1, Offset());
  for (size_t i : {size_t{0}, size_t{77}, size_t{127}}) {
    EXPECT_EQ(r[i].status, 0);
    Bytes v(16, 5);
    EXPECT_EQ(out[i], SymRun(0x82, kSymSm4Key, 0x402, &v, src[i], true, false)) << i;
  }
}

// The N-th DMA allocation failing, for every N a call takes in each form,
// ends the call with -10 and leaves no block behind; then it succeeds.
TEST_P(ZorSymEdge, AllocationFailures) {
  const Bytes src(40, 3);
  struct Case {
    uint32_t fw, key, mode;
  } cases[] = {{2231, kSm4, 0x402}, {2230, kSm4, 0x402}, {2230, kAes, 0x10000402}};
  for (const Case &c : cases) {
    zm_.SetFw(c.fw);
    int rc = -10;
    uint32_t nth = 1;
    for (; rc == -10 && nth < 20; ++nth) {
      SCOPED_TRACE("fw " + std::to_string(c.fw) + " allocation " + std::to_string(nth));
      Bytes iv1(16, 1), iv2(16, 1), o1(64), o2(64);
      zor_sym_crypt_req r[2] = {SymReq(c.key, c.mode, ZOR_PADDING_PKCS7, false, iv1.data(), src, &o1),
                                SymReq(c.key, c.mode, ZOR_PADDING_PKCS7, false, iv2.data(), src, &o2)};
      psp_heap_fail_nth_alloc_for_test(nth);
      (void)StderrOf([&] { rc = zor_sym_crypt_batch(r, 2); });
      psp_heap_fail_nth_alloc_for_test(0);
      EXPECT_EQ(ZorMachine::Live(), live_);
      if (rc == -10) {
        EXPECT_EQ(o1, Bytes(64));
      }
    }
    EXPECT_EQ(rc, 0);
    EXPECT_GT(nth, 2u);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, ZorSymEdge, ::testing::Values(Mode::kOffset, Mode::kLegacy, Mode::kGuest),
                         [](const auto &i) { return std::string(ModeName(i.param)); });

// With optimize_nc off (the root's configuration parsed in a child): one
// KEK request writes its audit line with the 24-bit index; two KEK
// requests, or an SM4 key, none.
TEST(ZorSymAudit, KekLineForOneRequestOnly) {
  ZorMachine zm;
  ASSERT_EQ(zm.Start(Mode::kOffset, 2231, 6), "");
  SeedSymKeys(zm);
  Seed(zm, 0x02ABCDEF, kSymSm4Key);
  std::ofstream(zm.Path(QLX_CONFIG_PATH)) << R"({"optimize_nc": "off"})" << "\n";
  auto run = [](uint32_t key, uint32_t num, bool dec) {
    const pid_t pid = ForkAttached([=] {
      if (qlx_config_file_parse() != 0 || qlx_optimize_nc_enabled() != 0) return 10;
      const Bytes src(16, 1);
      std::vector<Bytes> out(num, Bytes(16));
      std::vector<Bytes> ivs(num, Bytes(16));
      std::vector<zor_sym_crypt_req> r;
      for (uint32_t i = 0; i < num; ++i)
        r.push_back(SymReq(key, 0x402, ZOR_PADDING_NONE, dec, ivs[i].data(), src, &out[i]));
      return zor_sym_crypt_batch(r.data(), num) == 0 && r[0].status == 0 ? 0 : 11;
    });
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  };
  auto count = [&](const std::string &what) {
    const std::string log = zm.Read("/var/log/qlx/zor.log");
    size_t n = 0;
    for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
    return n;
  };
  const std::string dec = "Operation: Symmetric decryption by KEK For Index: 11259375, Using Its Own Authorization\n";
  const std::string enc = "Operation: Symmetric encryption by KEK For Index: 11259375, Using Its Own Authorization\n";
  ASSERT_EQ(run(0x02ABCDEF, 1, true), 0);
  EXPECT_EQ(count(dec), 1u);
  ASSERT_EQ(run(0x02ABCDEF, 1, false), 0);
  EXPECT_EQ(count(enc), 1u);
  ASSERT_EQ(run(0x02ABCDEF, 2, true), 0);
  ASSERT_EQ(run(kSm4, 1, true), 0);
  EXPECT_EQ(count("Operation: Symmetric"), 2u);
}

}  // namespace
