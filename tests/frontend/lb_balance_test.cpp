// labels: unit;mp
// The per-thread balancer through its exported functions: method rules,
// the NUMA start, accessor checks, evaluation of probe sums, adjustment of
// the cycle and the installed parameter sets. Expected values are worked
// out by hand from the balancer's rules, not computed by its code.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "azn.h"
#include "ccp/ccp_dev.h"
#include "ccp/ccp_queue_pool.h"
#include "device/pci_dev.h"
#include "frontend/lb/lb_balance.h"
#include "platform/topology.h"
#include "qlx_config.h"
#include "support/multiproc.h"
#include "support/temp_root.h"
#include "support/text_count.h"

namespace {

using qlx::test::RunInChild;
using qlx::test::TempRoot;

template <typename F>
void OnThread(F fn) {
  std::thread t(fn);
  t.join();
}

std::string Captured(const std::function<void()> &fn) {
  testing::internal::CaptureStderr();
  fn();
  return testing::internal::GetCapturedStderr();
}

// A registered thread with every column's sums and times zeroed.
lb_thread_data_t *Fresh() {
  if (qlx_lb_get_thread_lb_data() == nullptr) {
    EXPECT_EQ(qlx_init_load_balance(), 0);
  }
  lb_thread_data_t *b = qlx_lb_get_thread_lb_data();
  memset(b->algo, 0, sizeof b->algo);
  return b;
}

TEST(LbMethod, ColumnAndLengthRules) {
  OnThread([] {
    lb_thread_data_t *b = Fresh();
    for (auto &c : b->algo) c.accel_method = QLX_ACCEL_SW;
    b->algo[CCP_SM3_HMAC].accel_method = 0;  // unset reads as the co-processor
    struct Case {
      int column;
      uint64_t length;
      int want;
    } cases[] = {
        {CCP_SM3, 256, 3},      {CCP_SM3, 257, 2},      {CCP_SM4_ECB, 256, 3},  {CCP_SM4_ECB, 257, 2},
        {CCP_SM4_XTS, 256, 3},  {CCP_SM4_GCM, 257, 2},  {CCP_SM3_HMAC, 256, 1}, {CCP_SM3_HMAC, 0, 3},
        {CCP_SM2_SIGN, 1, 2},   {CCP_SM2_ENC, 0, 3},    {CCP_AES_CBC, 16, 2},   {CCP_TRNG, 1, 2},
        {24, 1, -22},           {-1, 1, -22},           {-1, 0, 3},
    };
    for (const Case &c : cases)
      EXPECT_EQ(qlx_lb_get_accel_method(c.column, c.length), c.want) << c.column << "/" << c.length;
    const std::string err = Captured([] { EXPECT_EQ(qlx_lb_get_accel_method(99, 4096), -22); });
    EXPECT_NE(err.find("Invalid algo 99"), std::string::npos) << err;
  });
}

// The first method request registers the thread; with the table full it
// answers -22 and leaves the thread without a block.
TEST(LbMethod, RegistrationOnFirstRequestAndFullTable) {
  OnThread([] {
    EXPECT_EQ(qlx_lb_get_thread_lb_data(), nullptr);
    EXPECT_GT(qlx_lb_get_accel_method(CCP_SM2_SIGN, 1), 0);
    EXPECT_NE(qlx_lb_get_thread_lb_data(), nullptr);
  });
  std::vector<int> filled;
  auto *fake = reinterpret_cast<lb_thread_data_t *>(uintptr_t{0x1000});
  for (int i = 0; i < QLX_LB_MAX_THREADS; ++i)
    if (lb_data[i] == nullptr) {
      lb_data[i] = fake;
      filled.push_back(i);
    }
  OnThread([] {
    const std::string err = Captured([] {
      EXPECT_EQ(qlx_lb_get_accel_method(CCP_SM2_SIGN, 1), -22);
      EXPECT_EQ(qlx_lb_get_accel_method(CCP_SM4_CBC, 4096), -22);
      EXPECT_EQ(qlx_lb_install_params(QLX_LB_FAMILY_SM3), -22);  // installs nothing
    });
    EXPECT_NE(err.find("The quantity of thread surpassed the allowed limit 1024"), std::string::npos);
    EXPECT_NE(err.find("Failed to init lb_thread_data."), std::string::npos) << err;
    EXPECT_EQ(qlx_lb_get_thread_lb_data(), nullptr);
    EXPECT_EQ(qlx_lb_get_para(CCP_SM3), nullptr);
    EXPECT_EQ(qlx_lb_get_accel_method(CCP_SM3, 100), 3);  // short: no registration needed
  });
  for (int i : filled) lb_data[i] = nullptr;
}

// Many short-lived registered threads: every slot comes back (the leak
// check of the sanitizer build sees the blocks).
TEST(LbMethod, ShortLivedThreadsGiveEverythingBack) {
  int used_before = 0;
  for (auto *s : lb_data) used_before += s != nullptr;
  for (int round = 0; round < 250; ++round) {
    std::vector<std::thread> ts;
    for (int i = 0; i < 8; ++i)
      ts.emplace_back([] {
        EXPECT_GT(qlx_lb_get_accel_method(CCP_SM2_VRF, 1), 0);
        EXPECT_EQ(qlx_lb_install_params(QLX_LB_FAMILY_SM4), 0);
      });
    for (auto &t : ts) t.join();
  }
  int used_after = 0;
  for (auto *s : lb_data) used_after += s != nullptr;
  EXPECT_EQ(used_after, used_before);
}

void WriteConfig(const TempRoot &root, const std::string &text) {
  root.WriteFile("/etc/qlx_config", text);
  chmod(root.Sys("/etc/qlx_config").c_str(), 0600);
}

// Policies come from the configuration file, read once per process.
TEST(LbMethod, PolicyForcesOneEngine) {
  struct Case {
    const char *config;
    int want;
  } cases[] = {{R"({"balance_policy":"ccp"})", 4}, {R"({"balance_policy":"cis"})", 3}};
  for (const Case &c : cases) {
    TempRoot root;
    WriteConfig(root, c.config);
    const int want = c.want;
    std::string r = RunInChild([want] {
      if (qlx_config_file_parse() != 0) return std::string("parse");
      std::string bad;
      for (int col : {int{CCP_SM2_ENC}, int{CCP_SM3}, int{CCP_SM4_CBC}, int{CCP_AES_GCM}, 99})
        for (uint64_t len : {uint64_t{0}, uint64_t{1}, uint64_t{256}, uint64_t{1} << 20})
          if (qlx_lb_get_accel_method(col, len) != want)
            bad += std::to_string(col) + "/" + std::to_string(len) + " ";
      return bad;
    });
    EXPECT_EQ(r, "") << c.config;
  }
}

// Two nodes of four CPUs; two co-processors on node 0, one on node 1.
TEST(LbStart, CpuRankAgainstTheNodesCoprocessors) {
  TempRoot root(R"({"topology":{"cpus":8,"nodes":["0-3","4-7"],"distance":[[10,20],[20,10]]}})");
  qlx_pci_device pci[3];
  ccp_device dev[3];
  ccp_devs_t table;
  memset(pci, 0, sizeof pci);
  memset(dev, 0, sizeof dev);
  memset(&table, 0, sizeof table);
  const int nodes[3] = {0, 1, 0};
  for (int i = 0; i < 3; ++i) {
    pci[i].numa_node = nodes[i];
    dev[i].pci = &pci[i];
    table.devs[i] = &dev[i];
  }
  ccp_devs_t *saved = ccp_devs;
  auto start_on = [](int cpu) {
    uint32_t got = 99;
    OnThread([cpu, &got] {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpu, &one);
      ASSERT_EQ(qlx_plat_setaffinity(0, &one), 0);
      ASSERT_EQ(qlx_plat_sched_getcpu(), cpu);
      ASSERT_EQ(qlx_init_load_balance(), 0);
      const lb_thread_data_t *b = qlx_lb_get_thread_lb_data();
      got = b->algo[0].accel_method;
      for (const lb_algo_data_t &c : b->algo) EXPECT_EQ(c.accel_method, got);
    });
    return got;
  };
  ccp_devs = &table;
  const uint32_t want[8] = {1, 1, 2, 2, 1, 2, 2, 2};
  for (int cpu = 0; cpu < 8; ++cpu) EXPECT_EQ(start_on(cpu), want[cpu]) << "cpu " << cpu;
  ccp_devs = nullptr;  // co-processor layer not set up: software everywhere
  for (int cpu : {0, 4}) EXPECT_EQ(start_on(cpu), 2u) << "cpu " << cpu;
  ccp_devs = saved;
}

