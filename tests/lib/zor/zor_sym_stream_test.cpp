// labels: sim
// The streaming symmetric batches (0x1122-0x1124) against the simulated
// firmware in offset mode, legacy mode and a guest in legacy mode.
// Oracles: OpenSSL's SM4 and AES over the whole message (with its PKCS#7
// padding in ECB/CBC), the firmware's trace (commands, chain length) and
// the heap's live-block count.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tests/lib/zor/zor_sym_oracle.h"

namespace {

using namespace qlx::test::zor;

const Bytes kIv0 = Unhex("000102030405060708090a0b0c0d0e0f");

// Stream: one message cut into an init piece, updates and a final piece,
// with the output gathered.
struct Stream {
  uint32_t key, mode, padding;
  bool dec;
  Bytes src, want, out;
  std::vector<size_t> cuts;  // piece lengths: init, updates (not 0), final
  zor_sym_crypt_ctx ctx{};
};

zor_sym_crypt_init_req Init(Stream &s, const uint8_t *src, uint32_t n, Bytes *dest) {
  zor_sym_crypt_init_req r{};
  r.status = -9;
  r.flags = s.dec ? ZOR_SYM_DECRYPT : 0;
  r.key_id = s.key;
  r.auth = OwnAuth();
  r.padding = s.padding;
  r.crypt_mode = s.mode;
  r.iv = kIv0.data();
  r.src_len = n;
  r.src_data = src;
  r.dest_len = static_cast<uint32_t>(dest->size());
  r.dest_data = dest->data();
  return r;
}

zor_sym_crypt_update_req Next(Stream &s, const uint8_t *src, uint32_t n, Bytes *dest) {
  zor_sym_crypt_update_req r{};
  r.ctx = s.ctx;
  r.status = -9;
  r.flags = s.dec ? ZOR_SYM_DECRYPT : 0;
  r.key_id = s.key;
  r.auth = OwnAuth();
  r.src_len = n;
  r.src_data = src;
  r.dest_len = static_cast<uint32_t>(dest->size());
  r.dest_data = dest->data();
  return r;
}

class ZorSymStream : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    ASSERT_EQ(zm_.Start(GetParam()), "");
    SeedSymKeys(zm_);
    live_ = ZorMachine::Live();
  }
  void TearDown() override { EXPECT_EQ(ZorMachine::Live(), live_); }

  // Run: every stream's pieces as batches of all streams in step (each
  // has the same number of pieces); the outputs gathered into out.
  void Run(std::vector<Stream> &ss) {
    const size_t n = ss.size(), pieces = ss[0].cuts.size();
    std::vector<size_t> at(n, 0);
    std::vector<Bytes> bufs(n);
    for (size_t p = 0; p < pieces; ++p) {
      for (size_t i = 0; i < n; ++i) bufs[i].assign(ss[i].cuts[p] + 48, 0xEE);
      if (p == 0) {
        std::vector<zor_sym_crypt_init_req> r;
        for (size_t i = 0; i < n; ++i) r.push_back(Init(ss[i], ss[i].src.data(), static_cast<uint32_t>(ss[i].cuts[0]), &bufs[i]));
        ASSERT_EQ(zor_sym_crypt_init_batch(r.data(), static_cast<uint32_t>(n)), 0);
        for (size_t i = 0; i < n; ++i) {
          ASSERT_EQ(r[i].status, 0) << i;
          ss[i].ctx = r[i].ctx;
          ss[i].out.insert(ss[i].out.end(), bufs[i].begin(), bufs[i].begin() + r[i].dest_len);
        }
      } else {
        std::vector<zor_sym_crypt_update_req> r;
        for (size_t i = 0; i < n; ++i)
          r.push_back(Next(ss[i], ss[i].src.data() + at[i], static_cast<uint32_t>(ss[i].cuts[p]), &bufs[i]));
        const bool last = p + 1 == pieces;
        ASSERT_EQ(last ? zor_sym_crypt_final_batch(r.data(), static_cast<uint32_t>(n))
                       : zor_sym_crypt_update_batch(r.data(), static_cast<uint32_t>(n)),
                  0);
        for (size_t i = 0; i < n; ++i) {
          ASSERT_EQ(r[i].status, 0) << i;
          ss[i].ctx = r[i].ctx;
          ss[i].out.insert(ss[i].out.end(), bufs[i].begin(), bufs[i].begin() + r[i].dest_len);
        }
      }
      for (size_t i = 0; i < n; ++i) at[i] += ss[i].cuts[p];
    }
  }

  ZorMachine zm_;
  uint64_t live_ = 0;
};

