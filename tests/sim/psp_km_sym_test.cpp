// The simulated firmware's one-shot symmetric batch (0x1110, general form)
// and its descriptor-chain check, with commands built by hand in offset,
// legacy and guest-legacy mode. Oracle: OpenSSL's SM4 and AES.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "support/sim_machine.h"
#include "tests/sim/psp_support/km_client.h"

namespace {

using qlx::test::SimMachine;
using namespace qlx::test::psp;

using Bytes = std::vector<uint8_t>;

const Bytes kSm4Key = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
const Bytes kAesKey(24, 0x5A);

Bytes Ossl(const EVP_CIPHER *c, const Bytes &key, const uint8_t *iv, const Bytes &in, bool enc, Bytes *iv_out) {
  EVP_CIPHER_CTX *x = EVP_CIPHER_CTX_new();
  Bytes out(in.size());
  int n = 0;
  EVP_CipherInit_ex(x, c, nullptr, key.data(), iv, enc);
  EVP_CIPHER_CTX_set_padding(x, 0);
  EVP_CipherUpdate(x, out.data(), &n, in.data(), static_cast<int>(in.size()));
  iv_out->assign(16, 0);
  EVP_CIPHER_CTX_get_updated_iv(x, iv_out->data(), 16);
  EVP_CIPHER_CTX_free(x);
  return out;
}

struct Req {
  uint32_t flags, key_id, code, mode;
  Bytes data;
};

// The chain words of one request, by hand from the version-5 layout: IV in
// (pass-through, type 3 to LSB slot 0), the cipher (SM4 engine 0xA or AES
// engine 0, LSB context 6, data type 3, key type 2), IV out (LSB to type 3).
std::vector<uint32_t> ChainOf(const Req &r, bool last) {
  const uint32_t enc = (r.flags & 1) ? 0 : 1;
  const bool aes = (r.mode & 0x10000400) == 0x10000400;
  const uint32_t mode = (r.mode & 0xFF) == 1 ? 0 : 1;  // ECB 0, CBC 1
  const uint32_t fn = aes ? (enc << 7 | mode << 8 | 1u << 13) : (enc << 7 | mode << 8);  // AES-192: type 1
  const uint32_t len = static_cast<uint32_t>(r.data.size());
  std::vector<uint32_t> w;
  const bool ecb = mode == 0;
  if (!ecb) w.insert(w.end(), {0x00500018, 16, 0, 0x00030000, 0, 0x00010000, 0, 0});
  w.insert(w.end(), {(aes ? 0u : 0x00A00000u) | fn << 5 | 0x18, len, 0, 0x001B0000, 0, 0x00030000, 0, 0x00020000});
  if (!ecb) w.insert(w.end(), {0x00500000, 16, 0, 0x00010000, 0, 0x00030000, 0, 0});
  if (last) w[w.size() - 8] |= 1;
  return w;
}

class KmSymSim : public ::testing::TestWithParam<KmMode> {
 protected:
  KmSymSim() : m_(KmMachine(GetParam())), k_(GetParam()) {
    Ctl(m_, "psp km seed 0 0x82000001 000102030405060708090a0b0c0d0e0f 01000000");
    Ctl(m_, "psp km seed 0 0x85000002 5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a 02000000");
  }
  // Send: the general form with |reqs|, IV slots |ivs|, the chain |chain|
  // (none when empty); the firmware status.
  int Send(const std::vector<Req> &reqs, const Bytes &ivs, const std::vector<uint32_t> &chain) {
    const uint32_t n = static_cast<uint32_t>(reqs.size());
    k_.Start(0x1110, 64, 16384);
    k_.Put64(12, k_.pf().pa());
    k_.Put32(20, n);
    k_.Put32(36, 16 * n);
    k_.Put32(48, 64 * n);
    iv_ = k_.Sub(28, ivs);
    Bytes ents(64 * n, 0);
    for (uint32_t i = 0; i < n; ++i) {
      uint8_t *e = ents.data() + 64 * i;
      std::memcpy(e + 4, &reqs[i].flags, 4);
      std::memcpy(e + 8, &reqs[i].key_id, 4);
      std::memcpy(e + 12, Auth(1, reqs[i].code).data(), 36);
      std::memcpy(e + 48, &reqs[i].mode, 4);
      const uint32_t len = static_cast<uint32_t>(reqs[i].data.size());
      std::memcpy(e + 60, &len, 4);
    }
    req_ = k_.Sub(40, ents);
    data_.clear();
    for (uint32_t i = 0; i < n; ++i) data_.push_back(k_.Sub(64 * i + 52, reqs[i].data, req_));
    if (!chain.empty()) {
      Bytes d(4 * chain.size());
      std::memcpy(d.data(), chain.data(), d.size());
      k_.Sub(52, d);
      k_.Put32(60, static_cast<uint32_t>(d.size()));
    }
    return k_.Send();
  }
  int32_t Status(uint32_t i) { return static_cast<int32_t>(U32(k_.SubData(req_).data() + 64 * i)); }

  SimMachine m_;
  KmClient k_;
  int iv_ = 0, req_ = 0;
  std::vector<int> data_;
};

Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + 7 * i);
  return b;
}

