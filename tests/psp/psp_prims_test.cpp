// The PSP layer's small primitives on a record in process memory: lock
// words, the signal guard, ring queues, address translation, the mode
// readers and the debug switch.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "psp/psp_config.h"
#include "psp/psp_lock.h"

namespace {

// A record of this process's heap memory, installed as the mapped record.
class Record : public ::testing::Test {
 protected:
  void SetUp() override {
    mem_.reset(new psp_config);
    memset(mem_.get(), 0, sizeof(psp_config));
    mem_->ver_inited = 8;
    g_psp_config = mem_.get();
    p_user_locked = &mem_->user_locked;
  }
  void TearDown() override {
    g_psp_config = nullptr;
    p_user_locked = nullptr;
    g_psp_cmd_mutex = nullptr;
  }
  // |n| pages of |size| from |va| at |pa|, on node 1.
  static void Pages(psp_heap *h, uint64_t va, uint64_t pa, uint64_t size, uint32_t n) {
    h->page_size = size;
    h->page_count = n;
    for (uint32_t i = 0; i < n; ++i) {
      h->pages[i].va = va + i * size;
      h->pages[i].pa = pa + i * size * 3;  // physical pages need not be contiguous
      h->pages[i].len = size;
      h->pages[i].node = 1;
    }
  }
  std::unique_ptr<psp_config> mem_;
};

TEST_F(Record, LockWords) {
  uint64_t w = 0;
  EXPECT_EQ(psp_mutex_trylock(&w), 1);
  EXPECT_EQ(psp_mutex_trylock(&w), 0);
  EXPECT_EQ(w, 1u);  // still held
  EXPECT_EQ(psp_mutex_unlock(&w), 0);
  EXPECT_EQ(w, 0u);
  EXPECT_EQ(psp_mutex_unlock(nullptr), -1);
  // The command mutex also marks user_locked while held.
  g_psp_cmd_mutex = &mem_->mailbox_mutex;
  EXPECT_EQ(psp_mutex_trylock(g_psp_cmd_mutex), 1);
  EXPECT_EQ(mem_->user_locked, 1u);
  EXPECT_EQ(psp_mutex_unlock(g_psp_cmd_mutex), 0);
  EXPECT_EQ(mem_->user_locked, 0u);
  // A word nobody gives back: the waiter gives up after its time-out and
  // leaves the word held; one given back while waiting is taken.
  w = 1;
  EXPECT_EQ(psp_mutex_lock_timeout(&w, 30), 0);
  EXPECT_EQ(w, 1u);
  std::thread giver([&w] {
    while (__atomic_load_n(&w, __ATOMIC_ACQUIRE) != 1) {
    }
    usleep(2000);
    psp_mutex_unlock(&w);
  });
  EXPECT_EQ(psp_mutex_lock_timeout(&w, 600000), 1);
  giver.join();
}

TEST(PspSignalGuard, NestsAndRestoresOnlyAtTheOutermostRelease) {
  std::thread t([] {
    sigset_t start, now, saved;
    sigemptyset(&start);
    sigaddset(&start, SIGUSR2);
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &start, nullptr), 0);
    int depth = 0;
    disable_thread_signal(&saved, &depth);
    disable_thread_signal(&saved, &depth);  // nested: the saved mask stays the first
    EXPECT_EQ(depth, 2);
    pthread_sigmask(SIG_SETMASK, nullptr, &now);
    EXPECT_TRUE(sigismember(&now, SIGINT));
    enable_thread_signal(&saved, &depth);
    pthread_sigmask(SIG_SETMASK, nullptr, &now);
    EXPECT_TRUE(sigismember(&now, SIGINT));  // inner release: still blocked
    enable_thread_signal(&saved, &depth);
    EXPECT_EQ(depth, 0);
    pthread_sigmask(SIG_SETMASK, nullptr, &now);
    EXPECT_FALSE(sigismember(&now, SIGINT));
    EXPECT_TRUE(sigismember(&now, SIGUSR2));
  });
  t.join();
}

TEST(PspQueue, WrapCutAndNullDestination) {
  std::vector<uint8_t> raw(4096 * 2);
  psp_queue q{};
  EXPECT_EQ(psp_queue_init(&q, raw.data(), 4 * 16, 16), 0);
  EXPECT_EQ(q.base % 4096, 0u);
  EXPECT_EQ(q.mask, 3u);
  EXPECT_EQ(queue_avail_size(&q), 3u);  // one element always stays empty
  uint8_t in[5][16], out[5][16];
  for (int i = 0; i < 5; ++i) memset(in[i], 0x10 + i, 16);
  EXPECT_EQ(enqueue_data(&q, in, 2), 2u);
  EXPECT_EQ(dequeue_data(&q, nullptr, 1), 1u);  // only advances the head
  EXPECT_EQ(enqueue_data(&q, in[2], 3), 2u);     // 2 free: cut to 2, wraps
  EXPECT_EQ(q.tail, 4u);
  EXPECT_EQ(dequeue_data(&q, out, 5), 3u);  // cut to the 3 queued, across the wrap
  EXPECT_EQ(memcmp(out[0], in[1], 16), 0);
  EXPECT_EQ(memcmp(out[1], in[2], 16), 0);
  EXPECT_EQ(memcmp(out[2], in[3], 16), 0);
  EXPECT_EQ(dequeue_data(&q, out, 1), 0u);
  // Element counts that are not a power of two, and empty elements, are refused.
  EXPECT_EQ(psp_queue_init(&q, raw.data(), 3 * 16, 16), -22);
  EXPECT_EQ(psp_queue_init(&q, raw.data(), 64, 0), -22);
}

