// The per-thread load-balancing block: registration in the slot table,
// the switch, its refusals, release at thread exit through the thread key,
// and the table limit.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <string>
#include <thread>

#include "ccp/ccp_lb_switch.h"

extern "C" int ccp_get_numa_ccp_num(int node) __attribute__((weak));

namespace {

template <typename F>
void OnThread(F fn) {
  std::thread t(fn);
  t.join();
}

TEST(LbSwitch, SwitchOnOffAndRefusals) {
  OnThread([] {
    EXPECT_EQ(qlx_load_balance_status(), 0);
    EXPECT_EQ(qlx_set_load_balance(0), 0);  // no block: nothing is created
    EXPECT_EQ(qlx_lb_get_thread_lb_data(), nullptr);
    ASSERT_EQ(qlx_set_load_balance(1), 0);
    lb_thread_data_t *blk = qlx_lb_get_thread_lb_data();
    ASSERT_NE(blk, nullptr);
    EXPECT_EQ(qlx_load_balance_status(), 1);
    ASSERT_GE(lb_thread_idx, 0);
    EXPECT_EQ(lb_data[lb_thread_idx], blk);
    EXPECT_EQ(pthread_getspecific(lb_key), static_cast<void *>(&lb_thread_data));
    EXPECT_EQ(qlx_set_load_balance(0), 0);
    EXPECT_EQ(qlx_load_balance_status(), 0);
    EXPECT_EQ(qlx_lb_get_thread_lb_data(), blk);  // the block stays
    EXPECT_EQ(qlx_set_load_balance(1), 0);
    EXPECT_EQ(qlx_lb_get_thread_lb_data(), blk);  // no second block
    testing::internal::CaptureStderr();
    EXPECT_EQ(qlx_set_load_balance(2), -22);
    EXPECT_EQ(qlx_set_load_balance(0xFFFFFFFFu), -22);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Invalid value 2"), std::string::npos) << err;
    EXPECT_NE(err.find("Invalid value -1"), std::string::npos) << err;
    EXPECT_EQ(qlx_load_balance_status(), 1);
    EXPECT_EQ(qlx_init_load_balance(), -200);  // already registered
    EXPECT_EQ(qlx_lb_get_thread_lb_data(), blk);
  });
}

TEST(LbSwitch, ThreadExitGivesTheSlotBack) {
  int slot = -1;
  OnThread([&] {
    ASSERT_EQ(qlx_set_load_balance(1), 0);
    slot = lb_thread_idx;
  });
  ASSERT_GE(slot, 0);
  EXPECT_EQ(lb_data[slot], nullptr);
  // A thread handed someone else's block reads that block's switch.
  OnThread([] {
    ASSERT_EQ(qlx_set_load_balance(1), 0);
    lb_thread_data_t *mine = qlx_lb_get_thread_lb_data();
    OnThread([mine] {
      EXPECT_EQ(qlx_load_balance_status(), 0);
      qlx_lb_set_thread_lb_data(mine);
      EXPECT_EQ(qlx_load_balance_status(), 1);
      qlx_lb_set_thread_lb_data(nullptr);
    });
    EXPECT_EQ(qlx_lb_get_thread_lb_data(), mine);
  });
}

// A thread that holds a block of its own and was handed another thread's
// block frees its own at exit; the handed block stays usable.
TEST(LbSwitch, ExitFreesOwnBlockNotAHandedOne) {
  OnThread([] {
    ASSERT_EQ(qlx_set_load_balance(1), 0);
    lb_thread_data_t *mine = qlx_lb_get_thread_lb_data();
    int other_slot = -1;
    OnThread([mine, &other_slot] {
      ASSERT_EQ(qlx_set_load_balance(0), 0);
      ASSERT_EQ(qlx_init_load_balance(), 0);
      other_slot = lb_thread_idx;
      qlx_lb_set_thread_lb_data(mine);
    });
    ASSERT_GE(other_slot, 0);
    EXPECT_EQ(lb_data[other_slot], nullptr);
    EXPECT_EQ(lb_data[lb_thread_idx], mine);
    EXPECT_EQ(qlx_load_balance_status(), 1);  // still alive (ASan checks)
    mine->algo[23].volume = 7;
  });
}

TEST(LbSwitch, FullTableLeavesTheThreadWithoutBlock) {
  auto *fake = reinterpret_cast<lb_thread_data_t *>(uintptr_t{0x1000});
  for (auto &s : lb_data) s = fake;
  OnThread([] {
    testing::internal::CaptureStderr();
    EXPECT_EQ(qlx_set_load_balance(1), -200);
    EXPECT_EQ(qlx_init_load_balance(), -200);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("The quantity of thread surpassed the allowed limit 1024"), std::string::npos) << err;
    EXPECT_NE(err.find("Init load balance failed, disable load balance."), std::string::npos) << err;
    EXPECT_EQ(qlx_lb_get_thread_lb_data(), nullptr);
    EXPECT_EQ(lb_thread_idx, -1);
    EXPECT_EQ(qlx_load_balance_status(), 0);
  });
  for (auto &s : lb_data) s = nullptr;
}

// When the thread key cannot hold the block (here: the key was deleted),
// the registration is undone: no slot keeps the block, the thread has none.
TEST(LbSwitch, FailedThreadKeyGivesTheSlotBack) {
  ASSERT_EQ(pthread_key_delete(lb_key), 0);
  int used_before = 0;
  for (auto *s : lb_data) used_before += s != nullptr;
  OnThread([] {
    testing::internal::CaptureStderr();
    EXPECT_EQ(qlx_init_load_balance(), -200);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Can't setspeific per thread data!"), std::string::npos) << err;
    EXPECT_EQ(qlx_lb_get_thread_lb_data(), nullptr);
    EXPECT_EQ(lb_thread_idx, -1);
    EXPECT_EQ(qlx_load_balance_status(), 0);
  });
  int used_after = 0;
  for (auto *s : lb_data) used_after += s != nullptr;
  EXPECT_EQ(used_after, used_before);
  ASSERT_EQ(pthread_key_create(&lb_key, qlx_cleanup_load_balance), 0);
  OnThread([] { EXPECT_EQ(qlx_init_load_balance(), 0); });  // usable again
}

// The preferred engine of every column follows the CPU's rank on its node
// against the node's co-processor count (none set up here: software,
// unless device set-up reports co-processors on the node).
TEST(LbSwitch, InitialMethodFromCpuRank) {
  OnThread([] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(0, &one);
    ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof one, &one), 0);
    ASSERT_EQ(qlx_init_load_balance(), 0);
    const int devs = ccp_get_numa_ccp_num != nullptr ? ccp_get_numa_ccp_num(0) : -1;
    const uint32_t want = devs >= 1 ? 1u : 2u;  // CPU 0 is first on its node
    lb_thread_data_t *blk = qlx_lb_get_thread_lb_data();
    ASSERT_NE(blk, nullptr);
    for (const lb_algo_data_t &col : blk->algo) EXPECT_EQ(col.accel_method, want);
    EXPECT_EQ(blk->enabled, 0);
  });
}

}  // namespace
