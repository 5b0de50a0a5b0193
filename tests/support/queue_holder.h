// queue_holder.h - another process that holds every hardware queue of the
// simulated machine the test runs on.
//
// QueueHolder forks a child that starts the library's co-processor side
// and claims queues without waiting until none is left, reports how many
// it took, and then sleeps holding them. The destructor kills and reaps
// it, so the queues' lock words name a dead process afterwards.
#ifndef QLX_TESTS_SUPPORT_QUEUE_HOLDER_H
#define QLX_TESTS_SUPPORT_QUEUE_HOLDER_H

#include <sys/types.h>

namespace qlx::test {

class QueueHolder {
 public:
  QueueHolder();
  ~QueueHolder();
  QueueHolder(const QueueHolder &) = delete;
  QueueHolder &operator=(const QueueHolder &) = delete;
  // The queues the child holds: -1 when its start-up failed or it could
  // not report, 0 when it found none free.
  int held() const { return held_; }

 private:
  pid_t pid_ = -1;
  int held_ = -1;
};

}  // namespace qlx::test

#endif
