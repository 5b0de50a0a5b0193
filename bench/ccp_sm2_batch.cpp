// bench_ccp_sm2_batch - the batched SM2 calls and the ECC driver, in one
// run, on a simulated two-device machine of its own with the null engine
// (host cost plus the simulator's turnaround).
//
// 1. Verification requests per second: synchronous qlx_ccp_sm2_akcipher_
//    verify on one thread, then qlx_ccp_sm2_akcipher_verify_burst with
//    n = 1, 16, 256, 4096 on one thread, and batches of 256 on 1-8
//    threads; the ratio of each to the synchronous rate (target: batch of
//    256 on one thread at least 4x).
// 2. P-256 sign and verify: host nanoseconds per call (call time less the
//    completion waits, ccp_wait_time_ns) beside OpenSSL's ECDSA on the same
//    curve (offload pays only while its host cost stays below that).
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "bench/support/batch_rate.h"
#include "ccp/alg/ecc/ecc_ccp.h"
#include "ccp/alg/sm2/ccp_sm2.h"
#include "ccp/alg/sm2/sm2_burst.h"
#include "ccp/ccp_doorbell.h"
#include "qlx_ccp.h"

namespace {

using qlx::bench::Clock;
using qlx::bench::Secs;

uint8_t g_e[32], g_sig[64], g_pub[64];

double SyncVerifyRate() {
  QLX_SM2_AKCIPHER_CTX ctx{};
  std::memcpy(ctx.e_key, g_pub, 64);
  if (qlx_ccp_sm2_akcipher_init(&ctx) != 0) return 0;
  const int n = 2000;
  const auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) (void)qlx_ccp_sm2_akcipher_verify(&ctx, g_e, 32, g_sig, 64);
  const double s = Secs(t0);
  (void)qlx_ccp_sm2_akcipher_cleanup(&ctx);
  return n / s;
}

// Requests per second of |threads| threads each running batches of |n|
// until about |total| requests were verified per thread.
double BatchRate(uint32_t n, int threads, uint64_t total, uint64_t *fails) {
  return qlx::bench::BatchRate(n, threads, total, fails, [n] {
    return [n, r = std::vector<sm2_verify_burst_req>(n, sm2_verify_burst_req{g_e, g_sig, g_pub, 7})]() mutable {
      return qlx_ccp_sm2_akcipher_verify_burst(r.data(), n);
    };
  });
}

void VerifyReport() {
  const double sync = SyncVerifyRate();
  std::printf("\nSM2 verification, requests per second (null engine)\n");
  std::printf("synchronous, 1 thread: %.0f\n", sync);
  std::printf("batch n  threads  req/s      x sync\n");
  uint64_t fails = 0;
  for (uint32_t n : {1u, 16u, 256u, 4096u}) {
    const double r = BatchRate(n, 1, n < 256 ? 4096 : 16384, &fails);
    std::printf("%7u  %7d  %9.0f  %6.1f%s\n", n, 1, r, sync > 0 ? r / sync : 0,
                n == 256 ? "   (target >= 4)" : "");
  }
  for (int threads : {2, 4, 8}) {
    const double r = BatchRate(256, threads, 8192, &fails);
    std::printf("%7u  %7d  %9.0f  %6.1f\n", 256u, threads, r, sync > 0 ? r / sync : 0);
  }
  std::printf("failed batch calls: %llu\n", static_cast<unsigned long long>(fails));
}

void EccReport() {
  ECC_CCP_PKEY_CTX ctx{};
  if (qlx_ccp_ecc_akcipher_init(&ctx) != 0) {
    std::printf("\nECC: P-256 not offered by this machine\n");
    return;
  }
  size_t len = 0;
  (void)qlx_ccp_ecc_gen_keypair(&ctx, ctx.d_key, 32, ctx.e_key, &len);
  uint8_t e[32], sig[64];
  RAND_bytes(e, 32);
  const int n = 2000;
  uint64_t w0 = ccp_wait_time_ns();
  auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) (void)qlx_ccp_ecc_akcipher_sign(&ctx, e, 32, sig, &len);
  const double sign_ns = (Secs(t0) * 1e9 - static_cast<double>(ccp_wait_time_ns() - w0)) / n;
  w0 = ccp_wait_time_ns();
  t0 = Clock::now();
  for (int i = 0; i < n; ++i) (void)qlx_ccp_ecc_akcipher_verify(&ctx, e, 32, sig, 64);
  const double verify_ns = (Secs(t0) * 1e9 - static_cast<double>(ccp_wait_time_ns() - w0)) / n;
  (void)qlx_ccp_ecc_akcipher_cleanup(&ctx);
  // OpenSSL's ECDSA on P-256, whole calls.
  EC_KEY *k = EC_KEY_new_by_curve_name(NID_X9_62_prime256v1);
  EC_KEY_generate_key(k);
  unsigned char der[80];
  unsigned int dlen = 0;
  t0 = Clock::now();
  for (int i = 0; i < n; ++i) ECDSA_sign(0, e, 32, der, &dlen, k);
  const double os = Secs(t0) * 1e9 / n;
  t0 = Clock::now();
  for (int i = 0; i < n; ++i) (void)ECDSA_verify(0, e, 32, der, static_cast<int>(dlen), k);
  const double ov = Secs(t0) * 1e9 / n;
  EC_KEY_free(k);
  std::printf("\nP-256, ns per call: co-processor host time (call less waits), OpenSSL ECDSA\n");
  std::printf("sign    %8.0f   %8.0f   (host / OpenSSL %.2f)\n", sign_ns, os, sign_ns / os);
  std::printf("verify  %8.0f   %8.0f   (host / OpenSSL %.2f)\n", verify_ns, ov, verify_ns / ov);
}

}  // namespace

int main() {
  qlx::bench::BenchMachine m;
  if (!qlx::bench::StartNullEngineMachine(m, "bench_ccp_sm2_batch", "EC")) return 1;
  RAND_bytes(g_e, 32);
  RAND_bytes(g_sig, 64);
  RAND_bytes(g_pub, 64);
  VerifyReport();
  EccReport();
  qlx_ccp_destroy();
  m.Stop();
  return 0;
}
