// stderr_watch.cpp - see stderr_watch.h.
#include "support/stderr_watch.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>

namespace qlx::test {

StderrWatch::StderrWatch() {
  int p[2];
  std::fflush(stderr);
  if (pipe(p) != 0) return;
  saved_ = dup(2);
  dup2(p[1], 2);
  close(p[1]);
  rd_ = p[0];
  reader_ = std::thread([this] { Read(); });
}

StderrWatch::~StderrWatch() {
  if (saved_ < 0) return;
  std::fflush(stderr);
  dup2(saved_, 2);  // the pipe's last write end closes: the reader sees its end
  reader_.join();
  close(rd_);
  close(saved_);
}

void StderrWatch::Read() {
  char buf[4096];
  for (;;) {
    const ssize_t n = read(rd_, buf, sizeof buf);
    if (n <= 0) return;
    if (write(saved_, buf, static_cast<size_t>(n)) < 0) {
      // the original standard error is gone: keep scanning
    }
    std::lock_guard<std::mutex> l(mu_);
    text_.append(buf, static_cast<size_t>(n));
    cv_.notify_all();
  }
}

bool StderrWatch::WaitFor(const std::string &text, int timeout_ms) {
  std::unique_lock<std::mutex> l(mu_);
  return cv_.wait_for(l, std::chrono::milliseconds(timeout_ms),
                      [&] { return text_.find(text) != std::string::npos; });
}

std::string StderrWatch::Text() {
  std::lock_guard<std::mutex> l(mu_);
  return text_;
}

}  // namespace qlx::test
