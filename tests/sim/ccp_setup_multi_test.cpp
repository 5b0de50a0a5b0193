// labels: sim;mp
// Device set-up across processes on simulated machines with mediated
// devices (each process claims its own mediated device of the same
// function): a second process only reads; a process killed while it holds
// the initialisation word (its id | 1) does not stop the next one, which
// takes the word over and programs the device; an owner id that cannot be
// judged is waited for a bounded time and the device's set-up then fails.
// Oracles: the simulator's register-write trace (per pid) and the word in
// the device's shared page.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "foundation/host_share.h"
#include "foundation/process_id.h"
#include "support/multiproc.h"
#include "tests/sim/ccp_setup_support.h"

namespace {

using namespace qlx::test;

// A pipe pair for one-byte hand-offs between a child and the test.
struct Chan {
  int fd[2] = {-1, -1};
  Chan() { EXPECT_EQ(pipe(fd), 0); }
  ~Chan() {
    for (int f : fd)
      if (f >= 0) close(f);
  }
  void Send(char c) const { EXPECT_EQ(write(fd[1], &c, 1), 1); }
  // Waits (bounded by the child deadline of the caller) for one byte.
  char Recv() const {
    char c = 0;
    return read(fd[0], &c, 1) == 1 ? c : 0;
  }
};

int32_t *InitWordOfDevice0() {
  auto *pg = static_cast<uint8_t *>(qlx_shr_pg_cfg[0]);
  return pg == nullptr ? nullptr : reinterpret_cast<int32_t *>(pg + CCP_PG_INIT_STATE);
}

std::string MdevMachine(int version) {
  Fn f{"0000:05:00.2", 3, version, "0x14bc", "qlx", 4};
  return Machine({f});
}

TEST(CcpSetupMulti, SecondProcessOnlyReads) {
  for (int version : {5, 6}) {
    SCOPED_TRACE(version);
    SimMachine m(MdevMachine(version));
    Chan up, down;
    pid_t first = fork();
    if (first == 0) {
      std::string e = StartDevices();
      up.Send(e.empty() ? 'r' : 'e');
      if (!e.empty()) _exit(1);
      down.Recv();  // stay attached while the second process sets up
      Detach();
      _exit(0);
    }
    ASSERT_EQ(up.Recv(), 'r');
    const size_t first_writes = Trace(m, 0, static_cast<unsigned>(first)).size();
    std::string err = RunInChild([&]() -> std::string {
      std::string e = StartDevices();
      if (!e.empty()) return e;
      if (ccp_devs == nullptr || ccp_devs->q_dev_count != 1 || ccp_devs->mdev_q_count != 1) return "table";
      const ccp_device *d = ccp_devs->devs[0];
      if (d == nullptr || d->q_count != 5) return "queues";
      if (!Trace(m, 0, static_cast<unsigned>(getpid())).empty()) return "the reader wrote registers";
      int32_t *w = InitWordOfDevice0();
      if (w == nullptr || *w != 2) return "state word";
      // Same LSB view as the initialiser after full programming.
      // Version 6: 0x024 = 0x3FF lets the queues reach regions 12 and 13
      // but not 14 and 15, so the choice is 9 to 13.
      for (int s = 0; s < 5; ++s) {
        const int want = version == 6 ? 9 + s : 3 + s;
        if (d->queues[s].lsb != want) return "lsb of queue " + std::to_string(s) + " = " +
                                              std::to_string(d->queues[s].lsb);
      }
      Detach();
      return "";
    });
    EXPECT_EQ(err, "");
    down.Send('q');
    EXPECT_EQ(WaitChild(first, 20000), 0);
    EXPECT_GT(first_writes, 40u);  // the initialiser did program
  }
}

TEST(CcpSetupMulti, DeadInitialiserIsTakenOver) {
  SimMachine m(MdevMachine(5));
  Chan p_up, p_down, x_up;
  // P attaches first (the shared objects stay alive), then waits.
  pid_t p = fork();
  if (p == 0) {
    if (!Attach().empty()) _exit(1);
    p_up.Send('a');
    (void)p_down.Recv();
    const int rc = pci_scan();
    int32_t *w = InitWordOfDevice0();
    if (rc != 0) _exit(2);
    if (w == nullptr || *w != 2) _exit(3);
    if (ccp_devs == nullptr || ccp_devs->devs[0] == nullptr || ccp_devs->devs[0]->q_count != 5) _exit(4);
    Detach();
    _exit(0);
  }
  ASSERT_EQ(p_up.Recv(), 'a');
  // X takes a process id, claims the word as an initialiser would, and is
  // killed before it finishes.
  pid_t x = fork();
  if (x == 0) {
    if (!Attach().empty()) _exit(1);
    int32_t *w = InitWordOfDevice0();
    if (w == nullptr || g_id <= 0) _exit(2);
    int32_t exp = 0;
    if (!__atomic_compare_exchange_n(w, &exp, g_id | 1, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED)) _exit(3);
    x_up.Send('h');
    for (;;) pause();
  }
  ASSERT_EQ(x_up.Recv(), 'h');
  ASSERT_EQ(kill(x, SIGKILL), 0);
  EXPECT_EQ(WaitChild(x, 20000), 128 + SIGKILL);
  p_down.Send('g');
  EXPECT_EQ(WaitChild(p, 30000), 0);
  // P programmed the device: request-id and queue registers by P's pid.
  const auto writes = Trace(m, 0, static_cast<unsigned>(p));
  bool reqid = false, q0_run = false;
  for (const RegWrite &w : writes) {
    reqid = reqid || (w.off == 0x008 && w.val == 0);
    q0_run = q0_run || (w.off == 0x1000 && (w.val & 1u) != 0);
  }
  EXPECT_TRUE(reqid);
  EXPECT_TRUE(q0_run);
  EXPECT_TRUE(Trace(m, 0, static_cast<unsigned>(x)).empty());
}

TEST(CcpSetupMulti, OwnerThatCannotBeJudgedFailsTheDeviceAfterABoundedWait) {
  SimMachine m(MdevMachine(5));
  std::string err = RunInChild(
      [&]() -> std::string {
        if (!Attach().empty()) return "attach";
        int32_t *w = InitWordOfDevice0();
        if (w == nullptr) return "page";
        const int32_t foreign = 0x5A5A00 | 1;  // a device-given guest id: not in the id bitmap
        __atomic_store_n(w, foreign, __ATOMIC_RELEASE);
        if (pci_scan() == 0) return "set-up succeeded";
        if (*w != foreign) return "word changed";
        if (ccp_devs != nullptr && ccp_devs->dev_count != 0) return "device registered";
        if (!Trace(m, 0, static_cast<unsigned>(getpid())).empty()) return "registers written";
        __atomic_store_n(w, 0, __ATOMIC_RELEASE);
        Detach();
        return "";
      },
      40000);
  EXPECT_EQ(err, "");
}

}  // namespace
