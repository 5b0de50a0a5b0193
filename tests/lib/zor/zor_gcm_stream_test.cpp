// labels: sim
// The streaming GCM batches (init 0x111B, update 0x111C, final 0x111D)
// against the simulated firmware in offset mode, legacy mode and a guest in
// legacy mode, on a processor whose engine takes GCM chains. Oracles:
// OpenSSL's AES-GCM, libgcrypt's SM4-GCM, the km trace, the heap's
// live-block count.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "psp/psp_heap.h"
#include "tests/lib/zor/zor_gcm_oracle.h"

namespace {

using namespace qlx::test::zor;

// Message: one streamed message: its record set, the pieces still to send
// and what came out.
struct Message {
  uint32_t key = kGcmSm4;
  bool enc = true;
  Bytes iv = Bytes(12, 9), aad, in;
  size_t first = 0, last = 0;  // bytes of init and of final
  std::vector<size_t> updates;
  Bytes out, tag = Bytes(16, 0xEE), room = Bytes(256, 0xEE);
  zor_gcm_ctx ctx{};
  size_t at = 0;  // input bytes sent

  zor_gcm_crypt_init_req Init() {
    zor_gcm_crypt_init_req r{};
    r.status = -9;
    r.flags = enc ? 0 : ZOR_GCM_DECRYPT;
    r.key = key;
    r.auth = OwnAuth();
    r.iv_len = 12;
    r.iv = iv.data();
    r.aad_len = static_cast<uint32_t>(aad.size());
    r.aad = aad.empty() ? nullptr : aad.data();
    r.src_len = static_cast<uint32_t>(first);
    r.src_data = first ? in.data() : nullptr;
    r.dest_len = static_cast<uint32_t>(room.size());
    r.dest_data = room.data();
    return r;
  }
  template <typename R>
  void Head(R &r) {
    r.ctx = ctx;
    r.status = -9;
    r.flags = enc ? 0 : ZOR_GCM_DECRYPT;
    r.key = key;
    r.auth = OwnAuth();
  }
  zor_gcm_crypt_update_req Update(size_t n) {
    zor_gcm_crypt_update_req r{};
    Head(r);
    r.src_len = static_cast<uint32_t>(n);
    r.src_data = in.data() + at;
    r.dest_len = static_cast<uint32_t>(room.size());
    r.dest_data = room.data();
    return r;
  }
  zor_gcm_crypt_final_req Final() {
    zor_gcm_crypt_final_req r{};
    Head(r);
    r.src_len = static_cast<uint32_t>(last);
    r.src_data = last ? in.data() + at : nullptr;
    r.dest_len = static_cast<uint32_t>(room.size());
    r.dest_data = room.data();
    r.tag = tag.data();
    r.tag_len = 16;
    return r;
  }
  // Took: a call's result for this message (status 0 expected).
  template <typename R>
  void Took(const R &r, size_t sent) {
    EXPECT_EQ(r.status, 0);
    ctx = r.ctx;
    out.insert(out.end(), room.begin(), room.begin() + r.dest_len);
    at += sent;
  }
};

class ZorGcmStream : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    ASSERT_EQ(zm_.Start(GetParam(), 2400, 6), "");
    SeedGcmKeys(zm_);
    live_ = ZorMachine::Live();
  }
  void TearDown() override { EXPECT_EQ(ZorMachine::Live(), live_); }

  // Run: init, the updates round by round, final, for all messages in
  // batches; every call 0 unless |final_rc| for the final one.
  void Run(std::vector<Message> &ms, int final_rc = 0) {
    std::vector<zor_gcm_crypt_init_req> ir;
    for (auto &m : ms) ir.push_back(m.Init());
    ASSERT_EQ(zor_gcm_crypt_init_batch(ir.data(), static_cast<uint32_t>(ir.size())), 0);
    for (size_t i = 0; i < ms.size(); ++i) ms[i].Took(ir[i], ms[i].first);
    for (size_t round = 0;; ++round) {
      std::vector<zor_gcm_crypt_update_req> ur;
      std::vector<size_t> who;
      for (size_t i = 0; i < ms.size(); ++i)
        if (round < ms[i].updates.size()) ur.push_back(ms[i].Update(ms[i].updates[round])), who.push_back(i);
      if (ur.empty()) break;
      ASSERT_EQ(zor_gcm_crypt_update_batch(ur.data(), static_cast<uint32_t>(ur.size())), 0);
      for (size_t j = 0; j < ur.size(); ++j) ms[who[j]].Took(ur[j], ms[who[j]].updates[round]);
    }
    std::vector<zor_gcm_crypt_final_req> fr;
    for (auto &m : ms) fr.push_back(m.Final());
    ASSERT_EQ(zor_gcm_crypt_final_batch(fr.data(), static_cast<uint32_t>(fr.size())), final_rc);
    for (size_t i = 0; i < ms.size(); ++i) {
      if (fr[i].status != 0) continue;
      ms[i].Took(fr[i], ms[i].last);
    }
    finals_ = fr;
  }

  ZorMachine zm_;
  uint64_t live_ = 0;
  std::vector<zor_gcm_crypt_final_req> finals_;
};