// Each accessor's refusals, in the order the checks run.
TEST(LbAccessors, RefusalsInOrderWithTheirMessages) {
  OnThread([] {
    struct Case {
      const char *what;
      std::function<long()> call;
      long want;
      const char *msg;
    };
    const std::vector<Case> no_block = {
        {"state", [] { return long{qlx_lb_get_probe_state(99)}; }, -22, "lb_thread_data is null"},
        {"set state", [] { return long{qlx_lb_set_probe_state(0, 9)}; }, -22, "lb_thread_data is null"},
        {"volume", [] { return long{qlx_lb_update_data_volume(0, 1)}; }, -22, "lb_thread_data is null"},
        {"start", [] { return long{qlx_lb_probe_start(0, 7)}; }, -22, "lb_thread_data is null"},
        {"time", [] { return static_cast<long>(qlx_lb_get_probe_time(99, 7)); }, 0, "lb_thread_data is null"},
        {"eval", [] { return long{qlx_lb_process_probe_data()}; }, -22, "lb_thread_data is null"},
        {"adjust", [] { return long{qlx_lb_dynamic_adjust(0, nullptr, 9)}; }, -22, "lb_thread_data is null"},
        // The asynchronous accessors check the column before the block.
        {"actx id", [] { return long{qlx_lb_get_first_actx_id(99)}; }, -22, "Invalid algo 99"},
        {"actx state", [] { return long{qlx_lb_set_actx_id_state(0, 1)}; }, -22, "lb_thread_data is null"},
    };
    for (const Case &c : no_block) {
      long got = 0;
      const std::string err = Captured([&] { got = c.call(); });
      EXPECT_EQ(got, c.want) << c.what;
      EXPECT_NE(err.find(c.msg), std::string::npos) << c.what << ": " << err;
    }
    ASSERT_EQ(qlx_init_load_balance(), 0);
    lb_para_t para{};
    const std::vector<Case> with_block = {
        {"column", [] { return long{qlx_lb_set_probe_threshold(24, 9, 1)}; }, -22, "Invalid algo 24"},
        {"negative column", [] { return long{qlx_lb_probe_end(-1, 0)}; }, -22, "Invalid algo -1"},
        {"type", [] { return long{qlx_lb_update_probed_volume(3, 3, 1)}; }, -22, "Invalid probe_type 3"},
        {"completed type", [] { return long{qlx_lb_probe_completed(3, -1)}; }, -22, "Invalid probe_type -1"},
        {"time: type first", [] { return static_cast<long>(qlx_lb_get_probe_time(99, 5)); }, 0,
         "Invalid probe_type 5"},
        {"time: column", [] { return static_cast<long>(qlx_lb_get_probe_time(99, 0)); }, 0, "Invalid algo 99"},
        {"state value", [] { return long{qlx_lb_set_probe_state(0, 4)}; }, -22, "Invalid probe state 4"},
        {"actx id range", [] { return long{qlx_lb_set_first_actx_id(0, 16384)}; }, -22, "Invalid actx_id 16384."},
        {"actx id below", [] { return long{qlx_lb_set_first_actx_id(0, -2)}; }, -22, "Invalid actx_id -2."},
        {"actx state", [] { return long{qlx_lb_set_actx_id_state(0, 2)}; }, -22, "Invalid state 2"},
        {"adjust type", [&] { return long{qlx_lb_dynamic_adjust(0, &para, 2)}; }, -22, "Invalid probe_type 2"},
        {"adjust para", [] { return long{qlx_lb_dynamic_adjust(0, nullptr, 0)}; }, -22, "para is NUll"},
        {"adjust column", [&] { return long{qlx_lb_dynamic_adjust(30, &para, 0)}; }, -22, "Invalid algo 30"},
    };
    for (const Case &c : with_block) {
      long got = 0;
      const std::string err = Captured([&] { got = c.call(); });
      EXPECT_EQ(got, c.want) << c.what;
      EXPECT_NE(err.find(c.msg), std::string::npos) << c.what << ": " << err;
    }
    // Nothing was changed by the refusals.
    const lb_algo_data_t &col0 = qlx_lb_get_thread_lb_data()->algo[0];
    EXPECT_EQ(col0.probe_state, 0u);
    EXPECT_EQ(col0.probe[LB_PROBE_TYPE_CCP_ASYNC].first_actx_id, 0);
    EXPECT_EQ(col0.probe[LB_PROBE_TYPE_CCP_ASYNC].actx_id_state, 0);
    // And the accepted values land where they belong.
    EXPECT_EQ(qlx_lb_set_first_actx_id(5, -1), 0);
    EXPECT_EQ(qlx_lb_get_first_actx_id(5), -1);
    EXPECT_EQ(qlx_lb_set_first_actx_id(5, 16383), 0);
    EXPECT_EQ(qlx_lb_get_first_actx_id(5), 16383);
    EXPECT_EQ(qlx_lb_set_actx_id_state(5, 1), 0);
    EXPECT_EQ(qlx_lb_get_actx_id_state(5), 1);
    EXPECT_EQ(qlx_lb_set_probe_threshold(5, LB_PROBE_TYPE_SW, 10), 0);
    EXPECT_EQ(qlx_lb_update_probed_volume(5, LB_PROBE_TYPE_SW, 9), 0);
    EXPECT_EQ(qlx_lb_probe_completed(5, LB_PROBE_TYPE_SW), 0);
    EXPECT_EQ(qlx_lb_update_probed_volume(5, LB_PROBE_TYPE_SW, 1), 0);
    EXPECT_EQ(qlx_lb_probe_completed(5, LB_PROBE_TYPE_SW), 1);
    EXPECT_EQ(qlx_lb_get_thread_lb_data()->algo[5].probe[LB_PROBE_TYPE_SW].count, 2u);
  });
}

