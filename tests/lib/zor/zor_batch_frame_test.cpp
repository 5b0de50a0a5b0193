// labels: sim
// The batch frame as the key generation and export families use it, in
// offset mode, legacy mode and a guest in legacy mode: argument checks
// before any memory, every DMA allocation failing in turn, a failed
// dispatch, map-table entries and the PSP debug lines. Oracles: the
// simulated firmware's traces, the heap's live-block count and allocation
// hook, and the log's console lines.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "psp/psp_heap.h"
#include "tests/lib/zor/zor_key_oracle.h"

namespace {

using namespace qlx::test::zor;

constexpr uint32_t kKek = 0x02000001;
const Bytes kKekKey = Unhex("00112233445566778899aabbccddeeff");

class ZorBatchFrame : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    ASSERT_EQ(zm_.Start(GetParam()), "");
    Seed(zm_, kKek, kKekKey);
    live_ = ZorMachine::Live();
  }
  void TearDown() override {
    psp_heap_fail_nth_alloc_for_test(0);
    EXPECT_EQ(ZorMachine::Live(), live_);
  }
  Mode mode() const { return GetParam(); }

  static zor_sym_keygen_req Sym(uint32_t flags, zor_key_cipher *blob) {
    zor_sym_keygen_req r{};
    r.status = -9;
    r.flags = flags;
    r.wrap_key = kKek;
    r.wrap_auth = OwnAuth();
    r.key = 0x82000000;
    r.key_auth = OwnAuth(2);
    r.padding = ZOR_PADDING_NONE;
    r.enc_key = blob;
    return r;
  }
  static zor_asym_keygen_req Asym(zor_key_cipher *priv, zor_ecc_pubkey *pub) {
    zor_asym_keygen_req r{};
    r.status = -9;
    r.wrap_key = kKek;
    r.alg = ZOR_ASYM_ALG_SM2;
    r.wrap_auth = OwnAuth();
    r.key_auth = OwnAuth(2);
    r.priv_key = priv;
    r.pub_key = pub;
    return r;
  }

  ZorMachine zm_;
  uint64_t live_ = 0;
};

// reqs NULL, num 0 and num 129 are refused with the frame's messages
// while the very next allocation is armed to fail (so none was tried);
// 128 requests go as one command.
TEST_P(ZorBatchFrame, ChecksComeBeforeAnyMemory) {
  std::vector<zor_sym_keygen_req> s(129, Sym(ZOR_KEYGEN_KEEP, nullptr));
  std::vector<zor_ecc_pubkey> pubs(129);
  std::vector<zor_ecc_pubkey_export_req> p(129);
  for (size_t i = 0; i < p.size(); ++i) p[i] = {-9, 0x0B000000, &pubs[i]};
  struct Case {
    const char *what;
    bool sym;
    bool null;
    uint32_t num;
    int rc;
    const char *msg;
  } cases[] = {
      {"sym NULL", true, true, 1, -2, "reqs is null pointer"},
      {"sym 0", true, false, 0, -13, "num is zero"},
      {"sym 129", true, false, 129, -6, "num: 129 is beyond MAX_BATCH_NUMS: 128"},
      {"pub NULL", false, true, 1, -2, "reqs is null pointer"},
      {"pub 0", false, false, 0, -13, "num is zero"},
      {"pub 129", false, false, 129, -6, "num: 129 is beyond MAX_BATCH_NUMS: 128"},
  };
  const size_t s0 = zm_.CountSub(0x1102), p0 = zm_.CountSub(0x1101);
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    psp_heap_fail_nth_alloc_for_test(1);
    const std::string err = StderrOf([&] {
      const int rc = k.sym ? zor_sym_keygen_sym_encrypt_batch(k.null ? nullptr : s.data(), k.num)
                           : zor_ecc_pubkey_export_batch(k.null ? nullptr : p.data(), k.num);
      EXPECT_EQ(rc, k.rc);
    });
    EXPECT_NE(err.find(k.msg), std::string::npos) << err;
  }
  // The import batch refuses a null array as its siblings do.
  psp_heap_fail_nth_alloc_for_test(1);
  const std::string err = StderrOf([] { EXPECT_EQ(zor_keyimport_decrypt_and_load_batch(nullptr, 1), -2); });
  EXPECT_NE(err.find("reqs is null pointer"), std::string::npos) << err;
  psp_heap_fail_nth_alloc_for_test(0);
  EXPECT_EQ(s[0].status, -9);
  EXPECT_EQ(p[0].status, -9);
  EXPECT_EQ(zm_.CountSub(0x1102), s0);
  EXPECT_EQ(zm_.CountSub(0x1101), p0);
  ASSERT_EQ(zor_sym_keygen_sym_encrypt_batch(s.data(), 128), 0);
  ASSERT_EQ(zor_ecc_pubkey_export_batch(p.data(), 128), 0);
  EXPECT_EQ(zm_.CountSub(0x1102), s0 + 1);
  EXPECT_EQ(zm_.CountSub(0x1101), p0 + 1);
  EXPECT_EQ(zm_.KmField(0x1102, "count"), 128);
  EXPECT_EQ(s[127].status, 0);
  EXPECT_EQ(s[127].key, 0x82000080u);
  EXPECT_EQ(p[127].status, 0);
  EXPECT_EQ(pubs[127].bits, 256u);
}

