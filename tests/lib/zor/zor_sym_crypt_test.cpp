// labels: sim
// The one-shot symmetric batch (0x1110) in its three forms against the
// simulated firmware, in offset mode, legacy mode and a guest in legacy
// mode. Oracles: OpenSSL's SM4, AES and two-key Triple DES (data and
// chaining values), the firmware's trace (commands, form, chain length)
// and the heap's live-block count.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/lib/zor/zor_sym_oracle.h"

namespace {

using namespace qlx::test::zor;

constexpr uint32_t kSub = 0x1110;

class ZorSymCrypt : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    ASSERT_EQ(zm_.Start(GetParam(), 2231, 6), "");
    SeedSymKeys(zm_);
    live_ = ZorMachine::Live();
  }
  void TearDown() override { EXPECT_EQ(ZorMachine::Live(), live_); }
  long Chain() { return zm_.KmField(kSub, "chain"); }

  ZorMachine zm_;
  uint64_t live_ = 0;
};

// What one key type and id give in a form: delivered, a firmware status,
// or the call's refusal.
struct Outcome {
  int status = 0, call = 0;
};
Outcome Expect(uint32_t fw, uint8_t type, uint32_t mode) {
  const bool aes_id = (mode & 0x10000000) != 0;
  if (type == 0x82) return aes_id ? (fw <= 2230 ? Outcome{0, -48} : Outcome{14, 0}) : Outcome{};
  if (fw <= 2230 && mode == 0x401) return {0, -48};  // no IV, yet not ECB for the no-SM4 form
  if (type == 0x87) return {};
  return aes_id ? Outcome{} : Outcome{14, 0};
}

// The table: form x key type x the ten ids x PKCS#7 and none x direction.
// Each (build, type, padding) is one call of up to 20 requests; the data
// and the chaining values handed back equal OpenSSL's (CFB's after a
// partial block too), refused requests
// keep their output, length and IV; ids the form refuses end the call
// before anything is sent.
TEST_P(ZorSymCrypt, FormsModesAndPaddings) {
  struct Row {
    uint32_t fw;
    uint8_t type;
  } rows[] = {{2230, 0x82}, {2230, 0x84}, {2230, 0x86}, {2230, 0x87},
              {2231, 0x82}, {2231, 0x84}, {2231, 0x85}, {2231, 0x87}};
  const Bytes iv0 = Unhex("000102030405060708090a0b0c0d0e0f");
  for (const Row &row : rows) {
    zm_.SetFw(row.fw);
    const Form form = row.fw > 2230 ? Form::kGeneral : row.type == 0x82 ? Form::kSm4 : Form::kNoSm4;
    const Bytes key = SymKeyOf(row.type);
    const size_t ivl = BlockOf(row.type);
    for (uint32_t padding : {ZOR_PADDING_PKCS7, ZOR_PADDING_NONE}) {
      SCOPED_TRACE("fw " + std::to_string(row.fw) + " type " + std::to_string(row.type) + " padding " +
                   std::to_string(padding));
      const bool pkcs7 = padding == ZOR_PADDING_PKCS7;
      struct Item {
        uint32_t mode;
        bool dec;
        Bytes src, want, want_iv, iv, out;
        Outcome o;
      };
      std::vector<Item> items;
      const size_t before = zm_.CountSub(kSub);
      for (uint32_t mode : kSymModes) {
        const Outcome o = Expect(row.fw, row.type, mode);
        const Bytes plain = Bytes(BlockId(mode) && !pkcs7 ? 32 : 37, 0x5A);
        Bytes v(iv0.begin(), iv0.begin() + static_cast<long>(ivl));
        const Bytes cipher = o.status == 0 ? SymRun(row.type, key, mode, &v, plain, true, pkcs7 && BlockId(mode)) : Bytes(pkcs7 && BlockId(mode) ? 48 : plain.size(), 0x77);
        if (o.call != 0) {  // refused before anything is sent
          Bytes iv = iv0, out(64, 0xEE);
          zor_sym_crypt_req r = SymReq(SymKeyId(row.type), mode, padding, false, iv.data(), plain, &out);
          const std::string err = StderrOf([&] { EXPECT_EQ(zor_sym_crypt_batch(&r, 1), o.call) << mode; });
          EXPECT_NE(err.find("reqs[0].crypt_mode: " + std::to_string(mode) + " is invalid"), std::string::npos) << err;
          continue;
        }
        for (bool dec : {false, true}) {
          Item it{mode, dec, dec ? cipher : plain, dec ? plain : cipher, {}, iv0, Bytes(64, 0xEE), o};
          const Bytes ivx(iv0.begin(), iv0.begin() + static_cast<long>(ivl));
          // CFB: the chaining value of the caller's bytes, whatever fill was staged.
          const bool cfb = (mode & 0xFF) == 0x04;
          it.want_iv = EcbId(mode) ? ivx
                                   : NextIv(row.type, key, mode, ivx,
                                            cfb ? it.src : Staged(form, row.type, mode, pkcs7, it.src, !dec), !dec);
          items.push_back(it);
        }
      }
      std::vector<zor_sym_crypt_req> r;
      for (Item &it : items)
        r.push_back(SymReq(SymKeyId(row.type), it.mode, padding, it.dec, it.iv.data(), it.src, &it.out));
      ASSERT_EQ(zor_sym_crypt_batch(r.data(), static_cast<uint32_t>(r.size())), 0);
      EXPECT_EQ(zm_.CountSub(kSub), before + 1);
      const std::string line = zm_.Ctl("psp km trace 1");
      EXPECT_NE(line.find(form == Form::kGeneral ? "form=general" : form == Form::kSm4 ? "form=sm4" : "form=no-sm4"),
                std::string::npos)
          << line;
      for (size_t i = 0; i < items.size(); ++i) {
        const Item &it = items[i];
        SCOPED_TRACE("mode " + std::to_string(it.mode) + (it.dec ? " decrypt" : " encrypt"));
        ASSERT_EQ(r[i].status, it.o.status);
        if (it.o.status != 0) {
          EXPECT_EQ(it.out, Bytes(64, 0xEE));
          EXPECT_EQ(it.iv, iv0);
          EXPECT_EQ(r[i].dest_len, (pkcs7 && !it.dec && BlockId(it.mode)) ? 48u : it.src.size());
          continue;
        }
        ASSERT_EQ(r[i].dest_len, it.want.size());
        EXPECT_EQ(Bytes(it.out.begin(), it.out.begin() + static_cast<long>(it.want.size())), it.want);
        EXPECT_EQ(it.out[it.want.size()], 0xEE);
        EXPECT_EQ(Bytes(it.iv.begin(), it.iv.begin() + static_cast<long>(ivl)), it.want_iv);
        EXPECT_EQ(Bytes(it.iv.begin() + static_cast<long>(ivl), it.iv.end()),
                  Bytes(iv0.begin() + static_cast<long>(ivl), iv0.end()));
      }
    }
  }
}

