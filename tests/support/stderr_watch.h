// stderr_watch.h - waits for a line the library logs, as an event: while a
// StderrWatch lives, standard error (fd 2) goes through a pipe that a
// reader thread copies to the original standard error and scans.
#ifndef QLX_TESTS_SUPPORT_STDERR_WATCH_H
#define QLX_TESTS_SUPPORT_STDERR_WATCH_H

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace qlx::test {

class StderrWatch {
 public:
  StderrWatch();
  ~StderrWatch();
  StderrWatch(const StderrWatch &) = delete;
  StderrWatch &operator=(const StderrWatch &) = delete;
  // True once |text| was written to standard error since construction;
  // false when it did not come within |timeout_ms| (a safety net).
  bool WaitFor(const std::string &text, int timeout_ms = 60000);
  std::string Text();

 private:
  void Read();
  int saved_ = -1, rd_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
  std::thread reader_;
};

}  // namespace qlx::test

#endif
