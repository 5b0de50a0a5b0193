// The simulated firmware's one-shot GCM command (0x111A) and its
// descriptor-chain check, with commands built by hand in offset, legacy
// and guest-legacy mode. Oracles: libgcrypt's SM4-GCM, OpenSSL's AES-GCM.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "support/sim_machine.h"
#include "support/sm4gcm_ref.h"
#include "tests/sim/psp_support/km_client.h"

namespace {

using qlx::test::SimMachine;
using namespace qlx::test::psp;

using Bytes = std::vector<uint8_t>;

const Bytes kSm4Key = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
const Bytes kAesKey(32, 0x5A);

struct Req {
  uint32_t key_id, code;
  Bytes iv, aad, data;
};

Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + 7 * i);
  return b;
}

// AesGcm: OpenSSL's AES-256-GCM encryption; output then the 16-byte tag.
Bytes AesGcm(const Req &r) {
  EVP_CIPHER_CTX *x = EVP_CIPHER_CTX_new();
  Bytes out(r.data.size() + 16);
  int n = 0;
  EVP_EncryptInit_ex(x, EVP_aes_256_gcm(), nullptr, kAesKey.data(), r.iv.data());
  EVP_EncryptUpdate(x, nullptr, &n, r.aad.data(), static_cast<int>(r.aad.size()));
  EVP_EncryptUpdate(x, out.data(), &n, r.data.data(), static_cast<int>(r.data.size()));
  EVP_EncryptFinal_ex(x, out.data(), &n);
  EVP_CIPHER_CTX_ctrl(x, EVP_CTRL_GCM_GET_TAG, 16, out.data() + r.data.size());
  EVP_CIPHER_CTX_free(x);
  return out;
}

// The chain words of one encryption request, by hand from the version-5
// layout: IV in (pass-through, type 3 to LSB slot 0), then SM4-GCM (engine
// 0xC) or AES mode 8 with key-size code 2 (engine 0): the AAD length in
// the size field, LSB context 6, data type 3, key type 2; no soc.
std::vector<uint32_t> ChainOf(const Req &r) {
  const bool aes = (r.key_id >> 24) == 0x86;
  const uint32_t size = static_cast<uint32_t>(r.aad.size()) & 0x7F;
  const uint32_t fn = aes ? (size | 1u << 7 | 8u << 8 | 2u << 13) : (size | 1u << 7);
  const uint32_t len = static_cast<uint32_t>(r.aad.size() + r.data.size());
  return {0x00500018, 12, 0, 0x00030000, 0, 0x00010000, 0, 0,
          (aes ? 0u : 0x00C00000u) | fn << 5 | 0x18, len, 0, 0x001B0000, 0, 0x00030000, 0, 0x00020000};
}

class KmGcmSim : public ::testing::TestWithParam<KmMode> {
 protected:
  KmGcmSim() : m_(KmMachine(GetParam())), k_(GetParam()) {
    Ctl(m_, "psp km seed 0 0x82000001 000102030405060708090a0b0c0d0e0f 01000000");
    std::string aes;
    for (size_t i = 0; i < kAesKey.size(); ++i) aes += "5a";
    Ctl(m_, "psp km seed 0 0x86000002 " + aes + " 02000000");
  }
  // Send: encryptions of |reqs| with the chain |chain| (none when empty);
  // the firmware status.
  int Send(const std::vector<Req> &reqs, const std::vector<uint32_t> &chain) {
    const uint32_t n = static_cast<uint32_t>(reqs.size());
    k_.Start(0x111A, 40, 16384);
    k_.Put32(12, n);
    k_.Put32(24, 84 * n);
    Bytes ents(84 * n, 0);
    for (uint32_t i = 0; i < n; ++i) {
      uint8_t *e = ents.data() + 84 * i;
      const uint32_t ivl = static_cast<uint32_t>(reqs[i].iv.size()), aad = static_cast<uint32_t>(reqs[i].aad.size()),
                     len = static_cast<uint32_t>(reqs[i].data.size());
      std::memcpy(e + 8, &reqs[i].key_id, 4);
      std::memcpy(e + 12, Auth(1, reqs[i].code).data(), 36);
      std::memcpy(e + 56, &ivl, 4);
      std::memcpy(e + 68, &aad, 4);
      std::memcpy(e + 80, &len, 4);
    }
    req_ = k_.Sub(16, ents);
    data_.clear();
    for (uint32_t i = 0; i < n; ++i) {
      k_.Sub(84 * i + 48, reqs[i].iv, req_);
      Bytes d = reqs[i].aad;
      d.insert(d.end(), reqs[i].data.begin(), reqs[i].data.end());
      d.resize(d.size() + 16, 0);
      data_.push_back(k_.Sub(84 * i + 60, d, req_));
    }
    if (!chain.empty()) {
      Bytes d(4 * chain.size());
      std::memcpy(d.data(), chain.data(), d.size());
      k_.Sub(28, d);
      k_.Put32(36, static_cast<uint32_t>(d.size()));
    }
    return k_.Send();
  }
  int32_t Status(uint32_t i) { return static_cast<int32_t>(U32(k_.SubData(req_).data() + 84 * i)); }
  // Out: request |i|'s output and tag as the firmware left them.
  Bytes Out(uint32_t i, const Req &r) {
    const Bytes &d = k_.SubData(data_[i]);
    return Bytes(d.begin() + static_cast<long>(r.aad.size()), d.end());
  }