// Every mode, padding and direction over random cuts (the PKCS#7 held
// block included): the gathered output equals OpenSSL's over the whole
// message.
TEST_P(ZorSymStream, EqualsWholeMessageCipher) {
  std::mt19937 rng(12345);
  for (int round = 0; round < 3; ++round) {
    std::vector<Stream> ss;
    for (uint32_t mode : kSymModes)
      for (uint32_t padding : {ZOR_PADDING_PKCS7, ZOR_PADDING_NONE})
        for (bool dec : {false, true}) {
          const uint8_t type = (mode & 0x10000000) ? 0x86 : 0x82;
          Stream s{SymKeyId(type), mode, padding, dec, {}, {}, {}, {}, {}};
          const bool pad = padding == ZOR_PADDING_PKCS7 && BlockId(mode);
          Bytes plain(BlockId(mode) && padding == ZOR_PADDING_NONE ? 80 : 77 + round);
          for (auto &b : plain) b = static_cast<uint8_t>(rng());
          Bytes v = kIv0;
          const Bytes cipher = SymRun(type, SymKeyOf(type), mode, &v, plain, true, pad);
          s.src = dec ? cipher : plain;
          s.want = dec ? plain : cipher;
          // init, two updates (not empty), final (may be empty)
          size_t left = s.src.size();
          const size_t a = rng() % 24, b = 1 + rng() % 20, c = 1 + rng() % 20;
          s.cuts = {a, b, c, left - a - b - c};
          if (round == 0) s.cuts = {32, 16, 16, left - 64};  // whole blocks: a block held at each step
          ss.push_back(s);
        }
    Run(ss);
    for (const Stream &s : ss)
      EXPECT_EQ(Hex(s.out), Hex(s.want)) << "mode " << s.mode << " padding " << s.padding << " dec " << s.dec
                                         << " round " << round;
  }
}