// Streaming equals one-shot: random messages under every key type split at
// random (init with and without data, updates of 1 to 100 bytes, final with
// and without data), encrypted, then their ciphertexts decrypted the same
// way with the expected tags.
TEST_P(ZorGcmStream, EqualsOneShot) {
  std::mt19937 rng(1062);
  const uint32_t keys[] = {kGcmSm4, kGcmKek, kGcmAes128, kGcmAes192, kGcmAes256};
  std::vector<Message> ms(10);
  std::vector<Bytes> ct(ms.size());
  std::vector<Bytes> tags(ms.size(), Bytes(16));
  for (size_t i = 0; i < ms.size(); ++i) {
    Message &m = ms[i];
    m.key = keys[i % 5];
    for (auto &b : m.iv) b = static_cast<uint8_t>(rng());
    m.aad.resize(i == 3 ? 0 : rng() % 140);
    for (auto &b : m.aad) b = static_cast<uint8_t>(rng());
    m.first = i % 2 ? 0 : rng() % 70;
    const size_t n = rng() % 6;
    size_t total = m.first;
    for (size_t u = 0; u < n; ++u) m.updates.push_back(1 + rng() % 100), total += m.updates.back();
    m.last = i % 3 == 0 ? 0 : rng() % 40;
    total += m.last;
    m.in.resize(total);
    for (auto &b : m.in) b = static_cast<uint8_t>(rng());
    ASSERT_TRUE(RefGcm(m.key, m.iv, m.aad, true, m.in, &ct[i], tags[i].data()));
  }
  std::vector<Message> back = ms;
  Run(ms);
  for (size_t i = 0; i < ms.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ms[i].out, ct[i]);
    EXPECT_EQ(ms[i].tag, tags[i]);
    back[i].enc = false;
    back[i].in = ct[i];
    back[i].tag = tags[i];
  }
  Run(back);
  for (size_t i = 0; i < back.size(); ++i) EXPECT_EQ(back[i].out, ms[i].in) << i;
}