  SimMachine m_;
  KmClient k_;
  int req_ = 0;
  std::vector<int> data_;
};

TEST_P(KmGcmSim, EncryptsWithAndWithoutTheChain) {
  const std::vector<Req> reqs = {{0x82000001, 1, Pattern(12, 1), Pattern(20, 2), Pattern(37, 3)},
                                 {0x86000002, 2, Pattern(12, 4), {}, Pattern(64, 5)}};
  Bytes sm4;
  uint8_t tag[16];
  ASSERT_TRUE(qlx::test::RefSm4Gcm(kSm4Key, reqs[0].iv, reqs[0].aad, true, reqs[0].data, &sm4, tag));
  sm4.insert(sm4.end(), tag, tag + 16);
  std::vector<uint32_t> chain = ChainOf(reqs[0]), second = ChainOf(reqs[1]);
  chain.insert(chain.end(), second.begin(), second.end());
  for (bool with_chain : {true, false}) {
    SCOPED_TRACE(with_chain);
    ASSERT_EQ(Send(reqs, with_chain ? chain : std::vector<uint32_t>()), 0);
    EXPECT_EQ(Status(0), 0);
    EXPECT_EQ(Status(1), 0);
    EXPECT_EQ(Out(0, reqs[0]), sm4);
    EXPECT_EQ(Out(1, reqs[1]), AesGcm(reqs[1]));
    EXPECT_NE(Ctl(m_, "psp km trace 1").find(with_chain ? "chain=4 " : "chain=0 "), std::string::npos);
  }
}

// A wrong word, a chain the rule does not give (an AAD above 127 bytes),
// and per-request refusals: a 16-byte IV, a wrong code, an unknown key.
TEST_P(KmGcmSim, Refusals) {
  const std::vector<Req> reqs = {{0x82000001, 1, Pattern(12, 1), Pattern(20, 2), Pattern(37, 3)},
                                 {0x86000002, 2, Pattern(12, 4), {}, Pattern(64, 5)}};
  std::vector<uint32_t> chain = ChainOf(reqs[0]), second = ChainOf(reqs[1]);
  chain.insert(chain.end(), second.begin(), second.end());
  std::vector<uint32_t> bad = chain;
  bad[8 * 3 + 1] ^= 16;  // request 1, position 1, word 1
  EXPECT_EQ(Send(reqs, bad), 11);
  EXPECT_NE(Ctl(m_, "psp km trace 2").find("chain family=gcm request=1 position=1 word=1 field=length "),
            std::string::npos);
  Bytes untouched = reqs[1].data;
  untouched.resize(untouched.size() + 16, 0);
  EXPECT_EQ(Out(1, reqs[1]), untouched);

  const std::vector<Req> long_aad = {{0x82000001, 1, Pattern(12, 1), Pattern(128, 2), Pattern(16, 3)}};
  EXPECT_EQ(Send(long_aad, ChainOf(long_aad[0])), 11);
  EXPECT_NE(Ctl(m_, "psp km trace 2").find("chain family=gcm location=set length=64 want=0"), std::string::npos);
  EXPECT_EQ(Send(long_aad, {}), 0);
  EXPECT_EQ(Status(0), 0);

  const std::vector<Req> refused = {{0x82000001, 1, Pattern(16, 1), {}, Pattern(16, 3)},
                                    {0x82000001, 3, Pattern(12, 1), {}, Pattern(16, 3)},
                                    {0x84000009, 1, Pattern(12, 1), {}, Pattern(16, 3)}};
  ASSERT_EQ(Send(refused, {}), 0);
  EXPECT_EQ(Status(0), 13);
  EXPECT_EQ(Status(1), 37);
  EXPECT_EQ(Status(2), 15);
}

INSTANTIATE_TEST_SUITE_P(Modes, KmGcmSim, ::testing::Values(KmMode::kOffset, KmMode::kLegacy, KmMode::kGuest),
                         [](const auto &i) { return std::string(KmModeName(i.param)); });

}  // namespace
