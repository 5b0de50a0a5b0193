// labels: sim;mp
// Normal-heap blocks belong to the process that allocated them, also
// between processes of different pid namespaces whose pids are equal:
// two processes that are each pid 1 of a namespace of their own share the
// heap, and neither can free the other's block. Needs pid namespaces
// (skipped with a message where they are not allowed).
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>

#include "psp/psp_heap.h"
#include "support/multiproc.h"
#include "support/psp_attach.h"
#include "support/sim_machine.h"

namespace {

using qlx::test::PspAttach;
using qlx::test::SimMachine;
using qlx::test::WaitChild;

constexpr int kNoNamespace = 77;

// InPidNamespace: a child that runs |fn| as pid 1 of a new pid namespace,
// attached to the heaps; its exit code is |fn|'s (kNoNamespace when the
// namespace cannot be made or the pid is not 1).
pid_t InPidNamespace(const std::function<int()> &fn) {
  const pid_t outer = fork();
  if (outer != 0) return outer;
  if (unshare(CLONE_NEWPID) != 0) _exit(kNoNamespace);
  const pid_t inner = fork();
  if (inner < 0) _exit(kNoNamespace);
  if (inner == 0) {
    if (getpid() != 1) _exit(kNoNamespace);
    PspAttach::ForgetInherited();
    PspAttach a;
    if (!a.Attach().empty()) _exit(100);
    _exit(fn());
  }
  int st = 0;
  if (waitpid(inner, &st, 0) != inner) _exit(101);
  _exit(WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st));
}

bool ReadAll(int fd, void *p, size_t n) {
  pollfd pf{fd, POLLIN, 0};
  return poll(&pf, 1, 30000) == 1 && read(fd, p, n) == static_cast<ssize_t>(n);
}

TEST(PspHeapOwner, EqualPidsInOtherNamespacesCannotFreeEachOthersBlocks) {
  SimMachine m("{}");
  PspAttach psp;
  ASSERT_EQ(psp.Create(), "");
  int addr[2], go[2];
  ASSERT_EQ(pipe(addr), 0);
  ASSERT_EQ(pipe(go), 0);
  // A (pid 1 of its namespace) allocates, tells where, and frees its block
  // when told to.
  const pid_t a = InPidNamespace([&] {
    void *p = psp_mem_alloc(4096);
    const uint64_t v = reinterpret_cast<uint64_t>(p);
    if (p == nullptr || write(addr[1], &v, sizeof v) != sizeof v) return 1;
    char c;
    if (!ReadAll(go[0], &c, 1)) return 2;
    return psp_mem_free(p) == 0 ? 0 : 3;
  });
  ASSERT_GT(a, 0);
  uint64_t block = 0;
  const bool got = ReadAll(addr[0], &block, sizeof block);
  if (!got) {
    const int rc = WaitChild(a, 30000);
    if (rc == kNoNamespace) GTEST_SKIP() << "no pid namespace here";
    FAIL() << "A exited " << rc << " without a block";
  }
  // B (pid 1 of another namespace) tries to free A's block.
  const pid_t b = InPidNamespace([block] {
    return psp_mem_free(reinterpret_cast<void *>(block)) == -22 ? 0 : 1;
  });
  ASSERT_GT(b, 0);
  EXPECT_EQ(WaitChild(b, 30000), 0) << "B freed A's block";
  ASSERT_EQ(write(go[1], "g", 1), 1);
  EXPECT_EQ(WaitChild(a, 30000), 0) << "A could not free its own block";
  for (int fd : {addr[0], addr[1], go[0], go[1]}) close(fd);
}

}  // namespace