TEST(LbAccessors, VolumeStartsTheCycleOnlyWhenIdle) {
  OnThread([] {
    lb_thread_data_t *b = Fresh();
    ASSERT_EQ(qlx_lb_set_probe_interval(CCP_SM3, 1000), 0);
    ASSERT_EQ(qlx_lb_update_data_volume(CCP_SM3, 600), 0);
    ASSERT_EQ(qlx_lb_update_data_volume(CCP_SM3, 400), 0);  // 1000: not above
    EXPECT_EQ(qlx_lb_get_probe_state(CCP_SM3), LB_PROBE_IDLE);
    EXPECT_EQ(b->algo[CCP_SM3].volume, 1000u);
    ASSERT_EQ(qlx_lb_update_data_volume(CCP_SM3, 1), 0);
    EXPECT_EQ(qlx_lb_get_probe_state(CCP_SM3), LB_PROBE_SW);
    EXPECT_EQ(b->algo[CCP_SM3].volume, 0u);
    ASSERT_EQ(qlx_lb_set_probe_state(CCP_SM3, LB_PROBE_CCP_SYNC), 0);
    ASSERT_EQ(qlx_lb_update_data_volume(CCP_SM3, 5000), 0);  // not idle: only counted
    EXPECT_EQ(qlx_lb_get_probe_state(CCP_SM3), LB_PROBE_CCP_SYNC);
    EXPECT_EQ(b->algo[CCP_SM3].volume, 5000u);
    // Probe timing stamps the monotonic clock and adds the stretch.
    ASSERT_EQ(qlx_lb_probe_start(CCP_SM3, LB_PROBE_TYPE_SW), 0);
    ASSERT_EQ(qlx_lb_probe_end(CCP_SM3, LB_PROBE_TYPE_SW), 0);
    const lb_probe_data_t &p = b->algo[CCP_SM3].probe[LB_PROBE_TYPE_SW];
    EXPECT_GT(p.start_ns, 0u);
    EXPECT_GE(p.end_ns, p.start_ns);
    EXPECT_EQ(p.total_elapsed, p.last_elapsed);
  });
}

