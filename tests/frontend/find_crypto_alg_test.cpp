// labels: sim
// The capability query on simulated machines: every id class of the table,
// the co-processor words as the device's version registers give them on v5
// and v6 functions, each capability word reaching exactly its ids, and the
// three log lines (no co-processor, no capability block, unknown id).
// Oracles: the version and feature registers read through the simulator's
// control line, and the table below.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "azn.h"
#include "ccp/ccp_setup.h"
#include "qlx_ccp.h"
#include "support/multiproc.h"
#include "support/sim_machine.h"

namespace {

using qlx::test::RunInChild;
using qlx::test::SimMachine;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Word of the capability block for each co-processor id (-1: none).
enum Word { kSm2, kSm3, kSm4, kSm4Ctr, kSm4Gcm, kSm4Xts, kEcc, kAes, kSha2, kTrng, kWords };
constexpr int kWordOfId[CCP_ALG_LAST] = {
    kSm2, -1, kSm2, -1,                          // SM2 enc, dec, sign, verify
    kSm3, -1,                                    // SM3, SM3-HMAC
    kSm4, kSm4, kSm4, kSm4, kSm4Ctr, kSm4Gcm, kSm4Xts,  // SM4 ECB CBC OFB CFB CTR GCM XTS
    kEcc,                                        // ECC
    kAes, kAes, -1, -1, -1, kAes, kAes,          // AES ECB CBC OFB CFB CTR GCM XTS
    kSha2, kSha2, kTrng};

uint32_t Reg(const SimMachine &m, uint32_t off) {
  std::string r;
  EXPECT_EQ(m.Ctl("ccp 0 reg " + std::to_string(off), &r), 0);
  return static_cast<uint32_t>(std::strtoul(r.c_str(), nullptr, 0));
}

// The words the version (0x100) and feature (0x104) registers announce.
std::vector<int> WordsOf(uint32_t ver, uint32_t f2) {
  auto bit = [&](int b) { return static_cast<int>((ver >> b) & 1u); };
  return {bit(6), bit(7), bit(8), bit(9), bit(14), ((f2 >> 6) & 7u) != 0 ? 1 : 0,
          bit(10), bit(11), bit(12), bit(13)};
}

int32_t *Slot(ccp_crypto_alg_info *a, int w) {
  int32_t *words[kWords] = {&a->sm2, &a->sm3, &a->sm4, &a->sm4_ctr, &a->sm4_gcm,
                            &a->sm4_xts, &a->ecc, &a->aes, &a->sha2, &a->trng};
  return words[w];
}

std::string Query(int id, int *answer) {
  CaptureStderr();
  *answer = qlx_find_crypto_alg(static_cast<crypto_alg_type>(id));
  return GetCapturedStderr();
}

class FindCryptoAlg : public testing::TestWithParam<int> {};

// Each machine runs in a child: the bind check is kept for the process.
TEST_P(FindCryptoAlg, CoprocessorIdsAnswerTheirWord) {
  SimMachine m(R"({"cpu": {"hypervisor": false}, "devices": [{"bdf": "0000:05:00.2", "iommu_group": 7, "version": )" +
               std::to_string(GetParam()) + "}]}");
  const std::vector<int> words = WordsOf(Reg(m, 0x100), Reg(m, 0x104));
  EXPECT_EQ("", RunInChild([&]() -> std::string {
    if (qlx_ccp_init(0) != 0) return "init";
    std::string bad;
    for (int id = 0; id < CCP_ALG_LAST; ++id) {
      int got = -1;
      const std::string log = Query(id, &got);
      const int want = kWordOfId[id] < 0 ? 0 : words[static_cast<size_t>(kWordOfId[id])];
      if (got != want || !log.empty()) bad += "id " + std::to_string(id) + " answers " + std::to_string(got) + " " + log + "\n";
    }
    // Each word reaches exactly its ids: one word on at a time.
    ccp_crypto_alg_info *info = ccp_get_crypto_alg_info();
    if (info == nullptr) return bad + "no block";
    const ccp_crypto_alg_info saved = *info;
    for (int w = 0; w < kWords; ++w) {
      for (int v = 0; v < kWords; ++v) *Slot(info, v) = v == w ? 1 : 0;
      for (int id = 0; id < CCP_ALG_LAST; ++id)
        if (qlx_find_crypto_alg(static_cast<crypto_alg_type>(id)) != (kWordOfId[id] == w ? 1 : 0))
          bad += "word " + std::to_string(w) + " id " + std::to_string(id) + "\n";
    }
    *info = saved;
    qlx_ccp_destroy();
    return bad;
  }, 120000));
}

INSTANTIATE_TEST_SUITE_P(Versions, FindCryptoAlg, testing::Values(5, 6),
                         [](const testing::TestParamInfo<int> &i) { return "v" + std::to_string(i.param); });

// Software and out-of-range ids need no device: 1024..1033 answer 1, the
// other known ids 0 silently, unknown ones 0 with their log line.
TEST(FindCryptoAlgIds, SoftwareAndUnknownIds) {
  struct Case {
    int id;
    int answer;
    bool logs;
  };
  const Case cases[] = {{SW_SM2_ENC, 1, false},  {SW_SM4_GCM, 1, false}, {SW_SM3_HMAC, 1, false},
                        {SW_SM4_XTS, 0, false},  {SW_ECC, 0, false},     {SW_AES_256_XTS, 0, false},
                        {SW_TRNG, 0, false},     {CCP_SM2, 0, false},    {500, 0, false},
                        {1023, 0, false},        {CCP_ALG_LAST, 0, true}, {SW_ALG_LAST, 0, true},
                        {-1, 0, true},           {5000, 0, true},        {INT32_MIN, 0, true}};
  for (const Case &c : cases) {
    int got = -1;
    const std::string log = Query(c.id, &got);
    EXPECT_EQ(got, c.answer) << c.id;
    if (c.logs)
      EXPECT_NE(log.find("Unknown algo type " + std::to_string(c.id) + "\n"), std::string::npos) << log;
    else
      EXPECT_EQ(log, "") << c.id;
  }
  for (int id = SW_SM2_ENC; id <= SW_SM4_GCM; ++id) EXPECT_EQ(qlx_find_crypto_alg(static_cast<crypto_alg_type>(id)), 1);
  for (int id = SW_SM4_XTS; id < SW_ALG_LAST; ++id) EXPECT_EQ(qlx_find_crypto_alg(static_cast<crypto_alg_type>(id)), 0);
}

// No co-processor bound: every co-processor id answers 0 with the line.
TEST(FindCryptoAlgIds, NoCoprocessor) {
  SimMachine m(R"({"cpu": {"hypervisor": false}, "devices": []})");
  EXPECT_EQ("", RunInChild([]() -> std::string {
    std::string bad;
    for (int id = 0; id < CCP_ALG_LAST; ++id) {
      int got = -1;
      const std::string log = Query(id, &got);
      if (got != 0 || log.find("No available CCP for qlx\n") == std::string::npos ||
          log.find("Load CCP alg") != std::string::npos)
        bad += "id " + std::to_string(id) + ": " + std::to_string(got) + " " + log;
    }
    return bad;
  }));
}

// A bound co-processor but no start-up (no capability block): 0 with the
// line, for the ids with a word and those without alike.
TEST(FindCryptoAlgIds, NoCapabilityBlock) {
  SimMachine m(R"({"cpu": {"hypervisor": false}, "devices": [{"bdf": "0000:05:00.2", "iommu_group": 7, "version": 6}]})");
  EXPECT_EQ("", RunInChild([]() -> std::string {
    std::string bad;
    for (int id : {CCP_SM2_ENC, CCP_SM2_DEC, CCP_SM4_GCM, CCP_TRNG}) {
      int got = -1;
      const std::string log = Query(id, &got);
      if (got != 0 || log.find("Load CCP alg information failed\n") == std::string::npos ||
          log.find("No available CCP") != std::string::npos)
        bad += "id " + std::to_string(id) + ": " + std::to_string(got) + " " + log;
    }
    return bad;
  }));
}

}  // namespace