TEST_F(Record, AddressTranslation) {
  const uint64_t nva = psp_heap_base(0), gva = psp_heap_base(1);
  Pages(&mem_->heap, nva, 0x1'0000'0000ULL, 0x200000, 3);
  Pages(&mem_->global_heap, gva, 0x9'0000'0000ULL, 0x200000, 1);
  struct Case {
    uint64_t va, pa;
  } cases[] = {
      {nva, 0x1'0000'0000ULL},
      {nva + 0x200000 + 0x48, 0x1'0060'0048ULL},
      {nva + 3 * 0x200000 - 1, 0x1'00C0'0000ULL + 0x1FFFFF},
      {nva + 3 * 0x200000, ~0ULL},  // past the last page
      {nva - 1, ~0ULL},             // below the heap: wraps, not found
      {gva + 5, 0x9'0000'0005ULL},
      {gva + 0x200000, ~0ULL},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(psp_cmdbuf_addr_virt2phy(c.va), c.pa) << std::hex << c.va;
    if (c.pa != ~0ULL) {
      EXPECT_EQ(psp_cmdbuf_addr_phy2virt(c.pa), reinterpret_cast<void *>(c.va)) << std::hex << c.pa;
    }
  }
  EXPECT_EQ(psp_cmdbuf_virt_addr_get_node_id(reinterpret_cast<void *>(nva + 10)), 1);
  EXPECT_EQ(psp_cmdbuf_virt_addr_get_node_id(reinterpret_cast<void *>(nva + 0x600000)), -1);
  EXPECT_EQ(psp_cmdbuf_addr_phy2virt(0x5'0000'0000ULL), nullptr);
  // A record of layout 2 has no permanent heap to search by physical address.
  mem_->ver_inited = 4;
  EXPECT_EQ(psp_cmdbuf_addr_phy2virt(0x9'0000'0005ULL), nullptr);
  EXPECT_NE(psp_cmdbuf_addr_phy2virt(0x1'0000'0005ULL), nullptr);
  // A heap that has no pages yet answers nothing.
  mem_->global_heap.page_count = 0;
  EXPECT_EQ(psp_cmdbuf_addr_virt2phy(gva), ~0ULL);
}

TEST_F(Record, ModeBitsAndReaders) {
  EXPECT_EQ(cmd_mode_is_inited(), 0);
  mem_->cmd_mode = 0x80;
  EXPECT_EQ(set_zor_cmd_mode(1), 0);
  EXPECT_EQ(mem_->cmd_mode, 0x83);  // other bits kept
  EXPECT_EQ(cmd_is_offset_mode(), 1);
  EXPECT_EQ(set_zor_cmd_mode(0), 0);
  EXPECT_EQ(mem_->cmd_mode, 0x81);
  EXPECT_EQ(cmd_is_offset_mode(), 0);
  EXPECT_EQ(cmd_mode_is_inited(), 1);
  mem_->cmd_mode = 0;
  set_zor_cmd_mode(1);
  EXPECT_EQ(mem_->cmd_mode, 3);
  set_zor_cmd_mode(0);
  EXPECT_EQ(mem_->cmd_mode, 1);
  mem_->fw_version = 2270;
  mem_->guest = 1;
  EXPECT_EQ(get_psp_fw_version(), 2270u);
  EXPECT_EQ(is_guest_machine(), 1);
  struct V {
    uint8_t byte;
    int version;
  } versions[] = {{9, 4}, {8, 4}, {7, 3}, {6, 3}, {4, 2}, {0, 0}, {0xFE, -1}};
  for (const V &v : versions) {
    mem_->ver_inited = v.byte;
    EXPECT_EQ(get_psp_config_version(), v.version) << int{v.byte};
  }
}

TEST(PspDebug, SwitchIsTheFirstThreeCharacters) {
  struct Case {
    const char *value;
    int on;
  } cases[] = {{"yes", 1}, {"yes1", 1}, {"Yes", 0}, {"no", 0}, {"ye", 0}, {nullptr, 0}};
  for (const Case &c : cases) {
    if (c.value)
      setenv("PSP_DEBUG", c.value, 1);
    else
      unsetenv("PSP_DEBUG");
    EXPECT_EQ(psp_sys_dbg_is_open(), c.on) << (c.value ? c.value : "(unset)");
  }
  setenv("PSP_DEBUG", "yes", 1);
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  PSP_DBG("value %d", 7);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  unsetenv("PSP_DEBUG");
  EXPECT_EQ(out, "");  // never the application's standard output
  EXPECT_NE(err.find("DBG: TestBody:"), std::string::npos) << err;
  EXPECT_NE(err.find(": value 7\n"), std::string::npos) << err;
}

}  // namespace
