// labels: sim;mp
// Firmware session-key slots of a process that ended without closing its
// session (killed, or a plain exit()) are destroyed by the next process
// that opens a device or a session: after 20 killed clients and after
// clients that exit, the simulated firmware holds as many session keys as
// before them. A living client's keys are never taken: another process's
// device open leaves them, and the client still encrypts with them (the
// output checked against OpenSSL) and destroys them itself.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "qlx_sdf.h"
#include "tests/sim/sdf_sym_support.h"

namespace {

using namespace qlx::test;
using namespace qlx::test::sdf;
using namespace qlx::test::sdf::sym;

size_t Keys(const SymMachine &m) { return SessionKeyCount(m.Ctl("psp km dump")); }

enum class End { kKilled, kExited, kWaits };

// A client: a device, a session and two imported keys (SM4: a slot and its
// SM4 twin; AES-256: one slot), then the end |end| names. Every client
// tells |ready| once its keys exist; an exiting one then reads |go| and
// exits; a waiting one reads |go| and encrypts with each key (checked against OpenSSL) before it closes.
pid_t Client(End end, int ready, int go) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  PspAttach::ForgetInherited();
  void *d = nullptr, *s = nullptr;
  if (SDF_OpenDevice(&d) != SDR_OK || SDF_OpenSession(d, &s) != SDR_OK) _exit(2);
  void *h[2] = {Import(s, kKinds[0]), Import(s, kKinds[3])};
  if (h[0] == nullptr || h[1] == nullptr) _exit(3);
  char c = 'k';
  (void)!write(ready, &c, 1);
  if (end == End::kExited) {
    // Once every client's keys exist (an earlier exit would let a later
    // client's open destroy them already): no close, the exit handlers run.
    if (read(go, &c, 1) != 1) _exit(4);
    exit(0);
  }
  if (end == End::kKilled) {
    for (;;) pause();
  }
  if (read(go, &c, 1) != 1) _exit(4);
  const Bytes in = Pattern(64, 5);
  for (int i = 0; i < 2; ++i) {
    const KeyKind &k = kKinds[i == 0 ? 0 : 3];
    Bytes iv(16, 0x24), out(64);
    uint32_t n = 0;
    if (SDF_Encrypt(s, h[i], k.family | 0x02, iv.data(), const_cast<uint8_t *>(in.data()), 64, out.data(), &n) !=
            SDR_OK ||
        n != 64 || out != Ossl(k.family, KeyOf(k), 0x02, Bytes(16, 0x24), in, true))
      _exit(5);
  }
  _exit(SDF_CloseDevice(d) == SDR_OK ? 0 : 6);
}

// The device open (and session) of another process: "" or what failed.
std::string OpenAndClose() {
  return InChild([] {
    void *d = nullptr, *s = nullptr;
    if (SDF_OpenDevice(&d) != SDR_OK || SDF_OpenSession(d, &s) != SDR_OK) return std::string("open");
    return SDF_CloseDevice(d) == SDR_OK ? std::string() : std::string("close");
  });
}

class SdfDeadSlots : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(pipe(ready_), 0);
    ASSERT_EQ(pipe(go_), 0);
  }
  void TearDown() override {
    for (int fd : {ready_[0], ready_[1], go_[0], go_[1]}) close(fd);
  }
  // Runs |n| clients side by side to their end, once all of their keys
  // existed (every ready byte came).
  void RunClients(End end, int n) {
    std::vector<pid_t> pids;
    for (int i = 0; i < n; ++i) pids.push_back(Client(end, ready_[1], go_[0]));
    for (int i = 0; i < n; ++i) {
      char c = 0;
      ASSERT_EQ(read(ready_[0], &c, 1), 1);
      ASSERT_EQ(c, 'k');
    }
    if (end == End::kExited) {
      const std::string go(static_cast<size_t>(n), 'g');
      ASSERT_EQ(write(go_[1], go.data(), go.size()), static_cast<ssize_t>(go.size()));
    }
    for (pid_t pid : pids) {
      if (end == End::kKilled) {
        kill(pid, SIGKILL);
        EXPECT_EQ(WaitChild(pid, 60000), 128 + SIGKILL);
      } else {
        EXPECT_EQ(WaitChild(pid, 60000), 0);
      }
    }
  }
  SymMachine m_{SymConfig(false)};
  int ready_[2] = {-1, -1};
  int go_[2] = {-1, -1};
};

TEST_F(SdfDeadSlots, TwentyKilledClientsLeaveNoSlots) {
  const size_t start = Keys(m_);
  // Four rounds of five: each round's opens take the slots of the round
  // before, so no more than one round's (3 each) are ever held.
  for (int round = 0; round < 4; ++round) {
    RunClients(End::kKilled, 5);
    EXPECT_EQ(Keys(m_), start + 15) << "round " << round;
  }
  ASSERT_EQ(OpenAndClose(), "");
  EXPECT_EQ(Keys(m_), start);
}

TEST_F(SdfDeadSlots, ClientsThatExitWithoutClosingLeaveNoSlots) {
  const size_t start = Keys(m_);
  RunClients(End::kExited, 3);
  EXPECT_EQ(Keys(m_), start + 9);
  ASSERT_EQ(OpenAndClose(), "");
  EXPECT_EQ(Keys(m_), start);
}

TEST_F(SdfDeadSlots, ALivingClientKeepsItsSlots) {
  const size_t start = Keys(m_);
  const pid_t pid = Client(End::kWaits, ready_[1], go_[0]);
  char c = 0;
  ASSERT_EQ(read(ready_[0], &c, 1), 1);
  ASSERT_EQ(OpenAndClose(), "");
  EXPECT_EQ(Keys(m_), start + 3);
  ASSERT_EQ(write(go_[1], "g", 1), 1);
  EXPECT_EQ(WaitChild(pid, 60000), 0);  // it encrypted with both keys and closed
  EXPECT_EQ(Keys(m_), start);
}

}  // namespace