// Chains: an AES request carries one on model 6 and none on model 5, AES
// CFB/OFB/CTR none on either; SM4 requests always; the SM4 form always
// (its entries); the no-SM4 form never.
TEST_P(ZorSymCrypt, ChainsByModelAndMode) {
  const Bytes iv0(16, 3), data(48, 0x11);
  struct Case {
    int model;
    uint32_t fw;
    uint8_t type;
    uint32_t mode;
    long chain;
  } cases[] = {
      {6, 2231, 0x84, 0x10000402, 3}, {5, 2231, 0x84, 0x10000402, 0}, {6, 2231, 0x85, 0x10000401, 1},
      {6, 2231, 0x84, 0x10000404, 0}, {6, 2231, 0x84, 0x10000408, 0}, {6, 2231, 0x84, 0x10000420, 0},
      {5, 2231, 0x82, 0x402, 3},      {5, 2231, 0x82, 0x420, 3},      {5, 2230, 0x82, 0x401, 1},
      {6, 2230, 0x82, 0x404, 3},      {6, 2230, 0x84, 0x10000402, 0},
  };
  int model = 6;
  for (const Case &c : cases) {
    SCOPED_TRACE("model " + std::to_string(c.model) + " mode " + std::to_string(c.mode));
    if (c.model != model) {
      zm_.Stop();
      ASSERT_EQ(zm_.Start(GetParam(), 2231, c.model), "");
      SeedSymKeys(zm_);
      model = c.model;
    }
    zm_.SetFw(c.fw);
    Bytes iv = iv0, out(64, 0xEE);
    zor_sym_crypt_req r = SymReq(SymKeyId(c.type), c.mode, ZOR_PADDING_NONE, false, iv.data(), data, &out);
    ASSERT_EQ(zor_sym_crypt_batch(&r, 1), 0);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(Chain(), c.chain);
    Bytes v(16, 3);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 48), SymRun(c.type, SymKeyOf(c.type), c.mode, &v, data, true, false));
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, ZorSymCrypt, ::testing::Values(Mode::kOffset, Mode::kLegacy, Mode::kGuest),
                         [](const auto &i) { return std::string(ModeName(i.param)); });

}  // namespace
