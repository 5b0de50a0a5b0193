// TPM 2.0 through the PSP against the simulated firmware, whose TPM is
// libtpms: PCR values against SHA-256 extend chains computed with OpenSSL,
// the pass count of the PCR reading, the failure-code and repair paths and
// the answers the model's knobs bend.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "psp/tpm/psp_tpm.h"
#include "tests/sim/psp_support/psp_periph_fixture.h"

namespace {

using qlx::test::psp::Hex;
using qlx::test::psp::PspPeriph;

std::vector<uint8_t> Sha256(const std::vector<uint8_t> &d) {
  std::vector<uint8_t> md(32);
  unsigned n = 0;
  EXPECT_EQ(EVP_Digest(d.data(), d.size(), md.data(), &n, EVP_sha256(), nullptr), 1);
  return md;
}

// A SHA-256 selection of |pcrs| (bits) over |size| select bytes.
TPML_PCR_SELECTION Sha256Select(uint32_t bits, uint8_t size = 3) {
  TPML_PCR_SELECTION s{};
  s.count = 1;
  s.pcrSelections[0].hash = 0x000B;
  s.pcrSelections[0].sizeofSelect = size;
  for (int i = 0; i < 4; ++i) s.pcrSelections[0].pcrSelect[i] = static_cast<uint8_t>(bits >> (8 * i));
  return s;
}

class Tpm : public PspPeriph {
 protected:
  // Command codes the TPM received since the last Clear().
  std::string Codes() { return C("tpm codes"); }
  void Clear() { C("tpm clear"); }
  std::unique_ptr<tpm_pcr_values> pcrs_ = std::make_unique<tpm_pcr_values>();
};

TEST_F(Tpm, PcrValuesAreExtendChains) {
  // PCR 3 extended twice and PCR 9 once; the rest of 0-15 stay zero.
  const std::vector<uint8_t> d1 = Sha256({'o', 'n', 'e'}), d2 = Sha256({'t', 'w', 'o'}), d3 = Sha256({'x'});
  C("tpm extend 3 " + Hex(d1.data(), 32));
  C("tpm extend 3 " + Hex(d2.data(), 32));
  C("tpm extend 9 " + Hex(d3.data(), 32));
  auto extend = [](std::vector<uint8_t> pcr, const std::vector<uint8_t> &d) {
    pcr.insert(pcr.end(), d.begin(), d.end());
    return Sha256(pcr);
  };
  const std::vector<uint8_t> zero(32, 0);
  const std::vector<uint8_t> want3 = extend(extend(zero, d1), d2), want9 = extend(zero, d3);
  // PCRs 0-23: eight digests a pass, three passes.
  const TPML_PCR_SELECTION sel = Sha256Select(0xFFFFFF);
  Clear();
  ASSERT_EQ(tpm_pcr_read_values(&sel, pcrs_.get()), 0);
  EXPECT_EQ(pcrs_->count, 3u);
  EXPECT_EQ(Codes(), "0x17e\n0x17e\n0x17e\n");
  std::vector<std::vector<uint8_t>> got;
  for (uint64_t i = 0; i < pcrs_->count; ++i)
    for (uint32_t k = 0; k < pcrs_->pcr_values[i].count; ++k)
      got.emplace_back(pcrs_->pcr_values[i].digests[k].buffer,
                       pcrs_->pcr_values[i].digests[k].buffer + pcrs_->pcr_values[i].digests[k].size);
  ASSERT_EQ(got.size(), 24u);
  for (int i = 0; i < 16; ++i) {
    const std::vector<uint8_t> &want = i == 3 ? want3 : i == 9 ? want9 : zero;
    EXPECT_EQ(Hex(got[i].data(), got[i].size()), Hex(want.data(), 32)) << "PCR " << i;
  }
  // The caller's selection is left as it was.
  EXPECT_EQ(sel.pcrSelections[0].pcrSelect[0], 0xFF);
  EXPECT_EQ(sel.pcrSelections[0].pcrSelect[2], 0xFF);
  // One PCR: one pass, one digest.
  const TPML_PCR_SELECTION one = Sha256Select(1u << 9);
  ASSERT_EQ(tpm_pcr_read_values(&one, pcrs_.get()), 0);
  EXPECT_EQ(pcrs_->count, 1u);
  ASSERT_EQ(pcrs_->pcr_values[0].count, 1u);
  EXPECT_EQ(Hex(pcrs_->pcr_values[0].digests[0].buffer, 32), Hex(want9.data(), 32));
}

TEST_F(Tpm, PassCountsAndBadAnswers) {
  // An empty selection: one pass, count 1.
  TPML_PCR_SELECTION none{};
  Clear();
  ASSERT_EQ(tpm_pcr_read_values(&none, pcrs_.get()), 0);
  EXPECT_EQ(pcrs_->count, 1u);
  EXPECT_EQ(Codes(), "0x17e\n");
  // Answers with empty selections: 32 passes, then -2, the lists kept.
  const TPML_PCR_SELECTION sel = Sha256Select(0x7);
  C("tpm pcr empty on");
  Clear();
  EXPECT_EQ(tpm_pcr_read_values(&sel, pcrs_.get()), -2);
  EXPECT_EQ(pcrs_->count, 32u);
  EXPECT_EQ(qlx::test::psp::Count(Codes(), "0x17e"), 32u);
  C("tpm pcr empty off");
  // Response sizes and codes: 9 gives -3, 4097 -2, a response code -8;
  // a size that ends before the fields do (the bytes past it are the
  // model's full answer) -3, nothing read from beyond it.
  const struct {
    const char *knob;
    int want;
  } cases[] = {{"tpm respsize 9", -3},  {"tpm respsize 4097", -2}, {"tpm rc 1 0x9a2", -8},
               {"tpm respsize 10", -3}, {"tpm respsize 20", -3},   {"tpm respsize 60", -3}};
  for (const auto &k : cases) {
    C(k.knob);
    EXPECT_EQ(tpm_pcr_read_values(&sel, pcrs_.get()), k.want) << k.knob;
    EXPECT_EQ(pcrs_->count, 0u) << k.knob;
  }
  // A failure in the second pass keeps the first pass's list.
  const TPML_PCR_SELECTION all = Sha256Select(0xFFFFFF);
  C("tpm rc 2 0x101");
  EXPECT_EQ(tpm_pcr_read_values(&all, pcrs_.get()), -8);
  EXPECT_EQ(pcrs_->count, 1u);
  EXPECT_EQ(pcrs_->pcr_values[0].count, 8u);
  // A transport failure is returned as it is.
  C("status 0x100 1 5");
  EXPECT_EQ(tpm_pcr_read_values(&sel, pcrs_.get()), -5);
  // Null pointers and a selection that cannot be marshalled.
  EXPECT_EQ(tpm_pcr_read_values(nullptr, pcrs_.get()), -1);
  EXPECT_EQ(tpm_pcr_read_values(&sel, nullptr), -1);
  TPML_PCR_SELECTION bad = sel;
  bad.count = 17;
  EXPECT_EQ(tpm_pcr_read_values(&bad, pcrs_.get()), -5);
}

TEST_F(Tpm, FailureCodeAndRepair) {
  // A healthy TPM: failure code 0 from an empty outData; no repair.
  uint32_t code = 99;
  EXPECT_EQ(tpm_get_failcode(&code), 0);
  EXPECT_EQ(code, 0u);
  const struct {
    const char *mode;  // failcode knob
    int repair;
    const char *codes;  // what the TPM received during the repair
    const char *repairs;
  } cases[] = {{"off", -8, "0x17c\n", "0\n"},
               {"5", -8, "0x17c\n", "0\n"},
               {"8", 0, "0x17c\n0x17a\n", "1\n"}};
  for (const auto &k : cases) {
    C(std::string("tpm failcode ") + k.mode);
    Clear();
    EXPECT_EQ(tpm_failmode_repair(), k.repair) << k.mode;
    EXPECT_EQ(Codes(), k.codes) << k.mode;
    EXPECT_EQ(C("tpm repairs"), k.repairs) << k.mode;
  }
  // The repair command itself: capability 6, property 0, count 0.
  EXPECT_EQ(C("tpm last"), "8001000000160000017a000000060000000000000000\n");
  EXPECT_EQ(tpm_get_failcode(&code), 0);
  EXPECT_EQ(code, 8u);
  // A response code on the failure-code read: -8, and repair's -11.
  C("tpm rc 1 0x100");
  EXPECT_EQ(tpm_get_failcode(&code), -8);
  C("tpm rc 1 0x100");
  EXPECT_EQ(tpm_failmode_repair(), -11);
  // A response code on the repair command: -8.
  C("tpm rc 2 0x100");
  EXPECT_EQ(tpm_failmode_repair(), -8);
  // An answer too short for outData or the failure code: -8, code unchanged.
  for (const char *size : {"11", "20", "23"}) {
    code = 1234;
    C(std::string("tpm respsize ") + size);
    EXPECT_EQ(tpm_get_failcode(&code), -8) << size;
    EXPECT_EQ(code, 1234u) << size;
  }
}

TEST_F(Tpm, SelfTestSendsTheLowByte) {
  const struct {
    int arg;
    const char *last;
  } cases[] = {{1, "80010000000b0000014301\n"}, {0x100, "80010000000b0000014300\n"}, {0, "80010000000b0000014300\n"}};
  for (const auto &k : cases) {
    EXPECT_EQ(tpm_selftest(k.arg), 0) << k.arg;
    EXPECT_EQ(C("tpm last"), k.last) << k.arg;
  }
  C("tpm rc 1 0x101");
  EXPECT_EQ(tpm_selftest(1), -8);
  C("status 0x100 1 17");
  EXPECT_EQ(tpm_selftest(1), -17);
}

}  // namespace
