// The three-step SM3 helpers on caller-held states and the complete-digest
// batch: GM/T 0004's example messages and random splits against OpenSSL's
// SM3, the state after an update, the refusals (count, NULL state, a
// pending count beyond a block, an empty update) and what each leaves.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "qlx_zor_helpers.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Independent oracle: OpenSSL's one-shot SM3 of the whole message, so a fault in how the batch
// code splits its input cannot show up in both results.
Bytes OsslSm3(const Bytes &m) {
  Bytes md(32);
  unsigned int n = 0;
  EXPECT_EQ(EVP_Digest(m.data(), m.size(), md.data(), &n, EVP_sm3(), nullptr), 1);
  return md;
}

// Takes two digits per byte, "66c7" giving 0x66 and 0xC7; an odd last digit is dropped by the loop
// bound.
Bytes Hex(const std::string &h) {
  Bytes b;
  for (size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(static_cast<uint8_t>(std::stoul(h.substr(i, 2), nullptr, 16)));
  return b;
}

Bytes Text(const std::string &s) { return Bytes(s.begin(), s.end()); }

// Folds both error channels into one value, because a NULL state leaves the batch returning 0 and
// shows only in the record's status.
int Init(ccp_sm3_state *st) {
  ccp_sm3_init_req r{};
  r.state = st;
  const int rc = ccp_sm3_init_batch(&r, 1);
  return rc != 0 ? rc : r.status;
}

// An update refusal arrives as the batch's return code, so there is no status to fold in here.
int Update(ccp_sm3_state *st, const uint8_t *p, uint32_t n) {
  ccp_sm3_update_req r{};
  r.state = st;
  r.data = p;
  r.len = n;
  return ccp_sm3_update_batch(&r, 1);
}

int Final(ccp_sm3_state *st, const uint8_t *p, uint32_t n, Bytes *md) {
  ccp_sm3_final_req r{};
  // A nonzero value is planted so that the check for 0 below proves the batch wrote the status.
  r.status = 77;
  r.state = st;
  r.data = p;
  r.len = n;
  const int rc = ccp_sm3_final_batch(&r, 1);
  EXPECT_EQ(r.status, 0);
  md->assign(r.md, r.md + 32);
  return rc;
}

// Three steps over |m| cut at |cuts| (the last piece goes to final).
Bytes Steps(const Bytes &m, const std::vector<size_t> &cuts) {
  ccp_sm3_state st;
  EXPECT_EQ(Init(&st), 0);
  size_t at = 0;
  // Cuts are ascending offsets from the start, not piece lengths: {3, 50} over 64 bytes gives
  // updates of 3 and 47 bytes and leaves 14 for final. Two equal cuts would make an empty update,
  // which is refused with -22.
  for (size_t c : cuts) {
    EXPECT_EQ(Update(&st, m.data() + at, static_cast<uint32_t>(c - at)), 0);
    at = c;
  }
  Bytes md;
  // When the last cut is the message's end, as with {64} over 64 bytes, final gets a null pointer
  // with length 0.
  EXPECT_EQ(Final(&st, at < m.size() ? m.data() + at : nullptr, static_cast<uint32_t>(m.size() - at), &md), 0);
  return md;
}

const Bytes kAbc = Text("abc");
// Sixteen times four bytes fill exactly one 64-byte block, so the padding needs a block of its
// own.
const Bytes kAbcd16 = [] {
  std::string s;
  for (int i = 0; i < 16; ++i) s += "abcd";
  return Text(s);
}();

TEST(CcpSm3Batch, StandardMessages) {
  const Bytes want1 = Hex("66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0");
  const Bytes want2 = Hex("debe9ff92275b8a138604889c18e5a4d6fdb70e5387e5765293dcba39c0c5732");
  EXPECT_EQ(Steps(kAbc, {}), want1);
  EXPECT_EQ(Steps(kAbc, {1}), want1);
  EXPECT_EQ(Steps(kAbcd16, {64}), want2);
  EXPECT_EQ(Steps(kAbcd16, {3, 50}), want2);
  ccp_sm3_req r[2] = {};
  r[0].data = kAbc.data();
  r[0].len = 3;
  r[1].data = kAbcd16.data();
  r[1].len = 64;
  r[1].status = 5;
  ASSERT_EQ(ccp_sm3_batch(r, 2), 0);
  EXPECT_EQ(Bytes(r[0].md, r[0].md + 32), want1);
  EXPECT_EQ(Bytes(r[1].md, r[1].md + 32), want2);
  EXPECT_EQ(r[1].status, 0);
}

TEST(CcpSm3Batch, RandomSplitsEqualOpenssl) {
  // The fixed seed gives the same messages and cuts on every run.
  std::mt19937 g(59);
  for (int round = 0; round < 40; ++round) {
    Bytes m(g() % 700);
    for (auto &b : m) b = static_cast<uint8_t>(g());
    std::vector<size_t> cuts;
    // Each step is 1 to 130 bytes, so no update is empty and a piece can span more than two
    // blocks. Leaving before a cut at or past the end keeps at least one byte for final whenever
    // the message is not empty.
    for (size_t at = 0; m.size() > 0;) {
      at += 1 + g() % 130;
      if (at >= m.size()) break;
      cuts.push_back(at);
    }
    EXPECT_EQ(Steps(m, cuts), OsslSm3(m)) << m.size();
  }
  // Pieces of 1, 63 and 64 bytes equal one update of 128.
  Bytes m(128 + 5);
  for (auto &b : m) b = static_cast<uint8_t>(g());
  // Both sides leave the last 5 bytes to final; on the left the 63-byte piece exactly completes
  // the block begun by the single byte.
  EXPECT_EQ(Steps(m, {1, 64, 128}), Steps(m, {128}));
}

TEST(CcpSm3Batch, StateAfterAnUpdate) {
  Bytes m(35, 0x5A);
  ccp_sm3_state st;
  ASSERT_EQ(Init(&st), 0);
  // The first word of SM3's standard initial value, held as a native integer.
  EXPECT_EQ(st.digest[0], 0x7380166Fu);
  ASSERT_EQ(Update(&st, m.data(), 32), 0);
  EXPECT_EQ(st.total, 32u);
  // 32 bytes do not fill a block, so they stay pending in the block buffer and are counted in both
  // num and total.
  EXPECT_EQ(st.num, 32u);
  EXPECT_EQ(0, std::memcmp(st.block, m.data(), 32));
  Bytes md;
  ASSERT_EQ(Final(&st, m.data() + 32, 3, &md), 0);
  EXPECT_EQ(md, OsslSm3(m));
}

TEST(CcpSm3Batch, InitMarksNullStates) {
  ccp_sm3_state st;
  // The filler makes the zeros checked below, up to the reserved bytes, the work of init rather
  // than of fresh memory.
  std::memset(&st, 0xCC, sizeof st);
  ccp_sm3_init_req r[2] = {};
  r[0].state = &st;
  r[0].status = 9;
  r[1].status = 9;
  ASSERT_EQ(ccp_sm3_init_batch(r, 2), 0);
  EXPECT_EQ(r[0].status, 0);
  // Init marks the bad record and still returns 0, unlike update and final, whose return code
  // carries the refusal.
  EXPECT_EQ(r[1].status, -22);
  EXPECT_EQ(st.total, 0u);
  EXPECT_EQ(st.reserved[67], 0);
}

TEST(CcpSm3Batch, CountsOutOfRange) {
  // The arrays really hold 129 records, so the refusal is of the count and not a matter of short
  // memory.
  std::vector<ccp_sm3_init_req> i(129);
  std::vector<ccp_sm3_update_req> u(129);
  std::vector<ccp_sm3_final_req> f(129);
  std::vector<ccp_sm3_req> d(129);
  for (auto &r : f) r.status = 3;
  for (auto &r : d) r.status = 3;
  for (uint32_t n : {0u, 129u}) {
    EXPECT_EQ(ccp_sm3_init_batch(i.data(), n), -22);
    EXPECT_EQ(ccp_sm3_update_batch(u.data(), n), -22);
    EXPECT_EQ(ccp_sm3_final_batch(f.data(), n), -22);
    EXPECT_EQ(ccp_sm3_batch(d.data(), n), -22);
  }
  EXPECT_EQ(ccp_sm3_init_batch(nullptr, 1), -22);
  EXPECT_EQ(ccp_sm3_update_batch(nullptr, 1), -22);
  EXPECT_EQ(ccp_sm3_final_batch(nullptr, 1), -22);
  EXPECT_EQ(ccp_sm3_batch(nullptr, 1), -22);
  // The planted 3 survives: a refused count returns before any status is written.
  EXPECT_EQ(f[0].status, 3);
  EXPECT_EQ(d[0].status, 3);
}

// A refused update stops the batch: earlier records advanced, the failing
// one's state as it was, later ones untouched.
TEST(CcpSm3Batch, UpdateRefusalsStopTheBatch) {
  const Bytes m(10, 1);
  struct Case {
    const char *what;
    bool null_state;
    uint32_t num;  // pending count planted in the failing state
    uint32_t len;
  };
  const Case cases[] = {{"NULL state", true, 0, 10}, {"pending count 64", false, 64, 10},
                        {"pending count huge", false, 0xFFFFFFF0u, 10}, {"length 0", false, 0, 0}};
  for (const Case &c : cases) {
    ccp_sm3_state s[3];
    for (auto &x : s) ASSERT_EQ(Init(&x), 0);
    // Planted after init and before the copy is taken, so the comparison below covers the bad
    // count too.
    s[1].num = c.num;
    const ccp_sm3_state before = s[1];
    ccp_sm3_update_req r[3] = {};
    for (int k = 0; k < 3; ++k) {
      r[k].state = &s[k];
      r[k].data = m.data();
      r[k].len = 10;
    }
    r[1].len = c.len;
    if (c.null_state) r[1].state = nullptr;
    EXPECT_EQ(ccp_sm3_update_batch(r, 3), -22) << c.what;
    EXPECT_EQ(s[0].total, 10u) << c.what;
    EXPECT_EQ(0, std::memcmp(&s[1], &before, sizeof before)) << c.what;
    EXPECT_EQ(s[2].total, 0u) << c.what;
  }
}

TEST(CcpSm3Batch, FinalRefusals) {
  ccp_sm3_state st;
  ASSERT_EQ(Init(&st), 0);
  ccp_sm3_final_req r[2] = {};
  r[0].state = nullptr;
  r[1].state = &st;
  r[1].status = 4;
  EXPECT_EQ(ccp_sm3_final_batch(r, 2), -22);
  EXPECT_EQ(r[0].status, 0);
  // The planted 4 shows that the batch stopped at the first record and never reached this one.
  EXPECT_EQ(r[1].status, 4);
  r[0].state = &st;
  r[0].len = 5;  // a last piece announced, none given
  EXPECT_EQ(ccp_sm3_final_batch(r, 1), -22);
  Bytes md;
  // Neither refused call changed the state, so it is still as init left it and gives the digest of
  // no bytes.
  EXPECT_EQ(Final(&st, nullptr, 0, &md), 0);  // empty message
  EXPECT_EQ(md, OsslSm3({}));
}

}  // namespace
