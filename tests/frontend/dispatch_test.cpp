// labels: unit;mp
// The balanced dispatch with stand-in engines: which engine runs on each
// path, the probe cycle it drives in the thread's balancer, the collection
// of outstanding asynchronous requests (before any forced path), the
// asynchronous probe taken only by asynchronous contexts, SM4-XTS streams
// kept on their engine, and the log line of every member on every failing
// path. Each case runs on a fresh thread (fresh balancer data).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "azn.h"
#include "frontend/dispatch/dispatch.h"
#include "frontend/lb/lb_balance.h"
#include "qlx_config.h"
#include "support/multiproc.h"
#include "support/temp_root.h"
#include "support/text_count.h"

namespace {

using qlx::fe::Dispatch;
using qlx::fe::DispatchCall;
using qlx::fe::Member;
using qlx::fe::MemberId;
using qlx::test::CountOf;
using qlx::test::RunInChild;
using qlx::test::TempRoot;

// Stand-in engines: count the calls, answer what the case sets, and behave
// like the co-processor engines towards the context when asked to queue.
struct Engines {
  int sw_calls = 0, ccp_calls = 0, finish_calls = 0;
  int sw_result = 0, ccp_result = 0, finish_result = 0;
  int last_finish_idx = -100;
  bool ccp_queues = false;  // the co-processor call queues (async context)
  int next_idx = 7;
  // The caller context's fields.
  int async = 0, idx = 0, meth = 0, pause = 0;
};
thread_local Engines *t_eng = nullptr;

int Sw(void *) {
  ++t_eng->sw_calls;
  if (t_eng->sw_result == 0) t_eng->meth = QLX_ACCEL_SW;
  return t_eng->sw_result;
}
int Ccp(void *) {
  ++t_eng->ccp_calls;
  if (t_eng->ccp_result != 0) return t_eng->ccp_result;
  if (t_eng->ccp_queues) {
    t_eng->pause = 1;
    t_eng->idx = t_eng->next_idx++;
  }
  return 0;
}
int Finish(int idx) {
  ++t_eng->finish_calls;
  t_eng->last_finish_idx = idx;
  t_eng->pause = 0;
  return t_eng->finish_result;
}

int Go(MemberId id, int column, uint64_t length, bool pinned = false) {
  const DispatchCall call{length, &t_eng->async, &t_eng->idx, &t_eng->meth, &t_eng->pause, nullptr,
                          Sw,     Ccp,           Finish,      column,       pinned};
  return Dispatch(Member(id), call);
}

// Runs |fn| on a new thread whose balancer holds the installed sets of
// every family and prefers |method| on every column.
void OnFreshThread(int method, const std::function<void(Engines &)> &fn) {
  std::thread t([&] {
    Engines e;
    t_eng = &e;
    for (int f : {QLX_LB_FAMILY_SM2, QLX_LB_FAMILY_SM3, QLX_LB_FAMILY_SM4}) ASSERT_EQ(qlx_lb_install_params(f), 0);
    lb_thread_data_t *blk = qlx_lb_get_thread_lb_data();
    ASSERT_NE(blk, nullptr);
    for (auto &col : blk->algo) col.accel_method = static_cast<uint32_t>(method);
    fn(e);
    t_eng = nullptr;
  });
  t.join();
}

lb_algo_data_t &Col(int c) { return qlx_lb_get_thread_lb_data()->algo[c]; }

std::string Captured(const std::function<void()> &fn) {
  testing::internal::CaptureStderr();
  fn();
  return testing::internal::GetCapturedStderr();
}

// ---- the two mends --------------------------------------------------------

// An outstanding request is collected before the forced paths: a short SM4
// call and a short SM3 update (both forced to software by their size) get
// the request's result and run nothing.
TEST(DispatchCollect, ComesBeforeTheForcedPaths) {
  struct Case {
    MemberId id;
    int column;
    uint64_t length;
  } cases[] = {{MemberId::kSm4, CCP_SM4_CTR, 16},
               {MemberId::kSm3Update, CCP_SM3, 10},
               {MemberId::kSm2Sign, CCP_SM2_SIGN, 0},
               {MemberId::kSm3Final, CCP_SM3, 0}};
  for (const Case &c : cases)
    OnFreshThread(QLX_ACCEL_SW, [&](Engines &e) {
      e.pause = 1;
      e.idx = 42;
      e.meth = QLX_ACCEL_CCP;
      e.finish_result = -5;
      EXPECT_EQ(Go(c.id, c.column, c.length), -5);
      EXPECT_EQ(e.finish_calls, 1);
      EXPECT_EQ(e.last_finish_idx, 42);
      EXPECT_EQ(e.sw_calls + e.ccp_calls, 0);
      EXPECT_EQ(e.meth, QLX_ACCEL_CCP) << "a collect leaves the stream's engine alone";
    });
}

// Policy 1: the resumed call returns the queued result instead of queuing
// the request again.
TEST(DispatchCollect, PolicyCcpResumedCallCollects) {
  TempRoot root;
  root.WriteFile("/etc/qlx_config", R"({"balance_policy":"ccp"})");
  chmod(root.Sys("/etc/qlx_config").c_str(), 0600);
  const std::string r = RunInChild([] {
    if (qlx_config_file_parse() != 0) return std::string("parse");
    std::string bad;
    OnFreshThread(QLX_ACCEL_CCP, [&](Engines &e) {
      e.async = 1;
      e.ccp_queues = true;
      if (Go(MemberId::kSm2Encrypt, CCP_SM2_ENC, 32) != 0 || e.pause != 1 || e.ccp_calls != 1) bad += "queue ";
      e.finish_result = 0;
      if (Go(MemberId::kSm2Encrypt, CCP_SM2_ENC, 32) != 0) bad += "result ";
      if (e.ccp_calls != 1 || e.finish_calls != 1 || e.pause != 0) bad += "collected ";
    });
    return bad;
  });
  EXPECT_EQ(r, "");
}

// In the asynchronous probe a synchronous context takes the idle path: it
// neither opens the timed stretch nor adds to the async probe.
TEST(DispatchAsyncProbe, SynchronousContextLeavesTheStretchAlone) {
  OnFreshThread(QLX_ACCEL_CCP, [](Engines &e) {
    ASSERT_EQ(qlx_lb_set_probe_state(CCP_SM2_SIGN, LB_PROBE_CCP_ASYNC), 0);
    e.idx = 3;  // stale
    EXPECT_EQ(Go(MemberId::kSm2Sign, CCP_SM2_SIGN, 32), 0);
    EXPECT_EQ(e.ccp_calls, 1);
    EXPECT_EQ(qlx_lb_get_actx_id_state(CCP_SM2_SIGN), 0);
    EXPECT_NE(qlx_lb_get_first_actx_id(CCP_SM2_SIGN), 3);
    EXPECT_EQ(Col(CCP_SM2_SIGN).probe[LB_PROBE_TYPE_CCP_ASYNC].count, 0u);
    EXPECT_EQ(qlx_lb_get_probe_state(CCP_SM2_SIGN), LB_PROBE_CCP_ASYNC);
  });
}

// A failure with no stretch open ends the probe without touching the
// async timing; -11 is rerun in software.
TEST(DispatchAsyncProbe, FailureEndsTheProbe) {
  for (int fail : {-5, -11})
    OnFreshThread(QLX_ACCEL_CCP, [&](Engines &e) {
      e.async = 1;
      ASSERT_EQ(qlx_lb_set_probe_state(CCP_SM2_ENC, LB_PROBE_CCP_ASYNC), 0);
      e.ccp_result = fail;
      const int r = Go(MemberId::kSm2Encrypt, CCP_SM2_ENC, 32);
      EXPECT_EQ(r, fail == -11 ? 0 : fail);
      EXPECT_EQ(e.sw_calls, fail == -11 ? 1 : 0);
      EXPECT_EQ(qlx_lb_get_probe_state(CCP_SM2_ENC), LB_PROBE_IDLE);
      EXPECT_EQ(Col(CCP_SM2_ENC).probe[LB_PROBE_TYPE_CCP_ASYNC].total_elapsed, 0u);
    });
}

// The stretch opens at the first queued request and closes at its
// collection; the probe then completes (threshold 8 requests for SM2
// encryption) only after enough volume, and the column returns to idle.
TEST(DispatchAsyncProbe, StretchFromFirstQueuedToItsCollection) {
  OnFreshThread(QLX_ACCEL_CCP, [](Engines &e) {
    e.async = 1;
    e.ccp_queues = true;
    ASSERT_EQ(qlx_lb_set_probe_state(CCP_SM2_ENC, LB_PROBE_CCP_ASYNC), 0);
    for (int round = 0; round < 8; ++round) {
      ASSERT_EQ(Go(MemberId::kSm2Encrypt, CCP_SM2_ENC, 32), 0);  // queues
      if (round == 0) {
        EXPECT_EQ(qlx_lb_get_actx_id_state(CCP_SM2_ENC), 1);
        EXPECT_EQ(qlx_lb_get_first_actx_id(CCP_SM2_ENC), e.idx);
      }
      ASSERT_EQ(Go(MemberId::kSm2Encrypt, CCP_SM2_ENC, 32), 0);  // collects
      EXPECT_EQ(qlx_lb_get_actx_id_state(CCP_SM2_ENC), 0);
      EXPECT_EQ(qlx_lb_get_probe_state(CCP_SM2_ENC), round < 7 ? LB_PROBE_CCP_ASYNC : LB_PROBE_IDLE)
          << "round " << round;
    }
    EXPECT_EQ(e.ccp_calls, 8);
    EXPECT_EQ(e.finish_calls, 8);
  });
}

// ---- the probe cycle -------------------------------------------------------

// On a fresh thread the 33rd SM2 encryption completes the software probe,
// the next eight run timed on the co-processor and the eighth returns the
// column to idle.
TEST(DispatchCycle, Sm2EncryptionCycle) {
  OnFreshThread(QLX_ACCEL_SW, [](Engines &e) {
    for (int i = 0; i < 32; ++i) ASSERT_EQ(Go(MemberId::kSm2Encrypt, CCP_SM2_ENC, 32), 0);
    EXPECT_EQ(qlx_lb_get_probe_state(CCP_SM2_ENC), LB_PROBE_IDLE);
    EXPECT_EQ(e.sw_calls, 32);
    ASSERT_EQ(Go(MemberId::kSm2Encrypt, CCP_SM2_ENC, 32), 0);  // 33rd: volume 33 > 32
    EXPECT_EQ(e.sw_calls, 33);
    EXPECT_EQ(qlx_lb_get_probe_state(CCP_SM2_ENC), LB_PROBE_CCP_SYNC);
    for (int i = 0; i < 8; ++i) {
      EXPECT_EQ(qlx_lb_get_probe_state(CCP_SM2_ENC), LB_PROBE_CCP_SYNC) << i;
      ASSERT_EQ(Go(MemberId::kSm2Encrypt, CCP_SM2_ENC, 32), 0);
    }
    EXPECT_EQ(e.ccp_calls, 8);
    EXPECT_EQ(qlx_lb_get_probe_state(CCP_SM2_ENC), LB_PROBE_IDLE);
    EXPECT_EQ(Col(CCP_SM2_ENC).volume, 0u);
  });
}

// SM4: 256 bytes run in software and add nothing; 257 add 257.
TEST(DispatchCycle, Sm4ShortRequestsAddNoVolume) {
  OnFreshThread(QLX_ACCEL_CCP, [](Engines &e) {
    ASSERT_EQ(Go(MemberId::kSm4, CCP_SM4_CBC, 256), 0);
    EXPECT_EQ(e.sw_calls, 1);
    EXPECT_EQ(Col(CCP_SM4_CBC).volume, 0u);
    ASSERT_EQ(Go(MemberId::kSm4, CCP_SM4_CBC, 257), 0);
    EXPECT_EQ(e.ccp_calls, 1);
    EXPECT_EQ(Col(CCP_SM4_CBC).volume, 257u);
  });
}

// The final of a stream that never ran: software while idle, the
// co-processor during a co-processor probe.
TEST(DispatchCycle, UnstartedSm3Final) {
  OnFreshThread(QLX_ACCEL_CCP, [](Engines &e) {
    ASSERT_EQ(Go(MemberId::kSm3Final, CCP_SM3, 0), 0);
    EXPECT_EQ(e.sw_calls, 1);
    e.meth = QLX_ACCEL_NONE;
    ASSERT_EQ(qlx_lb_set_probe_state(CCP_SM3, LB_PROBE_CCP_SYNC), 0);
    ASSERT_EQ(Go(MemberId::kSm3Final, CCP_SM3, 0), 0);
    EXPECT_EQ(e.ccp_calls, 1);
  });
}

// A short first update marks the stream forced to software; it stays
// there, final included, even while the column prefers the co-processor.
TEST(DispatchCycle, ShortFirstSm3UpdateKeepsTheStreamInSoftware) {
  OnFreshThread(QLX_ACCEL_CCP, [](Engines &e) {
    ASSERT_EQ(Go(MemberId::kSm3Update, CCP_SM3, 100), 0);
    EXPECT_EQ(e.meth, QLX_ACCEL_SW_FORCED);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(Go(MemberId::kSm3Update, CCP_SM3, 5000), 0);
    ASSERT_EQ(qlx_lb_set_probe_state(CCP_SM3, LB_PROBE_CCP_SYNC), 0);
    ASSERT_EQ(Go(MemberId::kSm3Update, CCP_SM3, 5000), 0);
    ASSERT_EQ(Go(MemberId::kSm3Final, CCP_SM3, 0), 0);
    EXPECT_EQ(e.ccp_calls, 0);
    EXPECT_EQ(e.sw_calls, 6);
  });
}

// ---- SM4-XTS keeps its engine ------------------------------------------------

TEST(DispatchXts, StreamStaysOnItsEngine) {
  OnFreshThread(QLX_ACCEL_CCP, [](Engines &e) {
    e.meth = QLX_ACCEL_CCP;  // first call ran on the co-processor
    ASSERT_EQ(Go(MemberId::kSm4, CCP_SM4_XTS, 16, true), 0);  // short: still the co-processor
    EXPECT_EQ(e.ccp_calls, 1);
    ASSERT_EQ(qlx_lb_set_probe_state(CCP_SM4_XTS, LB_PROBE_SW), 0);
    ASSERT_EQ(Go(MemberId::kSm4, CCP_SM4_XTS, 4096, true), 0);  // a probe does not move it
    EXPECT_EQ(e.ccp_calls, 2);
    e.ccp_result = -11;
    EXPECT_EQ(Go(MemberId::kSm4, CCP_SM4_XTS, 4096, true), -11);  // not rerun in software
    EXPECT_EQ(e.sw_calls, 0);
    e.meth = QLX_ACCEL_SW;
    Col(CCP_SM4_XTS).accel_method = QLX_ACCEL_CCP;
    ASSERT_EQ(qlx_lb_set_probe_state(CCP_SM4_XTS, LB_PROBE_CCP_SYNC), 0);
    ASSERT_EQ(Go(MemberId::kSm4, CCP_SM4_XTS, 4096, true), 0);
    EXPECT_EQ(e.sw_calls, 1);
  });
}

// ---- log lines, member by member ---------------------------------------------

struct LogCase {
  MemberId id;
  int column;
  const char *sw, *ccp;
  bool forced_logs, sync_fallback_ccp, idle_fallback_ccp;
};
const LogCase kLogCases[] = {
    {MemberId::kSm2Sign, CCP_SM2_SIGN, "qlx_sw_sm2_akcipher_sign failed with -7",
     "qlx_ccp_sm2_akcipher_sign failed with -", true, true, false},
    {MemberId::kSm2Verify, CCP_SM2_VRF, "qlx_sw_sm2_akcipher_verify failed with -7",
     "qlx_ccp_sm2_akcipher_verify failed with -", true, true, false},
    {MemberId::kSm2Encrypt, CCP_SM2_ENC, "qlx_sw_sm2_akcipher_encrypt failed with -7",
     "qlx_ccp_sm2_akcipher_encrypt failed with -", true, true, false},
    {MemberId::kSm2Decrypt, CCP_SM2_DEC, "qlx_sw_sm2_akcipher_decrypt failed with -7",
     "qlx_ccp_sm2_akcipher_decrypt failed with -", true, true, false},
    {MemberId::kSm3Update, CCP_SM3, "qlx_sw_sm3_digest_update failed with -7",
     "qlx_ccp_sm3_digest_update failed with -", true, true, true},
    {MemberId::kSm3Final, CCP_SM3, "qlx_sw_sm3_digest_final failed with -7",
     "qlx_ccp_sm3_digest_final failed with -", true, true, true},
    {MemberId::kSm4, CCP_SM4_OFB, "qlx_sw_sm4_cipher_do_cipher failed with -7",
     "qlx_ccp_sm4_cipher_do_cipher failed with -", false, false, false},
};

TEST(DispatchLog, EveryMemberOnEveryPath) {
  for (const LogCase &c : kLogCases) {
    SCOPED_TRACE(c.sw);
    const std::string ccp5 = std::string(c.ccp) + "5";
    const std::string ccp7 = std::string(c.ccp) + "7";
    // Idle, software chosen directly, fails: the software message.
    OnFreshThread(QLX_ACCEL_SW, [&](Engines &e) {
      e.sw_result = -7;
      const std::string out = Captured([&] { EXPECT_EQ(Go(c.id, c.column, 4096), -7); });
      EXPECT_EQ(CountOf(out, c.sw), 1u) << out;
    });
    // Idle, co-processor fails: the co-processor message; -11 then a
    // failing software run: the software message (SM3: co-processor).
    OnFreshThread(QLX_ACCEL_CCP, [&](Engines &e) {
      e.meth = c.column == CCP_SM3 ? QLX_ACCEL_CCP : 0;
      e.ccp_result = -5;
      std::string out = Captured([&] { EXPECT_EQ(Go(c.id, c.column, 4096), -5); });
      EXPECT_EQ(CountOf(out, ccp5), 1u) << out;
      e.ccp_result = -11;
      e.sw_result = -7;
      out = Captured([&] { EXPECT_EQ(Go(c.id, c.column, 4096), -7); });
      EXPECT_EQ(CountOf(out, c.idle_fallback_ccp ? ccp7 : std::string(c.sw)), 1u) << out;
    });
    // Sync probe: another co-processor failure is silent; -11 then a
    // failing software run: co-processor message (SM4: software).
    OnFreshThread(QLX_ACCEL_CCP, [&](Engines &e) {
      e.meth = c.column == CCP_SM3 ? QLX_ACCEL_CCP : 0;
      ASSERT_EQ(qlx_lb_set_probe_state(c.column, LB_PROBE_CCP_SYNC), 0);
      e.ccp_result = -5;
      std::string out = Captured([&] { EXPECT_EQ(Go(c.id, c.column, 4096), -5); });
      EXPECT_EQ(out, "");
      ASSERT_EQ(qlx_lb_set_probe_state(c.column, LB_PROBE_CCP_SYNC), 0);  // a threshold of 1 ended it
      e.ccp_result = -11;
      e.sw_result = -7;
      out = Captured([&] { EXPECT_EQ(Go(c.id, c.column, 4096), -7); });
      EXPECT_EQ(CountOf(out, c.sync_fallback_ccp ? ccp7 : std::string(c.sw)), 1u) << out;
    });
    // Software probe: silent.
    OnFreshThread(QLX_ACCEL_CCP, [&](Engines &e) {
      ASSERT_EQ(qlx_lb_set_probe_state(c.column, LB_PROBE_SW), 0);
      e.sw_result = -7;
      const std::string out = Captured([&] { EXPECT_EQ(Go(c.id, c.column, 4096), -7); });
      EXPECT_EQ(out, "");
    });
    // Async probe failure: the co-processor message.
    OnFreshThread(QLX_ACCEL_CCP, [&](Engines &e) {
      e.async = 1;
      e.meth = c.column == CCP_SM3 ? QLX_ACCEL_CCP : 0;
      ASSERT_EQ(qlx_lb_set_probe_state(c.column, LB_PROBE_CCP_ASYNC), 0);
      e.ccp_result = -5;
      const std::string out = Captured([&] { EXPECT_EQ(Go(c.id, c.column, 4096), -5); });
      EXPECT_EQ(CountOf(out, ccp5), 1u) << out;
    });
    // Forced software (length 0 for SM2/SM4, a short update, SM3 final of
    // a forced stream): the software message, SM4 silent.
    OnFreshThread(QLX_ACCEL_CCP, [&](Engines &e) {
      e.meth = c.id == MemberId::kSm3Final ? QLX_ACCEL_SW_FORCED : 0;
      e.sw_result = -7;
      const std::string out = Captured([&] { EXPECT_EQ(Go(c.id, c.column, 0), -7); });
      EXPECT_EQ(CountOf(out, c.sw), c.forced_logs ? 1u : 0u) << out;
      if (!c.forced_logs) {
        EXPECT_EQ(out, "");
      }
    });
  }
}

// Forced co-processor (policy 1): the co-processor message, SM4 silent;
// no software rerun of -11.
TEST(DispatchLog, ForcedCoprocessor) {
  TempRoot root;
  root.WriteFile("/etc/qlx_config", R"({"balance_policy":"ccp"})");
  chmod(root.Sys("/etc/qlx_config").c_str(), 0600);
  for (const LogCase &c : kLogCases) {
    const std::string r = RunInChild([&c] {
      if (qlx_config_file_parse() != 0) return std::string("parse");
      std::string bad;
      OnFreshThread(QLX_ACCEL_SW, [&](Engines &e) {
        e.meth = c.id == MemberId::kSm3Final ? QLX_ACCEL_CCP_FORCED : 0;
        e.ccp_result = -11;
        const std::string out = Captured([&] {
          if (Go(c.id, c.column, 4096) != -11) bad += "result ";
        });
        if (e.sw_calls != 0) bad += "rerun ";
        if (CountOf(out, std::string(c.ccp) + "11") != (c.forced_logs ? 1u : 0u)) bad += "log: " + out;
        if (c.id == MemberId::kSm3Update && e.meth != QLX_ACCEL_CCP_FORCED) bad += "mark ";
      });
      return bad;
    });
    EXPECT_EQ(r, "") << c.sw;
  }
}

}  // namespace