// Each allocation of a command failing in turn: -10 with its message,
// nothing sent and no block left. Offset mode takes one block for the
// whole command (the second allocation is never asked for); legacy mode a
// block per area, and a guest a map table too.
TEST_P(ZorBatchFrame, EveryAllocationFailingInTurn) {
  std::vector<const char *> asym = {"cmdbuf malloc failed"}, direct = {"cmdbuf malloc failed"};
  if (mode() != Mode::kOffset) asym.insert(asym.end(), {"x2p_re malloc failed", "privkey malloc failed", "pubkey malloc failed"});
  if (mode() == Mode::kGuest) {
    asym.push_back("map_tbls malloc failed");
    direct.push_back("map_tbls malloc failed");
  }
  zor_key_cipher priv{}, blob{};
  zor_ecc_pubkey pub{};
  for (bool is_asym : {true, false}) {
    const auto &msgs = is_asym ? asym : direct;
    const uint32_t sub = is_asym ? 0x1103 : 0x1102;
    for (size_t n = 1; n <= msgs.size() + 1; ++n) {
      SCOPED_TRACE(std::string(is_asym ? "asym " : "sym ") + std::to_string(n));
      const size_t before = zm_.CountSub(sub);
      zor_asym_keygen_req a = Asym(&priv, &pub);
      zor_sym_keygen_req s = Sym(0, &blob);
      psp_heap_fail_nth_alloc_for_test(static_cast<uint32_t>(n));
      int rc = 0;
      const std::string err = StderrOf([&] {
        rc = is_asym ? zor_asym_keygen_sym_encrypt_batch(&a, 1) : zor_sym_keygen_sym_encrypt_batch(&s, 1);
      });
      psp_heap_fail_nth_alloc_for_test(0);
      EXPECT_EQ(ZorMachine::Live(), live_);
      if (n <= msgs.size()) {
        EXPECT_EQ(rc, -10);
        EXPECT_NE(err.find(msgs[n - 1]), std::string::npos) << err;
        EXPECT_EQ(zm_.CountSub(sub), before);
      } else if (mode() != Mode::kGuest) {
        // Past the command's own blocks: it goes out whole.
        EXPECT_EQ(rc, 0) << err;
        EXPECT_EQ(zm_.CountSub(sub), before + 1);
      }
    }
  }
}

// A failed dispatch copies nothing into the direct form's records (every
// status 0, the blob and the cleared key word as they were); map entries
// are the command's location fields (guest only).
TEST_P(ZorBatchFrame, FailedDispatchAndMapEntries) {
  zor_key_cipher blob;
  memset(&blob, 0xEE, sizeof blob);
  const zor_key_cipher sent = blob;
  zor_sym_keygen_req s[2] = {Sym(0, &blob), Sym(0, &blob)};
  s[1].key = 0x82000042;
  zm_.Ctl("psp km status 0x1102 1 17");
  EXPECT_EQ(zor_sym_keygen_sym_encrypt_batch(s, 2), -17);
  EXPECT_EQ(s[0].status, 0);
  EXPECT_EQ(s[1].status, 0);
  EXPECT_EQ(s[1].key, 0x82000000u);
  EXPECT_EQ(memcmp(&blob, &sent, sizeof blob), 0);

  ASSERT_EQ(zor_sym_keygen_sym_encrypt_batch(s, 2), 0);
  EXPECT_EQ(zm_.LastLine(0x1102).find(mode() == Mode::kGuest ? "map=1 " : "map=0 ") != std::string::npos, true)
      << zm_.LastLine(0x1102);
  zor_key_cipher priv{};
  zor_ecc_pubkey pub{};
  zor_asym_keygen_req a = Asym(&priv, &pub);
  ASSERT_EQ(zor_asym_keygen_sym_encrypt_batch(&a, 1), 0);
  EXPECT_EQ(a.status, 0);
  EXPECT_NE(zm_.LastLine(0x1103).find(mode() == Mode::kGuest ? "map=3 " : "map=0 "), std::string::npos)
      << zm_.LastLine(0x1103);
  EXPECT_EQ(zm_.Ctl("psp km trace 1").find("locs=") != std::string::npos, true);
  EXPECT_NE(zm_.Ctl("psp km trace 1").find(mode() == Mode::kOffset ? "locs=offset" : "locs=phys"), std::string::npos);
}

// PSP_DEBUG=yes prints the head line, the location lines and the map table
// only in a guest in legacy mode.
TEST_P(ZorBatchFrame, DebugLinesOnlyInGuestLegacy) {
  setenv("PSP_DEBUG", "yes", 1);
  zor_key_cipher blob{}, priv{};
  zor_ecc_pubkey pub{};
  zor_sym_keygen_req s = Sym(0, &blob);
  zor_asym_keygen_req a = Asym(&priv, &pub);
  const std::string err = StderrOf([&] {
    EXPECT_EQ(zor_sym_keygen_sym_encrypt_batch(&s, 1), 0);
    EXPECT_EQ(zor_asym_keygen_sym_encrypt_batch(&a, 1), 0);
  });
  unsetenv("PSP_DEBUG");
  const bool guest = mode() == Mode::kGuest;
  for (const char *want : {"[zor_sym_keygen_sym_encrypt_batch]-> cmdresp: 0x", "\t&phy_addr      : 0x",
                           "[zor_asym_keygen_sym_encrypt_batch]-> cmdresp: 0x", "\t&req_location: 0x",
                           "\t&privkey_location: 0x", "\t&pubkey_location : 0x", "map_tbl_nums: 3",
                           "map_tbl_nums: 1"})
    EXPECT_EQ(err.find(want) != std::string::npos, guest) << want << "\n" << err;
}

INSTANTIATE_TEST_SUITE_P(Modes, ZorBatchFrame, ::testing::Values(Mode::kOffset, Mode::kLegacy, Mode::kGuest),
                         [](const auto &i) { return std::string(ModeName(i.param)); });

}  // namespace
