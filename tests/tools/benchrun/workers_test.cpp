// The workers' plumbing without running them: the parent's merge of
// worker lines, the start flags, the thread barrier, and the NUMA
// placement over canned lscpu texts.
#include <pthread.h>
#include <sched.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tools/benchrun/bench_state.h"
#include "tools/benchrun/multi.h"

namespace {

// Tests how a parent adds up what its workers print. Reset selects two lengths and zeroes the
// result tables, so a sum starts from 0; Merge passes one line to merge_worker_line as if child 3
// had sent it. The return value is 1 when the line added a result and 0 when it did not.
class WorkerLines : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
  void TearDown() override { Reset(); }
  static void Reset() {
    lengths = kTwo;
    size_num = 2;
    for (auto &row : results)
      for (double &r : row) r = 0;
    sm2sign_results[0][0] = sm2sign_results[0][1] = sm2enc_results[0][0] = sm2enc_results[0][1] = 0;
    ecc_sign_results[0] = ecc_sign_results[1] = 0;
  }
  static int Merge(const std::string &line) {
    // merge_worker_line takes a writable char buffer, so the line is copied out of the const
    // string and given its own terminator.
    std::vector<char> buf(line.begin(), line.end());
    buf.push_back('\0');
    return merge_worker_line(buf.data(), 3);
  }
  static inline const int kTwo[2] = {16, 64};
};

// Repeated lines show that values are added, not replaced: 1000 + 1000 = 2000 for signing, and 10
// + 1 = 11 and 20.5 + 2 = 22.5 for the two lengths of rand.
TEST_F(WorkerLines, ResultLinesAddUp) {
  EXPECT_EQ(Merge("+times0 0 256 1000.0 900.0"), 1);
  EXPECT_EQ(Merge("+times0 0 256 1000.0 900.0"), 1);
  EXPECT_DOUBLE_EQ(sm2sign_results[0][0], 2000.0);
  EXPECT_DOUBLE_EQ(sm2sign_results[0][1], 1800.0);
  EXPECT_EQ(Merge("+times1 0 256 3.5 4.5"), 1);
  EXPECT_EQ(Merge("+times2 7.000000 8.000000"), 1);
  EXPECT_EQ(Merge("+bytes 2 rand 10.00 B/s 20.50 B/s"), 1);
  EXPECT_EQ(Merge("+bytes 2 rand 1.00 B/s 2.00 B/s"), 1);
  EXPECT_DOUBLE_EQ(sm2enc_results[0][0], 3.5);
  EXPECT_DOUBLE_EQ(ecc_sign_results[1], 8.0);
  EXPECT_DOUBLE_EQ(results[D_RAND][0], 11.0);
  EXPECT_DOUBLE_EQ(results[D_RAND][1], 22.5);
}

// Two lengths are set, so a +bytes line with one rate is a rate short. Rows 7 and -1 lie outside
// the table, and a curve index of 1 is refused as well. These lines must be reported and must
// leave the tables untouched.
TEST_F(WorkerLines, OtherLinesCarryNoResult) {
  const struct {
    const char *line;
    const char *log;  // expected on standard error
  } kCases[] = {
      {"+lengths :16:64", "Got: +lengths :16:64 from subprocess 3"},
      {"CCP bind 0 1", "Got: CCP bind 0 1 from subprocess 3"},
      {"[info] main(1): hello", "Don't understand line '[info] main(1): hello' from child 3"},
      {"+bytes 2 rand 10.00 B/s", "Don't understand line '+bytes 2 rand 10.00 B/s' from child 3"},
      {"+bytes 7 x 1.00 B/s 2.00 B/s", "Don't understand line '+bytes 7 x 1.00 B/s 2.00 B/s' from child 3"},
      {"+bytes -1 x 1.00 B/s 2.00 B/s", "Don't understand line"},
      {"+bytes 1", "Don't understand line '+bytes 1' from child 3"},
      {"+times0 1 256 1.0 2.0", "Don't understand line '+times0 1 256 1.0 2.0' from child 3"},
      {"+times1 0 256 1.0", "Don't understand line"},
      {"+times2 1.0", "Don't understand line '+times2 1.0' from child 3"},
      {"+times2 x y", "Don't understand line"},
      {"+something", "Unknown type '+something' from child 3"},
  };
  for (const auto &k : kCases) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(Merge(k.line), 0) << k.line;
    EXPECT_NE(::testing::internal::GetCapturedStderr().find(k.log), std::string::npos) << k.line;
  }
  // Nothing was added.
  for (auto &row : results)
    for (double r : row) EXPECT_EQ(r, 0.0);
  EXPECT_EQ(sm2sign_results[0][0] + sm2enc_results[0][0] + ecc_sign_results[0], 0.0);
}

TEST(StartFlags, AllSetOrNone) {
  const int three[3] = {1, 1, 0}, all[3] = {1, 1, 1};
  EXPECT_EQ(check_pstate(3, three), 0);
  EXPECT_EQ(check_pstate(3, all), 1);
  // With a count of 0 there is no flag left to be unset, so the answer is 1.
  EXPECT_EQ(check_pstate(0, three), 1);
  // Only the first two flags are looked at; the 0 in third place does not matter.
  EXPECT_EQ(check_pstate(2, three), 1);
}