// Sets a probe's sums as a front-end would have left them.
void Sums(lb_thread_data_t *b, int col, int type, uint64_t elapsed, uint64_t volume, uint32_t count) {
  lb_probe_data_t &p = b->algo[col].probe[type];
  p.total_elapsed = elapsed;
  p.probed_volume = volume;
  p.count = count;
  p.start_ns = 1;
  p.end_ns = 2;
}

TEST(LbEvaluate, CostUnitsDecisionsAndResetSums) {
  OnThread([] {
    lb_thread_data_t *b = Fresh();
    // SM2 sign: ns per request. Co-processor 10 requests in 50,000 ns (5,000
    // each), software 4 in 40,000 (10,000 each): co-processor.
    b->algo[CCP_SM2_SIGN].probe_state = LB_PROBE_CCP_SYNC;
    Sums(b, CCP_SM2_SIGN, LB_PROBE_TYPE_CCP_SYNC, 50000, 10, 10);
    Sums(b, CCP_SM2_SIGN, LB_PROBE_TYPE_SW, 40000, 4, 4);
    // SM4-CBC: ns per KiB. Asynchronous 8 KiB in 4,000 ns (500 per KiB)
    // decides although the synchronous cost (3 KiB in 6,000: 2,000) is
    // worse than software (2 KiB in 2,000: 1,000).
    b->algo[CCP_SM4_CBC].probe_state = LB_PROBE_CCP_ASYNC;
    Sums(b, CCP_SM4_CBC, LB_PROBE_TYPE_CCP_ASYNC, 4000, 8192, 2);
    Sums(b, CCP_SM4_CBC, LB_PROBE_TYPE_CCP_SYNC, 6000, 3072, 3);
    Sums(b, CCP_SM4_CBC, LB_PROBE_TYPE_SW, 2000, 2048, 1);
    // A probing column without any times turns to software (0 <= 0); one
    // whose software probe alone has a time turns to the co-processor.
    b->algo[CCP_SM3].probe_state = LB_PROBE_SW;
    b->algo[CCP_AES_CBC].probe_state = LB_PROBE_SW;
    b->algo[CCP_AES_CBC].accel_method = QLX_ACCEL_CCP;
    Sums(b, CCP_SHA2_256, LB_PROBE_TYPE_SW, 1000, 1024, 1);
    b->algo[CCP_SHA2_256].probe_state = LB_PROBE_SW;
    b->algo[CCP_SHA2_256].accel_method = QLX_ACCEL_SW;
    // An idle column is left alone, sums and all.
    Sums(b, CCP_ECC, LB_PROBE_TYPE_SW, 1000, 1, 1);
    b->algo[CCP_ECC].accel_method = QLX_ACCEL_CCP;
    // A cost that rounds to 0 keeps its sums for the next evaluation.
    b->algo[CCP_SM2_VRF].probe_state = LB_PROBE_SW;
    Sums(b, CCP_SM2_VRF, LB_PROBE_TYPE_SW, 3, 4, 4);

    ASSERT_EQ(qlx_lb_process_probe_data(), 0);
    EXPECT_EQ(qlx_lb_get_probe_time(CCP_SM2_SIGN, LB_PROBE_TYPE_CCP_SYNC), 5000u);
    EXPECT_EQ(qlx_lb_get_probe_time(CCP_SM2_SIGN, LB_PROBE_TYPE_SW), 10000u);
    EXPECT_EQ(b->algo[CCP_SM2_SIGN].accel_method, 1u);
    EXPECT_EQ(qlx_lb_get_probe_time(CCP_SM4_CBC, LB_PROBE_TYPE_CCP_ASYNC), 500u);
    EXPECT_EQ(qlx_lb_get_probe_time(CCP_SM4_CBC, LB_PROBE_TYPE_CCP_SYNC), 2000u);
    EXPECT_EQ(qlx_lb_get_probe_time(CCP_SM4_CBC, LB_PROBE_TYPE_SW), 1000u);
    EXPECT_EQ(b->algo[CCP_SM4_CBC].accel_method, 1u);
    EXPECT_EQ(b->algo[CCP_SM3].accel_method, 2u);
    EXPECT_EQ(b->algo[CCP_AES_CBC].accel_method, 2u);
    EXPECT_EQ(b->algo[CCP_SHA2_256].accel_method, 1u);
    EXPECT_EQ(b->algo[CCP_ECC].accel_method, 1u);
    EXPECT_EQ(b->algo[CCP_ECC].probe[LB_PROBE_TYPE_SW].total_elapsed, 1000u);
    EXPECT_EQ(b->algo[CCP_SM2_VRF].probe[LB_PROBE_TYPE_SW].total_elapsed, 3u);
    EXPECT_EQ(b->algo[CCP_SM2_VRF].probe[LB_PROBE_TYPE_SW].count, 4u);
    for (int t = 0; t < 3; ++t) {
      const lb_probe_data_t &p = b->algo[CCP_SM4_CBC].probe[t];
      EXPECT_EQ(p.total_elapsed + p.probed_volume + p.count + p.start_ns + p.end_ns, 0u) << t;
    }
    // Times survive: with no new sums the same decision comes again, and
    // a software probe that turns cheaper flips it.
    Sums(b, CCP_SM2_SIGN, LB_PROBE_TYPE_SW, 4000, 1, 1);
    ASSERT_EQ(qlx_lb_process_probe_data(), 0);
    EXPECT_EQ(b->algo[CCP_SM2_SIGN].accel_method, 2u);
    EXPECT_EQ(qlx_lb_get_probe_time(CCP_SM2_SIGN, LB_PROBE_TYPE_CCP_SYNC), 5000u);
  });
}

