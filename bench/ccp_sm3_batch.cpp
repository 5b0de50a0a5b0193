// bench_ccp_sm3_batch - the SM3 and SM3-HMAC batched digests beside the
// synchronous SM3 driver, on a simulated two-device machine of its own with
// the null engine (host cost plus the simulator's turnaround).
//
// Requests per second for messages of 256 bytes (first and final in one
// request): the synchronous driver (init, update, final per message) on
// one thread; batches of 1,000 plain and keyed on one thread, with their
// ratio to the synchronous rate (target: at least 4x); batches of n = 1,
// 16, 256, 4096 on one thread; batches of 256 on 1-8 threads.
#include <openssl/rand.h>

#include <cstdio>
#include <vector>

#include "bench/support/batch_rate.h"
#include "ccp/alg/sm3/sm3_burst.h"
#include "ccp/alg/sm3/sm3_ccp.h"
#include "qlx_ccp.h"

namespace {

using qlx::bench::Clock;
using qlx::bench::Secs;

constexpr uint32_t kMsg = 256;
uint8_t g_msg[kMsg], g_key[32];

double SyncRate() {
  const int n = 2000;
  uint8_t md[32];
  const auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    QLX_SM3_DIGEST_CTX ctx{};
    (void)qlx_ccp_sm3_digest_init(&ctx);
    (void)qlx_ccp_sm3_digest_update(&ctx, g_msg, kMsg);
    (void)qlx_ccp_sm3_digest_final(&ctx, md);
    (void)qlx_ccp_sm3_digest_cleanup(&ctx);
  }
  return n / Secs(t0);
}

// Requests per second of |threads| threads each running batches of |n|
// (keyed or plain) until about |total| requests per thread.
double BatchRate(uint32_t n, bool keyed, int threads, uint64_t total, uint64_t *fails) {
  return qlx::bench::BatchRate(n, threads, total, fails, [n, keyed] {
    return [n, keyed, md = std::vector<uint8_t>(32ull * n), r = std::vector<sm3_burst_req>(n)]() mutable {
      for (uint32_t i = 0; i < n; ++i) {
        r[i] = sm3_burst_req{};
        r[i].data = g_msg;
        r[i].len = kMsg;
        r[i].first = 1;
        r[i].final = 1;
        r[i].key = keyed ? g_key : nullptr;
        r[i].key_len = keyed ? sizeof g_key : 0;
        r[i].md = md.data() + 32ull * i;
      }
      return keyed ? qlx_ccp_sm3_hmac_digest_burst(r.data(), n) : qlx_ccp_sm3_digest_burst(r.data(), n);
    };
  });
}

void Report() {
  const double sync = SyncRate();
  std::printf("\nSM3 of 256-byte messages, requests per second (null engine)\n");
  std::printf("synchronous driver, 1 thread: %.0f\n", sync);
  std::printf("form    batch n  threads  req/s      x sync\n");
  uint64_t fails = 0;
  for (bool keyed : {false, true}) {
    const double r = BatchRate(1000, keyed, 1, 8000, &fails);
    std::printf("%-6s  %7u  %7d  %9.0f  %6.1f   (target >= 4)\n", keyed ? "hmac" : "plain", 1000u, 1, r,
                sync > 0 ? r / sync : 0);
  }
  for (bool keyed : {false, true})
    for (uint32_t n : {1u, 16u, 256u, 4096u}) {
      const double r = BatchRate(n, keyed, 1, n < 256 ? 2048 : 16384, &fails);
      std::printf("%-6s  %7u  %7d  %9.0f  %6.1f\n", keyed ? "hmac" : "plain", n, 1, r, sync > 0 ? r / sync : 0);
    }
  for (int threads = 1; threads <= 8; ++threads) {
    const double r = BatchRate(256, false, threads, 4096, &fails);
    std::printf("%-6s  %7u  %7d  %9.0f  %6.1f\n", "plain", 256u, threads, r, sync > 0 ? r / sync : 0);
  }
  std::printf("failed batch calls: %llu\n", static_cast<unsigned long long>(fails));
}

}  // namespace

int main() {
  qlx::bench::BenchMachine m;
  if (!qlx::bench::StartNullEngineMachine(m, "bench_ccp_sm3_batch", "SM3")) return 1;
  RAND_bytes(g_msg, kMsg);
  RAND_bytes(g_key, sizeof g_key);
  Report();
  qlx_ccp_destroy();
  m.Stop();
  return 0;
}
