// labels: sim
// The device-broker daemon against a bare-metal simulated machine: one
// daemon per machine, device replies whose descriptors drive the simulated
// device, VCCP groups within their limits, refused peers, bounded receives
// and an orderly SIGTERM shutdown. Oracles: the simulator (group nodes open
// once, VFIO answers), the file system of the machine root, and raw
// protocol bytes built by hand.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/vfio.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "device/broker_proto.h"
#include "device/qlxd_internal.h"
#include "platform/device.h"
#include "qlx_broker.h"
#include "qlx_daemon.h"
#include "qlx_version.h"
#include "device/qlxd_reply.h"
#include "support/multiproc.h"
#include "support/sim_machine.h"

namespace {

using qlx::test::SimMachine;

bool Exists(const std::string &p) { return access(p.c_str(), F_OK) == 0; }

std::string ReadFile(const std::string &p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Starts the daemon the way the qlxd program does (a child calls
// qlx_daemon_create(0) and ends with status 0 once the daemon is forked
// off). The test is the daemon's subreaper, so it can reap it. Returns the
// daemon's pid, or -1.
pid_t StartDaemon(const SimMachine &m) {
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  fflush(nullptr);
  pid_t child = fork();
  if (child == 0) {
    int rc = qlx_daemon_create(0);  // returns only in the daemon, at shutdown
    _exit(rc == 0 ? 0 : 3);
  }
  int st = 0;
  if (waitpid(child, &st, 0) != child || !WIFEXITED(st) || WEXITSTATUS(st) != 0) return -1;
  // Ready once the socket exists (bounded: 20 s of 10 ms steps).
  for (int i = 0; i < 2000 && !Exists(m.Sys(QLXD_SOCKET_PATH)); ++i) usleep(10000);
  if (!Exists(m.Sys(QLXD_SOCKET_PATH))) return -1;
  return static_cast<pid_t>(std::stol(ReadFile(m.Sys(QLXD_PID_PATH))));
}

// Stops the daemon also when an assertion ends the test early.
struct DaemonGuard {
  pid_t pid;
  ~DaemonGuard() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

// SIGTERM and reap; the daemon's exit status.
int StopDaemon(pid_t pid) {
  kill(pid, SIGTERM);
  int st = 0;
  if (waitpid(pid, &st, 0) != pid) return -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

int Connect(const SimMachine &m) {
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un a;
  std::memset(&a, 0, sizeof a);
  a.sun_family = AF_UNIX;
  std::string p = m.Sys(QLXD_SOCKET_PATH);
  std::memcpy(a.sun_path, p.c_str(), p.size() + 1);
  if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    close(s);
    return -1;
  }
  struct timeval tv = {10, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return s;
}


// Sends |req| raw and receives the one reply.
void Exchange(const SimMachine &m, const std::vector<uint8_t> &req, Reply *r) {
  int s = Connect(m);
  ASSERT_GE(s, 0);
  // A refused peer may see the connection closed before its request goes.
  if (send(s, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    close(s);
    return;
  }
  RecvReply(s, r);
  close(s);
}

std::vector<uint8_t> Request(int cmd, std::vector<std::pair<uint16_t, std::string>> more = {}) {
  std::vector<uint8_t> b(2048);
  size_t off = 0;
  int32_t c = cmd;
  qlx_add_tlv_to_buffer(b.data(), &off, b.size(), TLV_COMMAND, &c, 4);
  for (auto &[t, v] : more)
    qlx_add_tlv_to_buffer(b.data(), &off, b.size(), t, v.data(), static_cast<uint16_t>(v.size()));
  b.resize(off);
  return b;
}

std::string Int32(int32_t v) { return std::string(reinterpret_cast<const char *>(&v), 4); }

// The TLV_ERROR_REASON text of a reply, or "".
std::string Reason(const Reply &r) {
  size_t off = 0;
  qlx_tlv_view e;
  while (qlx_tlv_next(r.data.data(), r.data.size(), &off, &e) == 1)
    if (e.type == TLV_ERROR_REASON) return std::string(reinterpret_cast<const char *>(e.value));
  return "";
}

int32_t Status(const Reply &r) {
  size_t off = 0;
  qlx_tlv_view e;
  while (qlx_tlv_next(r.data.data(), r.data.size(), &off, &e) == 1)
    if (e.type == TLV_RESULT_STATUS && e.length == 4) {
      int32_t v;
      std::memcpy(&v, e.value, 4);
      return v;
    }
  return 99;
}

TEST(Qlxd, OnePerMachineServesWorkingDescriptorsAndCleansUp) {
  SimMachine m;
  EXPECT_EQ(qlx_daemon_create(3), -1);  // no daemon yet
  pid_t pid = StartDaemon(m);
  ASSERT_GT(pid, 0);
  DaemonGuard guard{pid};
  EXPECT_EQ(qlx_daemon_is_running(), 1);
  EXPECT_EQ(qlx_daemon_create(0), -1);  // a second start refuses, nothing forked
  struct stat st;
  ASSERT_EQ(stat(m.Sys(QLXD_SOCKET_PATH).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  // The daemon holds the group: nobody else may open it.
  EXPECT_LT(qlx_plat_dev_open("/dev/vfio/7", O_RDWR), 0);

  kill(pid, SIGHUP);  // logged, nothing else
  qlx_client c;
  ASSERT_EQ(qlx_client_init(QLXD_SOCKET_PATH, &c), 0);
  EXPECT_GE(c.container_fd, 0);
  ASSERT_EQ(c.group_count, 1);
  EXPECT_EQ(c.groups[0].group_id, 7);
  ASSERT_EQ(c.device_count, 1);
  EXPECT_STREQ(c.devices[0].pci_addr, "0000:05:00.2");
  vfio_device_info info{};
  info.argsz = sizeof info;
  ASSERT_EQ(qlx_plat_dev_ioctl(c.devices[0].device_fd, VFIO_DEVICE_GET_INFO, &info), 0);
  EXPECT_GT(info.num_regions, 0u);
  EXPECT_NE(info.flags & VFIO_DEVICE_FLAGS_PCI, 0u);
  EXPECT_EQ(qlx_plat_dev_ioctl(c.container_fd, VFIO_GET_API_VERSION), VFIO_API_VERSION);
  qlx_client_cleanup(&c);

  // Names after the command change nothing.
  const char *names[] = {"0000:05:00.2"};
  ASSERT_EQ(qlx_client_send_cmd(QLXD_SOCKET_PATH, &c, GET_ALL_DEVICES, names, 1), 0);
  EXPECT_EQ(c.device_count, 1);
  qlx_client_cleanup(&c);

  ASSERT_EQ(qlx_daemon_create(1), 0);
  EXPECT_TRUE(Exists(m.Sys("/dev/qlx/vccp0_0")));
  EXPECT_EQ(StopDaemon(pid), 0);
  guard.pid = -1;
  EXPECT_FALSE(Exists(m.Sys(QLXD_SOCKET_PATH)));
  EXPECT_FALSE(Exists(m.Sys(QLXD_PID_PATH)));
  EXPECT_FALSE(Exists(m.Sys("/dev/qlx/vccp0_0")));
  EXPECT_EQ(qlx_daemon_is_running(), 0);
}

TEST(Qlxd, VccpCreateAndValidateWithinLimits) {
  SimMachine m;
  pid_t pid = StartDaemon(m);
  ASSERT_GT(pid, 0);
  DaemonGuard guard{pid};
  ASSERT_EQ(qlx_send_vccp_create_command(QLXD_SOCKET_PATH, 2), 0);
  ASSERT_EQ(qlx_send_vccp_create_command(QLXD_SOCKET_PATH, 3), 0);
  EXPECT_EQ(ReadFile(m.Sys("/dev/qlx/vccp0_0")), "v 0 7 0000:05:00.2\n");
  EXPECT_EQ(ReadFile(m.Sys("/dev/qlx/vccp4_0")), "v 4 7 0000:05:00.2\n");
  struct stat st;
  ASSERT_EQ(stat(m.Sys("/dev/qlx/vccp4_0").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // Groups 0-4 exist; 1019 more fill the 1024, one more is refused.
  EXPECT_EQ(qlx_send_vccp_create_command(QLXD_SOCKET_PATH, 1020), QLXD_ERR_VCCP);
  EXPECT_EQ(qlx_send_vccp_create_command(QLXD_SOCKET_PATH, 1019), 0);
  EXPECT_TRUE(Exists(m.Sys("/dev/qlx/vccp1023_0")));
  {
    Reply r;
    Exchange(m, Request(CREATE_VCCP_DEVICES, {{TLV_VCCP_GROUP_NUM, Int32(1)}}), &r);
    EXPECT_EQ(Status(r), -3);
    EXPECT_EQ(Reason(r), "Cannot create 1 groups starting from 1024: would exceed maximum 1024 groups");
  }
  struct Case {
    const char *name;
    std::vector<std::pair<uint16_t, std::string>> elems;
    int fds;            // descriptors in a good reply
    const char *error;  // or the refusal text
  };
  const std::string p = "/dev/qlx/vccp3_0";
  const Case cases[] = {
      {"exact", {{TLV_VCCP_PATH, p}, {TLV_VCCP_CONTENT, "v 3 7 0000:05:00.2"}}, 3, nullptr},
      {"other group", {{TLV_VCCP_PATH, p}, {TLV_VCCP_CONTENT, "v 2 7 0000:05:00.2"}}, 0,
       "VCCP content mismatch for '/dev/qlx/vccp3_0'. Expected: 'v 3 7 0000:05:00.2', Got: 'v 2 7 0000:05:00.2'"},
      {"unknown path", {{TLV_VCCP_PATH, "/dev/qlx/vccp9999_0"}, {TLV_VCCP_CONTENT, "v 3 7 x"}}, 0,
       "VCCP device '/dev/qlx/vccp9999_0' not found in validation records table"},
      {"long path", {{TLV_VCCP_PATH, std::string(300, 'a')}, {TLV_VCCP_CONTENT, "v"}}, 0,
       "VCCP device '' not found in validation records table"},
      {"no content", {{TLV_VCCP_PATH, p}}, 0, "Missing or invalid VCCP content TLV."},
      {"no path", {{TLV_VCCP_CONTENT, "v 3 7 0000:05:00.2"}}, 0, "Missing or invalid VCCP path TLV."},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    Reply r;
    Exchange(m, Request(VALIDATE_VCCP, k.elems), &r);
    if (k.error) {
      EXPECT_EQ(Reason(r), k.error);
      EXPECT_TRUE(r.fds.empty());
    } else {
      EXPECT_EQ(r.n, 48);
      ASSERT_EQ(static_cast<int>(r.fds.size()), k.fds);
      vfio_device_info info{};
      info.argsz = sizeof info;
      EXPECT_EQ(qlx_plat_dev_ioctl(r.fds[2], VFIO_DEVICE_GET_INFO, &info), 0);
    }
  }
  ASSERT_EQ(unlink(m.Sys(p).c_str()), 0);
  {
    Reply r;
    Exchange(m, Request(VALIDATE_VCCP, {{TLV_VCCP_PATH, p}, {TLV_VCCP_CONTENT, "v 3 7 0000:05:00.2"}}), &r);
    EXPECT_EQ(Reason(r), "VCCP file '/dev/qlx/vccp3_0' does not exist on host.");
  }
  // Malformed requests are closed without a reply.
  const std::vector<std::vector<uint8_t>> silent = {
      {1, 0, 4},                                                          // 3 bytes
      {1, 0, 9, 0, 1, 0, 0, 0},                                           // announces more
      Request(CREATE_VCCP_DEVICES, {{TLV_DEVICE_NAMES, std::string("a\0", 2)}, {TLV_VCCP_GROUP_NUM, Int32(1)}}),
      Request(77),
  };
  for (const auto &q : silent) {
    Reply r;
    Exchange(m, q, &r);
    EXPECT_EQ(r.n, 0);
  }
  {
    Reply r;
    Exchange(m, Request(CREATE_VCCP_DEVICES, {{TLV_VCCP_GROUP_NUM, Int32(0)}}), &r);
    EXPECT_EQ(Status(r), -3);
    EXPECT_EQ(Reason(r), "Invalid VCCP group number 0: must be positive");
  }
  EXPECT_EQ(StopDaemon(pid), 0);
  guard.pid = -1;
  EXPECT_FALSE(Exists(m.Sys("/dev/qlx")));
}

TEST(Qlxd, PeerCheckRefusesOthers) {
  SimMachine m;
  struct Case {
    uid_t uid;
    gid_t gid;
    int result;
  };
  // Root is not the allowed uid and its gid not the group: refused (the
  // connection closes without a reply). Then admitted by group alone.
  const Case cases[] = {{12345, 12345, -1}, {12345, getegid(), QLXD_OK}};
  for (const Case &k : cases) {
    qlxd_set_peer_policy(k.uid, k.gid);  // inherited by the daemon
    pid_t pid = StartDaemon(m);
    ASSERT_GT(pid, 0);
    DaemonGuard guard{pid};
    qlx_client c;
    int rc = qlx_client_init(QLXD_SOCKET_PATH, &c);
    if (k.result == QLXD_OK)
      EXPECT_EQ(rc, QLXD_OK);
    else  // closed unanswered: the send or the receive fails
      EXPECT_TRUE(rc == QLXD_ERR_CONNECT || rc == QLXD_ERR_RECEIVE) << rc;
    if (k.result == QLXD_OK) {
      EXPECT_EQ(c.device_count, 1);
    }
    qlx_client_cleanup(&c);
    Reply r;
    Exchange(m, Request(VALIDATE_VCCP, {{TLV_VCCP_PATH, "/dev/qlx/vccp0_0"}, {TLV_VCCP_CONTENT, "x"}}), &r);
    EXPECT_EQ(r.n > 0, k.result == QLXD_OK);
    EXPECT_EQ(StopDaemon(pid), 0);
    guard.pid = -1;
  }
  qlxd_set_peer_policy(0, getegid());
}

// Clients are served side by side: silent connections made first (a few,
// then more than the daemon's table holds) neither delay a real client past
// its receive bound nor stay open for ever.
TEST(Qlxd, SilentClientsDoNotBlockOthers) {
  SimMachine m;
  pid_t pid = StartDaemon(m);
  ASSERT_GT(pid, 0);
  DaemonGuard guard{pid};
  for (int silent : {1, 3, QLXD_MAX_CLIENTS + 6}) {
    SCOPED_TRACE(silent);
    std::vector<int> stuck;
    for (int i = 0; i < silent; ++i) {
      int s = Connect(m);  // never sends
      ASSERT_GE(s, 0);
      stuck.push_back(s);
    }
    qlx_client c;
    EXPECT_EQ(qlx_client_init(QLXD_SOCKET_PATH, &c), 0);
    EXPECT_EQ(c.device_count, 1);
    qlx_client_cleanup(&c);
    for (int s : stuck) {
      char b;
      EXPECT_EQ(recv(s, &b, 1, 0), 0);  // the daemon gave up on it and closed
      close(s);
    }
  }
  // A client that leaves before its reply does not stop the daemon.
  int gone = Connect(m);
  auto req = Request(GET_ALL_DEVICES);
  send(gone, req.data(), req.size(), MSG_NOSIGNAL);
  close(gone);
  qlx_client c;
  EXPECT_EQ(qlx_client_init(QLXD_SOCKET_PATH, &c), 0);
  qlx_client_cleanup(&c);
  EXPECT_EQ(StopDaemon(pid), 0);
  guard.pid = -1;
}

// A daemon started while another process holds the VFIO group runs with
// no device; once the group is given back, the next request finds it.
TEST(Qlxd, StartedWhileGroupHeldFindsTheDeviceLater) {
  SimMachine m;
  // The holder is a process of its own (a descriptor of the test process
  // would be inherited by the daemon and keep the group open there).
  int ready[2], release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  fflush(nullptr);
  pid_t holder = fork();
  if (holder == 0) {
    close(ready[0]);
    close(release[1]);
    char ok = qlx_plat_dev_open("/dev/vfio/7", O_RDWR) >= 0 ? 1 : 0;
    (void)!write(ready[1], &ok, 1);
    char b;
    (void)!read(release[0], &b, 1);  // until the test lets go (or dies)
    _exit(0);
  }
  close(ready[1]);
  close(release[0]);
  char ok = 0;
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  close(ready[0]);
  ASSERT_EQ(ok, 1);
  pid_t pid = StartDaemon(m);
  ASSERT_GT(pid, 0);
  DaemonGuard guard{pid};
  qlx_client c;
  EXPECT_EQ(qlx_client_init(QLXD_SOCKET_PATH, &c), QLXD_ERR_RECEIVE);  // empty reply
  qlx_client_cleanup(&c);
  // A byte, not the pipe's close: the daemon inherited the write end.
  ASSERT_EQ(write(release[1], "x", 1), 1);
  close(release[1]);
  ASSERT_EQ(qlx::test::WaitChild(holder, 20000), 0);
  ASSERT_EQ(qlx_client_init(QLXD_SOCKET_PATH, &c), 0);
  EXPECT_GE(c.container_fd, 0);
  ASSERT_EQ(c.device_count, 1);
  EXPECT_STREQ(c.devices[0].pci_addr, "0000:05:00.2");
  vfio_device_info info{};
  info.argsz = sizeof info;
  EXPECT_EQ(qlx_plat_dev_ioctl(c.devices[0].device_fd, VFIO_DEVICE_GET_INFO, &info), 0);
  qlx_client_cleanup(&c);
  // The daemon holds the group again.
  EXPECT_LT(qlx_plat_dev_open("/dev/vfio/7", O_RDWR), 0);
  EXPECT_EQ(StopDaemon(pid), 0);
  guard.pid = -1;
}

// Runs the qlxd program of this build with |arg| (none when empty); its
// exit status.
int RunQlxd(const std::string &arg) {
  std::string prog = std::string(QLX_BUILD_DIR) + "/qlxd";
  fflush(nullptr);
  pid_t c = fork();
  if (c == 0) {
    if (arg.empty())
      execl(prog.c_str(), "qlxd", static_cast<char *>(nullptr));
    else
      execl(prog.c_str(), "qlxd", arg.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  int st = 0;
  if (waitpid(c, &st, 0) != c || !WIFEXITED(st)) return -1;
  return WEXITSTATUS(st);
}

// Runs the qlxd program with |arg| and collects its exit status and both
// output streams (read to their end, so the wait is for the program only).
struct ProgramRun {
  int status = -1;
  std::string out, err;
};

ProgramRun RunQlxdCaptured(const std::string &arg) {
  ProgramRun r;
  std::string prog = std::string(QLX_BUILD_DIR) + "/qlxd";
  int po[2], pe[2];
  if (pipe(po) != 0 || pipe(pe) != 0) return r;
  fflush(nullptr);
  pid_t c = fork();
  if (c == 0) {
    dup2(po[1], 1);
    dup2(pe[1], 2);
    close(po[0]);
    close(pe[0]);
    execl(prog.c_str(), "qlxd", arg.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  close(po[1]);
  close(pe[1]);
  for (auto [fd, dst] : {std::pair<int, std::string *>{po[0], &r.out}, {pe[0], &r.err}}) {
    char b[512];
    ssize_t k;
    while ((k = read(fd, b, sizeof b)) > 0) dst->append(b, static_cast<size_t>(k));
    close(fd);
  }
  int st = 0;
  if (waitpid(c, &st, 0) == c && WIFEXITED(st)) r.status = WEXITSTATUS(st);
  return r;
}

// Options never reach the daemon: help and version answer on standard
// output with 0, an unknown option gets the usage line on standard error
// and 2. No machine is needed, nothing is started.
TEST(Qlxd, ProgramOptions) {
  struct Case {
    const char *arg;
    int status;
    const char *out;  // expected in standard output ("" : empty)
    const char *err;  // expected in standard error ("" : empty)
  };
  const Case cases[] = {
      {"--help", 0, "usage: qlxd [vccp-groups]", ""},
      {"-h", 0, "usage: qlxd [vccp-groups]", ""},
      {"--version", 0, "qlxd " QLX_VERSION_TEXT "\n", ""},
      {"--verbose", 2, "", "usage: qlxd [vccp-groups]"},
      {"-x", 2, "", "unknown option -x"},
      {"2000", 2, "", "the group count must be 0 to 1024"},
      {"abc", 2, "", "usage: qlxd [vccp-groups]"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.arg);
    ProgramRun r = RunQlxdCaptured(k.arg);
    EXPECT_EQ(r.status, k.status);
    if (*k.out) EXPECT_NE(r.out.find(k.out), std::string::npos) << r.out;
    else EXPECT_EQ(r.out, "");
    if (*k.err) EXPECT_NE(r.err.find(k.err), std::string::npos) << r.err;
    else EXPECT_EQ(r.err, "");
    if (k.arg[0] == '-') {
      EXPECT_EQ(r.err.find("group count"), std::string::npos) << r.err;  // an option is not a count
    }
  }
}

TEST(Qlxd, ProgramStartsOnceAndAddsGroups) {
  SimMachine m;
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  EXPECT_EQ(RunQlxd("2"), 1);  // no daemon yet
  ASSERT_EQ(RunQlxd(""), 0);
  for (int i = 0; i < 2000 && !Exists(m.Sys(QLXD_SOCKET_PATH)); ++i) usleep(10000);
  ASSERT_TRUE(Exists(m.Sys(QLXD_SOCKET_PATH)));
  DaemonGuard guard{static_cast<pid_t>(std::stol(ReadFile(m.Sys(QLXD_PID_PATH))))};
  EXPECT_EQ(RunQlxd(""), 1);  // a second start refuses
  EXPECT_EQ(RunQlxd("2"), 0);
  EXPECT_TRUE(Exists(m.Sys("/dev/qlx/vccp1_0")));
  EXPECT_EQ(RunQlxd("2000"), 2);
  EXPECT_EQ(RunQlxd("-1"), 2);
  EXPECT_EQ(StopDaemon(guard.pid), 0);
  guard.pid = -1;
  EXPECT_FALSE(Exists(m.Sys(QLXD_PID_PATH)));
}

}  // namespace