// Feeds one synchronous sample of |cost| per evaluation (one request of
// |req| bytes, so the window follows the request size).
void SyncSample(lb_thread_data_t *b, int col, uint64_t cost, uint64_t req) {
  const uint64_t per = col >= CCP_SM3 ? 1024 : 1;
  Sums(b, col, LB_PROBE_TYPE_CCP_SYNC, cost * req / per, req, 1);
  ASSERT_EQ(qlx_lb_process_probe_data(), 0);
}

TEST(LbEvaluate, SyncWindowFollowsTheRequestSize) {
  struct Case {
    int column;
    uint64_t request;
    uint32_t window;
  } cases[] = {
      {CCP_SM3, 2048, 8},    {CCP_SM3, 65536, 256},  {CCP_SM3, 1 << 20, 256}, {CCP_SM3, 1024, 1},
      {CCP_SM4_ECB, 1024, 32}, {CCP_SM4_XTS, 8192, 256}, {CCP_SM4_CTR, 512, 1}, {CCP_SM2_ENC, 1, 256},
      {CCP_AES_CBC, 4096, 8},  {CCP_SM3_HMAC, 65536, 8},
  };
  for (const Case &c : cases) {
    OnThread([&c] {
      lb_thread_data_t *b = Fresh();
      b->algo[c.column].probe_state = LB_PROBE_CCP_SYNC;
      // One large sample, then smaller ones: the large one stays the
      // maximum through |window| further samples and expires on the next.
      SyncSample(b, c.column, 9000, c.request);
      for (uint32_t i = 1; i <= c.window + 1; ++i) {
        SyncSample(b, c.column, 1000 + i, c.request);
        const uint64_t t = qlx_lb_get_probe_time(c.column, LB_PROBE_TYPE_CCP_SYNC);
        if (i <= c.window) {
          ASSERT_EQ(t, 9000u) << c.column << "/" << c.request << " sample " << i;
        } else {
          ASSERT_LT(t, 9000u) << c.column << "/" << c.request << " sample " << i;
        }
      }
      const lb_probe_data_t &p = b->algo[c.column].probe[LB_PROBE_TYPE_CCP_SYNC];
      EXPECT_LT(p.history_idx, c.window);
    });
  }
}

