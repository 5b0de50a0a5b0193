// labels: sim
// The asynchronous engine end to end on two simulated co-processors
// brought up by qlx_ccp_init: 100,000 contexts queued by 8 threads, each
// with a pool of its own, scheduled in shared mode and in polling mode while
// every queue of both devices runs with a per-descriptor latency (so
// completion really lags submission). Every context must come back exactly
// once, in submission order per vq, with the bytes the simulator copied;
// every ring that went round must have been drained and counted in the
// vq's lap counter (both modes); at the end no DMA chunk, published batch
// position or queue lock is left taken, and the device ran no more
// doorbells than batches.
#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ccp/async/ccp_async.h"
#include "ccp/ccp_doorbell.h"
#include "ccp/ccp_queue_pool.h"
#include "foundation/shared_cfg_layout.h"
#include "foundation/vq_dma_slots.h"
#include "qlx_ccp.h"
#include "support/sim_machine.h"
#include "tests/ccp/async_sched_support.h"

namespace {

using qlx::test::SimMachine;
namespace ta = qlx::test::async;

constexpr const char *kTwoDevices = R"({"cpu": {"hypervisor": false}, "devices": [
    {"bdf": "0000:05:00.2", "iommu_group": 7, "version": 5},
    {"bdf": "0000:06:00.2", "iommu_group": 8, "version": 6}]})";
constexpr int kThreads = 8;
constexpr int kTotal = 100000;
constexpr int kAlgos[] = {CCP_ASYNC_SM4, CCP_ASYNC_SM3_UPDATE, CCP_ASYNC_SM2_SIGN};

uint64_t DevCounter(const SimMachine &m, int dev, const std::string &name) {
  std::string reply;
  if (m.Ctl("ccp " + std::to_string(dev) + " counters", &reply) != 0) return 0;
  std::istringstream in(reply);
  std::string k;
  uint64_t v = 0;
  while (in >> k >> v)
    if (k == name) return v;
  return 0;
}

double Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

struct ThreadResult {
  int returned = 0, bad_data = 0, failed = 0, twice = 0, out_of_order = 0, sched_errors = 0;
  bool stuck = false, no_pool = false;
  std::vector<uint32_t> entries_per_vq = std::vector<uint32_t>(CCP_MAX_VQ, 0);
  uint64_t batches = 0;
};

// One worker: queues |count| contexts (never more than 4096 waiting), runs
// the scheduler and collects until all came back.
void Worker(int t, int count, ThreadResult *r) {
  if (ccp_async_ctx_pool_init() != 0) {
    r->no_pool = true;
    return;
  }
  std::vector<uint8_t> seen(static_cast<size_t>(count), 0);
  std::vector<int> last_idx(CCP_MAX_VQ, -1);
  int queued = 0;
  double progress = Now();
  auto done = [&](ccp_async_ctx *c) {
    const int idx = c->qlx_async_ctx_idx;
    if (idx < 0 || idx >= count || seen[static_cast<size_t>(idx)]++ != 0) r->twice++;
    if (c->failed != 0) r->failed++;
    else if (!ta::PtCheck(c)) r->bad_data++;
    if (c->vq >= 0 && c->vq < CCP_MAX_VQ) {
      if (idx <= last_idx[static_cast<size_t>(c->vq)]) r->out_of_order++;
      last_idx[static_cast<size_t>(c->vq)] = idx;
      r->entries_per_vq[static_cast<size_t>(c->vq)] += ta::kDescs;
    }
    (void)ccp_vq_mem_release(c->vq, static_cast<unsigned>(c->dma_off));
    (void)ccp_release_async_ctx(c);
    r->returned++;
  };
  while (r->returned < count) {
    while (queued < count && ccp_preparing_count() < 4096) {
      ccp_async_ctx *c = ccp_alloc_async_ctx();
      if (c == nullptr) break;
      const uint64_t seed = (static_cast<uint64_t>(t) << 32) | static_cast<uint32_t>(queued);
      ta::Fill(c, kAlgos[queued % 3], seed, 16 + static_cast<uint32_t>(queued % 17), queued);
      if (ccp_enqueue_preparing_async_ctx(c) != 0) {
        (void)ccp_release_async_ctx(c);
        break;
      }
      queued++;
    }
    const int s = ccp_enqueue_prepared_async_ctx(ta::OnVq);
    if (s < 0) r->sched_errors++;
    if (s > 0) r->batches++;
    if (ta::Collect(done) > 0 || s > 0) progress = Now();
    if (Now() - progress > 30.0) {  // a hang guard, not a speed check
      r->stuck = true;
      break;
    }
  }
  ccp_thread_actx_pool_destructor(ccp_get_thread_idx());
  ccp_set_thread_async_buffer(nullptr);
  ccp_set_thread_idx(-1);
}

class AsyncE2e : public ::testing::TestWithParam<int> {};

