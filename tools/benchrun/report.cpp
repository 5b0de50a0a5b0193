// benchrun's result report (see report.h).
#include "tools/benchrun/report.h"

#include <stdlib.h>

#include "tools/benchrun/bench_state.h"
#include "tools/test_util/harness_log.h"

// Prints announcements, partial results and the final report, with mr choosing between
// machine-readable lines and text. print_result also stores its rate in the shared results table,
// which print_report reads later, so the measurements must be finished before the report is
// printed.
void print_message_no_alarm(const char *s, int length, int secs) {
  if (mr != 0) HARNESS_LOG(HARNESS_LOG_INFO, "EVP test %s %ds %dB\n", s, secs, length);
  else HARNESS_LOG(HARNESS_LOG_INFO, "Doing %s for %ds on %d size blocks: \n", s, secs, length);
}

void pkey_print_message_no_alarm(const char *str, const char *str2, int tm) {
  if (mr != 0) HARNESS_LOG(HARNESS_LOG_INFO, "pkey test %dbits %s %s %ds\n", 256, str2, str, tm);
  else HARNESS_LOG(HARNESS_LOG_INFO, "Doing %u bits %s's %s for %ds: \n", 256u, str2, str, tm);
}

// A negative count is how a measurement loop reports failure; it ends the process with status 1.
void print_result(int alg, int run_no, int count, const char *const *labels, double time_used) {
  if (count < 0) {
    HARNESS_LOG(HARNESS_LOG_ERR, "EVP error!\n");
    exit(1);
  }
  if (mr != 0) HARNESS_LOG(HARNESS_LOG_INFO, "sub result %d blocks %s %f\n", count, labels[alg], time_used);
  else HARNESS_LOG(HARNESS_LOG_INFO, "%d times %s in %.2fs\n", count, labels[alg], time_used);
  // Bytes per second: 3000 blocks of 1024 bytes in 3 s give 1024000. time_used is the divisor and
  // must be above zero.
  results[alg][run_no] = static_cast<double>(lengths[run_no]) * (static_cast<double>(count) / time_used);
}

namespace {

// In machine-readable mode the "+lengths " tag is left out when process_seq is -1, so the line
// then begins with the first ":".
void LengthHeader(FILE *out) {
  if (mr == 0) fprintf(out, "The result are processed in 1024 bytes per kB.\ntype        ");
  else if (process_seq != -1) fprintf(out, "+lengths ");
  for (unsigned j = 0; j < size_num; ++j) {
    if (mr != 0) fprintf(out, ":%d", lengths[j]);
    else fprintf(out, "%11d bytes", lengths[j]);
  }
  fprintf(out, "\n");
}

void SymmetricRow(FILE *out, int k) {
  if (mr != 0) fprintf(out, "+bytes %u %s", static_cast<unsigned>(k), names[k]);
  else fprintf(out, "%-13s", names[k]);
  for (unsigned j = 0; j < size_num; ++j) {
    const double r = results[k][j];
    if (mr != 0) fprintf(out, " %.2f B/s", r);
    else if (r > 10240) fprintf(out, " %11.2f kB/s", r / 1024);
    else fprintf(out, " %11.2f B/s", r);
  }
  fprintf(out, "\n");
}

}  // namespace

// The length header appears once if at least one symmetric test is on. The key sections follow in
// fixed order, each with its own tag in machine-readable mode: +times1 for encryption, +times0 for
// SM2 signatures, +times2 for ECDSA.
void print_report(FILE *out) {
  if (doit[D_EVP] + doit[D_IPSEC] + doit[D_RAND] + doit[D_SM3_HMAC] != 0) LengthHeader(out);
  for (int k = 0; k < ALGOR_NUM; ++k)
    if (doit[k] != 0) SymmetricRow(out, k);
  if (sm2enc_doit[0] != 0) {
    const double enc = sm2enc_results[0][0], dec = sm2enc_results[0][1];
    if (mr != 0) {
      fprintf(out, "+times1 %u %u %f %f\n", 0u, 256u, enc, dec);
    } else {
      fprintf(out, "%30s  enc       dec       enc/s       dec/s\n", " ");
      // The stored values are operations per second, so the time per operation is the reciprocal:
      // 5000 per second prints as 0.0002s.
      fprintf(out, "%4u bits sm2enc (%s)   %8.4fs %8.4fs %11.1f %11.1f\n", 256u, "CurveSM2", 1 / enc, 1 / dec, enc, dec);
    }
  }
  if (sm2sign_doit[0] != 0) {
    const double sign = sm2sign_results[0][0], verify = sm2sign_results[0][1];
    if (mr != 0) {
      fprintf(out, "+times0 %u %u %f %f\n", 0u, 256u, sign, verify);
    } else {
      fprintf(out, "%30s sign       verify       sign/s       verify/s\n", " ");
      fprintf(out, "%4u bits sm2sign  (%s)  %8.4fs %8.4fs %11.1f %11.1f\n", 256u, "CurveSM2", 1 / sign, 1 / verify, sign,
              verify);
    }
  }
  if (ecc_sign_doit != 0) {
    const double sign = ecc_sign_results[0], verify = ecc_sign_results[1];
    if (mr != 0) {
      fprintf(out, "+times2 %f %f\n", sign, verify);
    } else {
      fprintf(out, "%40s sign       verify       sign/s       verify/s\n", " ");
      fprintf(out, "%4u bits ECCsign  (%s)  %8.4fs %8.4fs %11.1f %11.1f\n", 256u, "Curve_prime256v1", 1 / sign,
              1 / verify, sign, verify);
    }
  }
}
