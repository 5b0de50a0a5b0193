// labels: sim;mp
// The device warm-up at the end of a device open: 128 software
// signatures counted by the statistics in a session gone afterwards; a
// first signature that fails still opens with SDR_OK and closes the
// session; balance policy 2 opens no warm-up session at all.
#include <gtest/gtest.h>

#include <string>

#include "sdf/sdf_device.h"
#include "sdf/sdf_records.h"
#include "tests/sim/sdf_sm2_support.h"

namespace {

using namespace qlx::test::sdf;

uint64_t Signatures(void *s) {
  uint64_t c[8] = {};
  return VQSDF_GetECCProcessedTransactions(s, SGD_SM2, c) == SDR_OK ? c[2] : ~0ull;
}

int g_warmups = 0;  // warm-up signatures asked for (in the child)
int FailWarmup(int step) {
  if (step != SDF_OPEN_STEP_WARMUP) return 0;
  ++g_warmups;
  return SDR_SIGNERR;
}
int CountWarmup(int step) {
  if (step == SDF_OPEN_STEP_WARMUP) ++g_warmups;
  return 0;
}

// One open in a child with |hook|: "" when the open is SDR_OK, the device
// has no session, |calls| warm-up signatures were asked for and |signed_|
// were counted.
std::string OpenOnce(int (*hook)(int), int calls, uint64_t signed_) {
  return InChild([=]() -> std::string {
    sdf_open_test_fail = hook;
    void *d = nullptr, *s = nullptr;
    if (SDF_OpenDevice(&d) != SDR_OK) return "open";
    sdf_open_test_fail = nullptr;
    std::string err;
    if (static_cast<sdf_device_handle *>(d)->session_count != 0) err += "a session left open\n";
    if (g_warmups != calls) err += "warm-up calls " + std::to_string(g_warmups) + "\n";
    if (SDF_OpenSession(d, &s) != SDR_OK) return "session";
    if (Signatures(s) != signed_) err += "signatures " + std::to_string(Signatures(s)) + "\n";
    SDF_CloseDevice(d);
    return err;
  });
}

class SdfWarmup : public testing::Test {
 protected:
  explicit SdfWarmup(const std::string &policy = "auto") : m_(Config(policy, "off", true), true) {}
  Sm2Machine m_;
};

TEST_F(SdfWarmup, SignsInASessionOfItsOwn) {
  EXPECT_EQ(OpenOnce(CountWarmup, 128, 128), "");
  // Nothing of it reaches the firmware.
  EXPECT_EQ(m_.Sent("0x110a"), 0u);
}

TEST_F(SdfWarmup, FailingFirstSignatureStillOpens) { EXPECT_EQ(OpenOnce(FailWarmup, 1, 0), ""); }

class SdfWarmupPolicy2 : public SdfWarmup {
 protected:
  SdfWarmupPolicy2() : SdfWarmup("cis") {}
};

TEST_F(SdfWarmupPolicy2, NoWarmup) { EXPECT_EQ(OpenOnce(CountWarmup, 0, 0), ""); }

}  // namespace
