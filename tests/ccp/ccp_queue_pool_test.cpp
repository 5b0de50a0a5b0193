// Queue pool and hardware-queue claim/release on hand-built device records
// whose lock words, shared pages, shared block and queue registers live in
// shared anonymous memory (so forked children really share them): table
// layout, device preference on a two-node distance table, claim by
// compare-and-swap across threads and processes, re-programming and the
// lap counter, refused release by a non-owner, the dead-owner sweeps and a
// kill -9 of a queue holder reclaimed through the process-id walk.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "ccp/ccp_affinity.h"
#include "ccp/ccp_doorbell.h"
#include "ccp/ccp_owner_lock.h"
#include "ccp/ccp_queue_pool.h"
#include "device/pci_dev.h"
#include "foundation/bitmap.h"
#include "foundation/host_share.h"
#include "foundation/process_id.h"
#include "support/multiproc.h"
#include "support/temp_root.h"

extern "C" void set_ccp_vfio_mode_type(int mode);

namespace {

constexpr size_t kCfgBytes = 0x30F000;
constexpr uint32_t kRingBase = 0x40000000u;

void *SharedMap(size_t n) {
  void *p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

uint32_t Reg(const ccp_cmd_queue *q, uint32_t off) {
  return __atomic_load_n(reinterpret_cast<const volatile uint32_t *>(q->reg_base + off), __ATOMIC_ACQUIRE);
}

pid_t ForkQueueHolder();

class Pool : public ::testing::Test {
 protected:
  // |queues|[i]: number of queues of the device in slot i (0: no device).
  void Build(const std::vector<int> &queues, const std::vector<int> &nodes = {}) {
    cfg_ = static_cast<uint8_t *>(SharedMap(kCfgBytes));
    pages_ = static_cast<uint8_t *>(SharedMap(48 * 4096));
    regs_ = static_cast<uint8_t *>(SharedMap(48 * 5 * 0x1000));
    ASSERT_TRUE(cfg_ && pages_ && regs_);
    qlx_shared_cfg = reinterpret_cast<qlx_shared_cfg_t *>(cfg_);
    memset(&devs_, 0, sizeof(devs_));
    for (size_t i = 0; i < queues.size(); i++) {
      if (queues[i] == 0) continue;
      ccp_device *d = &dev_[i];
      memset(d, 0, sizeof(*d));
      memset(&pci_[i], 0, sizeof(pci_[i]));
      pci_[i].dev_idx = static_cast<int32_t>(i);
      pci_[i].numa_node = nodes.empty() ? 0 : nodes[i];
      d->pci = &pci_[i];
      d->q_count = queues[i];
      for (int q = 0; q < queues[i]; q++) {
        ccp_cmd_queue *cq = &d->queues[q];
        cq->ccp = d;
        cq->id = static_cast<uint64_t>(q);
        cq->efd = -1;
        cq->reg_base = regs_ + (i * 5 + static_cast<size_t>(q)) * 0x1000;
        cq->head_reg = reinterpret_cast<volatile uint32_t *>(cq->reg_base + CCP_Q_HEAD_LO);
        cq->ring_iova = kRingBase + 0x100000u * static_cast<uint32_t>(i * 5 + static_cast<size_t>(q));
        cq->qcontrol = 0x60;
        cq->owner_stamp = 0xABC0 + i;
        cq->vq_idx = -1;
      }
      devs_.devs[i] = d;
      devs_.dev_count = static_cast<uint32_t>(i + 1);
      qlx_shr_pg_cfg[i] = pages_ + i * 4096;
    }
    ccp_devs = &devs_;
    set_ccp_vfio_mode_type(0);
    g_id = 0x100;
    ASSERT_EQ(ccp_pool_init(), 0);
  }
  void TearDown() override {
    ccp_pool_reset();
    ccp_devs = nullptr;
    for (auto &p : qlx_shr_pg_cfg) p = nullptr;
    qlx_shared_cfg = nullptr;
    if (cfg_) munmap(cfg_, kCfgBytes);
    if (pages_) munmap(pages_, 48 * 4096);
    if (regs_) munmap(regs_, 48 * 5 * 0x1000);
    cfg_ = pages_ = regs_ = nullptr;
    if (distance != nullptr) ccp_free_numa_distance();
    distance = nullptr;
    num_nodes = 0;
  }
  // One queue; this process with a fresh id handle (an earlier test's was
  // on its own root) and id, and a forked holder of vq 0: its pid and word.
  void StartWithQueueHolder(pid_t *pid, int32_t *held) {
    Build({1});
    qlx_gid_bitmap_free(g_qlx_gid_bitmap);
    ASSERT_NE(qlx_gid_bitmap_alloc(), nullptr);
    ASSERT_EQ(qlx_g_ids_alloc(g_qlx_gid_bitmap, &g_id), 0);
    *pid = ForkQueueHolder();
    ASSERT_GT(*pid, 0);
    *held = Word(0);
    ASSERT_TRUE(ccp_owner_id_valid(*held));
  }
  int32_t &Word(int vq) {
    ccp_cmd_queue *q = ccp_vq_queue(vq);
    return *ccp_queue_lock_word(q);
  }
  uint64_t &Saved(const ccp_cmd_queue *q) {
    return reinterpret_cast<uint64_t *>(cfg_ + QLX_CFG_QUEUE_RING_IDX)[ccp_queue_dev_index(q) * 5 + q->id];
  }
  uint64_t &StampOf(const ccp_cmd_queue *q) {
    return reinterpret_cast<uint64_t *>(pages_ + ccp_queue_dev_index(q) * 4096 + QLX_PG_QUEUE_STAMP)[q->id];
  }

  qlx::test::TempRoot root_{R"({"cpu": {"hypervisor": false}})"};
  uint8_t *cfg_ = nullptr, *pages_ = nullptr, *regs_ = nullptr;
  ccp_devs_t devs_{};
  ccp_device dev_[CCP_MAX_DEVS];
  qlx_pci_device pci_[CCP_MAX_DEVS];
};

TEST_F(Pool, TableLayoutSlotMajor) {
  Build({5, 3, 0, 0, 0, 2});
  const std::vector<int> present = {0, 1, 48, 49, 96, 97, 144, 192, 5, 53};
  for (int vq : present) EXPECT_NE(ccp_get_vq_by_idx(vq), nullptr) << vq;
  for (int vq : {145, 193, 2, 101, 239}) EXPECT_EQ(ccp_get_vq_by_idx(vq), nullptr) << vq;
  EXPECT_EQ(ccp_get_vq_count(), 10);
  EXPECT_EQ(ccp_qnums(), 240);
  EXPECT_EQ(ccp_nums(), 3);
  EXPECT_EQ(dev_[5].queues[0].vq_idx, 5);
  EXPECT_EQ(dev_[5].queues[1].vq_idx, 53);
  EXPECT_EQ(ccp_get_vq_by_idx(49), &dev_[1].queues[1]);
  for (int bad : {240, -1}) {
    EXPECT_EQ(ccp_get_vq_by_idx(bad), nullptr);
    EXPECT_EQ(ccp_get_vq_efd(bad), -1);
    EXPECT_EQ(ccp_get_state(bad), -1);
  }
  EXPECT_EQ(ccp_get_state(0), 0);
  // Lock words: the first five int32 of each device's shared page.
  EXPECT_EQ(ccp_queue_lock_word(&dev_[1].queues[2]), reinterpret_cast<int32_t *>(pages_ + 4096) + 2);
}

TEST_F(Pool, PreferenceSpreadsThreadsOverDevicesAndQueueSlots) {
  // Two simulated NUMA nodes; both devices sit on node 0.
  root_.SetMachine(
      R"({"cpu": {"hypervisor": false}, "topology": {"cpus": 8, "nodes": ["0-3", "4-7"],)"
      R"( "distance": [[10, 32], [32, 10]], "l3": ["0-3", "4-7"]}})");
  qlx::test::ResetSeamCaches();
  Build({4, 4}, {0, 0});
  ASSERT_EQ(ccp_init_numa_distance(), 0);
  ASSERT_EQ(num_nodes, 2);
  std::vector<int> dev, vq, node;
  for (int t = 0; t < 4; t++) {
    std::thread([&] {
      ASSERT_EQ(ccp_get_vq_prefer(1, 0), 0);
      dev.push_back(ccp_thread_state()->prefer_dev);
      vq.push_back(ccp_thread_state()->prefer_vq);
      node.push_back(ccp_thread_state()->thread_node);
    }).join();
  }
  EXPECT_EQ(dev, (std::vector<int>{0, 1, 0, 1}));
  EXPECT_EQ(vq, (std::vector<int>{0, 1, 48, 49}));  // hardware slots 0, 0, 1, 1
  EXPECT_EQ(node, (std::vector<int>{0, 0, 0, 0}));
  auto *cnt = reinterpret_cast<int32_t *>(cfg_ + 0x1600);
  EXPECT_EQ(cnt[0], 2);
  EXPECT_EQ(cnt[1], 2);
  EXPECT_EQ(ccp_local_users[0], 2);
  // A thread on node 1 (no device there) falls back to node 0; re-choosing
  // gives the previous share back first.
  std::thread([&] {
    ASSERT_EQ(ccp_get_vq_prefer(1, 1), 0);
    EXPECT_EQ(ccp_thread_state()->thread_node, 0);
    EXPECT_EQ(ccp_thread_state()->prefer_dev, 0);
    ASSERT_EQ(ccp_get_vq_prefer(0, 1), 0);
    EXPECT_EQ(cnt[0] + cnt[1], 5);
  }).join();
  EXPECT_EQ(*reinterpret_cast<int32_t *>(cfg_ + 0x16C0), 0);  // lock free again
  ccp_clear_local_ref();
  EXPECT_EQ(ccp_local_users[0], 0);
}

TEST_F(Pool, ClaimFromFreeKeepsRingWhenStampMatches) {
  Build({2});
  ccp_cmd_queue *q = ccp_vq_queue(0);
  StampOf(q) = q->owner_stamp;
  Saved(q) = 77;
  // Registers in a state re-programming would change.
  *reinterpret_cast<volatile uint32_t *>(q->reg_base + CCP_Q_HEAD_LO) = 0x1234;
  *reinterpret_cast<volatile uint32_t *>(q->reg_base + CCP_Q_TAIL_LO) = 0x1234;
  ASSERT_EQ(ccp_get_specific_queue(0, 0), q);
  EXPECT_EQ(Word(0), 0x100);
  EXPECT_EQ(q->ring_idx, 77u);
  EXPECT_EQ(q->cur_vq, 0);
  EXPECT_EQ(Reg(q, CCP_Q_HEAD_LO), 0x1234u);
  EXPECT_EQ(ccp_get_specific_queue(0, 0), nullptr);  // taken: mode 0 gives up at once
  q->ring_idx = 90;
  ccp_put_queue(q);
  EXPECT_EQ(Word(0), 0);
  EXPECT_EQ(Saved(q), 90u);
  // Another thread of the process continues at the same ring index.
  std::thread([&] {
    ccp_cmd_queue *r = ccp_get_specific_queue(0, 3);
    ASSERT_EQ(r, q);
    EXPECT_EQ(r->ring_idx, 90u);
    ccp_put_queue(r);
  }).join();
}

TEST_F(Pool, ReprogramResetsRingAndBumpsLap) {
  Build({2});
  ccp_cmd_queue *q = ccp_vq_queue(48);
  struct Case {
    int32_t word;
    uint64_t stamp;
  };
  // Word 1 always re-programs; word 0 with a foreign stamp re-programs too.
  for (const Case &c : {Case{1, q->owner_stamp}, Case{0, 0x5555}}) {
    Word(48) = c.word;
    StampOf(q) = c.stamp;
    Saved(q) = 300;
    *reinterpret_cast<volatile uint32_t *>(q->reg_base + CCP_Q_HEAD_LO) = 0x999;
    *reinterpret_cast<volatile uint32_t *>(q->reg_base + CCP_Q_TAIL_LO) = 0x999;
    const uint32_t lap = ccp_vq_lap_read(48);
    ASSERT_EQ(ccp_get_specific_queue(48, 0), q);
    EXPECT_EQ(Reg(q, CCP_Q_HEAD_LO), static_cast<uint32_t>(q->ring_iova));
    EXPECT_EQ(Reg(q, CCP_Q_TAIL_LO), static_cast<uint32_t>(q->ring_iova));
    EXPECT_EQ(Reg(q, CCP_Q_CONTROL), 0x61u);
    EXPECT_EQ(q->ring_idx, 0u);
    EXPECT_EQ(Saved(q), 0u);
    EXPECT_EQ(StampOf(q), q->owner_stamp);
    EXPECT_EQ(ccp_vq_lap_read(48), lap + 1);
    ccp_put_queue(q);
  }
  // An odd word other than 1 is a holder, never free.
  Word(48) = 0x301;
  EXPECT_EQ(ccp_get_specific_queue(48, 0), nullptr);
}

TEST_F(Pool, ReleaseByNonOwnerRefusedAndLogged) {
  Build({1});
  ccp_cmd_queue *q = ccp_vq_queue(0);
  Word(0) = 0x200;
  Saved(q) = 5;
  q->ring_idx = 9;
  testing::internal::CaptureStderr();
  ccp_put_queue(q);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(Word(0), 0x200);
  EXPECT_EQ(Saved(q), 5u);
  EXPECT_NE(err.find("held by 0x200, not by caller 0x100"), std::string::npos) << err;
}

TEST_F(Pool, InvalidOwnerIdNeverClaims) {
  Build({1});
  for (int bad : {-1, 0, 1, 0x102}) {
    g_id = bad;
    EXPECT_EQ(ccp_get_specific_queue(0, 0), nullptr) << bad;
    EXPECT_EQ(ccp_get_queue_no_wait(), nullptr) << bad;
    EXPECT_EQ(Word(0), 0);
  }
  for (int i = 0; i < 100; i++) EXPECT_TRUE(ccp_owner_id_valid(ccp_mode1_owner_id()));
}

TEST_F(Pool, TimedOutBuffersKeepQueueOutOfUse) {
  Build({1});
  ccp_cmd_queue *q = ccp_vq_queue(0);
  const uint32_t s = static_cast<uint32_t>(q->ring_iova);
  StampOf(q) = q->owner_stamp;
  // The device runs the timed-out submission (run bit set, tail past it).
  *reinterpret_cast<volatile uint32_t *>(q->reg_base + CCP_Q_CONTROL) = q->qcontrol | CCP_Q_CONTROL_RUN;
  *reinterpret_cast<volatile uint32_t *>(q->reg_base + CCP_Q_TAIL_LO) = s + 64;
  *reinterpret_cast<volatile uint32_t *>(q->reg_base + CCP_Q_HEAD_LO) = s + 32;
  ccp_queue_timeout_note(q, s, s + 64, ccp_vq_lap_read(0));
  EXPECT_EQ(ccp_get_queue_no_wait(), nullptr);
  EXPECT_EQ(Word(0), 1);  // free, re-program before use: for every process
  EXPECT_EQ(ccp_get_queue_no_wait(), nullptr);  // ours still pending: no idle wait
  EXPECT_EQ(Word(0), 1);
  *reinterpret_cast<volatile uint32_t *>(q->reg_base + CCP_Q_HEAD_LO) = s + 64;  // device passed it
  EXPECT_EQ(ccp_get_queue_no_wait(), q);
  ccp_put_queue(q);
}

// A queue the device stopped with work still before it (a failed
// descriptor) is re-programmed by the next claimer; a stopped queue with
// nothing pending, or a running one, is taken as it is.
TEST_F(Pool, QueueStoppedWithWorkPendingIsReprogrammed) {
  Build({1});
  ccp_cmd_queue *q = ccp_vq_queue(0);
  const uint32_t s = static_cast<uint32_t>(q->ring_iova);
  StampOf(q) = q->owner_stamp;
  auto reg = [&](uint32_t off) -> volatile uint32_t & {
    return *reinterpret_cast<volatile uint32_t *>(q->reg_base + off);
  };
  struct Case {
    bool run;
    uint32_t head, tail;
    bool reset;  // head and tail back at the ring start, running
  } cases[] = {
      {false, s + 64, s + 160, true},   // halted on the descriptor at s + 64
      {false, s + 96, s + 96, false},   // stopped, nothing pending
      {true, s + 64, s + 160, false},   // running
  };
  for (const Case &c : cases) {
    reg(CCP_Q_CONTROL) = q->qcontrol | (c.run ? CCP_Q_CONTROL_RUN : 0u);
    reg(CCP_Q_HEAD_LO) = c.head;
    reg(CCP_Q_TAIL_LO) = c.tail;
    q->ring_idx = 7;
    ASSERT_EQ(ccp_get_queue_no_wait(), q) << c.head;
    EXPECT_EQ(reg(CCP_Q_HEAD_LO), c.reset ? s : c.head);
    EXPECT_EQ(reg(CCP_Q_TAIL_LO), c.reset ? s : c.tail);
    EXPECT_EQ(reg(CCP_Q_CONTROL) & CCP_Q_CONTROL_RUN, c.reset || c.run ? CCP_Q_CONTROL_RUN : 0u);
    if (c.reset) {
      EXPECT_EQ(q->ring_idx, 0u);
    }
    ccp_put_queue(q);
  }
}

TEST_F(Pool, NoWaitVisitsEveryQueueOnce) {
  Build({2, 2});
  for (int vq : {0, 1, 48, 49}) Word(vq) = 0x500;
  EXPECT_EQ(ccp_get_queue_no_wait(), nullptr);
  Word(49) = 0;
  ccp_cmd_queue *q = ccp_get_queue_no_wait();
  ASSERT_EQ(q, ccp_vq_queue(49));
  EXPECT_EQ(q->cur_vq, 49);
  ccp_put_queue(q);
}

TEST_F(Pool, ThreadsAndProcessesExcludeEachOther) {
  Build({2, 2}, {0, 0});
  // busy[vq]: holders inside the critical section; must never exceed 1.
  auto *busy = static_cast<int32_t *>(SharedMap(4096));
  ASSERT_NE(busy, nullptr);
  auto work = [&](int iters) {
    int bad = 0;
    for (int i = 0; i < iters; i++) {
      ccp_cmd_queue *q = ccp_get_queue();
      if (q == nullptr) return 1;
      if (__atomic_add_fetch(&busy[q->vq_idx], 1, __ATOMIC_ACQ_REL) != 1) bad++;
      // Unlocked read-modify-write: only exclusion keeps every increment.
      volatile uint64_t *c = reinterpret_cast<volatile uint64_t *>(busy + 256) + q->vq_idx;
      *c = *c + 1;
      q->ring_idx = (q->ring_idx + 1) & CCP_RING_MASK;
      __atomic_sub_fetch(&busy[q->vq_idx], 1, __ATOMIC_ACQ_REL);
      ccp_put_queue(q);
    }
    return bad;
  };
  const auto codes = qlx::test::RunChildren(3, [&](int i) {
    g_id = (i + 2) << 8;
    std::atomic<int> bad{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < 3; t++) ts.emplace_back([&] { bad += work(3000); });
    for (auto &t : ts) t.join();
    return bad.load() == 0 ? 0 : 1;
  }, 60000);
  for (int c : codes) EXPECT_EQ(c, 0);
  // Every claim counted once on the queue it got: nothing lost; and the
  // saved ring index is that count modulo the ring size.
  uint64_t total = 0;
  for (int vq : {0, 1, 48, 49}) {
    EXPECT_EQ(Word(vq), 0);
    const uint64_t n = reinterpret_cast<uint64_t *>(busy + 256)[vq];
    EXPECT_EQ(Saved(ccp_vq_queue(vq)), n % CCP_RING_ENTRIES) << vq;
    total += n;
  }
  EXPECT_EQ(total, 3u * 3u * 3000u);
  munmap(busy, 4096);
}

// The node is refreshed on a thread's first call and on every 1024th one
// after it; a refresh gives the thread's previous choice back.
TEST_F(Pool, NumaRefreshEvery1024CallsKeepsOneShare) {
  Build({2, 2});
  auto *cnt = reinterpret_cast<int32_t *>(cfg_ + 0x1600);
  std::thread([&] {
    ccp_thread_queue_state *ts = ccp_thread_state();
    EXPECT_EQ(ts->get_calls, 1024);
    for (int i = 1; i <= 1025; i++) {
      ccp_cmd_queue *q = ccp_get_queue();
      ASSERT_NE(q, nullptr);
      ccp_put_queue(q);
      if (i == 1 || i == 1025) {
        EXPECT_EQ(ts->get_calls, 1) << i;
        EXPECT_NE(ts->prefer_dev, -1);
      }
      if (i == 1024) {
        EXPECT_EQ(ts->get_calls, 1024);
      }
    }
    EXPECT_EQ(cnt[0] + cnt[1], 1);
  }).join();
}

// Processor model 6 order: kind first (function 4 last, first-generation
// functions after the others), then nearness and distance.
TEST_F(Pool, Model6DeviceOrder) {
  struct Case {
    const char *distance;
    std::vector<int> order;
  } cases[] = {{"[[10, 32], [32, 10]]", {2, 3, 4, 1, 0}},   // node 1 far
               {"[[10, 20], [20, 10]]", {2, 4, 3, 1, 0}}};  // node 1 near
  for (const Case &c : cases) {
    SCOPED_TRACE(c.distance);
    root_.SetMachine(std::string(R"({"cpu": {"hypervisor": false}, "topology": {"cpus": 8, )"
                                 R"("nodes": ["0-3", "4-7"], "distance": )") +
                     c.distance + "}}");
    qlx::test::ResetSeamCaches();
    Build({1, 1, 1, 1, 1}, {0, 1, 0, 0, 1});
    pci_[0].addr.function = 4;
    for (int i : {1, 3}) {
      pci_[i].id.vendor_id = 0x1d94;
      pci_[i].id.device_id = 0x14b8;
    }
    int out[CCP_MAX_DEVS];
    const int n = ccp_build_ccp_list(0, out);
    EXPECT_EQ(std::vector<int>(out, out + n), c.order);
    TearDown();
  }
}

TEST(OwnerBitPos, BothFormsAndTheAmbiguousValue) {
  struct {
    uint32_t o;
    int pos;
  } cases[] = {{0x100, 0},     {0x300, 2},   {0x301, 2},   {0x40000, 1023}, {0x3FF00, 1022},
               {0x80000, 1025}, {0xC0000, 1026}, {1u << 28, 1023 + 1024}, {0x302, -1},
               {0x12345678, -1}, {0, -1}};
  for (const auto &c : cases) EXPECT_EQ(ccp_owner_bit_pos(c.o), c.pos) << std::hex << c.o;
}

TEST_F(Pool, SweepsFreeOnlyDeadOwners) {
  Build({5});
  uint64_t map[32] = {};
  qlx_gid_bitmap bm{};
  bm.map = map;
  bm.len = 256;
  bm.shm_fd = bm.lock_fd = -1;
  g_qlx_gid_bitmap = &bm;
  map[0] = 1u << 1;              // id 2 alive
  map[1023 / 64] |= 1ull << (1023 % 64);  // id 1024 alive (owner 0x40000)
  // A dead owner may have rung its doorbell past the saved ring index: its
  // queue is handed out as "re-program before use" (1), never as free (0).
  // A value of no owner id's form names no process and counts as dead.
  struct {
    int32_t word, after;
  } cases[] = {{0x300, 1}, {0x301, 1}, {1, 1}, {0x200, 0x200}, {0x40000, 0x40000},
               {0x12345, 1}, {0x7FFF0000, 1}};
  for (const auto &c : cases) {
    Word(0) = c.word;
    ccp_cleanup_invalid_queue_states();
    EXPECT_EQ(Word(0), c.after) << std::hex << c.word;
  }
  // Dead-id sweep: exactly that owner (bit 0 ignored), nobody else.
  Word(0) = 0x401;
  Word(48) = 0x400;
  Word(96) = 0x500;
  ccp_cleanup_gid_queue_states(0x400);
  EXPECT_EQ(Word(0), 1);
  EXPECT_EQ(Word(48), 1);
  EXPECT_EQ(Word(96), 0x500);
  // Mode 1 owner ids are not from the bitmap: no sweep touches them.
  set_ccp_vfio_mode_type(1);
  Word(0) = 0x300;
  ccp_cleanup_invalid_queue_states();
  EXPECT_EQ(Word(0), 0x300);
  g_qlx_gid_bitmap = nullptr;
}

// A forked process that takes its own id and vq 0 and holds both until it
// is killed; its pid, or -1 when it could not take them.
pid_t ForkQueueHolder() {
  int pipefd[2];
  if (pipe(pipefd) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    close(pipefd[0]);
    int id = -1;
    if (qlx_g_ids_alloc(g_qlx_gid_bitmap, &id) != 0) _exit(2);
    g_id = id;
    char c = ccp_get_specific_queue(0, 0) != nullptr ? 'y' : 'n';
    if (write(pipefd[1], &c, 1) != 1) _exit(3);
    pause();
    _exit(0);
  }
  close(pipefd[1]);
  char c = 0;
  const bool ok = pid > 0 && read(pipefd[0], &c, 1) == 1 && c == 'y';
  close(pipefd[0]);
  if (!ok && pid > 0) {
    kill(pid, SIGKILL);
    qlx::test::WaitChild(pid, 10000);
  }
  return ok ? pid : -1;
}

TEST_F(Pool, KilledHolderIsReclaimedByTheWalk) {
  Build({1});
  ASSERT_NE(qlx_gid_bitmap_alloc(), nullptr);
  ASSERT_EQ(qlx_g_ids_alloc(g_qlx_gid_bitmap, &g_id), 0);
  const int parent_id = g_id;
  const pid_t pid = ForkQueueHolder();
  ASSERT_GT(pid, 0);
  const int32_t held = Word(0);
  EXPECT_NE(held, parent_id);
  EXPECT_TRUE(ccp_owner_id_valid(held));
  EXPECT_EQ(ccp_get_queue_no_wait(), nullptr);
  kill(pid, SIGKILL);
  EXPECT_EQ(qlx::test::WaitChild(pid, 10000), 128 + SIGKILL);
  // ccp_get_queue sweeps from its 4th fruitless pass on bare metal.
  ccp_cmd_queue *q = ccp_get_queue();
  ASSERT_EQ(q, ccp_vq_queue(0));
  EXPECT_EQ(Word(0), parent_id);
  ccp_put_queue(q);
  EXPECT_EQ(qlx_user_gid_is_valid(static_cast<unsigned>(held)), 0);
  qlx_g_id_release();
}

// A live holder whose id bit reads clear (a walk that ran between its bit
// and its record lock while it took the id clears the bit) keeps its queue:
// the sweep asks the record lock, which the holder has. Judged by the bit
// alone, the sweep handed the queue on as "re-program before use" and the
// next claimer reset the ring under the holder's wait. Once the holder is
// dead, the same sweep frees the queue.
TEST_F(Pool, LiveHolderWithClearedBitKeepsItsQueue) {
  pid_t pid = -1;
  int32_t held = 0;
  ASSERT_NO_FATAL_FAILURE(StartWithQueueHolder(&pid, &held));
  qlx_clear_bit(g_qlx_gid_bitmap->map, ccp_owner_bit_pos(static_cast<uint32_t>(held)));
  EXPECT_EQ(ccp_owner_gone(static_cast<uint32_t>(held)), 0);
  ccp_cleanup_invalid_queue_states();
  EXPECT_EQ(Word(0), held);
  EXPECT_EQ(ccp_get_queue_no_wait(), nullptr);
  kill(pid, SIGKILL);
  EXPECT_EQ(qlx::test::WaitChild(pid, 10000), 128 + SIGKILL);
  EXPECT_EQ(ccp_owner_gone(static_cast<uint32_t>(held)), 1);
  ccp_cleanup_invalid_queue_states();
  EXPECT_EQ(Word(0), 1);
  qlx_g_id_release();
  qlx_gid_bitmap_free(g_qlx_gid_bitmap);
}

// A dead holder's id stays taken while a walk cannot look at the queue
// words (a new process's start-up walk, before its queue table exists):
// freed then, the id went to the next process and the dead holder's queue
// word named that live process, so the queue stayed out of use until it
// exited. A later walk that can look frees the queue and the id.
TEST_F(Pool, StartUpWalkKeepsDeadHoldersIdUntilItsQueuesAreCleaned) {
  pid_t pid = -1;
  int32_t held = 0;
  ASSERT_NO_FATAL_FAILURE(StartWithQueueHolder(&pid, &held));
  kill(pid, SIGKILL);
  EXPECT_EQ(qlx::test::WaitChild(pid, 10000), 128 + SIGKILL);
  // A new process starting up: attached, queue table not made yet; its
  // walk, then an id for a further new process.
  const std::string r = qlx::test::RunInChild([&]() -> std::string {
    ccp_pool_reset();
    qlx_g_ids_lock_state_walk(g_qlx_gid_bitmap);
    if (qlx_user_gid_is_valid(static_cast<unsigned>(held)) != 1) return "dead holder's bit cleared";
    int id = -1;
    if (qlx_g_ids_alloc(g_qlx_gid_bitmap, &id) != 0) return "no id";
    return id == held ? "dead holder's id handed out again" : "";
  });
  EXPECT_EQ(r, "");
  EXPECT_EQ(Word(0), held);
  // This process has its queue table: its walk frees the queue and the id.
  qlx_g_ids_lock_state_walk(g_qlx_gid_bitmap);
  EXPECT_EQ(Word(0), 1);
  EXPECT_EQ(qlx_user_gid_is_valid(static_cast<unsigned>(held)), 0);
  const std::string again = qlx::test::RunInChild([&]() -> std::string {
    int id = -1;
    if (qlx_g_ids_alloc(g_qlx_gid_bitmap, &id) != 0) return "no id";
    return id == held ? "" : "id " + std::to_string(id) + " instead of the freed one";
  });
  EXPECT_EQ(again, "");
  qlx_g_id_release();
  qlx_gid_bitmap_free(g_qlx_gid_bitmap);
}

}  // namespace

namespace {

// Guest, DMA-mapping mode 1: the owner id comes from the devices; the
// first library process of the machine turns words still naming it into 1
// and clears the busy flags; a later process (while the first one runs)
// changes nothing.
class GuestPool : public Pool {
 protected:
  void BuildGuest(int32_t gid0, int32_t gid1) {
    root_.SetMachine(R"({"cpu": {"hypervisor": true}})");
    qlx::test::ResetSeamCaches();
    Build({2, 2});  // mode 0 first, to lay out the records
    ccp_pool_reset();
    dev_[0].vm_gid = gid0;
    dev_[1].vm_gid = gid1;
    dev_[0].hypervisor = dev_[1].hypervisor = 1;
    set_ccp_vfio_mode_type(1);
    g_id = -1;
  }
  int32_t *Busy(int d) { return reinterpret_cast<int32_t *>(pages_ + d * 4096 + QLX_PG_QUEUE_ASYNC_BUSY); }
};

TEST_F(GuestPool, OwnerIdFromDevicesAndDisagreement) {
  BuildGuest(0x5000, 0x6000);
  // In a child: the process lock file stays open for the process's life.
  const std::string r = qlx::test::RunInChild([&]() -> std::string {
    if (ccp_pool_init() != -1) return "devices disagreeing were accepted";
    ccp_pool_reset();
    g_id = -1;
    dev_[1].vm_gid = 0x5001;  // not usable as an owner word as it is
    dev_[0].vm_gid = 0x5001;
    if (ccp_pool_init() != 0) return "pool init failed";
    if (!ccp_owner_id_valid(g_id) || g_id == 1) return "owner id " + std::to_string(g_id);
    return "";
  });
  EXPECT_EQ(r, "");
}

TEST_F(GuestPool, FirstProcessClearsStaleWordsLaterOnesDoNot) {
  BuildGuest(0x5000, 0x5000);
  int go[2], hold[2], start[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(hold), 0);
  ASSERT_EQ(pipe(start), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {  // the first process: clears, then keeps its shared lock
    close(go[0]);
    close(hold[1]);
    close(start[1]);
    char s0 = 0;
    if (read(start[0], &s0, 1) != 1) _exit(5);
    g_id = -1;
    const int rc = ccp_pool_init();
    char c = rc == 0 ? 'y' : 'n';
    if (write(go[1], &c, 1) != 1) _exit(3);
    if (read(hold[0], &c, 1) < 0) _exit(4);
    _exit(0);
  }
  close(go[1]);
  close(hold[0]);
  // Stale state from an earlier run, visible to the child (shared pages).
  auto *w0 = reinterpret_cast<int32_t *>(pages_);
  auto *w1 = reinterpret_cast<int32_t *>(pages_ + 4096);
  w0[0] = 0x5000;
  w0[1] = 0x7000;  // another machine's id: left alone
  w1[1] = 0x5000;
  Busy(0)[0] = 1;
  Busy(1)[4] = 1;
  close(start[0]);
  char c = 's';
  ASSERT_EQ(write(start[1], &c, 1), 1);
  close(start[1]);
  ASSERT_EQ(read(go[0], &c, 1), 1);
  EXPECT_EQ(c, 'y');
  EXPECT_EQ(w0[0], 1);
  EXPECT_EQ(w0[1], 0x7000);
  EXPECT_EQ(w1[1], 1);
  EXPECT_EQ(Busy(0)[0], 0);
  EXPECT_EQ(Busy(1)[4], 0);
  // This process starts while the child runs: nothing is cleared.
  w0[0] = 0x5000;
  Busy(0)[0] = 1;
  ASSERT_EQ(ccp_pool_init(), 0);
  EXPECT_EQ(g_id, 0x5000);
  EXPECT_EQ(w0[0], 0x5000);
  EXPECT_EQ(Busy(0)[0], 1);
  close(hold[1]);
  EXPECT_EQ(qlx::test::WaitChild(pid, 10000), 0);
  close(go[0]);
  // A fork child of this (running) process is not the first one either,
  // although it inherited the descriptor of the lock this process holds.
  const std::string r = qlx::test::RunInChild([&]() -> std::string {
    g_id = -1;
    ccp_pool_reset();
    if (ccp_pool_init() != 0) return "pool init failed";
    return w0[0] == 0x5000 && Busy(0)[0] == 1 ? "" : "a running process's words were reset";
  });
  EXPECT_EQ(r, "");
}

}  // namespace