TEST(LbEvaluate, SlidingMaximumRescansTheRing) {
  OnThread([] {
    lb_thread_data_t *b = Fresh();
    const int col = CCP_SM3;  // 2 KiB requests: a window of 8
    b->algo[col].probe_state = LB_PROBE_CCP_SYNC;
    const lb_probe_data_t &p = b->algo[col].probe[LB_PROBE_TYPE_CCP_SYNC];
    // Slot 0 of the zeroed ring stays empty: the first sample goes nowhere.
    SyncSample(b, col, 500, 2048);
    EXPECT_EQ(p.history[0], 0u);
    EXPECT_EQ(p.history_idx, 1u);
    EXPECT_EQ(p.probe_time, 500u);
    // A larger cost replaces the maximum at once.
    SyncSample(b, col, 700, 2048);
    EXPECT_EQ(p.probe_time, 700u);
    EXPECT_EQ(p.window_age, 0u);
    // Eight smaller samples, 300 .. 370: slots 2..7, slot 0 (still empty:
    // skipped) and slot 1, where the 700 was. The maximum holds for the
    // whole window; the next sample expires it and the ring's largest
    // (370, one slot back) takes over.
    for (int i = 0; i < 8; ++i) SyncSample(b, col, 300 + 10 * i, 2048);
    EXPECT_EQ(p.probe_time, 700u);
    EXPECT_EQ(p.history[0], 0u);
    EXPECT_EQ(p.history[1], 370u);
    SyncSample(b, col, 200, 2048);
    EXPECT_EQ(p.probe_time, 370u);
    EXPECT_EQ(p.window_age, 1u);
    EXPECT_EQ(p.history[2], 200u);
    // A window that shrinks below the maximum's age still expires it (an
    // age that passed the window would otherwise never meet it again): the
    // 370 ages to 4, then 1 KiB requests give a window of 1.
    for (int i = 0; i < 3; ++i) SyncSample(b, col, 150, 2048);
    EXPECT_EQ(p.probe_time, 370u);
    EXPECT_EQ(p.window_age, 4u);
    SyncSample(b, col, 100, 1024);
    EXPECT_EQ(p.probe_time, 100u);
  });
}