// The edge cases of the calls, one stream each.
TEST_P(ZorSymStream, EdgeCases) {
  const uint32_t sm4 = SymKeyId(0x82);
  const Bytes key = SymKeyOf(0x82);
  Bytes out(64, 0xEE);
  // CBC without padding: 20 bytes give 16 out and 4 kept; 12 more give 16
  // out and none kept; an empty final gives nothing.
  {
    Stream s{sm4, 0x402, ZOR_PADDING_NONE, false, Bytes(32, 0x11), {}, {}, {}, {}};
    zor_sym_crypt_init_req i = Init(s, s.src.data(), 20, &out);
    ASSERT_EQ(zor_sym_crypt_init_batch(&i, 1), 0);
    EXPECT_EQ(i.dest_len, 16u);
    EXPECT_EQ(i.ctx.partial_len, 4u);
    s.ctx = i.ctx;
    zor_sym_crypt_update_req u = Next(s, s.src.data() + 20, 12, &out);
    ASSERT_EQ(zor_sym_crypt_update_batch(&u, 1), 0);
    EXPECT_EQ(u.dest_len, 16u);
    EXPECT_EQ(u.ctx.partial_len, 0u);
    s.ctx = u.ctx;
    zor_sym_crypt_update_req f = Next(s, nullptr, 0, &out);
    ASSERT_EQ(zor_sym_crypt_final_batch(&f, 1), 0);
    EXPECT_EQ(f.dest_len, 0u);
    // an update of nothing is refused
    zor_sym_crypt_update_req z = Next(s, s.src.data(), 0, &out);
    EXPECT_EQ(zor_sym_crypt_update_batch(&z, 1), -13);
  }
  // PKCS#7 CBC decryption of 32 bytes: 16 out, one held; a held block and
  // 5 new bytes: the held block out, 5 kept.
  {
    Bytes v = kIv0;
    const Bytes c = SymRun(0x82, key, 0x402, &v, Bytes(20, 0x22), true, true);
    ASSERT_EQ(c.size(), 32u);
    Stream s{sm4, 0x402, ZOR_PADDING_PKCS7, true, c, {}, {}, {}, {}};
    zor_sym_crypt_init_req i = Init(s, c.data(), 32, &out);
    ASSERT_EQ(zor_sym_crypt_init_batch(&i, 1), 0);
    EXPECT_EQ(i.dest_len, 16u);
    EXPECT_EQ(i.ctx.held, 1u);
    s.ctx = i.ctx;
    zor_sym_crypt_update_req f = Next(s, nullptr, 0, &out);
    ASSERT_EQ(zor_sym_crypt_final_batch(&f, 1), 0);
    EXPECT_EQ(f.dest_len, 4u);
    EXPECT_EQ(Hex(Bytes(out.begin(), out.begin() + 4)), Hex(Bytes(4, 0x22)));
    const Bytes five(5, 0x33);
    zor_sym_crypt_update_req u = Next(s, five.data(), 5, &out);
    ASSERT_EQ(zor_sym_crypt_update_batch(&u, 1), 0);
    EXPECT_EQ(u.dest_len, 16u);
    EXPECT_EQ(u.ctx.held, 0u);
    EXPECT_EQ(u.ctx.partial_len, 5u);
  }
  // PKCS#7 CBC encryption, nothing kept, a final of 16 bytes: 32 out, the
  // last block all 0x10 once decrypted.
  {
    Stream s{sm4, 0x402, ZOR_PADDING_PKCS7, false, Bytes(16, 0x44), {}, {}, {}, {}};
    zor_sym_crypt_init_req i = Init(s, nullptr, 0, &out);
    ASSERT_EQ(zor_sym_crypt_init_batch(&i, 1), 0);
    s.ctx = i.ctx;
    zor_sym_crypt_update_req f = Next(s, s.src.data(), 16, &out);
    ASSERT_EQ(zor_sym_crypt_final_batch(&f, 1), 0);
    ASSERT_EQ(f.dest_len, 32u);
    Bytes v = kIv0;
    const Bytes p = SymRun(0x82, key, 0x402, &v, Bytes(out.begin(), out.begin() + 32), false, false);
    EXPECT_EQ(Hex(Bytes(p.begin() + 16, p.end())), Hex(Bytes(16, 0x10)));
  }
  // CFB final of 5 bytes: 5 out.
  {
    Stream s{sm4, 0x404, ZOR_PADDING_NONE, false, Bytes(5, 0x55), {}, {}, {}, {}};
    zor_sym_crypt_init_req i = Init(s, nullptr, 0, &out);
    ASSERT_EQ(zor_sym_crypt_init_batch(&i, 1), 0);
    s.ctx = i.ctx;
    zor_sym_crypt_update_req f = Next(s, s.src.data(), 5, &out);
    ASSERT_EQ(zor_sym_crypt_final_batch(&f, 1), 0);
    EXPECT_EQ(f.dest_len, 5u);
    Bytes v = kIv0;
    EXPECT_EQ(Hex(Bytes(out.begin(), out.begin() + 5)), Hex(SymRun(0x82, key, 0x404, &v, s.src, true, false)));
  }
  // ECB decryption with 8 bytes kept: the final refuses.
  {
    Stream s{sm4, 0x401, ZOR_PADDING_NONE, true, Bytes(8, 0x66), {}, {}, {}, {}};
    zor_sym_crypt_init_req i = Init(s, s.src.data(), 8, &out);
    ASSERT_EQ(zor_sym_crypt_init_batch(&i, 1), 0);
    s.ctx = i.ctx;
    zor_sym_crypt_update_req f = Next(s, nullptr, 0, &out);
    EXPECT_EQ(zor_sym_crypt_final_batch(&f, 1), -13);
  }
  // A key with 8-byte blocks at init.
  {
    Stream s{SymKeyId(0x87), 0x402, ZOR_PADDING_NONE, false, Bytes(16, 0x77), {}, {}, {}, {}};
    zor_sym_crypt_init_req i = Init(s, s.src.data(), 16, &out);
    EXPECT_EQ(zor_sym_crypt_init_batch(&i, 1), -48);
  }
}

