// labels: sim
// Device certificates against the simulated firmware in offset mode, legacy
// mode and a guest in legacy mode. Oracles: the firmware's store dump (its
// certificate length, the stored "tp" certificate), the command trace
// (buffer size, header length, map-table entries, status), the root-key
// image file and the heap's live-block count.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qlx_zor_keys.h"
#include "tests/lib/zor/zor_machine.h"

namespace {

using namespace qlx::test::zor;

constexpr uint32_t kExport = 0x1008, kImport = 0x100A;

class ZorCert : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    ASSERT_EQ(zm_.Start(GetParam()), "");
    zm_.Ctl("psp km sysauth 0 0a0b0c0d");
    live_ = ZorMachine::Live();
  }
  void TearDown() override { EXPECT_EQ(ZorMachine::Live(), live_); }
  bool Offset() const { return GetParam() == Mode::kOffset; }
  bool Guest() const { return GetParam() == Mode::kGuest; }
  static zor_auth_info Sys(uint8_t last = 0x0d) {
    zor_auth_info a{};
    a.type = ZOR_AUTH_SYSTEM;
    const uint8_t code[4] = {0x0a, 0x0b, 0x0c, last};
    memcpy(a.code, code, 4);
    return a;
  }
  // CertLen: the certificate length the firmware's store holds.
  uint32_t CertLen() { return static_cast<uint32_t>(Field(zm_.Ctl("psp km dump"), "cert len")); }
  long Of(uint32_t sub, const char *key) { return Field(zm_.LastLine(sub), key); }
  long KmLength(uint32_t sub) { return zm_.KmField(sub, "length"); }

  ZorMachine zm_;
  uint64_t live_ = 0;
};

TEST_P(ZorCert, SizeQuery) {
  uint32_t len = 7;
  ASSERT_EQ(zor_dev_pubkey_cert_export(0, nullptr, &len), 0);
  EXPECT_EQ(len, CertLen());
  EXPECT_EQ(Of(kExport, "status"), 5);
  EXPECT_EQ(Of(kExport, "map"), 0);
  // Any other answer is the transport's result, the length left alone.
  zm_.Ctl("psp km status 0x1008 1 17");
  len = 7;
  EXPECT_EQ(zor_dev_pubkey_cert_export(0, nullptr, &len), -17);
  EXPECT_EQ(len, 7u);
  EXPECT_EQ(zor_dev_pubkey_cert_export(0, nullptr, nullptr), -2);
}

// Export into buffers of 1000 and 5000 bytes: the command's size (offset
// mode 4096 and 5104), the certificate and its length; bytes behind it
// untouched.
TEST_P(ZorCert, ExportSizesAndCopy) {
  const uint32_t n = CertLen();
  for (uint32_t cap : {1000u, 5000u}) {
    SCOPED_TRACE(cap);
    std::vector<uint8_t> buf(cap, 0xEE);
    uint32_t len = cap;
    ASSERT_EQ(zor_dev_pubkey_cert_export(0, buf.data(), &len), 0);
    EXPECT_EQ(len, n);
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + 14), "QLXSIM-DEVCERT");
    EXPECT_EQ(std::vector<uint8_t>(buf.begin() + n, buf.end()), std::vector<uint8_t>(cap - n, 0xEE));
    EXPECT_EQ(Of(kExport, "size"), Offset() ? (cap == 1000 ? 4096 : 5104) : 4096);
    EXPECT_EQ(KmLength(kExport), Offset() ? Of(kExport, "size") : 28);
    EXPECT_EQ(Of(kExport, "id"), Offset() ? 0x128 : 0x120);
    EXPECT_EQ(Of(kExport, "map"), Guest() ? 1 : 0);
  }
}

// A firmware length above the capacity: -5, nothing copied, the length
// left; a capacity whose command would not fit one block: -10, nothing
// sent (the sums are 64-bit).
TEST_P(ZorCert, LengthBeyondCapacityAndHugeCapacity) {
  std::vector<uint8_t> buf(1000, 0xEE);
  uint32_t len = 1000;
  zm_.Ctl("psp km overlong 0x1008 on");
  EXPECT_EQ(zor_dev_pubkey_cert_export(0, buf.data(), &len), -5);
  zm_.Ctl("psp km overlong 0x1008 off");
  EXPECT_EQ(len, 1000u);
  EXPECT_EQ(buf, std::vector<uint8_t>(1000, 0xEE));
  const size_t before = zm_.CountSub(kExport);
  for (uint32_t huge : {0xFFFFFFFFu, 0xFFFFFFC0u, 0xFFFFFFA4u}) {
    len = huge;
    EXPECT_EQ(zor_dev_pubkey_cert_export(0, buf.data(), &len), -10);
    EXPECT_EQ(len, huge);
  }
  EXPECT_EQ(zm_.CountSub(kExport), before);
}

// Import: the header length (offset mode the size, legacy 36), map-table
// entries in a guest, the stored certificate; the image saved after a
// success only; a refused import saves nothing.
TEST_P(ZorCert, ImportAndImage) {
  std::vector<uint8_t> cert(ZOR_TP_CERT_LEN, 0x3c);
  const zor_auth_info bad = Sys(0), good = Sys();
  EXPECT_EQ(zor_tp_cert_import(&bad, cert.data()), -37);
  EXPECT_FALSE(zm_.Exists(ZOR_ROOTKEY_IMG));
  ASSERT_EQ(zor_tp_cert_import(&good, cert.data()), 0);
  EXPECT_EQ(Of(kImport, "size"), 4096);
  EXPECT_EQ(KmLength(kImport), Offset() ? 4096 : 36);
  EXPECT_EQ(Of(kImport, "id"), Offset() ? 0x128 : 0x120);
  EXPECT_EQ(Of(kImport, "map"), Guest() ? 2 : 0);
  EXPECT_NE(zm_.Ctl("psp km dump").find("tp_cert=152"), std::string::npos);
  EXPECT_TRUE(zm_.Exists(ZOR_ROOTKEY_IMG));
  const size_t before = zm_.CountSub(kImport);
  EXPECT_EQ(zor_tp_cert_import(nullptr, cert.data()), -2);
  EXPECT_EQ(zor_tp_cert_import(&good, nullptr), -2);
  EXPECT_EQ(zm_.CountSub(kImport), before);
}

TEST_P(ZorCert, ImportBefore2095SavesNoImage) {
  zm_.SetFw(2094);
  std::vector<uint8_t> cert(ZOR_TP_CERT_LEN, 0x3c);
  const zor_auth_info good = Sys();
  ASSERT_EQ(zor_tp_cert_import(&good, cert.data()), 0);
  EXPECT_FALSE(zm_.Exists(ZOR_ROOTKEY_IMG));
}

INSTANTIATE_TEST_SUITE_P(Modes, ZorCert, ::testing::Values(Mode::kOffset, Mode::kLegacy, Mode::kGuest),
                         [](const auto &i) { return std::string(ModeName(i.param)); });

}  // namespace