lb_para_t *Installed(int family, int column) {
  EXPECT_EQ(qlx_lb_install_params(family), 0);
  lb_para_t *p = qlx_lb_get_para(column);
  EXPECT_NE(p, nullptr);
  return p;
}

TEST(LbAdjust, InstalledSetsAndTheirColumns) {
  OnThread([] {
    EXPECT_EQ(qlx_lb_get_para(CCP_SM3), nullptr);
    for (int f : {QLX_LB_FAMILY_SM2, QLX_LB_FAMILY_SM3, QLX_LB_FAMILY_SM4}) EXPECT_EQ(qlx_lb_install_params(f), 0);
    EXPECT_EQ(qlx_lb_install_params(QLX_LB_FAMILY_SM3), 1);  // once per thread
    EXPECT_EQ(qlx_lb_install_params(3), -22);
    EXPECT_EQ(qlx_load_balance_status(), 1);  // automatic policy: switched on
    const lb_thread_data_t *b = qlx_lb_get_thread_lb_data();
    struct Want {
      int column;
      uint64_t interval, sync, async, sw;
    } wants[] = {
        {CCP_SM2_ENC, 32, 8, 8, 0},       {CCP_SM2_DEC, 32, 8, 8, 0},       {CCP_SM2_SIGN, 1024, 1, 1, 8},
        {CCP_SM2_VRF, 32, 1, 1, 8},       {CCP_SM3, 32768, 1024, 1024, 1024}, {CCP_SM4_ECB, 131072, 1024, 1024, 1024},
        {CCP_SM4_CBC, 131072, 1024, 1024, 1024}, {CCP_SM4_GCM, 131072, 1024, 1024, 1024},
        {CCP_SM4_XTS, 131072, 1024, 1024, 1024}, {CCP_SM3_HMAC, 0, 0, 0, 0},   {CCP_AES_CBC, 0, 0, 0, 0},
    };
    for (const Want &w : wants) {
      const lb_algo_data_t &c = b->algo[w.column];
      EXPECT_EQ(c.probe_interval, w.interval) << w.column;
      EXPECT_EQ(c.probe[LB_PROBE_TYPE_CCP_SYNC].threshold, w.sync) << w.column;
      EXPECT_EQ(c.probe[LB_PROBE_TYPE_CCP_ASYNC].threshold, w.async) << w.column;
      EXPECT_EQ(c.probe[LB_PROBE_TYPE_SW].threshold, w.sw) << w.column;
    }
    EXPECT_EQ(qlx_lb_get_para(CCP_SM4_ECB), qlx_lb_get_para(CCP_SM4_XTS));  // one shared set
    EXPECT_NE(qlx_lb_get_para(CCP_SM2_ENC), qlx_lb_get_para(CCP_SM2_DEC));
    EXPECT_EQ(qlx_lb_get_para(CCP_SM3_HMAC), nullptr);
    EXPECT_EQ(qlx_lb_get_para(CCP_ECC), nullptr);
  });
  // Sets are the thread's own: another thread starts from the table.
  OnThread([] { EXPECT_EQ(qlx_lb_get_para(CCP_SM2_SIGN), nullptr); });
}

