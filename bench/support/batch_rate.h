// batch_rate.h - the frame of the batched-call benchmark programs
// (bench_ccp_sm2_batch, bench_ccp_sm3_batch): a two-device machine of the
// program's own behind the kernel ccp driver with the null engine on, and
// the request rate of threads that each run batches of n requests.
#ifndef QLX_BENCH_SUPPORT_BATCH_RATE_H
#define QLX_BENCH_SUPPORT_BATCH_RATE_H

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <thread>
#include <vector>

#include "bench/support/bench_machine.h"
#include "platform/machine_profile.h"
#include "qlx_ccp.h"

namespace qlx::bench {

using Clock = std::chrono::steady_clock;

inline double Secs(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Two version-5 devices behind the kernel ccp driver.
inline constexpr char kTwoKernelCcpDevices[] = R"({"cpu": {"hypervisor": false}, "module": {"present": true}, "devices": [
    {"bdf": "0000:05:00.2", "driver": "ccp", "ccp_node": 0, "version": 5, "device": "0x14b9"},
    {"bdf": "0000:06:00.2", "driver": "ccp", "ccp_node": 1, "version": 5, "device": "0x14b9"}]})";

// Starts |m| on kTwoKernelCcpDevices and the library on it, then turns the
// null engine on for both devices (when this simulator has none, says so:
// the figures then include the simulator's |arithmetic|). False, with a
// line, when the machine or the library did not start (|m| stopped).
inline bool StartNullEngineMachine(BenchMachine &m, const char *prog, const char *arithmetic) {
  const bool started = m.Start(prog, kTwoKernelCcpDevices);
  qlx::plat::ResetProfileForTest();
  if (!started || qlx_ccp_init(0) != 0) {
    std::printf("%s: no machine\n", prog);
    m.Stop();
    return false;
  }
  bool null = true;
  for (const char *dev : {"0", "1"}) null = m.Server({"ctl", "ccp", dev, "null", "on"}) == 0 && null;
  if (!null) std::printf("no null engine in this simulator: the figures include its %s arithmetic\n", arithmetic);
  return true;
}

// Requests per second of |threads| threads each running batches of |n|
// until about |total| requests per thread. Each thread calls make_batch()
// once (its own requests and buffers) and then the callable it returned
// once a batch; a non-zero result counts in |fails|.
template <class MakeBatch>
double BatchRate(uint32_t n, int threads, uint64_t total, uint64_t *fails, const MakeBatch &make_batch) {
  std::vector<std::thread> th;
  std::vector<uint64_t> bad(static_cast<size_t>(threads), 0);
  const auto t0 = Clock::now();
  for (int t = 0; t < threads; ++t) {
    th.emplace_back([&, t] {
      auto batch = make_batch();
      for (uint64_t done = 0; done < total; done += n)
        if (batch() != 0) ++bad[static_cast<size_t>(t)];
    });
  }
  for (auto &x : th) x.join();
  const double s = Secs(t0);
  for (uint64_t b : bad) *fails += b;
  const uint64_t per = (total + n - 1) / n * n;
  return static_cast<double>(per) * threads / s;
}

}  // namespace qlx::bench

#endif
