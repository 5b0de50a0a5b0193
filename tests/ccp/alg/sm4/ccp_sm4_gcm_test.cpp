// labels: sim
// Co-processor SM4-GCM on a simulated machine, on the device path (the
// co-processor's GCM engine) and the host path (SM4-CTR on the device,
// GHASH on the host), against RFC 8998 and libgcrypt: random AAD and data
// cut into calls of several sizes, IV lengths, several messages per key,
// decryption with right, wrong and missing tags; the fallbacks to the host
// path; duplication mid-message; the context rules (tag of the second
// message, AAD after data, control calls); the counter wrap of the host
// path; the batched call; the batched SM4 call's GCM requests.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ccp/alg/sm4/ccp_sm4_gcm.h"
#include "ccp/ccp_dev.h"
#include "ccp/ccp_lb_switch.h"
#include "ccp/ccp_setup.h"
#include "qlx_ccp.h"
#include "qlx_sm4.h"
#include "soft/ghash/ghash.h"
#include "support/sim_machine.h"
#include "support/sm4gcm_ref.h"
#include "tests/ccp/alg/sm4/sm4_machine.h"
#include "tests/ccp/alg/sm4/sm4_oracle.h"

namespace {

using qlx::test::Bytes;
using qlx::test::RefSm4Gcm;
using qlx::test::SimMachine;
namespace o = qlx::test::sm4;

struct G {
  QLX_SM4_GCM_CTX c{};
  G() { EXPECT_EQ(qlx_ccp_sm4_gcm_ctrl(&c, GCM_CTRL_INIT, 0, nullptr), 0); }
  ~G() {
    if (c.gcm != nullptr) {
      EXPECT_EQ(qlx_ccp_sm4_gcm_cleanup(&c), 0);
    }
  }
};

// Calls of the pattern's sizes, repeated; 0 in a pattern is one call with
// the rest.
void Feed(QLX_SM4_GCM_CTX *c, uint8_t *out, const Bytes &in, const std::vector<size_t> &pat) {
  size_t off = 0, i = 0;
  while (off < in.size()) {
    const size_t p = pat[i++ % pat.size()];
    const size_t n = p == 0 ? in.size() - off : std::min(p, in.size() - off);
    ASSERT_EQ(qlx_ccp_sm4_gcm_cipher(c, out == nullptr ? nullptr : out + off, in.data() + off, n), static_cast<int>(n));
    off += n;
  }
}

class Sm4Gcm : public ::testing::TestWithParam<std::tuple<int, bool>> {
 protected:
  void SetUp() override {
    m_ = std::make_unique<SimMachine>(o::OneDevice(std::get<0>(GetParam())));
    ASSERT_EQ(qlx_ccp_init(0), 0);
    info_ = ccp_get_crypto_alg_info();
    ASSERT_NE(info_, nullptr);
    saved_ = info_->sm4_gcm;
    ASSERT_NE(saved_, 0u);
    if (!Device()) info_->sm4_gcm = 0;  // a co-processor without SM4-GCM: the host path
  }
  void TearDown() override {
    info_->sm4_gcm = saved_;
    (void)qlx_set_load_balance(0);
    qlx_ccp_destroy();
    m_.reset();
  }
  bool Device() const { return std::get<1>(GetParam()); }
  // Key (and IV) on a context, with control 9 for IV lengths other than 12.
  void Key(G &g, const Bytes &key, const Bytes &iv, int enc) {
    if (iv.size() != 12) {
      ASSERT_EQ(qlx_ccp_sm4_gcm_ctrl(&g.c, GCM_CTRL_AEAD_SET_IVLEN, static_cast<int>(iv.size()), nullptr), 0);
    }
    ASSERT_EQ(qlx_ccp_sm4_gcm_init_key(&g.c, key.data(), iv.data(), enc), 0);
    ASSERT_EQ(g.c.ccp_gcm, Device() ? 1u : 0u);
  }
  // One message on a keyed context (IV set): returns the final's result.
  int Message(G &g, const Bytes &aad, const Bytes &in, const std::vector<size_t> &pat, Bytes *out, Bytes *tag,
              const Bytes *expect = nullptr) {
    out->assign(in.size(), 0);
    if (!aad.empty()) Feed(&g.c, nullptr, aad, {0});
    Feed(&g.c, out->data(), in, pat);
    if (g.c.enc) {
      const int rc = qlx_ccp_sm4_gcm_cipher(&g.c, nullptr, nullptr, 0);
      tag->assign(16, 0);
      EXPECT_EQ(qlx_ccp_sm4_gcm_ctrl(&g.c, GCM_CTRL_AEAD_GET_TAG, 16, tag->data()), 0);
      return rc;
    }
    if (expect != nullptr) {
      EXPECT_EQ(qlx_ccp_sm4_gcm_ctrl(&g.c, GCM_CTRL_AEAD_SET_TAG, static_cast<int>(expect->size()),
                                     const_cast<uint8_t *>(expect->data())),
                0);
    }
    return qlx_ccp_sm4_gcm_cipher(&g.c, nullptr, nullptr, 0);
  }
  // One message of |key| both ways against libgcrypt, in calls of |pat|:
  // |first| keys |e| (encryption) and |d| (decryption), later messages on
  // them set the IV only.
  void BothWaysEqualLibgcrypt(G &e, G &d, bool first, const Bytes &key, const Bytes &iv, const Bytes &aad,
                              const Bytes &pt, const std::vector<size_t> &pat) {
    Bytes want_ct;
    uint8_t want_tag[16];
    ASSERT_TRUE(RefSm4Gcm(key, iv, aad, true, pt, &want_ct, want_tag));
    const Bytes wt(want_tag, want_tag + 16);
    if (first) {
      Key(e, key, iv, 1);
      Key(d, key, iv, 0);
    } else {  // the next message on the same key: IV only
      ASSERT_EQ(qlx_ccp_sm4_gcm_init_key(&e.c, nullptr, iv.data(), 1), 0);
      ASSERT_EQ(qlx_ccp_sm4_gcm_init_key(&d.c, nullptr, iv.data(), 0), 0);
    }
    Bytes ct, t, back, unused;
    ASSERT_EQ(Message(e, aad, pt, pat, &ct, &t), 0);
    EXPECT_EQ(ct, want_ct);
    EXPECT_EQ(t, wt);
    ASSERT_EQ(Message(d, aad, ct, pat, &back, &unused, &wt), 0);
    EXPECT_EQ(back, pt);
  }
  std::unique_ptr<SimMachine> m_;
  ccp_crypto_alg_info *info_ = nullptr;
  uint32_t saved_ = 0;
};

TEST_P(Sm4Gcm, Rfc8998) {
  const Bytes key = qlx::test::Hex("0123456789ABCDEFFEDCBA9876543210"), iv = qlx::test::Hex("00001234567800000000ABCD");
  const Bytes aad = qlx::test::Hex("FEEDFACEDEADBEEFFEEDFACEDEADBEEFABADDAD2");
  const Bytes pt = qlx::test::Hex(
      "AAAAAAAAAAAAAAAABBBBBBBBBBBBBBBBCCCCCCCCCCCCCCCCDDDDDDDDDDDDDDDDEEEEEEEEEEEEEEEEFFFFFFFFFFFFFFFF"
      "EEEEEEEEEEEEEEEEAAAAAAAAAAAAAAAA");
  const Bytes ct = qlx::test::Hex(
      "17F399F08C67D5EE19D0DC9969C4BB7D5FD46FD3756489069157B282BB200735D82710CA5C22F0CCFA7CBF93D496AC15"
      "A56834CBCF98C397B4024A2691233B8D");
  const Bytes tag = qlx::test::Hex("83DE3541E4C2B58177E065A9BF7B62EC");
  G e;
  Key(e, key, iv, 1);
  Bytes out, t;
  ASSERT_EQ(Message(e, aad, pt, {0}, &out, &t), 0);
  EXPECT_EQ(out, ct);
  EXPECT_EQ(t, tag);
  G d;
  Key(d, key, iv, 0);
  const Bytes t12(tag.begin(), tag.begin() + 12);
  EXPECT_EQ(Message(d, aad, ct, {17, 5}, &out, &t, &t12), 0);
  EXPECT_EQ(out, pt);
}

// Random messages against libgcrypt: AAD 0-300 bytes, data 0-70,000 bytes
// cut into calls of each pattern, several messages per key, both ways.
TEST_P(Sm4Gcm, RandomMessagesEqualLibgcrypt) {
  const std::vector<std::vector<size_t>> pats = {{1}, {15}, {16}, {17}, {20}, {32, 5}, {5, 27}, {0}};
  const std::vector<size_t> ivlens = Device() ? std::vector<size_t>{12} : std::vector<size_t>{8, 12, 16, 60};
  std::mt19937 rng(7919u * static_cast<unsigned>(std::get<0>(GetParam())) + (Device() ? 1u : 0u));
  for (size_t ivlen : ivlens)
    for (const auto &pat : pats) {
      const Bytes key = o::Random(16);
      G e, d;
      for (int msg = 0; msg < 3; ++msg) {
        const Bytes iv = o::Random(ivlen), aad = o::Random(rng() % 301);
        const size_t cap = pat[0] == 1 ? 3000 : 70001;
        const Bytes pt = o::Random(msg == 2 ? 70000 % cap : rng() % cap);
        SCOPED_TRACE(testing::Message() << "ivlen " << ivlen << " pat " << pat[0] << " msg " << msg << " aad "
                                        << aad.size() << " data " << pt.size());
        BothWaysEqualLibgcrypt(e, d, msg == 0, key, iv, aad, pt, pat);
        if (HasFailure()) return;
      }
      // Wrong and missing tags.
      const Bytes iv = o::Random(ivlen), pt = o::Random(100);
      Bytes ct, t, back, unused;
      ASSERT_EQ(qlx_ccp_sm4_gcm_init_key(&e.c, nullptr, iv.data(), 1), 0);
      ASSERT_EQ(Message(e, {}, pt, pat, &ct, &t), 0);
      Bytes bad = t;
      bad[3] ^= 1;
      ASSERT_EQ(qlx_ccp_sm4_gcm_init_key(&d.c, nullptr, iv.data(), 0), 0);
      EXPECT_EQ(Message(d, {}, ct, pat, &back, &unused, &bad), -1);
      G fresh;
      Key(fresh, key, iv, 0);
      EXPECT_EQ(Message(fresh, {}, ct, pat, &back, &unused, nullptr), -1);  // no tag set
    }
}

// The cases where a device-path context moves to the host path keep the
// tag: 128 bytes of AAD, a 15-byte first data call with AAD held, the final
// right after AAD, a data call of length 0 with AAD held. 127 bytes of AAD
// and a 16-byte first call stay on the device.
TEST_P(Sm4Gcm, FallbacksKeepTheTag) {
  struct Case {
    size_t aad;
    std::vector<size_t> pat;
    size_t data;
    bool zero_call;
    bool moves;
  };
  const Case cases[] = {{128, {0}, 100, false, true}, {127, {0}, 100, false, false}, {20, {15, 16}, 64, false, true},
                        {20, {16, 15}, 64, false, false}, {20, {0}, 0, false, true},  {20, {0}, 50, true, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "aad " << c.aad << " first " << c.pat[0] << " data " << c.data);
    const Bytes key = o::Random(16), iv = o::Random(12), aad = o::Random(c.aad), pt = o::Random(c.data);
    Bytes want_ct;
    uint8_t want_tag[16];
    ASSERT_TRUE(RefSm4Gcm(key, iv, aad, true, pt, &want_ct, want_tag));
    G e;
    Key(e, key, iv, 1);
    Feed(&e.c, nullptr, aad, {0});
    uint8_t dummy = 0;
    if (c.zero_call) {
      EXPECT_EQ(qlx_ccp_sm4_gcm_cipher(&e.c, &dummy, &dummy, 0), 0);
    }
    Bytes ct(pt.size());
    Feed(&e.c, ct.data(), pt, c.pat);
    ASSERT_EQ(qlx_ccp_sm4_gcm_cipher(&e.c, nullptr, nullptr, 0), 0);
    EXPECT_EQ(ct, want_ct);
    EXPECT_EQ(Bytes(e.c.tag, e.c.tag + 16), Bytes(want_tag, want_tag + 16));
    EXPECT_EQ(e.c.ccp_gcm, Device() && !c.moves ? 1u : 0u);
  }
}

// AAD given in several calls is all authenticated (the device path used
// to keep only the last call's); AAD after data is refused on both paths
// (on the device path it restarted the counter: key-stream reuse).
TEST_P(Sm4Gcm, AadCallsAddUpAndAadAfterDataIsRefused) {
  const Bytes key = o::Random(16), iv = o::Random(12), aad = o::Random(60), pt = o::Random(48);
  Bytes want_ct;
  uint8_t want_tag[16];
  ASSERT_TRUE(RefSm4Gcm(key, iv, aad, true, pt, &want_ct, want_tag));
  G e;
  Key(e, key, iv, 1);
  Feed(&e.c, nullptr, aad, {7, 33});
  Bytes ct(pt.size());
  Feed(&e.c, ct.data(), pt, {32});
  EXPECT_EQ(qlx_ccp_sm4_gcm_cipher(&e.c, nullptr, aad.data(), 5), -1);
  ASSERT_EQ(qlx_ccp_sm4_gcm_cipher(&e.c, nullptr, nullptr, 0), 0);
  EXPECT_EQ(ct, want_ct);
  EXPECT_EQ(Bytes(e.c.tag, e.c.tag + 16), Bytes(want_tag, want_tag + 16));
  EXPECT_EQ(e.c.ccp_gcm, Device() ? 1u : 0u);
}

// A second message's encryption final gives that message's tag, and the
// tag is handed out only after its final.
TEST_P(Sm4Gcm, SecondMessageHasItsOwnTag) {
  const Bytes key = o::Random(16);
  G e;
  for (int msg = 0; msg < 2; ++msg) {
    const Bytes iv = o::Random(12), pt = o::Random(40 + msg);
    Bytes want_ct, ct, t;
    uint8_t want_tag[16];
    ASSERT_TRUE(RefSm4Gcm(key, iv, {}, true, pt, &want_ct, want_tag));
    if (msg == 0) Key(e, key, iv, 1);
    else ASSERT_EQ(qlx_ccp_sm4_gcm_init_key(&e.c, nullptr, iv.data(), 1), 0);
    uint8_t early[16];
    EXPECT_EQ(qlx_ccp_sm4_gcm_ctrl(&e.c, GCM_CTRL_AEAD_GET_TAG, 16, early), -1);
    ASSERT_EQ(Message(e, {}, pt, {0}, &ct, &t), 0);
    EXPECT_EQ(t, Bytes(want_tag, want_tag + 16));
    EXPECT_EQ(qlx_ccp_sm4_gcm_cipher(&e.c, nullptr, nullptr, 0), 0);  // a second final keeps it
    EXPECT_EQ(Bytes(e.c.tag, e.c.tag + 16), t);
  }
}

// A copy made mid-message goes on with the same output and tag, with its
// own state, device block and held AAD.
TEST_P(Sm4Gcm, DupctxMidMessage) {
  for (int at : {0, 1, 2}) {  // after the AAD, after 20 data bytes, after 32
    SCOPED_TRACE(at);
    const Bytes key = o::Random(16), iv = o::Random(12), aad = o::Random(20), pt = o::Random(100);
    Bytes want_ct;
    uint8_t want_tag[16];
    ASSERT_TRUE(RefSm4Gcm(key, iv, aad, true, pt, &want_ct, want_tag));
    G e;
    Key(e, key, iv, 1);
    Feed(&e.c, nullptr, aad, {0});
    const size_t head = at == 0 ? 0 : at == 1 ? 20 : 32;
    Bytes ct(pt.size()), ct2(pt.size());
    if (head) Feed(&e.c, ct.data(), Bytes(pt.begin(), pt.begin() + head), {0});
    std::memcpy(ct2.data(), ct.data(), head);
    G d;
    ASSERT_EQ(qlx_ccp_sm4_gcm_cipher_dupctx(&d.c, &e.c), 0);
    EXPECT_NE(d.c.gcm, e.c.gcm);
    if (Device()) {
      EXPECT_NE(d.c.iv, e.c.iv);
    }
    EXPECT_NE(d.c.sm4.ccp_ctx, e.c.sm4.ccp_ctx);
    const Bytes rest(pt.begin() + head, pt.end());
    Feed(&e.c, ct.data() + head, rest, {0});
    ASSERT_EQ(qlx_ccp_sm4_gcm_cipher(&e.c, nullptr, nullptr, 0), 0);
    qlx_ccp_sm4_gcm_cleanup(&e.c);  // the copy must not depend on the source
    Feed(&d.c, ct2.data() + head, rest, {0});
    ASSERT_EQ(qlx_ccp_sm4_gcm_cipher(&d.c, nullptr, nullptr, 0), 0);
    EXPECT_EQ(ct, want_ct);
    EXPECT_EQ(ct2, want_ct);
    EXPECT_EQ(Bytes(d.c.tag, d.c.tag + 16), Bytes(want_tag, want_tag + 16));
  }
}

// Context rules: control 9 gives a buffer the device block fits in (a
// 12-byte buffer was overrun by the 64-byte block), repeated key and
// control calls release what they replace (the sanitizer build checks),
// controls refuse bad arguments, INIT makes the step function refuse.
TEST_P(Sm4Gcm, ControlsAndRepeatedSetUp) {
  const Bytes key = o::Random(16), iv = o::Random(12), pt = o::Random(70);
  Bytes want_ct;
  uint8_t want_tag[16];
  ASSERT_TRUE(RefSm4Gcm(key, iv, {}, true, pt, &want_ct, want_tag));
  G e;
  ASSERT_EQ(qlx_ccp_sm4_gcm_ctrl(&e.c, GCM_CTRL_AEAD_SET_IVLEN, 12, nullptr), 0);
  ASSERT_EQ(qlx_ccp_sm4_gcm_ctrl(&e.c, GCM_CTRL_AEAD_SET_IVLEN, 12, nullptr), 0);
  EXPECT_EQ(qlx_ccp_sm4_gcm_init_key(&e.c, nullptr, iv.data(), 1), -22);  // no key call yet
  ASSERT_EQ(qlx_ccp_sm4_gcm_init_key(&e.c, o::Random(16).data(), nullptr, 1), 0);
  ASSERT_EQ(qlx_ccp_sm4_gcm_init_key(&e.c, key.data(), nullptr, 1), 0);
  ASSERT_EQ(qlx_ccp_sm4_gcm_init_key(&e.c, nullptr, iv.data(), 1), 0);
  Bytes ct, t;
  ASSERT_EQ(Message(e, {}, pt, {20}, &ct, &t), 0);
  EXPECT_EQ(ct, want_ct);
  EXPECT_EQ(t, Bytes(want_tag, want_tag + 16));
  uint8_t buf[17] = {};
  EXPECT_EQ(qlx_ccp_sm4_gcm_ctrl(&e.c, GCM_CTRL_AEAD_SET_TAG, 16, buf), -1);  // encryption context
  EXPECT_EQ(qlx_ccp_sm4_gcm_ctrl(&e.c, GCM_CTRL_AEAD_GET_TAG, 0, buf), -1);
  EXPECT_EQ(qlx_ccp_sm4_gcm_ctrl(&e.c, GCM_CTRL_AEAD_GET_TAG, 17, buf), -1);
  EXPECT_EQ(qlx_ccp_sm4_gcm_ctrl(&e.c, 8, 0, buf), -1);
  EXPECT_EQ(qlx_ccp_sm4_gcm_ctrl(&e.c, GCM_CTRL_AEAD_SET_IVLEN, 0, nullptr), -1);
  EXPECT_EQ(qlx_ccp_sm4_gcm_ctrl(&e.c, GCM_CTRL_INIT, 0, nullptr), 0);
  EXPECT_EQ(qlx_ccp_sm4_gcm_cipher(&e.c, ct.data(), pt.data(), 16), -22);
  ASSERT_EQ(qlx_ccp_sm4_gcm_init_key(&e.c, key.data(), iv.data(), 1), 0);
  EXPECT_EQ(qlx_ccp_sm4_gcm_cipher(&e.c, ct.data(), pt.data(), 16), 16);
  EXPECT_EQ(qlx_ccp_sm4_gcm_init_key(&e.c, key.data(), iv.data(), 2), -22);
  G none;
  EXPECT_EQ(qlx_ccp_sm4_gcm_cleanup(&none.c), -22);
  EXPECT_EQ(qlx_ccp_sm4_gcm_cipher_dupctx(&none.c, &none.c), -22);
  if (Device()) {  // the device path takes 12-byte IVs only
    G x;
    ASSERT_EQ(qlx_ccp_sm4_gcm_ctrl(&x.c, GCM_CTRL_AEAD_SET_IVLEN, 16, nullptr), 0);
    EXPECT_EQ(qlx_ccp_sm4_gcm_init_key(&x.c, key.data(), o::Random(16).data(), 1), -22);
  }
}

// Host path: the CTR runs use the device's 128-bit counter, GCM's is 32
// bits. From 0xFFFFFFFE over 4 blocks the low word wraps and the rest of
// the counter block stays (reference: inc32 on OpenSSL's SM4-ECB).
TEST_P(Sm4Gcm, HostPathCounterWrapsInLowWord) {
  if (Device()) GTEST_SKIP() << "host path only";
  const Bytes key = o::Random(16), iv = o::Random(12), pt = o::Random(64);
  G e;
  Key(e, key, iv, 1);
  uint8_t *y = e.c.gcm->Yi;
  y[12] = y[13] = y[14] = 0xFF;
  y[15] = 0xFE;
  Bytes ctrs(64), ks(64);
  for (int b = 0; b < 4; ++b) {
    std::memcpy(&ctrs[16 * b], iv.data(), 12);
    const uint32_t v = 0xFFFFFFFEu + static_cast<uint32_t>(b);
    for (int i = 0; i < 4; ++i) ctrs[16 * b + 12 + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
  }
  ASSERT_TRUE(qlx::test::RefSm4Ecb(key.data(), ctrs.data(), ks.data(), 64));
  Bytes ct(64);
  ASSERT_EQ(qlx_ccp_sm4_gcm_cipher(&e.c, ct.data(), pt.data(), 64), 64);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(ct[i], pt[i] ^ ks[i]) << i;
  EXPECT_EQ(Bytes(y, y + 12), iv);
  EXPECT_EQ(y[15], 2);
}

// Host path: E(J0) comes from the message's first co-processor run (a
// block ahead of the data from J0), or from software where J0 is the last
// value before the low word wraps. Counters set so that J0 is that value
// (Yi's low word 0) and so that the first run wraps (0xFFFFFFFE); the
// ciphertext (inc32 on OpenSSL's SM4-ECB) and the tag (GHASH, itself held
// to OpenSSL's AES-GCM tags, xor E(J0) on SM4-ECB) both ways.
TEST_P(Sm4Gcm, HostPathTagWithJ0NextToTheWrap) {
  if (Device()) GTEST_SKIP() << "host path only";
  const Bytes key = o::Random(16), iv = o::Random(12), pt = o::Random(64);
  uint8_t zero[16] = {0}, h[16];
  ASSERT_TRUE(qlx::test::RefSm4Ecb(key.data(), zero, h, 16));
  uint64_t H[2], a, b, tab[16][2];
  std::memcpy(&a, h, 8);
  std::memcpy(&b, h + 8, 8);
  H[0] = __builtin_bswap64(a);
  H[1] = __builtin_bswap64(b);
  qlx_gcm_init_clmul(tab, H);
  for (const uint32_t low : {0u, 0xFFFFFFFEu}) {
    SCOPED_TRACE(testing::Message() << "Yi low word " << low);
    // Counter blocks J0 (low - 1) and the four data blocks from |low|.
    Bytes ctrs(80), ks(80);
    for (int k = 0; k < 5; ++k) {
      std::memcpy(&ctrs[16 * k], iv.data(), 12);
      const uint32_t v = low - 1u + static_cast<uint32_t>(k);
      for (int i = 0; i < 4; ++i) ctrs[16 * k + 12 + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
    }
    ASSERT_TRUE(qlx::test::RefSm4Ecb(key.data(), ctrs.data(), ks.data(), 80));
    Bytes want_ct(64);
    for (int i = 0; i < 64; ++i) want_ct[i] = pt[i] ^ ks[16 + i];
    uint8_t xi[16] = {0}, lens[16] = {0};
    lens[14] = 2;  // 64 bytes = 512 bits
    qlx_gcm_ghash_clmul(xi, tab, want_ct.data(), 64);
    qlx_gcm_ghash_clmul(xi, tab, lens, 16);
    Bytes want_tag(16);
    for (int i = 0; i < 16; ++i) want_tag[i] = xi[i] ^ ks[i];
    G e, d;
    Key(e, key, iv, 1);
    Key(d, key, iv, 0);
    for (G *g : {&e, &d}) {
      uint8_t *y = g->c.gcm->Yi;
      for (int i = 0; i < 4; ++i) y[12 + i] = static_cast<uint8_t>(low >> (24 - 8 * i));
    }
    Bytes ct, tag, back, unused;
    ASSERT_EQ(Message(e, {}, pt, {0}, &ct, &tag), 0);
    EXPECT_EQ(ct, want_ct);
    EXPECT_EQ(tag, want_tag);
    EXPECT_EQ(Message(d, {}, want_ct, {0}, &back, &unused, &want_tag), 0);
    EXPECT_EQ(back, pt);
  }
}

// A decryption's plaintext does not stay in DMA memory, on either path
// (the host path's CTR runs are encryptions to the driver, whose own wipe
// of decrypted data skipped them): after messages on the slot path (64
// bytes) and the queue path (16 KiB and 20,000 bytes), no 32-byte run of
// the plaintext, from its start, middle or end, is left in any queue's
// DMA area.
TEST_P(Sm4Gcm, DecryptionLeavesNoPlaintextInDmaMemory) {
  const Bytes key = o::Random(16);
  G e, d;
  bool first = true;
  for (const size_t len : {size_t{64}, size_t{16384}, size_t{20000}}) {
    SCOPED_TRACE(testing::Message() << "data " << len);
    const Bytes iv = o::Random(12), pt = o::Random(len);
    BothWaysEqualLibgcrypt(e, d, first, key, iv, {}, pt, {0});
    first = false;
    for (int vq = 0; vq < CCP_MAX_VQ; ++vq) {
      const ccp_cmd_queue *q = ccp_vq_queue(vq);
      if (q == nullptr || q->usr_va == 0) continue;
      const auto *area = reinterpret_cast<const uint8_t *>(q->usr_va);
      const uint8_t *end = area + 2 * q->usr_half_size;  // queue half and slot half
      for (const size_t at : {size_t{0}, len / 2 & ~size_t{15}, len - 32}) {
        const uint8_t *hit = std::search(area, end, pt.begin() + at, pt.begin() + at + 32);
        EXPECT_EQ(hit, end) << "plaintext bytes " << at << "-" << at + 31 << " at offset " << (hit - area)
                            << " of queue " << vq << "'s DMA memory";
      }
    }
  }
}

// The batched call: each request equals a single message (mixed
// directions, contexts shared), GMAC of AAD alone, short requests, tag

// Host path, calls whose whole blocks fall on and beside the host GHASH's
// aggregation steps (8 and 16 blocks), against libgcrypt, both ways.
TEST_P(Sm4Gcm, HostPathCallsAcrossGhashStepsEqualLibgcrypt) {
  if (Device()) GTEST_SKIP() << "host path only";
  const std::vector<std::vector<size_t>> pats = {{63}, {64}, {65}, {127}, {128}, {129}, {255}, {256}, {257}, {383, 1}};
  std::mt19937 rng(104729u * static_cast<unsigned>(std::get<0>(GetParam())));
  const Bytes key = o::Random(16);
  G e, d;
  for (size_t i = 0; i < pats.size(); ++i) {
    const Bytes iv = o::Random(12), aad = o::Random(rng() % 301), pt = o::Random(rng() % 70001);
    SCOPED_TRACE(testing::Message() << "pat " << pats[i][0] << " aad " << aad.size() << " data " << pt.size());
    BothWaysEqualLibgcrypt(e, d, i == 0, key, iv, aad, pt, pats[i]);
    if (HasFailure()) return;
  }
}
// lengths, a wrong tag, the context's key copy.
TEST_P(Sm4Gcm, BurstEqualsSingleMessages) {
  const Bytes k1 = o::Random(16), k2 = o::Random(16);
  G enc1, dec1, enc2;
  Key(enc1, k1, o::Random(12), 1);
  Key(dec1, k1, o::Random(12), 0);
  Key(enc2, k2, o::Random(12), 1);
  const Bytes dec1_tag_before(dec1.c.tag, dec1.c.tag + 16);
  struct Spec {
    QLX_SM4_GCM_CTX *g;
    const Bytes *key;
    size_t aad, data;
    uint64_t tag_len;
    bool key_null, wrong;
  };
  const std::vector<Spec> specs = {
      {&enc1.c, &k1, 20, 0, 16, false, false},  {&dec1.c, &k1, 0, 1000, 0, false, false},
      {&enc2.c, &k2, 7, 15, 4, true, false},    {&enc1.c, &k1, 0, 17, 20, false, false},
      {&dec1.c, &k1, 33, 4097, 16, true, true}, {&dec1.c, &k1, 1, 15, 12, false, false},
      {&enc2.c, &k2, 300, 70000, 16, false, false}};
  const size_t n = specs.size();
  std::vector<Bytes> iv(n), aad(n), in(n), out(n), tags(n), plain(n), want_out(n), want_tag(n);
  std::vector<sm4_gcm_burst_req> reqs(n);
  for (size_t i = 0; i < n; ++i) {
    const Spec &s = specs[i];
    iv[i] = o::Random(12);
    aad[i] = o::Random(s.aad);
    plain[i] = o::Random(s.data);
    uint8_t t[16];
    Bytes ct;
    ASSERT_TRUE(RefSm4Gcm(*s.key, iv[i], aad[i], true, plain[i], &ct, t));
    const size_t tl = s.tag_len >= 1 && s.tag_len <= 16 ? s.tag_len : 16;
    const bool enc = s.g->enc != 0;
    in[i] = enc ? plain[i] : ct;
    want_out[i] = enc ? ct : plain[i];
    want_tag[i] = Bytes(t, t + tl);
    tags[i] = enc ? Bytes(tl, 0) : want_tag[i];
    if (s.wrong) tags[i][0] ^= 0x80;
    out[i].assign(s.data, 0xEE);
    sm4_gcm_burst_req &r = reqs[i];
    r = {};
    r.gctx = s.g;
    r.req.alg = QLX_CRYPTO_CIPHER_SM4_CBC;  // the call runs CTR whatever is left here
    r.req.key = s.key_null ? nullptr : s.key->data();
    r.req.iv = iv[i].data();
    r.req.in = in[i].data();
    r.req.out = out[i].data();
    r.req.len = s.data;
    r.aad = aad[i].empty() ? nullptr : aad[i].data();
    r.aad_len = s.aad;
    r.tag = tags[i].data();
    r.tag_len = s.tag_len;
  }
  ASSERT_EQ(qlx_ccp_sm4_gcm_cipher_burst(reqs.data(), static_cast<uint32_t>(n)), 0);
  for (size_t i = 0; i < n; ++i) {
    SCOPED_TRACE(i);
    if (specs[i].wrong) {
      EXPECT_EQ(reqs[i].status, 2);
      EXPECT_EQ(out[i], Bytes(out[i].size(), 0));  // unauthenticated plaintext wiped
      continue;
    }
    EXPECT_EQ(reqs[i].status, 0);
    EXPECT_EQ(out[i], want_out[i]);
    EXPECT_EQ(tags[i], want_tag[i]);
  }
  EXPECT_EQ(Bytes(dec1.c.tag, dec1.c.tag + 16), dec1_tag_before);  // a decryption context's expected tag kept
  EXPECT_EQ(Bytes(enc2.c.tag, enc2.c.tag + 16), want_tag[6]);  // the last request naming it
  EXPECT_EQ(qlx_ccp_sm4_gcm_cipher_burst(nullptr, 0), 0);
  EXPECT_EQ(qlx_ccp_sm4_gcm_cipher_burst(nullptr, 1), -22);
  // NULL pointers with a length are refused before any output.
  for (int which = 0; which < 3; ++which) {
    std::vector<sm4_gcm_burst_req> two(reqs.begin(), reqs.begin() + 2);
    two[0] = reqs[3];  // restore a fresh working record
    two[0].req.iv = iv[3].data();
    two[0].req.len = specs[3].data;
    two[0].req.out = out[3].data();
    two[1].req.iv = iv[1].data();
    two[1].req.len = specs[1].data;
    out[3].assign(out[3].size(), 0x11);
    if (which == 0) two[1].tag = nullptr;
    if (which == 1) two[1].req.iv = nullptr;
    if (which == 2) two[1].aad = nullptr, two[1].aad_len = 3;
    EXPECT_EQ(qlx_ccp_sm4_gcm_cipher_burst(two.data(), 2), -22) << which;
    EXPECT_EQ(out[3], Bytes(out[3].size(), 0x11)) << which;
  }
}

// The batched SM4 call's GCM requests: one INIT run with size 0, the data
// is SM4-CTR from IV || 2.
TEST_P(Sm4Gcm, BatchedSm4GcmRequestsAreCtrFromIvAnd2) {
  if (!Device()) GTEST_SKIP() << "needs the GCM engine";
  const Bytes key = o::Random(16);
  std::vector<Bytes> ivs, ins, outs;
  std::vector<sm4_burst_req> reqs;
  for (size_t len : {16u, 160u, 4096u}) {
    ivs.push_back(o::Random(16));
    ins.push_back(o::Random(len));
    outs.push_back(Bytes(len));
  }
  for (size_t i = 0; i < ins.size(); ++i) {
    sm4_burst_req r{};
    r.alg = QLX_CRYPTO_CIPHER_SM4_GCM;
    r.enc = 1;
    r.key = key.data();
    r.iv = ivs[i].data();
    r.in = ins[i].data();
    r.out = outs[i].data();
    r.len = ins[i].size();
    reqs.push_back(r);
  }
  std::vector<Bytes> starts = ivs;
  ASSERT_EQ(qlx_ccp_sm4_cipher_burst(reqs.data(), static_cast<uint32_t>(reqs.size())), 0);
  for (size_t i = 0; i < ins.size(); ++i) {
    uint8_t ctr[16];
    std::memcpy(ctr, starts[i].data(), 12);
    ctr[12] = ctr[13] = ctr[14] = 0;
    ctr[15] = 2;
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    Bytes want(ins[i].size());
    int l = 0;
    ASSERT_EQ(EVP_EncryptInit_ex(c, EVP_sm4_ctr(), nullptr, key.data(), ctr), 1);
    ASSERT_EQ(EVP_EncryptUpdate(c, want.data(), &l, ins[i].data(), static_cast<int>(want.size())), 1);
    EVP_CIPHER_CTX_free(c);
    EXPECT_EQ(outs[i], want) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, Sm4Gcm, ::testing::Combine(::testing::Values(5, 6), ::testing::Bool()),
                         [](const auto &p) {
                           std::string name = "v";
                           name += std::to_string(std::get<0>(p.param));
                           name += std::get<1>(p.param) ? "_device" : "_host";
                           return name;
                         });

}  // namespace