// The held-back bytes: init with 20 bytes gives 16 out and 4 held; an
// update of 5 on 6 held gives nothing and 11 held (the command still goes,
// unchained); 30 on 6 gives 32 out and 4 held.
TEST_P(ZorGcmStream, PendingBytes) {
  Message m;
  m.in.resize(20);
  for (size_t i = 0; i < m.in.size(); ++i) m.in[i] = static_cast<uint8_t>(i);
  m.first = 20;
  zor_gcm_crypt_init_req ir = m.Init();
  ASSERT_EQ(zor_gcm_crypt_init_batch(&ir, 1), 0);
  EXPECT_EQ(ir.status, 0);
  EXPECT_EQ(ir.dest_len, 16u);
  EXPECT_EQ(ir.ctx.pending_len, 4u);
  EXPECT_EQ(Bytes(ir.ctx.pending, ir.ctx.pending + 4), Bytes(m.in.begin() + 16, m.in.end()));
  EXPECT_EQ(Chained(zm_, 0x111B), 4);

  // A context holding 6 bytes (from an init of 6).
  Message h;
  h.in.resize(41);
  for (size_t i = 0; i < h.in.size(); ++i) h.in[i] = static_cast<uint8_t>(0x80 + i);
  h.first = 6;
  ir = h.Init();
  ASSERT_EQ(zor_gcm_crypt_init_batch(&ir, 1), 0);
  EXPECT_EQ(Chained(zm_, 0x111B), 0);
  h.Took(ir, 6);
  ASSERT_EQ(h.ctx.pending_len, 6u);
  const size_t before = zm_.CountSub(0x111C);
  zor_gcm_crypt_update_req ur = h.Update(5);
  ASSERT_EQ(zor_gcm_crypt_update_batch(&ur, 1), 0);
  EXPECT_EQ(zm_.CountSub(0x111C), before + 1);
  EXPECT_EQ(Chained(zm_, 0x111C), 0);
  EXPECT_EQ(ur.dest_len, 0u);
  EXPECT_EQ(ur.ctx.pending_len, 11u);
  EXPECT_EQ(Bytes(ur.ctx.pending, ur.ctx.pending + 11), Bytes(h.in.begin(), h.in.begin() + 11));
  h.Took(ur, 5);
  ur = h.Update(30);
  ASSERT_EQ(zor_gcm_crypt_update_batch(&ur, 1), 0);
  EXPECT_EQ(Chained(zm_, 0x111C), 5);
  EXPECT_EQ(ur.dest_len, 32u);
  EXPECT_EQ(ur.ctx.pending_len, 9u);
  h.Took(ur, 30);

  // 30 new bytes on 6 held: 32 out, 4 held.
  Message g;
  g.in.resize(36);
  for (size_t i = 0; i < g.in.size(); ++i) g.in[i] = static_cast<uint8_t>(0x20 + i);
  g.first = 6;
  ir = g.Init();
  ASSERT_EQ(zor_gcm_crypt_init_batch(&ir, 1), 0);
  g.Took(ir, 6);
  ur = g.Update(30);
  ASSERT_EQ(zor_gcm_crypt_update_batch(&ur, 1), 0);
  EXPECT_EQ(ur.dest_len, 32u);
  EXPECT_EQ(ur.ctx.pending_len, 4u);
  EXPECT_EQ(Bytes(ur.ctx.pending, ur.ctx.pending + 4), Bytes(g.in.end() - 4, g.in.end()));
  g.Took(ur, 30);
  zor_gcm_crypt_final_req fr = g.Final();
  ASSERT_EQ(zor_gcm_crypt_final_batch(&fr, 1), 0);
  EXPECT_EQ(fr.dest_len, 4u);
  EXPECT_EQ(Chained(zm_, 0x111D), 3);
  g.Took(fr, 0);
  Bytes want;
  uint8_t t[16];
  ASSERT_TRUE(RefGcm(g.key, g.iv, g.aad, true, g.in, &want, t));
  EXPECT_EQ(g.out, want);
  EXPECT_EQ(g.tag, Bytes(t, t + 16));
}

// Refusals before anything is sent: an update of 0 bytes, a context
// holding 16 bytes (update and final), a bad final tag length.
TEST_P(ZorGcmStream, RequestChecks) {
  Message m;
  m.in.assign(64, 1);
  const size_t u = zm_.CountSub(0x111C), f = zm_.CountSub(0x111D);
  zor_gcm_crypt_update_req ur[2] = {m.Update(10), m.Update(0)};
  std::string err = StderrOf([&] { EXPECT_EQ(zor_gcm_crypt_update_batch(ur, 2), -13); });
  EXPECT_NE(err.find("reqs[1] src data len is zero"), std::string::npos) << err;
  m.ctx.pending_len = 16;
  ur[1] = m.Update(10);
  err = StderrOf([&] { EXPECT_EQ(zor_gcm_crypt_update_batch(ur, 2), -13); });
  EXPECT_NE(err.find("reqs[1] pending len is invalid"), std::string::npos) << err;
  zor_gcm_crypt_final_req fr = m.Final();
  EXPECT_EQ(zor_gcm_crypt_final_batch(&fr, 1), -13);
  m.ctx.pending_len = 0;
  fr = m.Final();
  fr.tag_len = 11;
  EXPECT_EQ(zor_gcm_crypt_final_batch(&fr, 1), -13);
  fr = m.Final();
  fr.key = 0x89000001;
  err = StderrOf([&] { EXPECT_EQ(zor_gcm_crypt_final_batch(&fr, 1), -10); });
  EXPECT_NE(err.find("gcm algorithm is unsupported"), std::string::npos) << err;
  EXPECT_EQ(err.find("reqs[0] gcm algorithm"), std::string::npos) << err;  // the final's message has no index
  EXPECT_EQ(zm_.CountSub(0x111C), u);
  EXPECT_EQ(zm_.CountSub(0x111D), f);
  EXPECT_EQ(ur[0].status, -9);
  EXPECT_EQ(m.room, Bytes(256, 0xEE));
}