// Three threads pass the barrier five times while this thread polls and releases them. It starts
// the next round only after all three have counted themselves through.
TEST(ThreadBarrier, ReleasesOnlyWhenAllWait) {
  thread_sync_t ts;
  thread_sync_init(&ts);
  std::atomic<int> passed{0};
  std::vector<std::thread> th;
  for (int i = 0; i < 3; ++i)
    th.emplace_back([&] {
      for (int round = 0; round < 5; ++round) {
        thread_sync_wait(&ts);
        passed.fetch_add(1);
      }
    });
  for (int round = 0; round < 5; ++round) {
    while (thread_sync_expect_release_all(&ts, 3) == 0) std::this_thread::yield();
    // Waiting for fewer than three never releases: no thread is left behind.
    while (passed.load() < 3 * (round + 1)) std::this_thread::yield();
    // The count cannot run ahead: a thread that has passed waits again, and the next release comes
    // from this thread.
    EXPECT_EQ(passed.load(), 3 * (round + 1));
  }
  for (auto &t : th) t.join();
  // After the joins nobody is waiting, so even an expected count of 1 finds no one to release.
  EXPECT_EQ(thread_sync_expect_release_all(&ts, 1), 0);
  EXPECT_DOUBLE_EQ(calculate_threads_summary(std::vector<double>{1.5, 2.5, 3}.data(), 3), 7.0);
}

// Builds an lscpu text; a null argument leaves its line out. The node 1 line comes along with node
// 0 and is the same in every case, even where the text claims a single node.
std::string Lscpu(const char *online, const char *tpc, const char *nodes, const char *node0) {
  std::string s = "Architecture:            x86_64\n";
  if (online) s += std::string("On-line CPU(s) list:    ") + online + "\n";
  if (tpc) s += std::string("Thread(s) per core:      ") + tpc + "\n";
  if (nodes) s += std::string("NUMA node(s):            ") + nodes + "\n";
  if (node0) s += std::string("NUMA node0 CPU(s):       ") + node0 + "\nNUMA node1 CPU(s):   16-31,48-63\n";
  return s;
}

// Threads go round the nodes in turn. In the first case thread 3 is on node 1 (3 % 2) at place 1
// (3 / 2), hence CPU 16 + 1 = 17. Thread 32 has used up the first range and starts the sibling
// range at 32, and thread 33 gets 32 + 16 = 48. In the second case thread 8 wraps round to CPU 0.
TEST(Placement, CannedTopologies) {
  const struct {
    std::string text;
    bool ok;
    std::vector<std::pair<int, int>> thread_cpu;
  } kCases[] = {
      // Two nodes, sibling threads in a second range: threshold 32, node size 16.
      {Lscpu("0-63", "2", "2", "0-15,32-47"), true, {{0, 0}, {1, 16}, {2, 1}, {3, 17}, {31, 31}, {32, 32}, {33, 48}}},
      {Lscpu("0-7", "1", "1", "0-7"), true, {{0, 0}, {1, 1}, {7, 7}, {8, 0}}},
      {Lscpu("0-31", "1", "4", "0-7"), true, {{0, 0}, {1, 8}, {2, 16}, {3, 24}, {4, 1}}},
      {Lscpu(nullptr, "1", "1", "0-7"), false, {}},   // no on-line list
      {Lscpu("0-7", "1", nullptr, "0-7"), false, {}},  // no node count
      {Lscpu("0-7", "1", "0", "0-7"), false, {}},      // zero nodes
      {Lscpu("0-7", "0", "1", "0-7"), false, {}},      // no threads per core
      {Lscpu("0-7", "1", "1", nullptr), false, {}},    // no node 0 line
      {Lscpu("0-7", "1", "1", "5"), false, {}},        // one number only
      // Another locale's words are not read.
      {"Liste der Online-CPU(s): 0-7\nThread(s) pro Kern: 1\nNUMA-Knoten: 1\nNUMA-Knoten0 CPU(s): 0-7\n", false, {}},
  };
  for (size_t i = 0; i < std::size(kCases); ++i) {
    numa_topology t;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(parse_lscpu(kCases[i].text, &t), kCases[i].ok) << i;
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (!kCases[i].ok) {
      // A refusal has to say something on standard error.
      EXPECT_FALSE(err.empty()) << i;
    }
    // The refused cases list no threads, so the topology is not used for them.
    for (auto [thread, cpu] : kCases[i].thread_cpu) EXPECT_EQ(disperse_cpu(thread, t), cpu) << i << " thread " << thread;
  }
}

// A wanted CPU that is in the set is kept, as 3 and 2 are. Otherwise the number modulo the set's
// size picks a member in ascending order: 4 % 3 = 1 gives CPU 3, and 17 % 3 = 2 gives CPU 5. 5000
// is past the end of a cpu_set_t and takes the same path.
TEST(Placement, OutsideTheAllowedSetInOrder) {
  cpu_set_t s;
  CPU_ZERO(&s);
  for (int c : {2, 3, 5}) CPU_SET(c, &s);
  const struct {
    int want, got;
  } kCases[] = {{3, 3}, {0, 2}, {1, 3}, {2, 2}, {4, 3}, {16, 3}, {17, 5}, {5000, 5}};
  for (const auto &k : kCases) EXPECT_EQ(allowed_cpu(k.want, s), k.got) << k.want;
  CPU_ZERO(&s);
  // An empty set has no member to pick, which is answered with -1.
  EXPECT_EQ(allowed_cpu(1, s), -1);
}

}  // namespace