// Contexts the library did not leave are refused before anything is sent;
// a bad padding at the final gives that request -12 and the next one is
// still delivered.
TEST_P(ZorSymStream, BadContextsAndBadPadding) {
  const uint32_t sm4 = SymKeyId(0x82);
  const Bytes key = SymKeyOf(0x82);
  Bytes out(64, 0xEE), out2(64, 0xEE);
  Stream s{sm4, 0x402, ZOR_PADDING_PKCS7, true, {}, {}, {}, {}, {}};
  Bytes v = kIv0;
  Bytes bad_plain(32, 0x41);
  bad_plain[31] = 0;
  s.src = SymRun(0x82, key, 0x402, &v, bad_plain, true, false);
  zor_sym_crypt_init_req i = Init(s, s.src.data(), 32, &out);
  ASSERT_EQ(zor_sym_crypt_init_batch(&i, 1), 0);
  s.ctx = i.ctx;
  struct Edit {
    void (*edit)(zor_sym_crypt_ctx *);
    int rc;
  } edits[] = {{[](zor_sym_crypt_ctx *c) { c->partial_len = 16; }, -13},
               {[](zor_sym_crypt_ctx *c) { c->held = 2; }, -13},
               {[](zor_sym_crypt_ctx *c) { c->crypt_mode = 0x403; }, -48},
               {[](zor_sym_crypt_ctx *c) { c->padding = 3; }, -25}};
  const size_t before = zm_.CountSub(0x1124);
  for (const Edit &e : edits) {
    zor_sym_crypt_update_req f = Next(s, nullptr, 0, &out);
    e.edit(&f.ctx);
    EXPECT_EQ(zor_sym_crypt_final_batch(&f, 1), e.rc);
    EXPECT_EQ(f.status, -9);
  }
  EXPECT_EQ(zm_.CountSub(0x1124), before);

  Stream g{sm4, 0x402, ZOR_PADDING_PKCS7, true, {}, {}, {}, {}, {}};
  v = kIv0;
  g.src = SymRun(0x82, key, 0x402, &v, Bytes(20, 0x42), true, true);
  zor_sym_crypt_init_req gi = Init(g, g.src.data(), 32, &out2);
  ASSERT_EQ(zor_sym_crypt_init_batch(&gi, 1), 0);
  g.ctx = gi.ctx;
  zor_sym_crypt_update_req f[2] = {Next(s, nullptr, 0, &out), Next(g, nullptr, 0, &out2)};
  EXPECT_EQ(zor_sym_crypt_final_batch(f, 2), -12);
  EXPECT_EQ(f[0].status, -12);
  EXPECT_EQ(f[1].status, 0);
  EXPECT_EQ(f[1].dest_len, 4u);
  EXPECT_EQ(Hex(Bytes(out2.begin(), out2.begin() + 4)), Hex(Bytes(4, 0x42)));
}

// A slice mixing SM4 with AES-CFB carries no chain; an SM4 slice does.
TEST_P(ZorSymStream, MixedSliceUnchained) {
  Bytes o1(64), o2(64);
  const Bytes src(32, 0x99);
  Stream a{SymKeyId(0x82), 0x402, ZOR_PADDING_NONE, false, src, {}, {}, {}, {}};
  Stream b{SymKeyId(0x84), 0x10000404, ZOR_PADDING_NONE, false, src, {}, {}, {}, {}};
  zor_sym_crypt_init_req r[2] = {Init(a, src.data(), 32, &o1), Init(b, src.data(), 32, &o2)};
  ASSERT_EQ(zor_sym_crypt_init_batch(r, 1), 0);
  EXPECT_EQ(zm_.KmField(0x1122, "chain"), 3);
  // Later pieces of an SM4 stream carry the chain too (no init flag; the
  // firmware checks it).
  a.ctx = r[0].ctx;
  zor_sym_crypt_update_req u = Next(a, src.data(), 32, &o1);
  ASSERT_EQ(zor_sym_crypt_update_batch(&u, 1), 0);
  ASSERT_EQ(u.status, 0);
  EXPECT_EQ(zm_.KmField(0x1123, "chain"), 3);
  a.ctx = u.ctx;
  zor_sym_crypt_update_req f = Next(a, src.data(), 16, &o1);
  ASSERT_EQ(zor_sym_crypt_final_batch(&f, 1), 0);
  ASSERT_EQ(f.status, 0);
  EXPECT_EQ(zm_.KmField(0x1124, "chain"), 3);
  Bytes w = kIv0, all = src;
  all.insert(all.end(), src.begin(), src.end());
  all.insert(all.end(), src.begin(), src.begin() + 16);
  const Bytes whole = SymRun(0x82, SymKeyOf(0x82), 0x402, &w, all, true, false);
  EXPECT_EQ(Hex(Bytes(o1.begin(), o1.begin() + 16)), Hex(Bytes(whole.begin() + 64, whole.end())));
  ASSERT_EQ(zor_sym_crypt_init_batch(r, 2), 0);
  EXPECT_EQ(zm_.KmField(0x1122, "chain"), 0);
  Bytes v = kIv0;
  EXPECT_EQ(Hex(Bytes(o2.begin(), o2.begin() + 32)), Hex(SymRun(0x84, SymKeyOf(0x84), 0x10000404, &v, src, true, false)));
}

INSTANTIATE_TEST_SUITE_P(Modes, ZorSymStream, ::testing::Values(Mode::kOffset, Mode::kLegacy, Mode::kGuest),
                         [](const auto &i) { return std::string(ModeName(i.param)); });

}  // namespace