TEST_P(KmSymSim, CryptsInPlaceWithAndWithoutTheChain) {
  const std::vector<Req> reqs = {{0, 0x82000001, 1, 0x402, Pattern(64, 1)},
                                 {1, 0x85000002, 2, 0x10000402, Pattern(32, 9)},
                                 {0, 0x82000001, 1, 0x401, Pattern(48, 3)}};
  Bytes ivs = Pattern(48, 0x40);
  std::vector<uint32_t> chain;
  for (size_t i = 0; i < reqs.size(); ++i) {
    const std::vector<uint32_t> c = ChainOf(reqs[i], i + 1 == reqs.size());
    chain.insert(chain.end(), c.begin(), c.end());
  }
  for (bool with_chain : {true, false}) {
    SCOPED_TRACE(with_chain);
    ASSERT_EQ(Send(reqs, ivs, with_chain ? chain : std::vector<uint32_t>()), 0);
    const EVP_CIPHER *ciphers[] = {EVP_sm4_cbc(), EVP_aes_192_cbc(), EVP_sm4_ecb()};
    const Bytes *keys[] = {&kSm4Key, &kAesKey, &kSm4Key};
    for (uint32_t i = 0; i < reqs.size(); ++i) {
      EXPECT_EQ(Status(i), 0) << i;
      Bytes iv_out;
      const Bytes want = Ossl(ciphers[i], *keys[i], ivs.data() + 16 * i, reqs[i].data, reqs[i].flags == 0, &iv_out);
      EXPECT_EQ(k_.SubData(data_[i]), want) << i;
      const Bytes got_iv(k_.SubData(iv_).begin() + 16 * i, k_.SubData(iv_).begin() + 16 * (i + 1));
      EXPECT_EQ(got_iv, i == 2 ? Bytes(ivs.begin() + 32, ivs.end()) : iv_out) << i;  // ECB leaves its slot
    }
  }
  EXPECT_NE(Ctl(m_, "psp km trace 1").find("sub=0x1110 vid=0"), std::string::npos);
}

TEST_P(KmSymSim, PerRequestRefusals) {
  const std::vector<Req> reqs = {{0, 0x82000001, 1, 0x10000402, Pattern(32, 1)},   // AES id, SM4 key
                                 {0, 0x85000002, 2, 0x402, Pattern(32, 1)},          // SM4 id, AES key
                                 {0, 0x82000001, 1, 0x402, Pattern(20, 1)},          // partial block
                                 {0, 0x82000001, 1, 0x403, Pattern(32, 1)},          // no such mode
                                 {0, 0x82000001, 1, 0x420, Pattern(20, 1)}};         // CTR: any length
  ASSERT_EQ(Send(reqs, Bytes(80, 0), {}), 0);
  const int32_t want[] = {14, 14, 13, 48, 0};
  for (uint32_t i = 0; i < reqs.size(); ++i) EXPECT_EQ(Status(i), want[i]) << i;
  EXPECT_EQ(k_.SubData(data_[0]), Pattern(32, 1));
}

// One wrong word per field of the chain: the command is refused with 11,
// nothing is computed, and the km trace names family, request, position,
// word and field.
struct Flip {
  uint32_t pos, word, xor_bits;
  const char *field;
};

const Flip kFlips[] = {
    {2, 0, 1, "soc"},           {0, 0, 1u << 1, "ioc"},        {0, 0, 1u << 3, "init"},
    {2, 0, 1u << 4, "eom"},     {1, 0, 1u << 12, "function"},  {1, 0, 1u << 20, "engine"},
    {1, 1, 16, "length"},       {0, 2, 32, "src_lo"},          {0, 3, 1u << 16, "src_mem"},
    {1, 3, 1u << 18, "lsb_ctx_id"}, {0, 5, 1u << 17, "dst_mem"}, {2, 4, 1, "dst_lo"},
    {1, 7, 1u << 16, "key_mem"},    {1, 6, 4, "key_lo"},
};

TEST_P(KmSymSim, WrongChainWordRefused) {
  const std::vector<Req> reqs = {{0, 0x82000001, 1, 0x402, Pattern(32, 1)}, {1, 0x82000001, 1, 0x402, Pattern(48, 2)}};
  std::vector<uint32_t> chain = ChainOf(reqs[0], false), second = ChainOf(reqs[1], true);
  chain.insert(chain.end(), second.begin(), second.end());
  for (const Flip &f : kFlips) {
    SCOPED_TRACE(f.field);
    std::vector<uint32_t> bad = chain;
    // The soc flip goes into the first request (which carries none).
    const uint32_t req = std::string(f.field) == "soc" ? 0 : 1;
    bad[(3 * req + f.pos) * 8 + f.word] ^= f.xor_bits;
    EXPECT_EQ(Send(reqs, Bytes(32, 0), bad), 11);
    EXPECT_EQ(k_.SubData(data_[1]), Pattern(48, 2));
    EXPECT_EQ(Status(1), 0);
    const std::string t = Ctl(m_, "psp km trace 2");
    char line[128];
    std::snprintf(line, sizeof line, "chain family=sym request=%u position=%u word=%u field=%s ", req, f.pos, f.word,
                  f.field);
    EXPECT_NE(t.find(line), std::string::npos) << t;
    EXPECT_NE(t.find("sub=0x1110 vid=0"), std::string::npos) << t;
  }
  // A chain one descriptor short, and a chain for a mode the engine lacks.
  EXPECT_EQ(Send(reqs, Bytes(32, 0), std::vector<uint32_t>(chain.begin(), chain.end() - 8)), 11);
  EXPECT_NE(Ctl(m_, "psp km trace 2").find("chain family=sym location=set length=160 want=192"), std::string::npos);
  const std::vector<Req> ofb = {{0, 0x85000002, 2, 0x10000408, Pattern(32, 1)}};
  EXPECT_EQ(Send(ofb, Bytes(16, 0), ChainOf(reqs[0], true)), 11);
  EXPECT_EQ(Send(ofb, Bytes(16, 0), {}), 0);
  EXPECT_EQ(Status(0), 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, KmSymSim, ::testing::Values(KmMode::kOffset, KmMode::kLegacy, KmMode::kGuest),
                         [](const auto &i) { return std::string(KmModeName(i.param)); });

}  // namespace
