// benchrun's result table and per-measurement results, as golden text.
#include <stdio.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <string>

#include "tools/benchrun/bench_state.h"
#include "tools/benchrun/report.h"

namespace {

// Golden-text tests of print_report and print_result, which work on global tables. Reset clears
// those globals before and after a test, the test fills in the few values it needs, and Table
// captures the printed report as a string for an exact comparison.
class Report : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
  void TearDown() override { Reset(); }
  static void Reset() {
    for (int &d : doit) d = 0;
    sm2sign_doit[0] = sm2enc_doit[0] = ecc_sign_doit = 0;
    lengths = lengths_list;
    size_num = SIZE_NUM;
    mr = 0;
    // -1 marks a process that is not a forked worker; MachineReadableLines shows the different
    // length line for 0.
    process_seq = -1;
    for (auto &row : results)
      for (double &r : row) r = 0;
    sm2sign_results[0][0] = sm2sign_results[0][1] = sm2enc_results[0][0] = sm2enc_results[0][1] = 0;
    ecc_sign_results[0] = ecc_sign_results[1] = 0;
  }
  static std::string Table() {
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    print_report(f);
    // The stream must be closed before buf and len are read, as open_memstream brings them up to
    // date only on a flush or close. The buffer is malloc'ed and belongs to the caller.
    fclose(f);
    std::string s(buf, len);
    free(buf);
    return s;
  }
  static inline const int kTwo[2] = {16, 64};
  void TwoLengths() {
    lengths = kTwo;
    size_num = 2;
  }
};

TEST_F(Report, SymmetricRowsSwitchToKilobytesAbove10240) {
  TwoLengths();
  doit[D_IPSEC] = doit[D_RAND] = 1;
  // Exactly 10240 still prints in bytes. One hundredth more switches to 10240.01 / 1024 = 10.00
  // kB/s.
  results[D_IPSEC][0] = 10240;
  results[D_IPSEC][1] = 10240.01;
  results[D_RAND][0] = 0.5;
  results[D_RAND][1] = 2048000;
  EXPECT_EQ(Table(),
            "The result are processed in 1024 bytes per kB.\n"
            "type                 16 bytes         64 bytes\n"
            "ipsec            10240.00 B/s       10.00 kB/s\n"
            "rand                 0.50 B/s     2000.00 kB/s\n");
}

TEST_F(Report, OneCustomLength) {
  static const int kHundred[1] = {100};
  lengths = kHundred;
  size_num = 1;
  doit[D_EVP] = 1;
  results[D_EVP][0] = 100;
  EXPECT_EQ(Table(),
            "The result are processed in 1024 bytes per kB.\n"
            "type                100 bytes\n"
            "evp                100.00 B/s\n");
}

TEST_F(Report, PublicKeyBlocksEncryptionFirst) {
  sm2sign_doit[0] = sm2enc_doit[0] = ecc_sign_doit = 1;
  // Times are the reciprocal of the rates: 2 per second prints as 0.5000s, 4 as 0.2500s.
  sm2enc_results[0][0] = 2;
  sm2enc_results[0][1] = 4;
  sm2sign_results[0][0] = 1000;
  sm2sign_results[0][1] = 500;
  // A test whose preparation failed has rate 0: an infinite time per operation.
  EXPECT_EQ(Table(), std::string(30, ' ') + "  enc       dec       enc/s       dec/s\n" +
                         " 256 bits sm2enc (CurveSM2)     0.5000s   0.2500s         2.0         4.0\n" +
                         std::string(30, ' ') + " sign       verify       sign/s       verify/s\n" +
                         " 256 bits sm2sign  (CurveSM2)    0.0010s   0.0020s      1000.0       500.0\n" +
                         std::string(40, ' ') + " sign       verify       sign/s       verify/s\n" +
                         " 256 bits ECCsign  (Curve_prime256v1)       infs      infs         0.0         0.0\n");
}

TEST_F(Report, MachineReadableLines) {
  TwoLengths();
  doit[D_EVP] = doit[D_SM3_HMAC] = 1;
  sm2sign_doit[0] = sm2enc_doit[0] = ecc_sign_doit = 1;
  results[D_EVP][0] = 123;
  // Machine-readable lines keep bytes per second even above 10240, so that a reader needs no unit
  // handling.
  results[D_EVP][1] = 45678.5;
  results[D_SM3_HMAC][1] = 1;
  sm2enc_results[0][0] = 2;
  sm2enc_results[0][1] = 4;
  sm2sign_results[0][0] = 1000;
  sm2sign_results[0][1] = 900;
  ecc_sign_results[0] = 7.5;
  ecc_sign_results[1] = 8;
  mr = 1;
  const std::string body =
      "+bytes 0 evp 123.00 B/s 45678.50 B/s\n"
      "+bytes 3 sm3-hmac 0.00 B/s 1.00 B/s\n"
      "+times1 0 256 2.000000 4.000000\n"
      "+times0 0 256 1000.000000 900.000000\n"
      "+times2 7.500000 8.000000\n";
  // The parent of a -multi run prints the length list alone.
  EXPECT_EQ(Table(), ":16:64\n" + body);
  process_seq = 0;  // a forked worker
  EXPECT_EQ(Table(), "+lengths :16:64\n" + body);
}

// The length line belongs to the symmetric tests; with none selected it is left out even in this
// mode.
TEST_F(Report, OnlyPublicKeyTestsHaveNoLengthHeader) {
  sm2sign_doit[0] = 1;
  mr = 1;
  EXPECT_EQ(Table(), "+times0 0 256 0.000000 0.000000\n");
}

TEST_F(Report, PrintResultStoresTheRate) {
  // The rate is count * length / seconds: 3000 * 16 / 3.0 = 16000.
  print_result(D_RAND, 0, 3000, names, 3.0);
  EXPECT_DOUBLE_EQ(results[D_RAND][0], 16000.0);
  print_result(D_EVP, 5, 7, names, 0.5);
  // Index 5 is the 16384-byte length, and 7 operations in half a second are 14 per second.
  EXPECT_DOUBLE_EQ(results[D_EVP][5], 16384.0 * 14);
  print_result(D_EVP, 1, 0, names, 2.0);
  EXPECT_EQ(results[D_EVP][1], 0.0);
}

TEST_F(Report, NegativeCountEndsTheWorker) {
  // print_result exits the process here, so it runs in a child. The threadsafe style starts that
  // child by running the test binary afresh instead of carrying on from a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(print_result(D_IPSEC, 0, -1, names, 1.0), ::testing::ExitedWithCode(1), "EVP error!");
}

}  // namespace