// A wrong tag at final: -63 for that message (its last piece not delivered,
// its earlier pieces already were); the other message of the batch ends.
TEST_P(ZorGcmStream, WrongTagAtFinal) {
  std::vector<Message> ms(2);
  std::vector<Bytes> ct(2);
  uint8_t t[2][16];
  for (size_t i = 0; i < 2; ++i) {
    ms[i].key = i ? kGcmAes256 : kGcmSm4;
    ms[i].in.assign(70, static_cast<uint8_t>(0x30 + i));
    ms[i].first = 16;
    ms[i].updates = {33};
    ms[i].last = 21;
    ASSERT_TRUE(RefGcm(ms[i].key, ms[i].iv, ms[i].aad, true, ms[i].in, &ct[i], t[i]));
    ms[i].enc = false;
    ms[i].in = ct[i];
    ms[i].tag.assign(t[i], t[i] + 16);
  }
  ms[0].tag[15] ^= 0x80;
  std::string err = StderrOf([&] { Run(ms, -63); });
  EXPECT_NE(err.find("reqs[0] tag check failed"), std::string::npos) << err;
  EXPECT_EQ(finals_[0].status, -63);
  EXPECT_EQ(finals_[1].status, 0);
  Bytes plain0, plain1;
  uint8_t x[16];
  ASSERT_TRUE(RefGcm(ms[0].key, ms[0].iv, ms[0].aad, false, ct[0], &plain0, x));
  ASSERT_TRUE(RefGcm(ms[1].key, ms[1].iv, ms[1].aad, false, ct[1], &plain1, x));
  EXPECT_EQ(ms[0].out, Bytes(plain0.begin(), plain0.begin() + 48));  // init and update pieces
  EXPECT_EQ(ms[1].out, plain1);
}

