// labels: unit
// The key-management service's descriptor-chain checker. Oracles: chains
// written out word by word from the version-5 layout (word 0: soc 0, ioc 1,
// init 3, eom 4, function 5-19, engine 20-23; word 3: source high 0-15,
// memory type 16-17, LSB context 18-25; word 5: destination high 0-15,
// memory type 16-17, or the whole high word of a hash's bit length; word 7:
// key memory type 16-17), and the library's exported builders called with
// the arguments the families pass.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "qlx_zor_desc.h"
#include "sim/psp/km/km_chain.h"

namespace {

namespace km = qlx::sim::psp::km;

constexpr size_t kFixed = 64, kArea = 256;
constexpr uint64_t kOff = 1ULL << 63;
constexpr uint64_t kPhysBase = 0x40000000;  // one 2 MiB piece of pretend host memory

using Words = std::vector<uint32_t>;  // 8 per descriptor

const km::ChainFamily kHmac{"hmac", "request", nullptr};
const km::ChainFamily kSym{"sym", "key", "data"};

// One request's SM3 HMAC chain over |len| bytes, by hand.
Words Sm3Hmac(uint32_t len, bool last) {
  const uint64_t bits = (static_cast<uint64_t>(len) + 64) * 8;
  return {
      0x00910008, 64,  0,     0x00460000, 0,   0, 0, 0,  // init: no length words
      0x00910010, len, 0,     0x00460000, static_cast<uint32_t>(bits), static_cast<uint32_t>(bits >> 32), 0, 0,
      0x00500018, 32,  0x220, 0x00010000, 0,   0x00020000, 0, 0,  // slot 17 -> type 2
      0x00910008, 64,  0,     0x00460000, 0,   0, 0, 0,
      0x00910010, 32,  0,     0x00460000, 768, 0, 0, 0,
      last ? 0x00500019u : 0x00500018u, 32, 0x220, 0x00010000, 0, 0x00020000, 0, 0,
  };
}

// Want: the checker's expectation for |n| SM3 HMAC requests of |len|.
km::ChainWant HmacWant(uint32_t n, uint32_t len, bool sha256 = false) {
  km::ChainWant w;
  for (uint32_t r = 0; r < n; ++r) {
    std::vector<km::Desc> d;
    km::HmacChain(sha256, len, r + 1 == n, &d);
    w.Request(r);
    for (const km::Desc &x : d) w.Add(x);
  }
  return w;
}

class ChainTest : public ::testing::Test {
 protected:
  ChainTest() : buf_(4096, 0), mem_(0x200000, 0) {
    phys_ = [this](uint64_t a, void *p, size_t n, bool write) {
      if (a < kPhysBase || a - kPhysBase + n > mem_.size()) return false;
      if (write) std::memcpy(mem_.data() + (a - kPhysBase), p, n);
      else std::memcpy(p, mem_.data() + (a - kPhysBase), n);
      return true;
    };
  }
  // Check: |w| placed in the frame (offset location) and checked.
  uint16_t Check(const Words &w, const km::ChainFamily &fam, const km::ChainWant &want) {
    if (!w.empty()) std::memcpy(buf_.data() + kArea, w.data(), 4 * w.size());
    km::Frame f(&buf_, &phys_);
    line_.clear();
    return km::CheckChain(f, fam, w.empty() ? 0 : kArea | kOff, static_cast<uint32_t>(4 * w.size()), kFixed, want,
                          &line_);
  }
  std::vector<uint8_t> buf_, mem_;
  qlx::sim::psp::PhysFn phys_;
  std::string line_;
};

TEST_F(ChainTest, HandBuiltHmacChainsAccepted) {
  for (uint32_t len : {0u, 1u, 1000u, 0x20000000u}) {
    Words w = Sm3Hmac(len, false), second = Sm3Hmac(len, true);
    w.insert(w.end(), second.begin(), second.end());
    EXPECT_EQ(Check(w, kHmac, HmacWant(2, len)), 0) << len << " " << line_;
    EXPECT_TRUE(line_.empty());
  }
}

// One wrong word per field: position, word, bits flipped, the field named.
struct Flip {
  uint32_t pos, word, xor_bits;
  const char *field;
};

const Flip kFlips[] = {
    {5, 0, 1u << 0, "soc"},         {0, 0, 1u << 1, "ioc"},        {0, 0, 1u << 2, "reserved"},
    {1, 0, 1u << 3, "init"},        {0, 0, 1u << 4, "eom"},        {0, 0, 1u << 6, "function"},
    {0, 0, 1u << 21, "engine"},     {2, 0, 1u << 24, "reserved"},  {1, 1, 1, "length"},
    {0, 1, 64, "length"},           {2, 2, 32, "src_lo"},          {0, 2, 0x1000, "src_lo"},
    {0, 3, 1, "src_hi"},            {0, 3, 1u << 16, "src_mem"},   {2, 3, 1u << 17, "src_mem"},
    {0, 3, 1u << 18, "lsb_ctx_id"}, {0, 3, 1u << 26, "reserved"},  {2, 4, 0x40, "dst_lo"},
    {2, 5, 1, "dst_hi"},            {2, 5, 1u << 16, "dst_mem"},   {2, 5, 1u << 20, "reserved"},
    {1, 4, 8, "sha_len_lo"},        {4, 5, 1, "sha_len_hi"},       {1, 5, 1u << 16, "sha_len_hi"},
    {0, 6, 1, "key_lo"},            {0, 7, 1, "key_hi"},           {3, 7, 1u << 16, "key_mem"},
    {3, 7, 1u << 30, "reserved"},
};

TEST_F(ChainTest, OneWrongWordPerFieldRefused) {
  constexpr uint32_t kLen = 300;
  for (const Flip &fl : kFlips) {
    Words w = Sm3Hmac(kLen, false), second = Sm3Hmac(kLen, true);
    w.insert(w.end(), second.begin(), second.end());
    // The flip goes into the second request (or the first for the soc of
    // position 5, which only the last request carries).
    const uint32_t req = fl.field == std::string("soc") ? 0 : 1;
    const size_t at = (6 * req + fl.pos) * 8 + fl.word;
    const uint32_t want_word = w[at];
    w[at] ^= fl.xor_bits;
    SCOPED_TRACE(fl.field);
    EXPECT_EQ(Check(w, kHmac, HmacWant(2, kLen)), km::kChainMismatch);
    char expect[192];
    std::snprintf(expect, sizeof expect,
                  "chain family=hmac request=%u position=%u word=%u field=%s sent=0x%08x want=0x%08x", req, fl.pos,
                  fl.word, fl.field, w[at], want_word);
    EXPECT_EQ(line_, expect);
  }
}

TEST_F(ChainTest, DescriptorCountFromTheRule) {
  const Words one = Sm3Hmac(40, true);
  // Five descriptors where the rule gives six; a seventh after them.
  EXPECT_EQ(Check(Words(one.begin(), one.end() - 8), kHmac, HmacWant(1, 40)), km::kChainMismatch);
  EXPECT_EQ(line_, "chain family=hmac location=set length=160 want=192");
  Words seven = one;
  seven.insert(seven.end(), one.end() - 8, one.end());
  EXPECT_EQ(Check(seven, kHmac, HmacWant(1, 40)), km::kChainMismatch);
  // The soc mark does not end the chain: the two requests' chains are
  // compared whole even though the first carries none.
  Words two = Sm3Hmac(40, false), last = Sm3Hmac(40, true);
  two.insert(two.end(), last.begin(), last.end());
  EXPECT_EQ(Check(two, kHmac, HmacWant(1, 40)), km::kChainMismatch);
  // A chain where the rule gives none, and none where it gives one.
  EXPECT_EQ(Check(one, kHmac, km::ChainWant()), km::kChainMismatch);
  EXPECT_EQ(line_, "chain family=hmac location=set length=192 want=0");
  EXPECT_EQ(Check(Words(), kHmac, HmacWant(1, 40)), km::kChainMismatch);
  EXPECT_EQ(line_, "chain family=hmac location=0 length=0 want=192");
  EXPECT_EQ(Check(Words(), kHmac, km::ChainWant()), 0);
  EXPECT_TRUE(line_.empty());
}

TEST_F(ChainTest, MemoryTypesTheFamilyDoesNotBindRefused) {
  // A pass-through into type 3, expected by the rule, in a family that
  // binds only type 2.
  km::ChainWant want;
  want.Request(0);
  want.Add(km::Passthru(km::kInit | km::kEom, 32, 17, 1, 0, 3));
  const Words w = {0x00500018, 32, 0x220, 0x00010000, 0, 0x00030000, 0, 0};
  EXPECT_EQ(Check(w, kHmac, want), km::kChainMismatch);
  EXPECT_EQ(line_, "chain family=hmac request=0 position=0 word=5 field=dst_mem sent=0x00030000 want=0x00030000");
  EXPECT_EQ(Check(w, kSym, want), 0) << line_;
}

TEST_F(ChainTest, AreaBoundedAsAnyLocation) {
  const Words w = Sm3Hmac(16, true);
  km::Frame f(&buf_, &phys_);
  // Inside the fixed part, past the frame: 60.
  EXPECT_EQ(km::CheckChain(f, kHmac, 32 | kOff, 192, kFixed, HmacWant(1, 16), &line_), 60);
  EXPECT_EQ(km::CheckChain(f, kHmac, 4000 | kOff, 192, kFixed, HmacWant(1, 16), &line_), 60);
  // A physical area (the legacy form), and one that is not memory: 3.
  std::memcpy(mem_.data() + 0x1000, w.data(), 192);
  line_.clear();
  EXPECT_EQ(km::CheckChain(f, kHmac, kPhysBase + 0x1000, 192, kFixed, HmacWant(1, 16), &line_), 0) << line_;
  EXPECT_EQ(km::CheckChain(f, kHmac, kPhysBase + 0x200000, 192, kFixed, HmacWant(1, 16), &line_), 3);
}

// The chains the families build with the library's builders, arguments as
// the families pass them, against the checker's own rules.
std::vector<uint32_t> Of(const std::vector<ccp_desc> &d) {
  std::vector<uint32_t> w(8 * d.size());
  std::memcpy(w.data(), d.data(), 32 * d.size());
  return w;
}

TEST_F(ChainTest, LibraryHmacChainsAccepted) {
  for (bool sha : {false, true}) {
    std::vector<ccp_desc> d(12);
    ASSERT_EQ(sha ? zor_fill_sha256_hmac_cmd_desc(d.data(), 6, 777, false)
                  : zor_fill_sm3_hmac_cmd_desc(d.data(), 6, 777, false), 0);
    ASSERT_EQ(sha ? zor_fill_sha256_hmac_cmd_desc(d.data() + 6, 6, 777, true)
                  : zor_fill_sm3_hmac_cmd_desc(d.data() + 6, 6, 777, true), 0);
    EXPECT_EQ(Check(Of(d), kHmac, HmacWant(2, 777, sha)), 0) << sha << " " << line_;
    // The other hash's rule refuses it at the first word.
    EXPECT_EQ(Check(Of(d), kHmac, HmacWant(2, 777, !sha)), km::kChainMismatch);
    EXPECT_NE(line_.find("request=0 position=0 word=0 field=engine"), std::string::npos) << line_;
  }
}

TEST_F(ChainTest, LibrarySymmetricAndSm2DescriptorsAccepted) {
  // The one-shot symmetric chain: IV in, cipher, IV out; soc on the last.
  const km::SymMem m{3, 6, 3, 2};
  struct Cipher {
    const char *name;
    km::Desc want;
    ccp_desc got;
  };
  std::vector<Cipher> cs(5);
  cs[0].name = "aes-256-cbc-enc";
  cs[0].want = km::Aes(km::kInit | km::kEom, 1, 1, 2, 0, 4096, m);
  zor_ccp_fill_aes_cmd(&cs[0].got, 0, 0, 1, 1, 1, 1, 2, 0, 4096, 0, 0, 3, 6, 0, 0, 3, 2);
  cs[1].name = "sm4-cbc-dec";
  cs[1].want = km::Sm4(km::kInit | km::kEom, 0, 1, 32, m);
  zor_ccp_fill_sm4_cmd(&cs[1].got, 0, 0, 1, 1, 0, 1, 0, 32, 0, 0, 3, 6, 0, 0, 3, 2);
  cs[2].name = "sm4-ctr-enc";
  cs[2].want = km::Sm4Ctr(km::kInit | km::kEom, 63, 1, 1, 48, m);
  zor_ccp_fill_sm4_ctr_cmd(&cs[2].got, 0, 0, 1, 1, 63, 1, 1, 48, 0, 0, 3, 6, 0, 0, 3, 2);
  cs[3].name = "sm4-gcm-enc";
  cs[3].want = km::Sm4Gcm(km::kInit | km::kEom, 1, 20, 64, m);
  zor_ccp_fill_sm4_gcm_cmd(&cs[3].got, 0, 0, 1, 1, 1, 0, 20, 64, 0, 0, 3, 6, 0, 0, 3, 2);
  cs[4].name = "aes-192-gcm-dec";
  cs[4].want = km::Aes(km::kInit | km::kEom, 0, 8, 1, 20, 64, m);
  zor_ccp_fill_aes_cmd(&cs[4].got, 0, 0, 1, 1, 0, 8, 1, 20, 64, 0, 0, 3, 6, 0, 0, 3, 2);
  for (Cipher &c : cs) {
    std::vector<ccp_desc> d(3);
    zor_ccp_fill_pt_cmd(&d[0], 0, 0, 1, 1, 0, 0, 16, 0, 3, 0, 1);
    d[1] = c.got;
    zor_ccp_fill_pt_cmd(&d[2], 1, 0, 0, 0, 0, 0, 16, 0, 1, 0, 3);
    km::ChainWant want;
    want.Request(0);
    want.Add(km::Passthru(km::kInit | km::kEom, 16, 0, 3, 0, 1));
    want.Add(c.want);
    want.Add(km::Passthru(km::kSoc, 16, 0, 1, 0, 3));
    EXPECT_EQ(Check(Of(d), kSym, want), 0) << c.name << " " << line_;
    // The same chain without the soc mark on its last descriptor.
    d[2].dw[0] &= ~1u;
    EXPECT_EQ(Check(Of(d), kSym, want), km::kChainMismatch) << c.name;
    EXPECT_NE(line_.find("request=0 position=2 word=0 field=soc"), std::string::npos) << line_;
  }
  // SM2: verify and signing with the engine's random k (the words the
  // descriptor table gives), and point multiplication.
  const km::ChainFamily sm2{"sm2", "input", "output"};
  ccp_desc v, s, p;
  ASSERT_EQ(zor_ccp_fill_sm2_cmd(&v, 0, 0, 0, 0, 2, 3), 0);
  ASSERT_EQ(zor_ccp_fill_sm2_cmd(&s, 0, 0, 1, 3, 2, 3), 0);
  ASSERT_EQ(zor_ccp_fill_sm2_cmd(&p, 1, 0, 0, 1, 2, 3), 0);
  km::ChainWant want;
  want.Request(0);
  want.Add(km::Sm2(0, 0, 0, 2, 3));
  want.Request(1);
  want.Add(km::Sm2(0, 1, 3, 2, 3));
  want.Request(2);
  want.Add(km::Sm2(km::kSoc, 0, 1, 2, 3));
  EXPECT_EQ(Check(Of({v, s, p}), sm2, want), 0) << line_;
  uint32_t packed[8];
  km::Pack(km::Sm2(0, 0, 0, 2, 3), packed);
  EXPECT_EQ(packed[0], 0x00800018u);
  km::Pack(km::Sm2(0, 1, 3, 2, 3), packed);
  EXPECT_EQ(packed[0], 0x00860038u);
  EXPECT_EQ(packed[1], 96u);
}

}  // namespace