TEST(LbAdjust, TenAdjustmentsStepUpToTheCeilings) {
  // Steps worked out by hand: adjustment k adds k to the co-processor and
  // software thresholds and 2k to the interval, each capped by its ceiling.
  struct Case {
    const char *name;
    int family, column, type;
    uint64_t interval[10], threshold[10], sw[10];
  } cases[] = {
      {"sm3 sync", QLX_LB_FAMILY_SM3, CCP_SM3, 0,
       {34, 38, 44, 52, 62, 74, 88, 104, 122, 142},
       {2, 4, 4, 4, 4, 4, 4, 4, 4, 4},
       {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
      {"sm3 async", QLX_LB_FAMILY_SM3, CCP_SM3, 1,
       {34, 38, 44, 52, 62, 74, 88, 104, 122, 142},
       {2, 4, 7, 11, 16, 22, 29, 37, 46, 56},
       {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
      {"sm4 sync", QLX_LB_FAMILY_SM4, CCP_SM4_CBC, 0,
       {130, 134, 140, 148, 158, 170, 184, 200, 218, 238},
       {1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
       {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
      {"sm2 sign sync", QLX_LB_FAMILY_SM2, CCP_SM2_SIGN, 0,
       {1026, 1030, 1036, 1044, 1054, 1066, 1080, 1096, 1114, 1134},
       {1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
       {9, 11, 14, 16, 16, 16, 16, 16, 16, 16}},
  };
  for (const Case &c : cases) {
    OnThread([&c] {
      lb_thread_data_t *b = Fresh();
      lb_para_t *p = Installed(c.family, c.column);
      lb_algo_data_t &col = b->algo[c.column];
      const uint64_t unit = p->unit;
      // A zero probe time on either side changes nothing.
      col.probe[c.type].probe_time = 0;
      col.probe[LB_PROBE_TYPE_SW].probe_time = 77;
      const lb_para_t before = *p;
      EXPECT_EQ(qlx_lb_dynamic_adjust(c.column, p, c.type), 0);
      EXPECT_EQ(memcmp(&before, p, sizeof before), 0) << c.name;
      col.probe[c.type].probe_time = (uint64_t{1} << 32) + 5;  // read as 32 bits: 5
      for (int k = 0; k < 10; ++k) {
        ASSERT_EQ(qlx_lb_dynamic_adjust(c.column, p, c.type), 0);
        EXPECT_EQ(col.probe_interval, c.interval[k] * unit) << c.name << " round " << k + 1;
        EXPECT_EQ(col.probe[c.type].threshold, c.threshold[k] * unit) << c.name << " round " << k + 1;
        EXPECT_EQ(col.probe[LB_PROBE_TYPE_SW].threshold, c.sw[k] * unit) << c.name << " round " << k + 1;
      }
      EXPECT_EQ(p->stable_rounds, 10u);
      EXPECT_EQ(p->sw_stable_rounds, 10u);
    });
  }
  // The interval stops at the type's ceiling: SM2 encrypt's synchronous
  // ceiling is 1024 requests.
  OnThread([] {
    lb_thread_data_t *b = Fresh();
    lb_para_t *p = Installed(QLX_LB_FAMILY_SM2, CCP_SM2_ENC);
    b->algo[CCP_SM2_ENC].probe[0].probe_time = 1;
    b->algo[CCP_SM2_ENC].probe[LB_PROBE_TYPE_SW].probe_time = 1;
    for (int k = 0; k < 40; ++k) ASSERT_EQ(qlx_lb_dynamic_adjust(CCP_SM2_ENC, p, 0), 0);
    EXPECT_EQ(b->algo[CCP_SM2_ENC].probe_interval, 1024u);
    EXPECT_EQ(b->algo[CCP_SM2_ENC].probe[0].threshold, 8u);
    EXPECT_EQ(b->algo[CCP_SM2_ENC].probe[LB_PROBE_TYPE_SW].threshold, 1u);
  });
}

}  // namespace