// The state is the firmware's, sealed: a tampered context, or one for
// another key or the other direction, answers 59 with nothing written; a
// state word other than 0 takes the command off the chain.
TEST_P(ZorGcmStream, SealedContext) {
  Message m;
  m.in.assign(64, 0x11);
  m.first = 32;
  zor_gcm_crypt_init_req ir = m.Init();
  ASSERT_EQ(zor_gcm_crypt_init_batch(&ir, 1), 0);
  m.Took(ir, 32);
  m.room.assign(256, 0xEE);
  struct Case {
    const char *what;
    void (*bend)(zor_gcm_crypt_update_req &);
  } cases[] = {
      {"state byte", [](zor_gcm_crypt_update_req &q) { q.ctx.state_hi[20] ^= 1; }},
      {"seal byte", [](zor_gcm_crypt_update_req &q) { q.ctx.state_lo[0] ^= 1; }},
      {"other key", [](zor_gcm_crypt_update_req &q) { q.key = kGcmKek; }},
      {"other direction", [](zor_gcm_crypt_update_req &q) { q.flags = ZOR_GCM_DECRYPT; }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    zor_gcm_crypt_update_req ur = m.Update(16);
    c.bend(ur);
    ASSERT_EQ(zor_gcm_crypt_update_batch(&ur, 1), 0);
    EXPECT_EQ(ur.status, 59);
    EXPECT_EQ(m.room, Bytes(256, 0xEE));
  }
  zor_gcm_crypt_update_req ur = m.Update(16);
  ur.ctx.state_word = 7;
  ASSERT_EQ(zor_gcm_crypt_update_batch(&ur, 1), 0);
  EXPECT_EQ(Chained(zm_, 0x111C), 0);
  EXPECT_EQ(ur.status, 0);
  EXPECT_EQ(ur.ctx.state_word, 0u);
  m.Took(ur, 16);
  m.last = 16;
  zor_gcm_crypt_final_req fr = m.Final();
  ASSERT_EQ(zor_gcm_crypt_final_batch(&fr, 1), 0);
  m.Took(fr, 16);
  Bytes want;
  uint8_t t[16];
  ASSERT_TRUE(RefGcm(m.key, m.iv, m.aad, true, m.in, &want, t));
  EXPECT_EQ(m.out, want);
  EXPECT_EQ(m.tag, Bytes(t, t + 16));
}

// Chains of init: an AAD of 127 bytes with 16 bytes of input keeps it (four
// descriptors), 128 drops it; a final of no bytes goes without one.
TEST_P(ZorGcmStream, Chains) {
  for (size_t aad : {127u, 128u}) {
    Message m;
    m.aad.assign(aad, 3);
    m.in.assign(16, 4);
    m.first = 16;
    zor_gcm_crypt_init_req ir = m.Init();
    ASSERT_EQ(zor_gcm_crypt_init_batch(&ir, 1), 0);
    EXPECT_EQ(Chained(zm_, 0x111B), aad == 127 ? 4 : 0) << aad;
    m.Took(ir, 16);
    zor_gcm_crypt_final_req fr = m.Final();
    ASSERT_EQ(zor_gcm_crypt_final_batch(&fr, 1), 0);
    EXPECT_EQ(fr.dest_len, 0u);
    EXPECT_EQ(Chained(zm_, 0x111D), 0);
    m.Took(fr, 0);
    Bytes want;
    uint8_t t[16];
    ASSERT_TRUE(RefGcm(m.key, m.iv, m.aad, true, m.in, &want, t));
    EXPECT_EQ(m.out, want);
    EXPECT_EQ(m.tag, Bytes(t, t + 16));
  }
}

// Legacy mode sends 128 updates in one command, offset mode as many as fit
// (every command with its map table in a guest); the N-th DMA allocation
// failing ends the call with -10 and leaves no block behind.
TEST_P(ZorGcmStream, BatchesAndAllocationFailures) {
  std::vector<Message> ms(128);
  std::vector<zor_gcm_crypt_init_req> ir;
  for (auto &m : ms) {
    m.in.assign(40, 6);
    m.first = 8;
    ir.push_back(m.Init());
  }
  ASSERT_EQ(zor_gcm_crypt_init_batch(ir.data(), 128), 0);
  std::vector<zor_gcm_crypt_update_req> ur;
  for (size_t i = 0; i < ms.size(); ++i) {
    ms[i].Took(ir[i], 8);
    ur.push_back(ms[i].Update(32));
  }
  const size_t before = zm_.CountSub(0x111C);
  ASSERT_EQ(zor_gcm_crypt_update_batch(ur.data(), 128), 0);
  EXPECT_EQ(zm_.CountSub(0x111C), before + 1);
  EXPECT_EQ(Field(zm_.LastLine(0x111C), "map"), GetParam() == Mode::kGuest ? 3 + 128 : 0);
  EXPECT_EQ(ur[127].status, 0);
  EXPECT_EQ(ur[127].dest_len, 32u);

  int failures = 0;
  for (uint32_t n = 1; n < 20; ++n) {
    zor_gcm_crypt_update_req two[2] = {ms[0].Update(20), ms[1].Update(20)};
    psp_heap_fail_nth_alloc_for_test(n);
    const int rc = zor_gcm_crypt_update_batch(two, 2);
    psp_heap_fail_nth_alloc_for_test(0);
    EXPECT_EQ(ZorMachine::Live(), live_) << n;
    if (rc == 0) break;
    EXPECT_EQ(rc, -10) << n;
    // Untouched before the dispatch; a dispatch that failed (a guest's own
    // block) hands back the entries as staged (-1: not reached).
    EXPECT_TRUE(two[0].status == -9 || two[0].status == -1) << n;
    ++failures;
  }
  EXPECT_GE(failures, GetParam() == Mode::kOffset ? 1 : 6);
}

INSTANTIATE_TEST_SUITE_P(Modes, ZorGcmStream, ::testing::Values(Mode::kOffset, Mode::kLegacy, Mode::kGuest),
                         [](const auto &i) { return std::string(ModeName(i.param)); });

}  // namespace
