// child_streams.h - run code in a forked child whose standard output and
// standard error are pipes, and collect both.
//
// The child's streams are pipes (so the C library buffers standard output
// as it does under a shell pipeline); everything is flushed before the
// child exits. The wait is bounded: a child that overruns is killed.
#ifndef QLX_TESTS_SUPPORT_CHILD_STREAMS_H
#define QLX_TESTS_SUPPORT_CHILD_STREAMS_H

#include <functional>
#include <string>

namespace qlx::test {

struct ChildStreams {
  int status = -1;  // fn's result; WaitChild's code otherwise (-1 timeout, 128+sig)
  std::string out;  // what the child wrote on standard output
  std::string err;  // ... and on standard error
};

// RunWithStreams runs |fn| in a forked child and returns its exit status
// (fn's result, 0..255) and both streams.
ChildStreams RunWithStreams(const std::function<int()> &fn, int timeout_ms = 60000);

}  // namespace qlx::test

#endif
