// mp_tally.h - the frame of the multi-process driver tests: several forked
// children, each bringing the co-processor library up and running a few
// worker threads, every thread counting its checked operations in a tally
// the parent reads afterwards from shared memory.
#ifndef QLX_TESTS_SUPPORT_MP_TALLY_H
#define QLX_TESTS_SUPPORT_MP_TALLY_H

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "qlx_ccp.h"
#include "support/multiproc.h"

namespace qlx::test {

// One thread's count: operations that checked out, ones that did not, and
// a bit set of the steps that failed (the worker's own meaning).
struct Tally {
  int ok;
  int bad;
  int stage;
};

// procs x threads tallies, zeroed, in anonymous shared memory (so forked
// children write what the parent reads); unmapped with the object.
class SharedTallies {
 public:
  SharedTallies(int procs, int threads)
      : procs_(procs), threads_(threads), bytes_(sizeof(Tally) * static_cast<size_t>(procs * threads)) {
    void *p = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p != MAP_FAILED) {
      t_ = static_cast<Tally *>(p);
      std::memset(t_, 0, bytes_);
    }
  }
  ~SharedTallies() {
    if (t_ != nullptr) munmap(t_, bytes_);
  }
  SharedTallies(const SharedTallies &) = delete;
  SharedTallies &operator=(const SharedTallies &) = delete;

  bool mapped() const { return t_ != nullptr; }
  int procs() const { return procs_; }
  int threads() const { return threads_; }
  Tally &at(int proc, int thread) { return t_[proc * threads_ + thread]; }

 private:
  int procs_, threads_;
  size_t bytes_;
  Tally *t_ = nullptr;
};

// Forks one child a process of |tallies| (all start together); each runs
// qlx_ccp_init, then thread(t, tally) on one thread a tally, joins them and
// runs qlx_ccp_destroy. Returns the children's exit codes (2: init failed).
inline std::vector<int> RunThreadedChildren(SharedTallies &tallies, const std::function<void(int, Tally *)> &thread,
                                            int timeout_ms) {
  return RunChildren(
      tallies.procs(),
      [&](int p) {
        if (qlx_ccp_init(0) != 0) return 2;
        std::vector<std::thread> ts;
        for (int t = 0; t < tallies.threads(); ++t) ts.emplace_back(thread, t, &tallies.at(p, t));
        for (auto &t : ts) t.join();
        qlx_ccp_destroy();
        return 0;
      },
      timeout_ms);
}

// Every child ended with 0, and thread t of every child counted no failure
// and want(t) successes.
inline void ExpectTallies(const std::vector<int> &rcs, SharedTallies &tallies, const std::function<int(int)> &want) {
  for (int p = 0; p < tallies.procs(); ++p) {
    EXPECT_EQ(rcs[static_cast<size_t>(p)], 0) << "child " << p;
    for (int t = 0; t < tallies.threads(); ++t) {
      const Tally &r = tallies.at(p, t);
      EXPECT_EQ(r.bad, 0) << p << "/" << t << " failed steps " << r.stage;
      EXPECT_EQ(r.ok, want(t)) << p << "/" << t;
    }
  }
}

}  // namespace qlx::test

#endif