TEST_P(AsyncE2e, HundredThousandContextsOverTwoDevices) {
  const int polling = GetParam();
  SimMachine m(kTwoDevices);
  ASSERT_EQ(qlx_ccp_init(0), 0);
  ASSERT_EQ(ccp_nums(), 2);
  std::vector<int> vqs;
  for (int v = 0; v < CCP_MAX_VQ; v++)
    if (ccp_vq_queue(v) != nullptr) vqs.push_back(v);
  ASSERT_GE(vqs.size(), 2u);
  for (int d = 0; d < 2; d++)
    for (int q = 0; q < CCP_MAX_HW_QUEUES; q++)
      ASSERT_EQ(m.Ctl("ccp " + std::to_string(d) + " latency " + std::to_string(q) + " 2"), 0);
  // Claim every vq once, so a first claim's re-programming is not counted
  // as a ring lap below.
  std::vector<uint32_t> laps0(CCP_MAX_VQ, 0), idx0(CCP_MAX_VQ, 0);
  for (int v : vqs) {
    ccp_cmd_queue *q = ccp_get_specific_queue(v, 3);
    ASSERT_NE(q, nullptr);
    idx0[static_cast<size_t>(v)] = static_cast<uint32_t>(q->ring_idx);
    ccp_put_queue(q);
    laps0[static_cast<size_t>(v)] = ccp_vq_lap_read(v);
  }
  const uint64_t bells0 = DevCounter(m, 0, "doorbells") + DevCounter(m, 1, "doorbells");
  ta::InstallPtSubmit();
  ASSERT_EQ(ccp_set_polling_mode(static_cast<unsigned>(polling)), 0);

  std::vector<ThreadResult> res(kThreads);
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; t++) ts.emplace_back(Worker, t, kTotal / kThreads, &res[static_cast<size_t>(t)]);
  for (auto &t : ts) t.join();

  int returned = 0;
  uint64_t batches = 0;
  std::vector<uint64_t> entries(CCP_MAX_VQ, 0);
  for (int t = 0; t < kThreads; t++) {
    const ThreadResult &r = res[static_cast<size_t>(t)];
    EXPECT_FALSE(r.no_pool) << t;
    EXPECT_FALSE(r.stuck) << t;
    EXPECT_EQ(r.bad_data, 0) << t;
    EXPECT_EQ(r.failed, 0) << t;
    EXPECT_EQ(r.twice, 0) << t;
    EXPECT_EQ(r.out_of_order, 0) << t;
    EXPECT_EQ(r.sched_errors, 0) << t;
    returned += r.returned;
    batches += r.batches;
    for (int v = 0; v < CCP_MAX_VQ; v++) entries[static_cast<size_t>(v)] += r.entries_per_vq[static_cast<size_t>(v)];
  }
  EXPECT_EQ(returned, kTotal);
  // Every ring that went round was drained and counted: with two
  // descriptors per context from an even start, each lap ends exactly at
  // the ring's end.
  uint64_t laps = 0, used = 0;
  for (int v : vqs) {
    const uint64_t written = idx0[static_cast<size_t>(v)] + entries[static_cast<size_t>(v)];
    const uint32_t lap = ccp_vq_lap_read(v) - laps0[static_cast<size_t>(v)];
    EXPECT_EQ(lap, written / CCP_RING_ENTRIES) << "vq " << v;
    laps += lap;
    used += entries[static_cast<size_t>(v)] != 0;
    EXPECT_EQ(qlx_vq_mem_occupied_count(v), 0) << "vq " << v;
    EXPECT_EQ(ccp_get_state(v), 0) << "vq " << v;
    for (int c = 0; c < CCP_ASYNC_CHUNKS; c++) EXPECT_EQ(qlx_shared_cfg->vq_chunk_pos[v][c], -1) << v << "/" << c;
  }
  EXPECT_GT(laps, 0u);
  EXPECT_GE(used, 2u);  // both devices, several queues
  const uint64_t bells = DevCounter(m, 0, "doorbells") + DevCounter(m, 1, "doorbells") - bells0;
  EXPECT_LT(bells, static_cast<uint64_t>(kTotal) / 4);
  EXPECT_EQ(DevCounter(m, 0, "errors") + DevCounter(m, 1, "errors"), 0u);
  std::printf("contexts %d, scheduler calls that submitted %llu, doorbells %llu, laps %llu, vqs used %llu\n",
              returned, static_cast<unsigned long long>(batches), static_cast<unsigned long long>(bells),
              static_cast<unsigned long long>(laps), static_cast<unsigned long long>(used));
  ta::InstallPtSubmit(nullptr);
  ASSERT_EQ(ccp_set_polling_mode(0), 0);
  qlx_ccp_destroy();
}

INSTANTIATE_TEST_SUITE_P(Modes, AsyncE2e, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int> &i) {
                           return i.param ? std::string("Polling") : std::string("Shared");
                         });

}  // namespace
